// The updater's parts: version order, the manifest, minisign signatures (made with
// Debian's minisign at test time), unpacking and the folder exchange.
#include <archive.h>
#include <archive_entry.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <memory>
#include <optional>

#include "shell/minisign.h"
#include "shell/update_fetch.h"
#include "shell/update_manifest.h"
#include "shell/updater.h"
#include "update_fixture.h"

namespace {

using namespace vr::shell;
using namespace vr::testing_support;

// ---------------------------------------------------------------------------------
// Versions.

TEST(VersionTest, OrdersBySemanticVersionPrecedence) {
  // Each row: a < b.
  const std::vector<std::pair<const char*, const char*>> ascending = {
      {"2.4.9", "2.4.10"},          {"2.4.10", "2.5.0"},        {"2.9.9", "10.0.0"},
      {"2.5.0-beta", "2.5.0"},      {"2.5.0-alpha", "2.5.0-beta"}, {"2.5.0-alpha.2", "2.5.0-alpha.10"},
      {"2.5.0-alpha.9", "2.5.0-alpha.beta"}, {"2.5.0-alpha", "2.5.0-alpha.1"}, {"1.99.99", "2.0.0-rc.1"},
  };
  // Each pair is compared in both directions, so a comparison that gives the same sign whatever
  // the order of its arguments fails. The row "2.5.0-alpha.2" before "2.5.0-alpha.10" needs
  // numeric parts compared as numbers, because as text "10" sorts before "2".
  for (auto [a, b] : ascending) {
    auto va = parse_version(a), vb = parse_version(b);
    // This has to be an ASSERT, since the next lines dereference both results.
    ASSERT_TRUE(va.ok() && vb.ok()) << a << " " << b;
    EXPECT_LT(compare_versions(*va, *vb), 0) << a << " < " << b;
    EXPECT_GT(compare_versions(*vb, *va), 0) << b << " > " << a;
  }
  // Build metadata after "+" carries no precedence, so the two compare as equal although their
  // texts differ.
  EXPECT_EQ(compare_versions(*parse_version("2.4.10+build.7"), *parse_version("2.4.10")), 0);
}

TEST(VersionTest, RefusesWhatIsNotASemanticVersion) {
  // Leading zeros are refused in the core ("02.4.10") and in a numeric pre-release part
  // ("2.4.10-01"). A "-" or "+" with nothing after it is refused too, and so is a leading space.
  for (const char* bad : {"", "2.4", "2.4.10.1", "v2.4.10", "02.4.10", "2.4.x", "2.4.10-", "2.4.10-be$ta", "2.4.10+",
                          "2.4.10-01", " 2.4.10"}) {
    EXPECT_FALSE(parse_version(bad).ok()) << bad;
  }
}

// ---------------------------------------------------------------------------------
// The manifest.

TEST(ManifestTest, ReadsThisPlatformsPackage) {
  // The two platforms differ in both url and signature, so reading the wrong entry shows up in the
  // checks below.
  const std::string json = R"({"version":"2.5.0","notes":"Fixes","pub_date":"2026-05-01T10:00:00Z",
    "platforms":{"linux-x86_64":{"url":"https://u/p.tar.gz","signature":"c2ln"},
                 "linux-aarch64":{"url":"https://u/a.tar.gz","signature":"YQ=="}}})";
  auto m = parse_manifest(json, "linux-x86_64");
  ASSERT_TRUE(m.ok()) << m.error();
  EXPECT_EQ(m->version.text, "2.5.0");
  EXPECT_EQ(m->notes, "Fixes");
  EXPECT_EQ(m->pub_date, "2026-05-01T10:00:00Z");
  EXPECT_EQ(m->url, "https://u/p.tar.gz");
  // The signature comes back as the base64 text of the manifest; parsing the manifest does not
  // decode it.
  EXPECT_EQ(m->signature, "c2ln");
}

