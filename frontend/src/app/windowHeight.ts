/** The smallest content height: the confirm overlay's own minimum. */
export const BASE_CONTENT_HEIGHT = 408;

/**
 * Coalesces window-height requests: at most one resize is in flight and the last
 * request wins. A failed resize is not retried by itself; the next request, even for
 * the same height, tries again.
 */
export class WindowHeightRequester {
  private latest = BASE_CONTENT_HEIGHT;
  private applied = -1;
  private running = false;

  constructor(private readonly resize: (contentHeight: number) => Promise<void>) {}

  request(height: number): void {
    this.latest = Math.max(BASE_CONTENT_HEIGHT, Math.ceil(height));
    if (this.running) return;
    void this.loop();
  }

  private async loop(): Promise<void> {
    this.running = true;
    let failedTarget: number | null = null;
    while (this.applied !== this.latest) {
      const target = this.latest;
      try {
        await this.resize(target);
        this.applied = target;
      } catch {
        this.applied = -1;
        if (this.latest === target) {
          failedTarget = target;
          break;
        }
      }
    }
    this.running = false;
    if (this.applied !== this.latest && this.latest !== failedTarget) void this.loop();
  }
}
