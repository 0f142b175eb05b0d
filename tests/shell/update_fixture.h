#pragma once
// What the updater's tests share: private folders, small files, programs run to their
// end, minisign keys and signatures made with Debian's minisign, and a TLS
// certificate for the loopback server, all made at test time.
#include <gtest/gtest.h>
#include <sodium.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

extern char** environ;

namespace vr::testing_support {

namespace fs = std::filesystem;

class TempFolder {
 public:
  TempFolder() {
    std::string t = (fs::temp_directory_path() / "vr-update-XXXXXX").string();
    if (::mkdtemp(t.data()) == nullptr) std::abort();
    path_ = t;
  }
  ~TempFolder() {
    std::error_code ec;
    // A folder made unwritable by a test is opened up again first.
    for (auto it = fs::recursive_directory_iterator(path_, ec); !ec && it != fs::recursive_directory_iterator();
         it.increment(ec)) {
      if (it->is_directory(ec) && !it->is_symlink(ec)) ::chmod(it->path().c_str(), 0755);
    }
    fs::remove_all(path_, ec);
  }
  const fs::path& path() const { return path_; }
  fs::path operator/(const std::string& name) const { return path_ / name; }

 private:
  fs::path path_;
};

inline void write_file(const fs::path& p, const std::string& text, fs::perms perms = fs::perms(0644)) {
  std::ofstream(p, std::ios::binary | std::ios::trunc) << text;
  fs::permissions(p, perms);
}

inline std::string read_file(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// Runs a program to its end with its output to /dev/null; its exit code.
inline int run_program(std::vector<std::string> argv) {
  std::vector<char*> args;
  for (auto& a : argv) args.push_back(a.data());
  args.push_back(nullptr);
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
  pid_t pid = 0;
  const int rc = posix_spawnp(&pid, args[0], &fa, nullptr, args.data(), environ);
  posix_spawn_file_actions_destroy(&fa);
  if (rc != 0) return -1;
  int status = 0;
  ::waitpid(pid, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

inline std::string base64(const std::string& bytes) {
  if (sodium_init() < 0) std::abort();
  std::string out(sodium_base64_encoded_len(bytes.size(), sodium_base64_VARIANT_ORIGINAL), '\0');
  sodium_bin2base64(out.data(), out.size(), reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(),
                    sodium_base64_VARIANT_ORIGINAL);
  out.resize(out.size() - 1);
  return out;
}

// A minisign key pair without a password, made by Debian's minisign.
struct SigningKey {
  fs::path public_file, secret_file;

  static SigningKey make(const fs::path& folder, const std::string& name) {
    SigningKey k{folder / (name + ".pub"), folder / (name + ".key")};
    EXPECT_EQ(run_program({"minisign", "-G", "-f", "-W", "-p", k.public_file.string(), "-s", k.secret_file.string()}),
              0);
    return k;
  }
  // The build setting's form: base64 of the whole public-key file.
  std::string setting() const { return base64(read_file(public_file)); }
  // The text of a signature file over `file` (prehashed unless `legacy`).
  std::string sign(const fs::path& file, const std::string& trusted_comment, bool legacy = false) const {
    const fs::path sig = file.string() + ".minisig";
    std::vector<std::string> argv = {"minisign", "-S", "-s", secret_file.string(), "-m", file.string(),
                                     "-x", sig.string(), "-t", trusted_comment};
    if (legacy) argv.push_back("-l");
    EXPECT_EQ(run_program(argv), 0);
    return read_file(sig);
  }
};

// A self-signed certificate for 127.0.0.1 and its key (PEM).
struct TestCertificate {
  fs::path cert, key;
  static TestCertificate make(const fs::path& folder, const std::string& name) {
    TestCertificate c{folder / (name + "-cert.pem"), folder / (name + "-key.pem")};
    EXPECT_EQ(run_program({"openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1",
                           "-nodes", "-days", "1", "-subj", "/CN=127.0.0.1", "-addext", "subjectAltName=IP:127.0.0.1",
                           "-keyout", c.key.string(), "-out", c.cert.string()}),
              0);
    fs::permissions(c.cert, fs::perms(0644));
    fs::permissions(c.key, fs::perms(0644));
    return c;
  }
};

// Replaces the trusted-comment line of a signature file's text.
inline std::string with_trusted_comment(const std::string& sig, const std::string& comment) {
  std::vector<std::string> lines;
  std::stringstream in(sig);
  for (std::string l; std::getline(in, l);) lines.push_back(l);
  lines.at(2) = "trusted comment: " + comment;
  std::string out;
  for (auto& l : lines) out += l + "\n";
  return out;
}

}  // namespace vr::testing_support
