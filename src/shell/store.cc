/*
 * Keeps key-value stores as JSON objects, one file each in a single folder, and answers the page's
 * store commands with JSON text. A load reads the file into memory and hands out a resource id;
 * later commands find the store by that id, work on the values in memory and, with automatic
 * saving on, write the whole file after a change. peek reads one value straight from disk without
 * opening a store. call and peek take mu_ once at the top, and the helpers below them rely on that
 * lock instead of taking it.
 */
#include "shell/store.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace vr::shell {

using messages::Json;
using messages::JsonWriter;

// The name is joined to the store folder, so it must stay a single path component: "a..b" passes,
// ".." and "a/b" do not.
Status check_store_file_name(std::string_view name) {
  // The explicit length 3 keeps the NUL in the searched set; a NUL inside a name would cut it
  // short in the system calls.
  const bool plain = !name.empty() && name != "." && name != ".." &&
                     name.find_first_of(std::string_view("/\\\0", 3)) == std::string_view::npos;
  if (plain) return {};
  return err("store path must be a plain file name: " + std::string(name));
}

namespace {

// The result points into the object's own members, so it must not be used after one is added or
// erased.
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

namespace {

std::string errno_text(int e) { return std::strerror(e); }

// The store folder, opened without following a link; -1 with errno when it cannot be.
int open_folder(const std::filesystem::path& folder) {
  return ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
}

std::string folder_error(const std::filesystem::path& folder, int e) {
  // A link can show up as either code: O_NOFOLLOW alone gives ELOOP, but together with O_DIRECTORY
  // Linux can report ENOTDIR, as it does for a plain file.
  if (e == ELOOP || e == ENOTDIR) return "store folder " + folder.string() + " is a link or not a folder; refusing";
  return "failed to open store folder " + folder.string() + ": " + errno_text(e);
}

// The text of the store file `name` in `folder`: nothing when there is none, or why it
// cannot be read (a link or anything but a regular file is refused).
Result<std::optional<std::string>> read_store_text(const std::filesystem::path& folder, const std::string& name) {
  const std::string shown = (folder / name).string();
  const int dir = open_folder(folder);
  if (dir < 0) {
    // A folder that does not exist yet counts as a store without a file, not as an error.
    if (errno == ENOENT) return std::optional<std::string>();
    return err(folder_error(folder, errno));
  }
  // Opening relative to dir keeps the lookup in the folder just checked, even if its path changes
  // meanwhile. O_NONBLOCK keeps a FIFO without a writer from blocking the open; the type check
  // below then refuses it.
  const int fd = ::openat(dir, name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  // Saved at once, because closing dir may overwrite errno.
  const int open_errno = errno;
  ::close(dir);
  if (fd < 0) {
    if (open_errno == ENOENT) return std::optional<std::string>();
    if (open_errno == ELOOP) return err("store file " + shown + " is a link; refusing");
    return err("failed to read store file " + shown + ": " + errno_text(open_errno));
  }
  struct stat st {};
  // Checked on the open descriptor, so the answer is about the very file that is read next.
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    ::close(fd);
    return err("store file " + shown + " is not a regular file; refusing");
  }
  std::string text;
  char buf[4096];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      const int e = errno;
      ::close(fd);
      return err("failed to read store file " + shown + ": " + errno_text(e));
    }
    if (n == 0) break;
    text.append(buf, static_cast<size_t>(n));
  }
  ::close(fd);
  return std::optional<std::string>(std::move(text));
}

}  // namespace

std::filesystem::path store_folder_of(const std::filesystem::path& app_data) {
  // Empty must stay empty: joining would give the relative path "store", and the folder_.empty()
  // tests would no longer catch an unknown data folder.
  if (app_data.empty()) return {};
  return app_data / "store";
}

// Replaces the values in memory only when it succeeds; on an error they stay as they were.
// Defaults stand in for a missing file only and are not merged into an existing one.
Status StorePlugin::read_file(Store& store) {
  auto text = read_store_text(store.folder, store.name);
  if (!text.ok()) return err(text.error());
  if (!*text) {
    store.values = store.defaults;
    return {};
  }
  const std::string shown = (store.folder / store.name).string();
  auto parsed = messages::parse_json(**text);
  if (!parsed.ok()) return err("failed to parse store file " + shown + ": " + parsed.error());
  if (!parsed->is_object()) return err("store file " + shown + " does not hold an object");
  store.values = std::move(parsed).value();
  return {};
}

