// The shell's parts that need no display: request keys, the grant, the opener's
// scope, the policy, the store, the bridge envelope, the outbound order, restart and
// the context thread.
#include <gtest/gtest.h>
#include <sodium.h>

#include <algorithm>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "build_settings.h"
#include "messages/json.h"
#include "platform/temp_folder.h"
#include "shell/appearance.h"
#include "shell/assets.h"
#include "shell/config.h"
#include "shell/context.h"
#include "shell/glob.h"
#include "shell/grants.h"
#include "shell/outbound.h"
#include "shell/protocol.h"
#include "shell/relaunch.h"
#include "shell/store.h"

namespace {

using namespace vr::shell;
using vr::messages::Json;
using vr::testing_support::read_text;
using vr::testing_support::TempFolder;
using vr::testing_support::write_text;

std::string json(const Json& v) { return vr::messages::to_json(v); }
// Dereferences the parse result without looking at it, so the text passed in must be valid JSON;
// the test tables and literals here meet that by construction.
Json parse(const std::string& s) { return *vr::messages::parse_json(s); }

// ---------------------------------------------------------------------------------
// Assets.

TEST(RequestKeyTest, FormsKeysFromRequestPaths) {
  // Each pair is a request path and the key it must give. Backslashes count as slashes, doubled
  // and trailing slashes collapse, and percent escapes are decoded. An escape that is cut short or
  // not hex, as in "/100%" and "/%zz", stays as literal text instead of failing the request.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"", "/index.html"},
      {"/", "/index.html"},
      {"/assets/app.js", "/assets/app.js"},
      {"/assets/app.js/", "/assets/app.js"},
      {"assets//app.js", "/assets/app.js"},
      {"/assets\\app.js", "/assets/app.js"},
      {"/a%20b.css", "/a b.css"},
      {"/%2Fassets%2Fapp.js", "/assets/app.js"},  // a leading "/" decoded from %2F is dropped too
      {"/100%", "/100%"},
      {"/%zz", "/%zz"},
      {"/Brand/icon-dark.svg", "/Brand/icon-dark.svg"},
  };
  for (const auto& [path, key] : cases) EXPECT_EQ(request_key(path), key) << path;
}

// Requests go through resolve_request, which tries a chain of keys, so an unknown path still gets
// the page; lookup takes one exact key. The second half recomputes the script hashes from the
// served bytes, which ties the table's hashes to what the page really receives.
TEST(EmbeddedAssetsTest, ServesEntriesWithFallbacksToThePage) {
  AssetProvider assets(embedded_assets());
  const std::string page = *assets.lookup("/index.html");
  EXPECT_NE(page.find("<title>Shell test page</title>"), std::string::npos);
  struct Case {
    std::string path, key;
  };
  // For "/index" the exact key misses and "/index" + ".html" hits. "/assets/app" misses on the
  // path itself, on "/assets/app.html" and on "/assets/app/index.html", and so ends at the page,
  // although "/assets/app.js" exists. "/../../etc/passwd" is just another unknown key and ends
  // there too.
  const std::vector<Case> cases = {
      {"/", "/index.html"},
      {"", "/index.html"},
      {"/assets/app.js/", "/assets/app.js"},
      {"/assets/app", "/index.html"},         // no entry, no .html, no /index.html: the page
      {"/Assets/app.js", "/index.html"},      // keys compare with case
      {"/index", "/index.html"},              // + ".html"
      {"/../../etc/passwd", "/index.html"},
  };
  for (const auto& c : cases) {
    auto served = resolve_request(assets, c.path);
    ASSERT_TRUE(served) << c.path;
    EXPECT_EQ(served->key, c.key) << c.path;
    // is_page must be set for fallbacks as well as for direct requests, so it is compared with the
    // key that was served and not with the path that was asked for.
    EXPECT_EQ(served->is_page, c.key == "/index.html");
  }
  auto script = resolve_request(assets, "/assets/app.js");
  EXPECT_EQ(script->mime_type, "text/javascript");
  EXPECT_EQ(resolve_request(assets, "/")->mime_type, "text/html");

  // Each script's SHA-256 is one of the policy's script hashes, and they are the page's
  // only hashes.
  ASSERT_EQ(sodium_init() >= 0, true);
  // Hash the bytes as served, after lookup, because a browser hashes the script text it receives.
  // A hash taken over any other form of the file would not match.
  std::vector<std::string> want;
  for (const char* path : {"/assets/app.js", "/assets/early.js"}) {
    auto served = resolve_request(assets, path);
    ASSERT_TRUE(served) << path;
    unsigned char digest[32];
    crypto_hash_sha256(digest, reinterpret_cast<const unsigned char*>(served->bytes.data()), served->bytes.size());
    // 32 digest bytes become 44 base64 characters with padding, and sodium_bin2base64 adds a
    // terminating zero, so 45 of the 64 bytes are used. The padded standard alphabet is the form
    // the expected source strings carry.
    char b64[64];
    sodium_bin2base64(b64, sizeof b64, digest, sizeof digest, sodium_base64_VARIANT_ORIGINAL);
    want.push_back("'sha256-" + std::string(b64) + "'");
  }
  std::vector<std::string> got;
  for (const auto& h : assets.page_hashes("/index.html")) {
    EXPECT_EQ(h.kind, HashSource::Kind::kScript);
    // The length follows from the format: an opening quote, 7 characters of "sha256-", 44 of
    // base64 and a closing quote make 1 + 7 + 44 + 1 = 53.
    EXPECT_EQ(h.source.size(), 53u);
    got.push_back(h.source);
  }
  // Sorting both lists leaves the table's order out of the comparison, while a missing, extra or
  // repeated hash still makes them differ.
  std::sort(want.begin(), want.end());
  std::sort(got.begin(), got.end());
  EXPECT_EQ(got, want);
}

