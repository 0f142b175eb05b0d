#pragma once
// The key-value store plugin: JSON object files in a folder of their own, opened by
// plain file name. Each path is held once; every resource id of a path reaches the
// same values, and with automatic saving each change is written through at once.
// Links are never followed: a store file or folder that is a link is refused.
#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "messages/json.h"
#include "platform/result.h"

namespace vr::shell {

// Ok for a plain file name: not empty, not "." or "..", no '/', '\' or NUL.
Status check_store_file_name(std::string_view name);

// The store's folder inside the app data folder. The page names store files freely,
// so they live apart from the files the native side keeps there (the credentials).
std::filesystem::path store_folder_of(const std::filesystem::path& app_data);

// The front end's settings (theme, last choices); older versions kept it directly in
// the app data folder.
inline constexpr const char* kSettingsStoreFile = "session-defaults.json";

class StorePlugin {
 public:
  // `folder` is where the store files live; it is created (0700) at the first save.
  // `carried_from`, when given, is where an older version kept kSettingsStoreFile: a
  // regular file there is moved into `folder` when that store is first opened and
  // `folder` has none, so the user keeps the preferences.
  explicit StorePlugin(std::filesystem::path folder, std::filesystem::path carried_from = {})
      : folder_(std::move(folder)), carried_from_(std::move(carried_from)) {}

  // The stored value of `key` in the store file `name`, read from disk without opening
  // the store; nothing when the file, the key or a readable object is missing.
  std::optional<messages::Json> peek(std::string_view name, std::string_view key);

  // Runs one store command ("load", "get", "set", ...) with its JSON arguments;
  // the answer's JSON text, or the error text. Unknown commands fail with
  // `not_found` (the caller's "Command {name} not found").
  Result<std::string> call(std::string_view command, const messages::Json& args, const std::string& not_found);

 private:
  struct Store {
    std::filesystem::path folder;
    std::string name;
    messages::Json defaults = messages::Json::object();
    messages::Json values = messages::Json::object();
    bool auto_save = true;
  };
  Result<std::shared_ptr<Store>> store_of(const messages::Json& args);
  Result<std::string> load(const messages::Json& args, bool existing_only);
  static Status read_file(Store& store);
  static Status save(const Store& store);
  void carry_over(const std::string& name);

  std::filesystem::path folder_;
  std::filesystem::path carried_from_;
  std::mutex mu_;
  uint64_t next_rid_ = 1;
  std::map<std::string, uint64_t> rid_by_name_;
  std::map<uint64_t, std::shared_ptr<Store>> stores_;
};

}  // namespace vr::shell