TEST(ManifestTest, RefusesIncompleteManifests) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"[]", "not an object"},
      {"{", "the update manifest is not valid"},
      {R"({"platforms":{}})", "no version"},
      {R"({"version":"two","platforms":{}})", "not a semantic version"},
      {R"({"version":"2.5.0"})", "no platforms"},
      {R"({"version":"2.5.0","platforms":{"windows-x86_64":{"url":"u","signature":"s"}}})", "no package for linux-x86_64"},
      {R"({"version":"2.5.0","platforms":{"linux-x86_64":{"url":"u"}}})", "needs a url and a signature"},
      {R"({"version":"2.5.0","platforms":{"linux-x86_64":{"url":"u","signature":""}}})", "needs a url and a signature"},
      {R"({"version":"2.5.0","platforms":{"linux-x86_64":{"url":"","signature":"s"}}})", "needs a url and a signature"},
  };
  // Each row gives a manifest and a fragment of the error it must cause. A missing url or
  // signature and an empty one end in the same message, so empty strings count as absent.
  for (const auto& [json, expected] : cases) {
    auto m = parse_manifest(json, "linux-x86_64");
    ASSERT_FALSE(m.ok()) << json;
    EXPECT_NE(m.error().find(expected), std::string::npos) << m.error();
    // rfind with position 0 can match only at the start, so this demands the common prefix in
    // front of the specific reason.
    EXPECT_EQ(m.error().rfind("the update manifest is not valid: ", 0), 0u) << m.error();
  }
}

// ---------------------------------------------------------------------------------
// minisign.

class MinisignTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    // The folder and both key pairs are made once and shared by the tests of this suite. The
    // folder comes first because the keys are written into it.
    dir_ = new TempFolder();
    key_ = new SigningKey(SigningKey::make(dir_->path(), "release"));
    other_ = new SigningKey(SigningKey::make(dir_->path(), "other"));
  }
  static void TearDownTestSuite() {
    // The keys go before the folder that holds their files.
    delete key_;
    delete other_;
    delete dir_;
  }

  static minisign::PublicKey public_key(const SigningKey& k) {
    // The setting is the whole public key text in base64, so it is decoded once here before the
    // key parser sees its lines.
    auto text = minisign::decode_base64(k.setting());
    EXPECT_TRUE(text.ok());
    auto key = minisign::parse_public_key(*text);
    // EXPECT is used because gtest's ASSERT macros return without a value and so work only in
    // functions that return void.
    EXPECT_TRUE(key.ok()) << key.error();
    return *key;
  }

  // The check of `content` under the signature text `sig`.
  static vr::Status check(const std::string& content, const std::string& sig) {
    auto parsed = minisign::parse_signature(sig);
    // A signature that cannot be parsed is reported through the same Status as a failed
    // verification, which lets the table below treat both kinds of refusal alike.
    if (!parsed.ok()) return vr::err(parsed.error());
    const fs::path f = *dir_ / "checked";
    write_file(f, content);
    // Verification reads from an open descriptor, not a path. The descriptor belongs to this
    // function, which closes it whatever the result.
    const int fd = ::open(f.c_str(), O_RDONLY);
    auto r = minisign::verify_file(public_key(*key_), *parsed, fd);
    ::close(fd);
    return r;
  }

  static TempFolder* dir_;
  static SigningKey* key_;
  static SigningKey* other_;
};
// Static members need a definition outside the class; they stay null until SetUpTestSuite fills
// them.
TempFolder* MinisignTest::dir_ = nullptr;
SigningKey* MinisignTest::key_ = nullptr;
SigningKey* MinisignTest::other_ = nullptr;

TEST_F(MinisignTest, AcceptsOnlyTheReleaseKeysSignatureOverTheSameBytesAndComment) {
  const std::string content(100000, 'p');
  const fs::path f = *dir_ / "package";
  write_file(f, content);
  // All three signatures are made over the same file and comment, so the rows below differ only in
  // the key, the form of the signature, or what is altered afterwards.
  const std::string good = key_->sign(f, "release 2.5.0");
  const std::string by_other = other_->sign(f, "release 2.5.0");
  const std::string legacy = key_->sign(f, "release 2.5.0", true);

  struct Case {
    const char* name;
    std::string content, sig;
    const char* expected;  // nullptr: accepted
  };
  std::string flipped = content;
  // The length stays at 100000 bytes, so only a check of the content itself can notice this
  // change.
  flipped[5000] = 'q';
  const std::vector<Case> cases = {
      {"the signed bytes", content, good, nullptr},
      {"one byte changed", flipped, good, "does not match its signature"},
      {"one byte more", content + "x", good, "does not match its signature"},
      {"another key", content, by_other, "signed with another key"},
      {"a changed trusted comment", content, with_trusted_comment(good, "release 9.9.9"),
       "trusted comment does not match its signature"},
      {"the legacy form", content, legacy, "only prehashed signatures"},
      {"a truncated file", content, good.substr(0, good.size() / 2), "signature file is malformed"},
  };
  // Every row writes its content to the same "checked" file again, so no row depends on what an
  // earlier one left there.
  for (const auto& c : cases) {
    auto r = check(c.content, c.sig);
    if (c.expected == nullptr) {
      EXPECT_TRUE(r.ok()) << c.name << ": " << r.error();
    } else {
      // Reading the error below makes sense only for a failure, so an unexpected success stops the
      // test here.
      ASSERT_FALSE(r.ok()) << c.name;
      EXPECT_NE(r.error().find(c.expected), std::string::npos) << c.name << ": " << r.error();
      // Every refusal must contain the word "signature", whatever its cause. The fragment "signed
      // with another key" does not include that word, so this check adds something for that row.
      EXPECT_NE(r.error().find("signature"), std::string::npos) << c.name << ": " << r.error();
    }
  }
}