// An entry that cannot be unpacked must behave like one that is absent. Since "/index.html" is
// also the last fallback, damage there leaves resolve_request with nothing to serve, and it
// returns an empty result instead of broken bytes.
TEST(EmbeddedAssetsTest, EmptyTableAndDamagedEntriesServeNothing) {
  static const unsigned char kNotBrotli[] = {1, 2, 3, 4, 5};
  static const AssetEntry kEntries[] = {{"/index.html", kNotBrotli, sizeof kNotBrotli}};
  AssetTable damaged{kEntries, {}, {}};
  AssetProvider a(damaged);
  EXPECT_FALSE(a.lookup("/index.html"));
  EXPECT_FALSE(resolve_request(a, "/"));
  AssetTable empty{{}, {}, {}};
  EXPECT_FALSE(resolve_request(AssetProvider(empty), "/x"));
}

// ---------------------------------------------------------------------------------
// Configuration and policy.

TEST(PolicyTest, StoredPolicyAndPagePolicyWithHashes) {
  // The service origin passed in appears in connect-src and in no other directive, so changing it
  // affects where the page may connect and not where scripts or images come from.
  const std::string policy = content_security_policy("https://svc.example");
  EXPECT_EQ(policy,
            "default-src 'self'; script-src 'self' 'unsafe-inline' 'unsafe-eval'; connect-src 'self' "
            "https://svc.example http://localhost:* https://localhost:* app:; style-src 'self' 'unsafe-inline'; "
            "img-src 'self' data:");
  // 43 letters plus one "=" give the 44 characters that a padded base64 SHA-256 has, so the
  // made-up hash has a realistic shape.
  const std::string h = "'sha256-" + std::string(43, 'A') + "='";
  // Each hash goes to the end of the directive for its kind, script hashes to script-src and style
  // hashes to style-src. The other directives keep their text and their order.
  EXPECT_EQ(policy_with_hashes(policy, {{HashSource::Kind::kScript, h}, {HashSource::Kind::kStyle, "'sha256-s'"}}),
            "default-src 'self'; script-src 'self' 'unsafe-inline' 'unsafe-eval' " + h +
                "; connect-src 'self' https://svc.example http://localhost:* https://localhost:* app:; style-src "
                "'self' 'unsafe-inline' 'sha256-s'; img-src 'self' data:");
  // Without a script-src, scripts fall back to default-src, and a new script-src replaces that
  // fallback. The new directive therefore starts with a copy of default-src's sources: "script-src
  // 'x'" alone would lock out the app's own scripts.
  EXPECT_EQ(policy_with_hashes("default-src 'self'", {{HashSource::Kind::kScript, "'x'"}}),
            "default-src 'self'; script-src 'x'");
  EXPECT_EQ(policy_with_hashes(policy, {}), policy);
}

TEST(ConfigTest, IdentityWindowVersionAndUpdater) {
  AppConfig c = build_app_config();
  EXPECT_EQ(c.product_name, "Velmoranth Recorder");
  EXPECT_EQ(c.identifier, "com.velmoranth.recorder");
  EXPECT_EQ(c.window.label, "main");
  EXPECT_EQ(c.window.title, "Velmoranth Recorder");
  EXPECT_EQ(c.window.width, 400);
  EXPECT_EQ(c.window.height, 440);
  // These flags are joined in one check, so a failure here does not tell which of the four is off.
  EXPECT_TRUE(c.window.center && c.window.transparent && !c.window.resizable && !c.window.maximizable);
  EXPECT_EQ(c.package_version.major, 2u);
  EXPECT_EQ(c.package_version.minor, 4u);
  EXPECT_EQ(c.package_version.patch, 10u);
  // The configured policy is the plain one, without hashes; it has to equal what the same function
  // gives for the build's service origin.
  EXPECT_EQ(c.csp, content_security_policy(vr::build_settings::kServiceOrigin));
  Json updater = parse(c.updater_settings);
  EXPECT_EQ(updater.find("endpoints")->items().size(), 1u);
  EXPECT_EQ(json(*updater.find("windows")), R"({"installMode":"passive"})");

  struct Case {
    const char* text;
    bool ok;
  };
  // A version is exactly three decimal numbers. A lone 0 is accepted, but a leading zero as in
  // "02.4.1" is not, nor is a missing part, a suffix such as "-rc1" or a letter.
  for (const Case& v : std::vector<Case>{{"2.4.10", true}, {"0.0.0", true}, {"2.4", false}, {"2.4.10-rc1", false},
                                        {"02.4.1", false}, {"2.4.x", false}, {"", false}}) {
    SemVer s;
    EXPECT_EQ(parse_semver(v.text, s), v.ok) << v.text;
  }
}

// ---------------------------------------------------------------------------------
// Grants and the opener's scope.

TEST(GrantTest, HoldsTheHundredAndTwentyNamesInOrder) {
  const auto& names = granted_commands();
  // This must stop the test on a mismatch, because front() and back() below are undefined on an
  // empty list.
  ASSERT_EQ(names.size(), 120u);
  EXPECT_EQ(names.front(), "plugin:app|bundle_type");
  EXPECT_EQ(names.back(), "plugin:window|unminimize");
  EXPECT_TRUE(std::is_sorted(names.begin(), names.end()));
  // adjacent_find sees only neighbours that are equal, so it proves the absence of duplicates only
  // together with the sorted order checked just before.
  EXPECT_EQ(std::adjacent_find(names.begin(), names.end()), names.end());
  std::map<std::string, int> per_plugin;
  // Counting per plugin shows where a changed grant belongs; the expected counts add up to the 120
  // checked above. Adding or removing a name means updating both the total and its plugin's count.
  for (const auto& n : names) per_plugin[std::string(split_command_name(n).plugin)]++;
  EXPECT_EQ(per_plugin, (std::map<std::string, int>{{"app", 7},     {"event", 4},      {"image", 5},    {"menu", 22},
                                                     {"opener", 2},  {"path", 8},       {"process", 2},  {"resources", 1},
                                                     {"store", 14},  {"tray", 11},      {"updater", 4},  {"webview", 4},
                                                     {"window", 36}}));
}