Status StorePlugin::save(const Store& store) {
  std::error_code ec;
  std::filesystem::create_directories(store.folder.parent_path(), ec);
  if (ec) return err("failed to create store folder: " + ec.message());
  // Made separately from its parents so that it gets mode 0700. EEXIST may also mean a link or a
  // file, which open_folder then refuses.
  if (::mkdir(store.folder.c_str(), 0700) != 0 && errno != EEXIST) {
    return err("failed to create store folder: " + errno_text(errno));
  }
  const int dir = open_folder(store.folder);
  if (dir < 0) return err(folder_error(store.folder, errno));
  // Write a sibling file and rename it over the store, so a crash leaves the old or
  // the new content, never half of one. The rename replaces a link in the store's
  // place instead of writing through it.
  const std::string text = json_text(store.values);
  const std::string tmp = store.name + ".tmp";
  // Takes the error code by value, since unlinkat and close may change errno. It also closes dir,
  // so each failure after the folder is open must leave through here exactly once.
  auto fail = [&](int e, bool remove_tmp) -> Status {
    if (remove_tmp) ::unlinkat(dir, tmp.c_str(), 0);
    ::close(dir);
    return err("failed to save store: " + errno_text(e));
  };
  // O_TRUNC lets a temporary file left by an interrupted save be reused.
  const int fd = ::openat(dir, tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) return fail(errno, false);
  size_t off = 0;
  while (off < text.size()) {
    ssize_t n = ::write(fd, text.data() + off, text.size() - off);
    if (n < 0 && errno == EINTR) continue;
    // A write of zero bytes sets no errno; it is reported as EIO instead of looping forever.
    if (n <= 0) {
      const int e = n < 0 ? errno : EIO;
      ::close(fd);
      return fail(e, true);
    }
    // A write may be partial: if 4096 of 10000 bytes are taken, the next round offers the
    // remaining 5904.
    off += static_cast<size_t>(n);
  }
  // The content must be on disk before the rename, or a crash could leave the store's name on an
  // incomplete file.
  if (::fsync(fd) != 0) {
    const int e = errno;
    ::close(fd);
    return fail(e, true);
  }
  if (::close(fd) != 0) return fail(errno, true);
  if (::renameat(dir, tmp.c_str(), dir, store.name.c_str()) != 0) return fail(errno, true);
  ::close(dir);
  return {};
}

void StorePlugin::carry_over(const std::string& name) {
  if (carried_from_.empty() || name != kSettingsStoreFile) return;
  const std::filesystem::path old_file = carried_from_ / name;
  const std::filesystem::path new_file = folder_ / name;
  struct stat st {};
  // lstat sees a link itself, so even a dangling one counts as present. An error other than ENOENT
  // also stops the move, since it does not prove the file absent.
  if (::lstat(new_file.c_str(), &st) == 0 || errno != ENOENT) return;  // the folder has its own
  if (::lstat(old_file.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return;  // none, or a link: left alone
  std::error_code ec;
  std::filesystem::create_directories(folder_.parent_path(), ec);
  if (::mkdir(folder_.c_str(), 0700) != 0 && errno != EEXIST) return;
  ::rename(old_file.c_str(), new_file.c_str());
}

// Every failure gives nullopt, so the caller needs one fallback only. It reads the file, so
// changes not yet saved in an open store are not seen.
std::optional<Json> StorePlugin::peek(std::string_view name, std::string_view key) {
  std::lock_guard<std::mutex> l(mu_);
  if (folder_.empty() || !check_store_file_name(name).ok()) return std::nullopt;
  carry_over(std::string(name));
  auto text = read_store_text(folder_, std::string(name));
  if (!text.ok() || !*text) return std::nullopt;
  auto parsed = messages::parse_json(**text);
  if (!parsed.ok() || !parsed->is_object()) return std::nullopt;
  if (const Json* v = parsed->find(key)) return *v;
  return std::nullopt;
}

Result<std::string> StorePlugin::load(const Json& args, bool existing_only) {
  auto name = string_arg(args, "path");
  if (!name.ok()) return err(name.error());
  if (auto ok = check_store_file_name(*name); !ok) return err(ok.error());
  if (folder_.empty()) return err("the app data folder is unknown (no HOME or XDG_DATA_HOME)");
  // A store that is already open keeps its id, values and first options; the options of a repeated
  // load are ignored.
  if (auto it = rid_by_name_.find(*name); it != rid_by_name_.end()) return std::to_string(it->second);
  if (existing_only) return std::string("null");
  carry_over(*name);
  auto store = std::make_shared<Store>();
  store->folder = folder_;
  store->name = *name;
  if (const Json* options = args.find("options"); options != nullptr && options->is_object()) {
    if (const Json* d = options->find("defaults"); d != nullptr && d->is_object()) store->defaults = *d;
    // false turns automatic saving off; a number (a debounce) or true keeps it on.
    if (const Json* a = options->find("autoSave"); a != nullptr && a->is_bool()) store->auto_save = a->as_bool();
  }
  // Read before registering, so a failed load leaves no id behind and can be tried again.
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

// The lock is held through the disk work too, so commands run one after another. Unknown commands
// are turned away before the resource id is looked at.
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
  // Runs after the values have changed: if the save fails, the command answers with the error and
  // the change stays in memory.
  auto written = [&](std::string answer) -> Result<std::string> {
    if (store.auto_save) {
      if (auto ok = save(store); !ok) return err(ok.error());
    }
    return answer;
  };

  // Answers a pair of value and presence, which tells a stored null, [null,true], from a missing
  // key, [null,false].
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
      // New keys go to the end and replaced ones keep their place, so the listings follow the
      // order of insertion.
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
        // erase invalidates the iterator, so the loop is left at once. A missing key answers false
        // without a save.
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
    // Returns to the defaults given at load, whereas clear leaves an empty object.
    store.values = store.defaults;
    return written("null");
  }
  if (command == "reload") {
    // Drops unsaved changes in favour of the file, or of the defaults when there is none.
    if (auto ok = read_file(store); !ok) return err(ok.error());
    return std::string("null");
  }
  if (command == "save") {
    if (auto ok = save(store); !ok) return err(ok.error());
    return std::string("null");
  }
  if (command == "length") return std::to_string(store.values.members().size());
  // Only keys, values and entries get this far. For {"a":1,"b":2} they give ["a","b"], [1,2] and
  // [["a",1],["b",2]].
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