TEST_F(MinisignTest, ReadsTheKeyIdAsMinisignPrintsIt) {
  const std::string pub = read_file(key_->public_file);
  // Only the comment line is searched, not the key data below it. The search is case-sensitive, so
  // key_id_hex must match both the order and the letter case of the digits minisign writes there.
  const std::string first_line = pub.substr(0, pub.find('\n'));
  EXPECT_NE(first_line.find(minisign::key_id_hex(public_key(*key_).key_id)), std::string::npos) << first_line;
}

TEST(MinisignKeyTest, RefusesMalformedKeys) {
  // The rows cover an empty text, a comment without a key line, key lines that do not hold a full
  // key, and a first line without the expected comment prefix.
  for (const char* bad : {"", "untrusted comment: x\n", "untrusted comment: x\nAAAA\n", "no comment\nRWQ=\n",
                          "untrusted comment: x\nRWQ\n"}) {
    EXPECT_FALSE(minisign::parse_public_key(bad).ok()) << bad;
  }
  EXPECT_FALSE(minisign::decode_base64("not base64!").ok());
}

// ---------------------------------------------------------------------------------
// Failure texts of downloads.

TEST(FetchTextTest, KeepsTheSignatureWordsForSignatureFailures) {
  // Capitals do not let a message through: "VERIFY" and "Sig" are found as well as the lower-case
  // "signature" below.
  EXPECT_TRUE(has_reserved_words("SSL certificate problem: certificate VERIFY failed"));
  EXPECT_TRUE(has_reserved_words("Invalid Sig"));
  EXPECT_TRUE(has_reserved_words("bad signature"));
  EXPECT_FALSE(has_reserved_words("the server stopped sending"));
  // A message with a reserved word is replaced whole by the second argument; a message without one
  // comes back unchanged, and the second argument is ignored.
  EXPECT_EQ(without_reserved_words("certificate verify failed", "network error 60"), "network error 60");
  EXPECT_EQ(without_reserved_words("connection reset", "x"), "connection reset");
}

// ---------------------------------------------------------------------------------
// Unpacking.

struct Entry {
  std::string path;
  // A hard link keeps this regular-file type and is told apart by its own flag, because libarchive
  // marks hard links by their target and not by a file type.
  mode_t type = AE_IFREG;
  std::string content;  // file content, or the link's target
  bool hardlink = false;
  // May also carry set-id bits, as 06777 does below.
  int perm = 0644;
};

// A tar archive of the entries, written with libarchive, compressed with `filter`.
std::string make_tar(const std::vector<Entry>& entries, int filter = ARCHIVE_FILTER_GZIP) {
  std::string out;
  struct archive* a = archive_write_new();
  archive_write_add_filter(a, filter);
  archive_write_set_format_pax_restricted(a);
  // libarchive hands each finished block to the callback, which appends it to the string passed as
  // user data. That string must stay alive until the archive is closed.
  archive_write_open(
      a, &out, nullptr,
      [](struct archive*, void* user, const void* buf, size_t n) -> la_ssize_t {
        static_cast<std::string*>(user)->append(static_cast<const char*>(buf), n);
        // Returning the full count tells libarchive that the whole block was taken.
        return static_cast<la_ssize_t>(n);
      },
      nullptr);
  for (const auto& e : entries) {
    struct archive_entry* ae = archive_entry_new();
    archive_entry_set_pathname(ae, e.path.c_str());
    archive_entry_set_filetype(ae, e.type);
    archive_entry_set_perm(ae, static_cast<mode_t>(e.perm));
    // This test comes first because a hard link entry also has the regular-file type and would
    // otherwise be given a size as if its content were file data.
    if (e.hardlink) {
      archive_entry_set_hardlink(ae, e.content.c_str());
    } else if (e.type == AE_IFLNK) {
      archive_entry_set_symlink(ae, e.content.c_str());
    } else if (e.type == AE_IFREG) {
      // The tar header stores the size ahead of the data, so it must be set before the header is
      // written.
      archive_entry_set_size(ae, static_cast<la_int64_t>(e.content.size()));
    }
    archive_write_header(a, ae);
    // For links the content field names the target and has already gone into the header, so only
    // real files get a data part.
    if (e.type == AE_IFREG && !e.hardlink) archive_write_data(a, e.content.data(), e.content.size());
    archive_entry_free(ae);
  }
  // Closing flushes what the compressor still holds into the string; before this call the archive
  // is incomplete.
  archive_write_close(a);
  archive_write_free(a);
  return out;
}