// A command passes when its exact name is granted, the caller's window label is "main" and the
// caller is local. The table breaks one condition at a time, so each refusal points to a single
// rule.
TEST(GrantTest, DecidesByNameWindowAndOrigin) {
  struct Case {
    std::string name;
    Caller caller;
    bool allowed;
  };
  const Caller main_local{"main", true};
  // Names compare byte for byte: a capital in "Store" or a trailing space is enough for a refusal.
  // Labels compare whole, so "main2" does not pass for sharing a prefix with "main". The refused
  // window commands show that holding some of a plugin's commands grants none of its others.
  const std::vector<Case> cases = {
      {"plugin:store|get", main_local, true},
      {"plugin:window|set_size", main_local, true},
      {"plugin:window|scale_factor", main_local, true},
      {"plugin:process|restart", main_local, true},
      {"plugin:updater|check", main_local, true},
      {"plugin:window|close", main_local, false},
      {"plugin:window|hide", main_local, false},
      {"plugin:window|show", main_local, false},
      {"plugin:window|set_title", main_local, false},
      {"plugin:window|set_effects", main_local, false},
      {"plugin:window|set_ignore_cursor_events", main_local, false},
      {"plugin:opener|open_path", main_local, false},
      {"plugin:Store|get", main_local, false},
      {"plugin:store|get ", main_local, false},
      {"plugin:store|get", Caller{"other", true}, false},
      {"plugin:store|get", Caller{"main2", true}, false},
      {"plugin:store|get", Caller{"main", false}, false},
  };
  for (const auto& c : cases) {
    auto r = check_grant(c.name, c.caller);
    EXPECT_EQ(r.ok(), c.allowed) << c.name << " from " << c.caller.window_label;
    if (!r.ok()) {
      // The text is the same whether the name, the window or the origin was the reason, so callers
      // cannot tell the cases apart from it.
      EXPECT_EQ(r.error(), "Command " + c.name + " not allowed by ACL");
    }
  }
}

TEST(GrantTest, SplitsPluginNamesFromOwnCommands) {
  struct Case {
    std::string name;
    bool plugin;
    std::string p, c;
  };
  // A plugin name needs the lower-case "plugin:" prefix, a non-empty plugin part and a bar. The
  // command after the bar may be empty and the name still counts as a plugin's. When the form does
  // not fit, both parts stay empty and the name is treated as one of the program's own commands.
  for (const Case& c : std::vector<Case>{{"plugin:store|get", true, "store", "get"},
                                         {"plugin:window|", true, "window", ""},
                                         {"plugin:|get", false, "", ""},
                                         {"plugin:store", false, "", ""},
                                         {"start_capture", false, "", ""},
                                         {"Plugin:store|get", false, "", ""}}) {
    auto n = split_command_name(c.name);
    EXPECT_EQ(n.is_plugin, c.plugin) << c.name;
    EXPECT_EQ(n.plugin, c.p);
    EXPECT_EQ(n.command, c.c);
  }
}

TEST(OpenerScopeTest, OpensWebMailAndPhoneLinksOnly) {
  struct Case {
    std::string url;
    bool allowed;
  };
  for (const Case& c : std::vector<Case>{{"https://app.velmoranth.com/support", true},
                                         {"http://example.com/a?b#c", true},
                                         {"mailto:help@example.com", true},
                                         {"tel:+15551234", true},
                                         {"https://", true},
                                         {"file:///etc/passwd", false},
                                         {"javascript:alert(1)", false},
                                         {"ms-settings:privacy-microphone", false},
                                         {"HTTPS://example.com", false},
                                         {"ftp://example.com", false},
                                         {" https://example.com", false},
                                         {"", false}}) {
    auto r = check_open_url(c.url);
    EXPECT_EQ(r.ok(), c.allowed) << c.url;
    if (!r.ok()) {
      EXPECT_EQ(r.error(), "Not allowed to open url " + c.url);
    }
  }
  // A star takes a run of characters, possibly empty, and a question mark takes exactly one. In
  // "aXXbcd" the star takes "XX" and the question mark "c". In "aXXbd" the question mark would
  // have to take "d", leaving nothing for the final "d", so it fails.
  EXPECT_TRUE(glob_match("a*b?d", "aXXbcd"));
  EXPECT_FALSE(glob_match("a*b?d", "aXXbd"));
  EXPECT_TRUE(glob_match("*", ""));
  EXPECT_TRUE(glob_match("main", "main"));
  EXPECT_FALSE(glob_match("main", "mainx"));
}

// ---------------------------------------------------------------------------------
// Store.

std::string call(StorePlugin& s, const std::string& cmd, const std::string& args) {
  // The third argument is the error to give back for a command the store does not know; the watch
  // case below relies on it.
  auto r = s.call(cmd, parse(args), "Command plugin:store|" + cmd + " not found");
  // Results and failures share one string, with "error: " marking a failure, so each step of a
  // test is a single comparison.
  return r.ok() ? *r : "error: " + r.error();
}

