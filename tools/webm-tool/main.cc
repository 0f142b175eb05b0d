// webm-tool: developer commands around recording files.
#include <cstdio>
#include <string>
#include <vector>

#include "subcommands.h"

namespace webm_tool {
namespace {

// Both the dispatch loop in main and the usage text walk this table, so one new entry makes a
// subcommand runnable and listed.
const Subcommand kSubcommands[] = {
    {"encode", "encode --rate R --channels C [--block-frames N] IN.f32 OUT.webm", run_encode},
    {"probe", "probe FILE", run_probe},
};

void print_usage(FILE* out) {
  std::fprintf(out, "usage:\n");
  for (const auto& s : kSubcommands) std::fprintf(out, "  webm-tool %s\n", s.usage);
}

}  // namespace

int usage_error(const std::string& message) {
  std::fprintf(stderr, "webm-tool: %s\n", message.c_str());
  return kExitUsage;
}

}  // namespace webm_tool

int main(int argc, char** argv) {
  using namespace webm_tool;
  // Must come before argv[1] is read: with no arguments that pointer is null, and a std::string
  // cannot be built from null.
  if (argc < 2) return usage_error("missing subcommand (try --help)");
  const std::string name = argv[1];
  if (name == "--help" || name == "-h") {
    print_usage(stdout);
    return 0;
  }
  for (const auto& s : kSubcommands) {
    if (name == s.name) {
      try {
        // Skips the program and subcommand names: "webm-tool probe a.webm" passes just {"a.webm"}.
        return s.run(std::vector<std::string>(argv + 2, argv + argc));
      } catch (const std::exception& e) {
        // Standard exceptions escaping a subcommand end as exit code 1 instead of terminating the
        // process.
        std::fprintf(stderr, "webm-tool: %s: %s\n", s.name, e.what());
        return kExitFailed;
      }
    }
  }
  return usage_error("unknown subcommand '" + name + "' (try --help)");
}
