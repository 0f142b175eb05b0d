#include "shell/store.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <sstream>

namespace vr::shell {

using messages::Json;
using messages::JsonWriter;

Status check_store_file_name(std::string_view name) {
  const bool plain = !name.empty() && name != "." && name != ".." &&
                     name.find_first_of(std::string_view("/\\\0", 3)) == std::string_view::npos;
  if (plain) return {};
  return err("store path must be a plain file name: " + std::string(name));
}

namespace {

Json* member(Json& object, std::string_view key) {
  for (auto& [k, v] : object.members()) {
    if (k == key) return &v;
  }
  return nullptr;
}

std::string json_text(const Json& v) { return messages::to_json(v); }

Result<std::string> string_arg(const Json& args, std::string_view key) {
  const Json* v = args.find(key);
  if (v == nullptr) return err("missing required key " + std::string(key));
  if (!v->is_string()) return messages::invalid_type(messages::describe(*v), "a string");
  return v->as_string();
}

}  // namespace

Status StorePlugin::read_file(Store& store) {
  std::ifstream in(store.file, std::ios::binary);
  if (!in) {
    if (errno == ENOENT) {
      store.values = store.defaults;
      return {};
    }
    return err("failed to read store file " + store.file.string() + ": " + std::strerror(errno));
  }
  std::ostringstream ss;
  ss << in.rdbuf();
  auto parsed = messages::parse_json(ss.str());
  if (!parsed.ok()) return err("failed to parse store file " + store.file.string() + ": " + parsed.error());
  if (!parsed->is_object()) return err("store file " + store.file.string() + " does not hold an object");
  store.values = std::move(parsed).value();
  return {};
}

Status StorePlugin::save(const Store& store) {
  std::error_code ec;
  std::filesystem::create_directories(store.file.parent_path(), ec);
  if (ec) return err("failed to create store folder: " + ec.message());
  ::chmod(store.file.parent_path().c_str(), 0700);
  // Write a sibling file and rename it over the store, so a crash leaves the old or
  // the new content, never half of one.
  const std::string text = json_text(store.values);
  const std::filesystem::path tmp = store.file.string() + ".tmp";
  const int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) return err("failed to save store: " + std::string(std::strerror(errno)));
  size_t off = 0;
  while (off < text.size()) {
    ssize_t n = ::write(fd, text.data() + off, text.size() - off);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      const int e = errno;
      ::close(fd);
      ::unlink(tmp.c_str());
      return err("failed to save store: " + std::string(std::strerror(e)));
    }
    off += static_cast<size_t>(n);
  }
  if (::fsync(fd) != 0 || ::close(fd) != 0) {
    ::unlink(tmp.c_str());
    return err("failed to save store: " + std::string(std::strerror(errno)));
  }
  if (::rename(tmp.c_str(), store.file.c_str()) != 0) {
    const int e = errno;
    ::unlink(tmp.c_str());
    return err("failed to save store: " + std::string(std::strerror(e)));
  }
  return {};
}

Result<std::string> StorePlugin::load(const Json& args, bool existing_only) {
  auto name = string_arg(args, "path");
  if (!name.ok()) return err(name.error());
  if (auto ok = check_store_file_name(*name); !ok) return err(ok.error());
  if (folder_.empty()) return err("the app data folder is unknown (no HOME or XDG_DATA_HOME)");
  if (auto it = rid_by_name_.find(*name); it != rid_by_name_.end()) return std::to_string(it->second);
  if (existing_only) return std::string("null");
  auto store = std::make_shared<Store>();
  store->file = folder_ / *name;
  if (const Json* options = args.find("options"); options != nullptr && options->is_object()) {
    if (const Json* d = options->find("defaults"); d != nullptr && d->is_object()) store->defaults = *d;
    // false turns automatic saving off; a number (a debounce) or true keeps it on.
    if (const Json* a = options->find("autoSave"); a != nullptr && a->is_bool()) store->auto_save = a->as_bool();
  }
  if (auto ok = read_file(*store); !ok) return err(ok.error());
  const uint64_t rid = next_rid_++;
  rid_by_name_[*name] = rid;
  stores_[rid] = std::move(store);
  return std::to_string(rid);
}

Result<std::shared_ptr<StorePlugin::Store>> StorePlugin::store_of(const Json& args) {
  const Json* rid = args.find("rid");
  if (rid == nullptr) return err("missing required key rid");
  if (!rid->is_u64()) return messages::invalid_type(messages::describe(*rid), "u32");
  auto it = stores_.find(rid->as_u64());
  if (it == stores_.end()) return err("resource id " + std::to_string(rid->as_u64()) + " is invalid");
  return it->second;
}

Result<std::string> StorePlugin::call(std::string_view command, const Json& args, const std::string& not_found) {
  std::lock_guard<std::mutex> l(mu_);
  if (command == "load") return load(args, false);
  if (command == "get_store") return load(args, true);

  static const char* const kKnown[] = {"get",    "set",    "has",    "delete", "clear", "reset",
                                       "keys",   "values", "entries", "length", "reload", "save"};
  bool known = false;
  for (const char* k : kKnown) known = known || command == k;
  if (!known) return err(not_found);

  auto store_r = store_of(args);
  if (!store_r.ok()) return err(store_r.error());
  Store& store = **store_r;
  auto written = [&](std::string answer) -> Result<std::string> {
    if (store.auto_save) {
      if (auto ok = save(store); !ok) return err(ok.error());
    }
    return answer;
  };

  if (command == "get") {
    auto key = string_arg(args, "key");
    if (!key.ok()) return err(key.error());
    Json* v = member(store.values, *key);
    std::string s;
    JsonWriter w(s);
    w.begin_array();
    if (v) {
      messages::write_json(w, *v);
    } else {
      w.null();
    }
    w.boolean(v != nullptr).end_array();
    return s;
  }
  if (command == "has") {
    auto key = string_arg(args, "key");
    if (!key.ok()) return err(key.error());
    return std::string(member(store.values, *key) ? "true" : "false");
  }
  if (command == "set") {
    auto key = string_arg(args, "key");
    if (!key.ok()) return err(key.error());
    const Json* value = args.find("value");
    Json v = value ? *value : Json();
    if (Json* existing = member(store.values, *key)) {
      *existing = std::move(v);
    } else {
      store.values.members().emplace_back(*key, std::move(v));
    }
    return written("null");
  }
  if (command == "delete") {
    auto key = string_arg(args, "key");
    if (!key.ok()) return err(key.error());
    auto& m = store.values.members();
    for (auto it = m.begin(); it != m.end(); ++it) {
      if (it->first == *key) {
        m.erase(it);
        return written("true");
      }
    }
    return std::string("false");
  }
  if (command == "clear") {
    store.values = Json::object();
    return written("null");
  }
  if (command == "reset") {
    store.values = store.defaults;
    return written("null");
  }
  if (command == "reload") {
    if (auto ok = read_file(store); !ok) return err(ok.error());
    return std::string("null");
  }
  if (command == "save") {
    if (auto ok = save(store); !ok) return err(ok.error());
    return std::string("null");
  }
  if (command == "length") return std::to_string(store.values.members().size());
  std::string s;
  JsonWriter w(s);
  w.begin_array();
  for (const auto& [k, v] : store.values.members()) {
    if (command == "keys") {
      w.string(k);
    } else if (command == "values") {
      messages::write_json(w, v);
    } else {  // entries
      w.begin_array().string(k);
      messages::write_json(w, v);
      w.end_array();
    }
  }
  w.end_array();
  return s;
}

}  // namespace vr::shell