// Follows one settings file through two plugins: values written by the first must be on disk after
// each set, without an explicit save, because the second plugin reads them from there.
TEST(StoreTest, LoadGetSetWriteThroughAndReachTheSameValues) {
  TempFolder dir;
  // This folder does not exist yet; the first write has to create it.
  const auto folder = dir.path() / "app";
  StorePlugin store(folder);
  const std::string rid = call(store, "load", R"({"path":"session-defaults.json","options":{"defaults":{},"autoSave":true}})");
  EXPECT_EQ(rid, "1");
  // get answers with a pair, the value and whether the key exists, so a missing key can be told
  // apart from a key whose stored value is null.
  EXPECT_EQ(call(store, "get", R"({"rid":1,"key":"themeMode"})"), "[null,false]");
  // Loading a store that has no file must not create one; the file appears with the first set.
  EXPECT_FALSE(std::filesystem::exists(folder / "session-defaults.json"));
  EXPECT_EQ(call(store, "set", R"({"rid":1,"key":"themeMode","value":"dark"})"), "null");
  EXPECT_EQ(read_text(folder / "session-defaults.json"), R"({"themeMode":"dark"})");
  // Opening the path again reaches the same store: no write is lost between handles.
  EXPECT_EQ(call(store, "load", R"({"path":"session-defaults.json","options":{"defaults":{},"autoSave":true}})"), "1");
  EXPECT_EQ(call(store, "set", R"({"rid":1,"key":"lastTutorName","value":"Ana"})"), "null");
  EXPECT_EQ(call(store, "set", R"({"rid":1,"key":"themeMode","value":"light"})"), "null");
  // Keys keep the order in which they were first set. Changing themeMode after lastTutorName was
  // added replaces the value in place and does not move the key to the end.
  EXPECT_EQ(read_text(folder / "session-defaults.json"), R"({"themeMode":"light","lastTutorName":"Ana"})");
  EXPECT_EQ(call(store, "keys", R"({"rid":1})"), R"(["themeMode","lastTutorName"])");
  EXPECT_EQ(call(store, "entries", R"({"rid":1})"), R"([["themeMode","light"],["lastTutorName","Ana"]])");
  EXPECT_EQ(call(store, "length", R"({"rid":1})"), "2");
  EXPECT_EQ(call(store, "has", R"({"rid":1,"key":"lastTutorName"})"), "true");
  EXPECT_EQ(call(store, "delete", R"({"rid":1,"key":"lastTutorName"})"), "true");
  // Deleting a missing key is not an error; the answer just says that nothing was removed.
  EXPECT_EQ(call(store, "delete", R"({"rid":1,"key":"lastTutorName"})"), "false");

  // A new process (a new plugin) reads the file back.
  StorePlugin again(folder);
  // get_store reports only stores that this plugin has already loaded. The file is on disk here,
  // yet the answer is null until load is called.
  EXPECT_EQ(call(again, "get_store", R"({"path":"session-defaults.json"})"), "null");
  // Resource ids are counted per plugin, so the new one starts at 1 again. An id from one plugin
  // has no meaning in another.
  EXPECT_EQ(call(again, "load", R"({"path":"session-defaults.json"})"), "1");
  EXPECT_EQ(call(again, "get", R"({"rid":1,"key":"themeMode"})"), R"(["light",true])");
  // Masking with perms::all leaves just the permission bits to compare: the owner may read and
  // write, and group and others have no access.
  EXPECT_EQ(std::filesystem::status(folder / "session-defaults.json").permissions() & std::filesystem::perms::all,
            std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
}

TEST(StoreTest, RefusesPathsThatAreNotPlainNamesAndBadResources) {
  TempFolder dir;
  StorePlugin store(dir.path() / "app");
  // The backslash entry holds two backslashes here, and the next statement swaps it for the name
  // with one, which the JSON writer then escapes. The path the plugin receives is a\b.json, a
  // separator on some systems and so not a plain name.
  for (const std::string p : {"../x.json", "/etc/passwd", "a/b.json", "a\\\\b.json", "..", ".", ""}) {
    const std::string args = R"({"path":)" + json(Json::string(p == "a\\\\b.json" ? "a\\b.json" : p)) + "}";
    EXPECT_TRUE(call(store, "load", args).starts_with("error: store path must be a plain file name: ")) << p;
  }
  // Nothing has been loaded in this plugin, since each load above was refused, so no id is valid
  // yet. The next check leaves out rid altogether, which has its own error.
  EXPECT_EQ(call(store, "get", R"({"rid":9,"key":"k"})"), "error: resource id 9 is invalid");
  EXPECT_EQ(call(store, "get", R"({"key":"k"})"), "error: missing required key rid");
  EXPECT_EQ(call(store, "watch", R"({"rid":1})"), "error: Command plugin:store|watch not found");
  // A damaged file fails the load instead of being overwritten.
  write_text(dir.path() / "bad.json", "{not json");
  // This store's folder is the temporary folder itself, so that load finds the damaged file
  // directly in it.
  StorePlugin beside(dir.path());
  EXPECT_TRUE(call(beside, "load", R"({"path":"bad.json"})").starts_with("error: failed to parse store file"));
  EXPECT_EQ(read_text(dir.path() / "bad.json"), "{not json");
}

// The store as the program builds it: its own folder inside the app data folder, which
// also holds the credentials.
TEST(StoreTest, NeverReachesTheFilesBesideItsFolder) {
  TempFolder dir;
  const auto app = dir.path() / "app";
  std::filesystem::create_directories(app);
  const std::string credentials = R"({"token":"sealed:v1:abc","user":{"id":"u"}})";
  write_text(app / "credentials.json", credentials);
  // The second argument is the app folder, from which a settings file may be carried over. Passing
  // it must not make the other files there reachable, which is what the steps below check.
  StorePlugin store(store_folder_of(app), app);
  // The load succeeds but opens a separate, empty store of the same name inside the store folder.
  // That is why the token reads as missing next, and why the later set creates a second file and
  // leaves the first one unchanged.
  EXPECT_EQ(call(store, "load", R"({"path":"credentials.json"})"), "1");
  EXPECT_EQ(call(store, "get", R"({"rid":1,"key":"token"})"), "[null,false]");
  EXPECT_EQ(call(store, "set", R"({"rid":1,"key":"token","value":"vlmr_planted"})"), "null");
  EXPECT_EQ(read_text(app / "credentials.json"), credentials);
  EXPECT_EQ(read_text(app / "store" / "credentials.json"), R"({"token":"vlmr_planted"})");
  // The folder the store creates is open to its owner alone, for reading, writing and entering.
  EXPECT_EQ(std::filesystem::status(app / "store").permissions() & std::filesystem::perms::all,
            std::filesystem::perms::owner_all);
}

TEST(StoreTest, RefusesLinksForFilesAndTheFolder) {
  TempFolder dir;
  const auto outside = dir.path() / "outside.json";
  const std::string outside_text = R"({"secret":"kept"})";
  write_text(outside, outside_text);

  const auto folder = dir.path() / "store";
  std::filesystem::create_directories(folder);
  // The name "linked.json" is plain and passes the name check, so the refusal has to come from
  // looking at the file itself.
  std::filesystem::create_symlink(outside, folder / "linked.json");
  StorePlugin store(folder);
  EXPECT_EQ(call(store, "load", R"({"path":"linked.json"})"),
            "error: store file " + (folder / "linked.json").string() + " is a link; refusing");
  // A store whose file is replaced by a link after loading: a save replaces the link,
  // a reload refuses it; the link's target is never written.
  EXPECT_EQ(call(store, "load", R"({"path":"plain.json"})"), "1");
  // The load above created no file, so the path is still free for this link; had a file been
  // there, create_symlink would throw.
  std::filesystem::create_symlink(outside, folder / "plain.json");
  EXPECT_EQ(call(store, "reload", R"({"rid":1})"),
            "error: store file " + (folder / "plain.json").string() + " is a link; refusing");
  // This load gave no options, yet the set is still written to disk, so saving on each change is
  // the default. The save puts a regular file in the link's place; writing through the link would
  // have changed outside.json.
  EXPECT_EQ(call(store, "set", R"({"rid":1,"key":"k","value":1})"), "null");
  EXPECT_FALSE(std::filesystem::is_symlink(folder / "plain.json"));
  EXPECT_EQ(read_text(outside), outside_text);

  // The folder itself as a link to another folder.
  const auto elsewhere = dir.path() / "elsewhere";
  std::filesystem::create_directories(elsewhere);
  write_text(elsewhere / "session-defaults.json", outside_text);
  std::filesystem::create_directory_symlink(elsewhere, dir.path() / "linked-store");
  StorePlugin linked(dir.path() / "linked-store");
  // The check on the folder comes before the file's: the file in it is an ordinary one that would
  // load. Comparing just the end of the message leaves out the path, which differs on each run.
  EXPECT_TRUE(call(linked, "load", R"({"path":"session-defaults.json"})").ends_with("is a link or not a folder; refusing"));
  EXPECT_EQ(read_text(elsewhere / "session-defaults.json"), outside_text);
}

// The carry-over runs at load and depends on what lies in both places. Each case gives the theme
// that must be read afterwards and whether the app folder still has an entry of that name, which
// shows a move, not a copy.
TEST(StoreTest, CarriesTheSettingsFileOverFromTheAppFolder) {
  struct Case {
    const char* what;
    std::function<void(const std::filesystem::path& app)> setup;
    std::string theme;      // what the loaded settings give for themeMode
    bool old_file_left;     // whether a file stays in the old place
  };
  const std::vector<Case> cases = {
      {"an older version's file moves over",
       [](const std::filesystem::path& app) { write_text(app / "session-defaults.json", R"({"themeMode":"dark"})"); },
       R"(["dark",true])", false},
      {"the store folder's own file wins",
       [](const std::filesystem::path& app) {
         // With both files present the store folder's one is read, and the old one is left where
         // it is instead of being merged or deleted.
         write_text(app / "session-defaults.json", R"({"themeMode":"dark"})");
         std::filesystem::create_directories(app / "store");
         write_text(app / "store" / "session-defaults.json", R"({"themeMode":"light"})");
       },
       R"(["light",true])", true},
      {"a link in the old place is not followed",
       [](const std::filesystem::path& app) {
         // The link's target holds a valid theme, so following the link would give "dark"; the
         // expected [null,false] shows that it was left alone.
         write_text(app.parent_path() / "other.json", R"({"themeMode":"dark"})");
         std::filesystem::create_symlink(app.parent_path() / "other.json", app / "session-defaults.json");
       },
       "[null,false]", true},
      {"nothing to carry", [](const std::filesystem::path&) {}, "[null,false]", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    TempFolder dir;
    const auto app = dir.path() / "app";
    std::filesystem::create_directories(app);
    // The files have to be in place before the load, as that is when the old file can be taken
    // over. The fresh folder for each case keeps one case's files from the next.
    c.setup(app);
    StorePlugin store(store_folder_of(app), app);
    ASSERT_EQ(call(store, "load", R"({"path":"session-defaults.json"})"), "1");
    EXPECT_EQ(call(store, "get", R"({"rid":1,"key":"themeMode"})"), c.theme);
    // symlink_status describes the entry itself and does not follow it, so a link left in the old
    // place counts as present whatever it points to.
    EXPECT_EQ(std::filesystem::exists(std::filesystem::symlink_status(app / "session-defaults.json")), c.old_file_left);
  }
  // Only the settings file is carried over.
  TempFolder dir;
  const auto app = dir.path() / "app";
  std::filesystem::create_directories(app);
  write_text(app / "other.json", R"({"a":1})");
  StorePlugin store(store_folder_of(app), app);
  ASSERT_EQ(call(store, "load", R"({"path":"other.json"})"), "1");
  // A file of any other name is not taken along: the loaded store is empty, and the file in the
  // app folder stays.
  EXPECT_EQ(call(store, "length", R"({"rid":1})"), "0");
  EXPECT_TRUE(std::filesystem::exists(app / "other.json"));
}

// The window's first paint follows the stored theme.
TEST(AppearanceTest, StoredThemeGivesTheRootClassFromTheFirstPaint) {
  struct Case {
    const char* stored;  // the settings file's text, nullptr for none
    std::string theme_class;
  };
  // Just the exact strings "dark" and "light" give a class. "system", other spelling or case, a
  // value of another type, a missing key, a damaged file and no file give an empty class, so a bad
  // settings file does not stop the window from being painted.
  const std::vector<Case> cases = {
      {R"({"themeMode":"dark"})", "dark"},  {R"({"themeMode":"light"})", "light"},
      {R"({"themeMode":"system"})", ""},    {R"({"themeMode":"DARK"})", ""},
      {R"({"themeMode":1})", ""},           {R"({"other":"dark"})", ""},
      {"{damaged", ""},                     {nullptr, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.stored ? c.stored : "no file");
    TempFolder dir;
    if (c.stored) {
      std::filesystem::create_directories(dir.path() / "store");
      write_text(dir.path() / "store" / "session-defaults.json", c.stored);
    }
    StorePlugin store(store_folder_of(dir.path()), dir.path());
    // peek reads the value without a load and so without a resource id, which lets the window ask
    // for the theme before the page has opened the store.
    EXPECT_EQ(theme_class_of(store.peek("session-defaults.json", kThemeModeKey)), c.theme_class);
  }
  EXPECT_EQ(theme_script("dark"), R"(document.documentElement.classList.add("dark");)");
  EXPECT_EQ(theme_script(""), "");
  // The class is placed inside a script's string literal, so text that could end that literal
  // gives no script at all instead of being escaped.
  EXPECT_EQ(theme_script("x\");alert(1);//"), "");

  // The class is the one the page's own style sheet themes.
  const std::string tokens = read_text(VR_TOKENS_CSS);
  // The injected class has an effect only while the style sheet selects on the same name and the
  // page's theme code adds the same one. Renaming it in one of the three places alone fails here.
  EXPECT_NE(tokens.find(":root.dark {"), std::string::npos);
  const std::string theme_ts = read_text(VR_THEME_TS);
  EXPECT_NE(theme_ts.find("root.classList.add('dark')"), std::string::npos);
}

// ---------------------------------------------------------------------------------
// Bridge envelope and outbound order.

TEST(PageMessageTest, AcceptsOnlyTokenedWellFormedCalls) {
  const std::string t = "tok";
  using K = PageMessage::Kind;
  struct Case {
    std::string text;
    K kind;
    std::string id;  // JSON of the id, for calls and refusals
    std::string detail;  // cmd for calls, the error otherwise
  };
  // The text must first be an envelope, then carry the right token, and only then is the message
  // inside it judged. A failure in the first two steps is dropped silently; a failure in the last
  // is refused with the envelope's id, so that the waiting call in the page gets an error.
  const std::vector<Case> cases = {
      {R"({"token":"tok","id":3,"message":{"id":3,"cmd":"x","args":{"a":1}}})", K::kCall, "3", "x"},
      {R"({"token":"tok","id":4,"message":{"id":4,"cmd":"x"}})", K::kCall, "4", "x"},
      {R"({"token":"bad","id":3,"message":{"id":3,"cmd":"x"}})", K::kDrop, "null", "message without a valid token"},
      {R"({"id":3,"message":{"id":3,"cmd":"x"}})", K::kDrop, "null", "message without a valid token"},
      {R"(not json)", K::kDrop, "null", "message is not an envelope"},
      {R"({"token":"tok","id":5,"message":{"id":5}})", K::kRefuse, "5", "missing field `cmd`"},
      {R"({"token":"tok","id":6,"message":{"id":6,"cmd":7}})", K::kRefuse, "6",
       "invalid type: integer `7`, expected a string"},
      {R"({"token":"tok","id":7,"message":{"id":7,"cmd":"x","args":[]}})", K::kRefuse, "7",
       "invalid type: sequence, expected a map"},
      {R"({"token":"tok","id":null,"message":[1]})", K::kRefuse, "null", "invalid type: sequence, expected a request object"},
  };
  for (const auto& c : cases) {
    PageMessage m = read_page_message(c.text, t);
    EXPECT_EQ(m.kind, c.kind) << c.text;
    if (c.kind == K::kCall) {
      EXPECT_EQ(json(m.id), c.id);
      EXPECT_EQ(m.cmd, c.detail);
      // args is an object even when the message left it out, as call 4 does, so handlers can look
      // up keys without a check for its presence.
      EXPECT_TRUE(m.args.is_object());
    } else {
      EXPECT_EQ(m.error, c.detail) << c.text;
      // The id is compared for refusals alone, since a dropped message is not answered; the "null"
      // in the drop rows is a filler.
      if (c.kind == K::kRefuse) {
        EXPECT_EQ(json(m.id), c.id);
      }
    }
  }
}

TEST(PageMessageTest, OversizedMessagesAreRefusedByIdWithoutParsing) {
  const size_t limit = vr::ipc::kMaxMessageBytes;
  // Builds a message of exactly message_bytes by filling the string value. The head has 32
  // characters and the tail 3, so a message of 1048576 bytes gets 1048541 letters. The size must
  // be at least 35, or the unsigned subtraction wraps around.
  auto envelope = [](const std::string& token, size_t message_bytes) {
    const std::string head = R"({"id":12,"cmd":"x","args":{"s":")", tail = "\"}}";
    const std::string message = head + std::string(message_bytes - head.size() - tail.size(), 'x') + tail;
    return R"({"token":")" + token + R"(","id":12,"message":)" + message + "}";
  };
  // A message of exactly the limit is read; one byte more is refused by its id.
  PageMessage at = read_page_message(envelope("tok", limit), "tok");
  EXPECT_EQ(at.kind, PageMessage::Kind::kCall);
  PageMessage over = read_page_message(envelope("tok", limit + 1), "tok");
  EXPECT_EQ(over.kind, PageMessage::Kind::kRefuse);
  // The id must survive even though the message is refused, because the page matches the error to
  // its call by that id.
  EXPECT_EQ(json(over.id), "12");
  EXPECT_EQ(over.error, "message too large: more than 1048576 bytes");
  // Without the token it is dropped, never answered.
  EXPECT_EQ(read_page_message(envelope("other", limit + 1000), "tok").kind, PageMessage::Kind::kDrop);
}

TEST(PageMessageTest, InjectedScriptHoldsTheTokenAndDeliversInOrder) {
  const std::string token = new_bridge_token();
  EXPECT_EQ(token.size(), 64u);
  // Each call gives a new token, so a token from an earlier page or run does not match the current
  // one.
  EXPECT_NE(token, new_bridge_token());
  const std::string script = injected_script(token);
  EXPECT_NE(script.find(token), std::string::npos);
  EXPECT_NE(script.find("window.webkit.messageHandlers.vlIpc"), std::string::npos);
  // The value and the payload are JSON text and go into the message as they are. A caller with a
  // plain string has to serialise it first; an unquoted word would break the script.
  const std::string msgs[] = {answer_value(Json::u64(1), "null"), event_message("e", "{\"a\":1}")};
  EXPECT_EQ(deliver_script(msgs, 2),
            R"(window.__VL_IPC__.deliver({"id":1,"ok":true,"value":null});window.__VL_IPC__.deliver({"event":"e","payload":{"a":1}});)");
  // Error text, unlike a value, is plain text and is escaped here, which is why its quotes come
  // out with backslashes. The id goes back in the type the page sent, here a string.
  EXPECT_EQ(answer_error(Json::string("a"), "no \"x\""), R"({"id":"a","ok":false,"error":"no \"x\""})");
  EXPECT_EQ(channel_message(5, "[1]"), R"({"channel":5,"message":[1]})");
}