vr::Status unpack(const TempFolder& dir, const std::string& tar, const fs::path& dest,
                  std::vector<std::string>* names = nullptr) {
  // The file has the same name whatever its bytes are, and the unpacker gets only a descriptor, so
  // a refusal can come only from the content.
  write_file(dir / "p.tar.gz", tar);
  fs::create_directory(dest);
  const int fd = ::open((dir / "p.tar.gz").c_str(), O_RDONLY);
  auto r = unpack_archive(fd, dest.string(), names);
  ::close(fd);
  return r;
}

TEST(UnpackTest, UnpacksFilesFoldersAndInnerLinksWithoutSetIdOrWriteBits) {
  TempFolder dir;
  std::vector<std::string> names;
  auto r = unpack(dir,
                  make_tar({{"./", AE_IFDIR, "", false, 0755},
                            {"./bin", AE_IFDIR, "", false, 0777},
                            {"./bin/program", AE_IFREG, "#!/bin/sh\n", false, 06777},
                            {"./lib.so", AE_IFREG, "lib", false, 0644},
                            {"./current.so", AE_IFLNK, "lib.so"},
                            {"./bin/run", AE_IFLNK, "./program"}}),
                  dir / "out", &names);
  ASSERT_TRUE(r.ok()) << r.error();
  EXPECT_EQ(read_file(dir / "out/bin/program"), "#!/bin/sh\n");
  // 06777 loses the set-id bits 06000 and the write bits 022 for group and others: 0777 without
  // 022 is 0755. The comparison is exact, so a set-id bit left over would fail it.
  EXPECT_EQ(fs::status(dir / "out/bin/program").permissions(), fs::perms(0755));
  EXPECT_EQ(fs::status(dir / "out/bin").permissions(), fs::perms(0755));
  EXPECT_EQ(read_file(dir / "out/current.so"), "lib");
  // The target "./program" is resolved from the link's own folder, bin, and not from the top of
  // the package.
  EXPECT_EQ(read_file(dir / "out/bin/run"), "#!/bin/sh\n");
  // The names follow the archive's order, without the leading "./", and the entry "./" for the top
  // folder itself is not listed.
  EXPECT_EQ(names, (std::vector<std::string>{"bin", "bin/program", "lib.so", "current.so", "bin/run"}));
}

