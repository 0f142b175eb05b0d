import { defineConfig } from 'vitest/config';

// The front end's benchmarks: figures printed by `make bench`, nothing asserted on time.
// The real bridge (no scripted fake) and a collector the benchmark can call.
export default defineConfig({
  test: {
    environment: 'jsdom',
    include: ['tests/bench/**/*.bench.ts'],
    pool: 'forks',
    execArgv: ['--expose-gc'],
    fileParallelism: false,
    testTimeout: 120_000,
  },
});