TEST(OutboundTest, KeepsPushOrderAcrossThreadsAndRefusesChannelsOfAnOldPage) {
  auto out = std::make_shared<Outbound>();
  // Hand-overs are collected instead of run, so the test decides when the queue is emptied and can
  // count how many were asked for.
  std::vector<std::function<void()>> scheduled;
  std::vector<std::string> delivered;
  std::mutex mu;
  out->attach(
      [&](std::function<void()> fn, std::chrono::milliseconds) {
        // Senders on several threads reach this function at once, so the list needs the lock. The
        // delivered list does not: it is filled when the test runs the hand-overs on its own
        // thread, after the senders have joined.
        std::lock_guard<std::mutex> l(mu);
        scheduled.push_back(std::move(fn));
      },
      [&](std::vector<std::string> batch) {
        for (auto& m : batch) delivered.push_back(std::move(m));
      });
  auto opener = window_channel_opener(out);
  auto channel = *opener(parse(R"({"__channel":7})"));
  WindowEvents events(out);
  // Channel messages and events take turns, so the queue holds channel 0, event 0, channel 1,
  // event 1, channel 2, event 2 and then the answer. Index 4 is therefore the channel's third
  // message and index 6 the answer.
  for (int i = 0; i < 3; ++i) {
    ASSERT_TRUE(channel->send(std::to_string(i)).ok());
    ASSERT_TRUE(events.emit("e", std::to_string(i)).ok());
  }
  WindowResponder(out, Json::u64(1)).resolve("true");
  // The channel's held hand-over, and the event's at once, which carries the batch.
  EXPECT_EQ(scheduled.size(), 2u);
  // exchange empties the list before the functions run, so one that schedules another hand-over
  // appends to a new list and does not disturb this loop.
  for (auto& fn : std::exchange(scheduled, {})) fn();
  ASSERT_EQ(delivered.size(), 7u);
  EXPECT_EQ(delivered[0], R"({"channel":7,"message":0})");
  EXPECT_EQ(delivered[1], R"({"event":"e","payload":0})");
  EXPECT_EQ(delivered[4], R"({"channel":7,"message":2})");
  EXPECT_EQ(delivered[6], R"({"id":1,"ok":true,"value":true})");

  // Messages pushed from many threads come out in each thread's order.
  delivered.clear();
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    // The thread number is captured by value because the loop changes t while earlier threads are
    // still running; by reference, two threads could open the same channel.
    threads.emplace_back([&, t] {
      auto ch = *opener(parse("{\"__channel\":" + std::to_string(t) + "}"));
      for (int i = 0; i < 200; ++i) ASSERT_TRUE(ch->send(std::to_string(i)).ok());
    });
  }
  for (auto& th : threads) th.join();
  for (auto& fn : std::exchange(scheduled, {})) fn();
  std::map<uint64_t, int> last;
  for (const auto& m : delivered) {
    Json v = parse(m);
    const uint64_t ch = v.find("channel")->as_u64();
    const int n = static_cast<int>(v.find("message")->as_u64());
    // A channel's first message must be 0 and each later one its predecessor plus one. count tells
    // a channel not yet seen from one whose last number was 0. How the four channels interleave is
    // left open.
    EXPECT_EQ(n, last.count(ch) ? last[ch] + 1 : 0);
    last[ch] = n;
  }
  // 4 threads with 200 messages each make 800. Together with the order check this rules out lost
  // and repeated messages.
  EXPECT_EQ(delivered.size(), 800u);

  // A new page starts here, and channels opened for the page before it are closed: the sender gets
  // a failure, not a message that lands in the wrong page.
  out->new_document();
  EXPECT_FALSE(channel->send("9").ok());
  // The key here is "channel", while the opener's argument above carries "__channel", so this is
  // not a channel reference and gives an error.
  EXPECT_FALSE(opener(parse(R"({"channel":7})")).ok());
}