TEST(UnpackTest, RefusesEntriesThatReachOutsideTheFolder) {
  // Some rows would really escape: "bin/../../evil" climbs from bin to out and then to its parent.
  // Others, such as bin/lib pointing to "../bin/x", would end inside the folder and are refused
  // all the same, so the rule is stricter than where a path finally lands.
  const std::vector<std::pair<const char*, std::vector<Entry>>> cases = {
      {"a parent path", {{"../evil", AE_IFREG, "x"}}},
      {"a parent path inside", {{"bin/../../evil", AE_IFREG, "x"}}},
      {"an absolute path", {{"/tmp/vr-evil-absolute", AE_IFREG, "x"}}},
      {"a link out", {{"etc", AE_IFLNK, "/etc"}}},
      {"a link up", {{"up", AE_IFLNK, "../../"}}},
      {"a file through a link", {{"sub", AE_IFLNK, "."}, {"sub/../evil", AE_IFREG, "x"}}},
      {"a hard link", {{"f", AE_IFREG, "x"}, {"g", AE_IFREG, "f", true}}},
      // Each link of the chain stays inside by its name; together they reach /etc.
      {"a chain of links",
       {{"b", AE_IFLNK, "."}, {"c1", AE_IFLNK, "b/.."}, {"c2", AE_IFLNK, "c1/.."}, {"c3", AE_IFLNK, "c2/.."},
        {"c4", AE_IFLNK, "c3/.."}, {"c5", AE_IFLNK, "c4/.."}, {"c6", AE_IFLNK, "c5/.."}, {"c7", AE_IFLNK, "c6/.."},
        {"c8", AE_IFLNK, "c7/.."}, {"passwd", AE_IFLNK, "c8/etc/passwd"}}},
      {"a link whose target goes up and back", {{"bin", AE_IFDIR, ""}, {"bin/lib", AE_IFLNK, "../bin/x"}}},
      {"a link through an earlier link", {{"b", AE_IFLNK, "."}, {"c", AE_IFLNK, "b/x"}}},
      {"a link through a later link", {{"c", AE_IFLNK, "b/x"}, {"b", AE_IFLNK, "."}}},
      {"a link to a link", {{"b", AE_IFLNK, "x"}, {"c", AE_IFLNK, "b"}}},
      {"a file through a link to a folder made before",
       {{"d", AE_IFDIR, ""}, {"l", AE_IFLNK, "d"}, {"l/evil", AE_IFREG, "x"}}},
      {"a fifo", {{"pipe", AE_IFIFO, ""}}},
      {"nothing", {}},
  };
  for (const auto& [name, entries] : cases) {
    // Each row gets a fresh folder. The package unpacks into "out" beneath it, so an entry that
    // climbs one level would appear as "evil" directly in this folder.
    TempFolder dir;
    auto r = unpack(dir, make_tar(entries), dir / "out");
    EXPECT_FALSE(r.ok()) << name;
    EXPECT_FALSE(fs::exists(dir / "evil")) << name;
    // is_symlink looks at the link itself, so it notices a link that was created even if its
    // target does not exist.
    EXPECT_FALSE(fs::is_symlink(dir / "out/passwd")) << name;
    EXPECT_FALSE(fs::exists("/tmp/vr-evil-absolute")) << name;
  }
  TempFolder dir;
  EXPECT_FALSE(unpack(dir, "not an archive at all", dir / "out").ok());
}

// Only tar with gzip, read by the library itself: another filter may run an outside
// program (lrzip's does, found on PATH).
TEST(UnpackTest, ReadsOnlyGzipCompressedTar) {
  TempFolder dir;
  fs::create_directories(dir / "path");
  const fs::path ran = dir / "outside-program-ran";
  for (const char* program : {"lrzip", "lzop", "lz4", "zstd", "grzip", "lrunzip"}) {
    write_file(dir / "path" / program, "#!/bin/sh\ntouch " + ran.string() + "\ncat >/dev/null\n", fs::perms(0755));
  }
  // Only the stand-ins on PATH while the packages are read; PATH comes back whatever
  // the checks find.
  struct PathFor {
    // Member initializers run before the constructor body, so the old PATH is copied before setenv
    // replaces it.
    std::string saved = std::getenv("PATH") ? std::getenv("PATH") : "";
    explicit PathFor(const fs::path& p) { ::setenv("PATH", p.c_str(), 1); }
    ~PathFor() { ::setenv("PATH", saved.c_str(), 1); }
  };
  // Held by pointer so that it can be ended before the test is over. It is declared after dir and
  // so is destroyed first, which restores PATH before the folder goes away.
  auto path = std::make_unique<PathFor>(dir / "path");
  const std::vector<Entry> program = {{"program", AE_IFREG, "#!/bin/sh\n", false, 0755}};
  const std::vector<std::pair<const char*, std::string>> cases = {
      {"no compression", make_tar(program, ARCHIVE_FILTER_NONE)},
      {"bzip2", make_tar(program, ARCHIVE_FILTER_BZIP2)},
      {"xz", make_tar(program, ARCHIVE_FILTER_XZ)},
      {"gzip twice", [&] {
         std::string twice;
         struct archive* a = archive_write_new();
         archive_write_add_filter_gzip(a);
         // The raw format writes the entry's bytes with no tar header. As make_tar has already
         // compressed them, the result is gzip around gzip around tar, and removing one layer does
         // not yield a tar archive.
         archive_write_set_format_raw(a);
         archive_write_open(
             a, &twice, nullptr,
             [](struct archive*, void* user, const void* buf, size_t n) -> la_ssize_t {
               static_cast<std::string*>(user)->append(static_cast<const char*>(buf), n);
               return static_cast<la_ssize_t>(n);
             },
             nullptr);
         const std::string inner = make_tar(program);
         struct archive_entry* e = archive_entry_new();
         archive_entry_set_filetype(e, AE_IFREG);
         archive_entry_set_size(e, static_cast<la_int64_t>(inner.size()));
         archive_write_header(a, e);
         archive_write_data(a, inner.data(), inner.size());
         archive_entry_free(e);
         archive_write_close(a);
         archive_write_free(a);
         return twice;
       }()},
      {"lrzip", std::string("LRZI\x00\x06", 6) + std::string(200, '\0')},
  };
  for (const auto& [name, bytes] : cases) {
    TempFolder out;
    auto r = unpack(out, bytes, out / "out");
    ASSERT_FALSE(r.ok()) << name;
    // Every row must give this same message, including the plain tar, whose format is right and
    // which lacks only the compression.
    EXPECT_NE(r.error().find("not a gzip-compressed tar archive"), std::string::npos) << name << ": " << r.error();
    EXPECT_FALSE(fs::exists(out / "out/program")) << name;
  }
  path.reset();
  EXPECT_FALSE(fs::exists(ran));
  TempFolder out;
  // The same entries with the default gzip filter unpack, which shows that the refusals above were
  // due to the compression and not to the content.
  EXPECT_TRUE(unpack(out, make_tar(program), out / "out").ok());
}

