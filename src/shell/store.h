#pragma once
// The key-value store plugin: JSON object files in the app data folder, opened by
// plain file name. Each path is held once; every resource id of a path reaches the
// same values, and with automatic saving each change is written through at once.
#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "messages/json.h"
#include "platform/result.h"

namespace vr::shell {

// Ok for a plain file name: not empty, not "." or "..", no '/', '\' or NUL.
Status check_store_file_name(std::string_view name);

class StorePlugin {
 public:
  // `folder` is where the store files live; it is created (0700) at the first save.
  explicit StorePlugin(std::filesystem::path folder) : folder_(std::move(folder)) {}

  // Runs one store command ("load", "get", "set", ...) with its JSON arguments;
  // the answer's JSON text, or the error text. Unknown commands fail with
  // `not_found` (the caller's "Command {name} not found").
  Result<std::string> call(std::string_view command, const messages::Json& args, const std::string& not_found);

 private:
  struct Store {
    std::filesystem::path file;
    messages::Json defaults = messages::Json::object();
    messages::Json values = messages::Json::object();
    bool auto_save = true;
  };
  Result<std::shared_ptr<Store>> store_of(const messages::Json& args);
  Result<std::string> load(const messages::Json& args, bool existing_only);
  static Status read_file(Store& store);
  static Status save(const Store& store);

  std::filesystem::path folder_;
  std::mutex mu_;
  uint64_t next_rid_ = 1;
  std::map<std::string, uint64_t> rid_by_name_;
  std::map<uint64_t, std::shared_ptr<Store>> stores_;
};

}  // namespace vr::shell