// Channel messages (the level streams) wait a moment for company and share one hand-
// over; an answer or an event goes at once and takes the waiting ones along, in order.
TEST(OutboundTest, ChannelMessagesWaitForCompanyAndAnswersTakeThemAlong) {
  auto out = std::make_shared<Outbound>();
  std::vector<std::pair<std::function<void()>, std::chrono::milliseconds>> scheduled;
  // Batches are kept apart, not joined as in the test above, because here it matters which
  // messages share a hand-over.
  std::vector<std::vector<std::string>> batches;
  out->attach([&](std::function<void()> fn, std::chrono::milliseconds delay) { scheduled.emplace_back(std::move(fn), delay); },
              [&](std::vector<std::string> batch) { batches.push_back(std::move(batch)); });
  auto opener = window_channel_opener(out);
  auto system = *opener(parse(R"({"__channel":1})"));
  auto mic = *opener(parse(R"({"__channel":3})"));

  // Two streams' levels: one hand-over, after the hold.
  ASSERT_TRUE(system->send("0.1").ok());
  ASSERT_TRUE(mic->send("0.2").ok());
  // The second stream's message finds a hand-over already pending and joins it, so two sends
  // schedule a single call, delayed by the channel hold.
  ASSERT_EQ(scheduled.size(), 1u);
  EXPECT_EQ(scheduled[0].second, Outbound::kChannelHold);
  std::exchange(scheduled, {})[0].first();
  ASSERT_EQ(batches.size(), 1u);
  EXPECT_EQ(batches[0], (std::vector<std::string>{R"({"channel":1,"message":0.1})", R"({"channel":3,"message":0.2})"}));

  // An answer while a level waits: handed over at once, the level first; the held
  // hand-over then finds nothing.
  batches.clear();
  ASSERT_TRUE(system->send("0.3").ok());
  WindowResponder(out, Json::u64(4)).resolve("null");
  ASSERT_EQ(scheduled.size(), 2u);
  EXPECT_EQ(scheduled[1].second, std::chrono::milliseconds(0));
  // The undelayed hand-over runs first, as it would in real time, and takes both messages in push
  // order. The held one then finds an empty queue and must not deliver an empty batch, hence the
  // single batch expected below.
  scheduled[1].first();
  scheduled[0].first();
  scheduled.clear();
  ASSERT_EQ(batches.size(), 1u);
  EXPECT_EQ(batches[0], (std::vector<std::string>{R"({"channel":1,"message":0.3})", R"({"id":4,"ok":true,"value":null})"}));

  // An event with nothing waiting goes at once too.
  batches.clear();
  ASSERT_TRUE(WindowEvents(out).emit("e", "1").ok());
  ASSERT_EQ(scheduled.size(), 1u);
  EXPECT_EQ(scheduled[0].second, std::chrono::milliseconds(0));
}