// A damaged stream on which the library fails without a reason.
TEST(UnpackTest, RefusesADamagedGzipStreamWithoutAReason) {
  // The first 30 of the 35 bytes of 2000 zero bytes through `gzip -9 -n`.
  const unsigned char cut[] = {0x1f, 0x8b, 0x08, 0x00, 0x00, 0x00, 0x00, 0x00, 0x02, 0x03, 0x63, 0x60, 0x18, 0x05, 0xa3,
                               0x60, 0x14, 0x8c, 0x82, 0x51, 0x30, 0x0a, 0x46, 0xc1, 0x50, 0x07, 0x00, 0x44, 0xf4, 0xc9};
  TempFolder dir;
  // The length is passed explicitly because the bytes contain zeros; read as a C string, the data
  // would end after three bytes.
  auto r = unpack(dir, std::string(reinterpret_cast<const char*>(cut), sizeof cut), dir / "out");
  ASSERT_FALSE(r.ok());
  EXPECT_NE(r.error().find("the package"), std::string::npos) << r.error();
}

// ---------------------------------------------------------------------------------
// The install folder.

TEST(InstallFolderTest, AcceptsOnlyAFolderThatHoldsWhatItsListNames) {
  struct Case {
    const char* name;
    std::optional<std::string> list;  // nullopt: no list
    std::vector<std::string> extra;   // files the folder holds besides the release
    std::optional<std::vector<std::string>> package;  // the new package's names, when known
    const char* refused;              // nullptr: accepted
  };
  // The last name is not in the folder built below: a new package may bring files that the
  // installed release lacks. "lib" is not named itself, yet the row without a list that is
  // accepted needs it to count through "lib/data".
  const std::vector<std::string> package = {"program", "lib/data", "link", "share/new-in-this-release"};
  // When a list is present it decides alone. In the row whose list leaves out the link, the
  // package does name "link", but the folder is still refused.
  const std::vector<Case> cases = {
      {"the release alone", "program\nlib\nlib/data\nlink\n", {}, std::nullopt, nullptr},
      {"a list in tar's form", "./program\n./lib/\n./lib/data\n./link\n\n", {}, std::nullopt, nullptr},
      {"a user's file beside", "program\nlib\nlib/data\nlink\n", {"thesis-final.docx"}, package, "thesis-final.docx"},
      {"a user's folder beside", "program\nlib\nlib/data\nlink\n", {"photos/holiday.jpg"}, std::nullopt, "photos"},
      {"a file inside a listed folder", "program\nlib\nlib/data\nlink\n", {"lib/notes.txt"}, std::nullopt,
       "lib/notes.txt"},
      {"a list that leaves out the link", "program\nlib\nlib/data\n", {}, package, "link"},
      {"no list, the package's names unknown", std::nullopt, {}, std::nullopt, "without the list of the program's files"},
      {"no list, nothing the package does not hold", std::nullopt, {}, package, nullptr},
      {"no list and a user's file", std::nullopt, {"thesis-final.docx"}, package, "thesis-final.docx"},
  };
  for (const auto& c : cases) {
    TempFolder dir;
    const fs::path inst = dir / "inst";
    fs::create_directories(inst / "lib");
    write_file(inst / "program", "p", fs::perms(0755));
    write_file(inst / "lib/data", "d");
    fs::create_symlink("lib/data", inst / "link");
    // No row's list names the list file itself, yet "the release alone" is accepted, so the check
    // must not count that file as foreign.
    if (c.list) write_file(inst / kReleaseFileList, *c.list);
    for (const auto& e : c.extra) {
      fs::create_directories((inst / e).parent_path());
      write_file(inst / e, "mine");
    }
    // A null pointer means that the new package's names are not known. Otherwise it points into
    // the table row, which outlives the call.
    auto r = check_install_folder(inst.string(), c.package ? &*c.package : nullptr);
    if (c.refused == nullptr) {
      EXPECT_TRUE(r.ok()) << c.name << ": " << r.error();
      continue;
    }
    ASSERT_FALSE(r.ok()) << c.name;
    EXPECT_NE(r.error().find(c.refused), std::string::npos) << c.name << ": " << r.error();
    // Each refusal must also tell the user how to update instead, besides naming the cause.
    EXPECT_NE(r.error().find("update it with the system's package manager"), std::string::npos) << r.error();
  }
  // A list that is a link (to a list made to fit) is no list.
  TempFolder dir;
  fs::create_directories(dir / "inst");
  write_file(dir / "inst/program", "p");
  // The text names exactly the one program in the folder, so the refusal cannot be put down to a
  // list that fails to match it.
  write_file(dir / "elsewhere", "program\n");
  fs::create_symlink(dir / "elsewhere", dir / "inst" / kReleaseFileList);
  EXPECT_FALSE(check_install_folder((dir / "inst").string()).ok());
}

