#pragma once
// The tool's subcommands. Each one lives in its own file and receives the arguments
// after its name. Exit codes: 0 done, 1 the work failed, 2 bad usage or input.
#include <string>
#include <vector>

namespace webm_tool {

inline constexpr int kExitFailed = 1;
inline constexpr int kExitUsage = 2;

struct Subcommand {
  const char* name;
  const char* usage;
  int (*run)(const std::vector<std::string>& args);
};

// One line "webm-tool: {message}" on standard error; returns kExitUsage.
int usage_error(const std::string& message);

int run_encode(const std::vector<std::string>& args);
int run_probe(const std::vector<std::string>& args);

}  // namespace webm_tool