// ---------------------------------------------------------------------------------
// Restart and the context thread.

class FakeProcess final : public ProcessControl {
 public:
  // By default each step succeeds. A test makes one step fail by putting an error in path or start
  // before it calls restart_app.
  vr::Result<std::string> path = std::string("/opt/app/velmoranth-recorder");
  vr::Status start = {};
  std::vector<std::string> log;
  // The step is logged before its result is returned, so a failed attempt shows up in the log as
  // well.
  vr::Result<std::string> executable_path() override {
    log.push_back("path");
    return path;
  }
  vr::Status start_detached(const std::string& p) override {
    log.push_back("start " + p);
    return start;
  }
  void sleep_ms(int ms) override { log.push_back("sleep " + std::to_string(ms)); }
  // Unlike a real exit this returns, so restart_app comes back to the test and the log can be
  // compared.
  void exit_now(int code) override { log.push_back("exit " + std::to_string(code)); }
};

TEST(RestartTest, StartsTheSameExecutableWaitsAndExitsOrReportsTheFailure) {
  FakeProcess ok;
  (void)restart_app(ok);
  // The order matters: the path is fetched before anything else, the wait comes before the start,
  // and the exit comes last, after a second wait. Exiting before the start had succeeded could
  // leave the user with no running program.
  EXPECT_EQ(ok.log, (std::vector<std::string>{"path", "sleep 1000", "start /opt/app/velmoranth-recorder", "sleep 500",
                                               "exit 0"}));

  FakeProcess no_path;
  no_path.path = vr::err("No such file or directory");
  auto r = restart_app(no_path);
  EXPECT_EQ(r.error(), "Failed to get exe path: No such file or directory");
  // Without a path there is nothing to start, so restart_app returns before the first wait.
  EXPECT_EQ(no_path.log, std::vector<std::string>{"path"});

  FakeProcess no_start;
  no_start.start = vr::err("Permission denied");
  r = restart_app(no_start);
  EXPECT_EQ(r.error(), "Failed to relaunch app: Permission denied");
  // No wait after it and no exit: the program keeps running.
  EXPECT_EQ(no_start.log, (std::vector<std::string>{"path", "sleep 1000", "start /opt/app/velmoranth-recorder"}));

  // The real spawner reports a program that cannot be started.
  EXPECT_FALSE(system_process_control().start_detached("/nonexistent/velmoranth").ok());
}