// ---------------------------------------------------------------------------------
// The exchange.

TEST(ExchangeTest, PutsTheNewFolderInPlaceAndRemovesTheOld) {
  TempFolder dir;
  fs::create_directories(dir / "app");
  write_file(dir / "app/marker", "old");
  fs::create_directories(dir / ".app.update-1");
  write_file(dir / ".app.update-1/marker", "new");
  // The new folder is the first argument and the installed one the second. After success the new
  // content is found under the installed name and the staging name is gone.
  ASSERT_TRUE(exchange_folders((dir / ".app.update-1").string(), (dir / "app").string()).ok());
  EXPECT_EQ(read_file(dir / "app/marker"), "new");
  EXPECT_FALSE(fs::exists(dir / ".app.update-1"));

  fs::create_directories(dir / "elsewhere/x");
  // This folder does not lie beside "app" as the first one did. The call must fail and leave the
  // installed folder as it was.
  auto r = exchange_folders((dir / "elsewhere/x").string(), (dir / "app").string());
  EXPECT_FALSE(r.ok());
  EXPECT_EQ(read_file(dir / "app/marker"), "new");
}

TEST(UpdaterConfigTest, EndsEveryTransferWellBeforeTheNextScheduledCheck) {
  UpdaterConfig c = default_updater_config();
  for (const FetchOptions* f : {&c.manifest_fetch, &c.package_fetch}) {
    // The stall limit has to be the shorter one, or the deadline would always end a stalled
    // transfer first.
    EXPECT_GT(f->deadline, f->stall_timeout) << f->what;
    EXPECT_LE(f->deadline, std::chrono::hours(6)) << f->what;  // checks come every 12 hours
  }
}

TEST(UpdaterConfigTest, ShipsOneHttpsEndpointAndNoOverride) {
  UpdaterConfig c = default_updater_config();
  EXPECT_EQ(c.endpoint.rfind("https://", 0), 0u);
  // 12 is the length of "/latest.json"; the two must be changed together.
  EXPECT_EQ(c.endpoint.substr(c.endpoint.size() - 12), "/latest.json");
  EXPECT_EQ(c.manifest_fetch.schemes, "https");
  // Both transfers are limited to https separately, since each has its own fetch options.
  EXPECT_EQ(c.package_fetch.schemes, "https");
  EXPECT_TRUE(c.manifest_fetch.ca_file.empty());
  EXPECT_FALSE(c.before_swap);
}

}  // namespace