TEST(ContextTest, BuildsOnAnEightMebibyteThreadAndCarriesTheGrantAndIcon) {
  size_t stack = 0;
  // The callback runs on the thread that builds the context and writes the stack size through the
  // captured reference. The value can be read below because the call returns the finished context,
  // after the callback is done.
  ApplicationContext ctx = build_context_on_thread([&] {
    pthread_attr_t attr;
    // Asks for the attributes of the running thread itself, which gives the stack it really got
    // and not the size that was requested. The attribute object has to be destroyed after use.
    pthread_getattr_np(pthread_self(), &attr);
    pthread_attr_getstacksize(&attr, &stack);
    pthread_attr_destroy(&attr);
    return build_application_context(embedded_assets());
  });
  // At least, not exactly, since the system may round a stack size up.
  EXPECT_GE(stack, kContextThreadStackBytes);
  EXPECT_EQ(ctx.granted_commands.size(), 120u);
  ASSERT_NE(ctx.icon, nullptr);
  const WindowIcon& icon = *ctx.icon;
  // The icon is 32 pixels wide, stored row by row with four bytes per pixel and the opacity last.
  // Pixel (2, 16) starts at byte (16 * 32 + 2) * 4 = 2056.
  auto pixel = [&](int x, int y) { return &icon[static_cast<size_t>((y * 32 + x) * 4)]; };
  EXPECT_EQ(pixel(0, 0)[3], 0);                  // transparent corner
  EXPECT_EQ(pixel(2, 16)[0], 0x2E);              // dark square
  EXPECT_EQ(pixel(2, 16)[3], 0xFF);
  EXPECT_EQ(pixel(16, 22)[0], 0xFF);             // the initial
  EXPECT_TRUE(ctx.assets->lookup("/index.html").has_value());
}

TEST(ContextDeathTest, AFailingBuildWritesOneLineAndExitsWith101) {
  // The code under test starts a thread, and forking a process that uses threads is unreliable.
  // This style runs the test program afresh for the child instead.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // An exception that leaves a thread's function would end the process through std::terminate. The
  // exit code 101 and the line with the exception's text show that the failure is caught and
  // reported instead.
  EXPECT_EXIT(build_context_on_thread([]() -> ApplicationContext { throw std::runtime_error("no assets"); }),
              ::testing::ExitedWithCode(101), "creating the generated application context failed: no assets");
}

}  // namespace
