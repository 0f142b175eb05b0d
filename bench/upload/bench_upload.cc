// Upload of a 90 MB track (the size of a 3-hour recording) to the fake service on
// loopback, beside the curl command-line tool doing the same PUT in the same run.
//
// - BM_PutFile/{piece}: our HTTP client's streamed PUT in this process, as the track
//   upload sends it, reading the file in 4 KiB or 64 KiB pieces, with its peak memory;
// - BM_StartUpload: the whole track upload (presign, then PUT) through start_upload;
// - BM_PutProcessVsCurl: like with like against curl: each PUT is a whole new process
//   (this binary started again to run our client once, with 64 KiB or 4 KiB pieces,
//   and `curl -T`), the three taken in turns, in a different order each round, to the
//   same kind of address; medians of the rounds.
// Each reports bytes per second of wall time; after the run the ratios of ours to
// curl's (from the process comparison) are printed, with the upload's peak memory
// (growth of the process's peak resident set while uploading in this process, client
// and fake service together).
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <memory>
#include <random>
#include <string>

#include "auth/credentials.h"
#include "fixtures/fake_service.h"
#include "fixtures/memory_key_store.h"
#include "fixtures/recording_events.h"
#include "platform/http/http.h"
#include "upload/upload.h"

extern char** environ;

namespace {

namespace fs = std::filesystem;
using vr::testing_support::FakeService;

constexpr uint64_t kFileBytes = 90ull * 1000 * 1000;

struct Setup {
  fs::path root;
  fs::path file;
  std::unique_ptr<FakeService> service;
  std::shared_ptr<vr::auth::CredentialStore> store;

  Setup() {
    std::string tmpl = (fs::temp_directory_path() / "vr-bench-upload-XXXXXX").string();
    root = ::mkdtemp(tmpl.data());
    file = root / "s1-1-tab.webm";
    std::ofstream out(file, std::ios::binary);
    std::mt19937_64 rng(42);
    std::vector<uint64_t> block(1 << 16);
    for (uint64_t written = 0; written < kFileBytes;) {
      for (auto& w : block) w = rng();
      const size_t n = static_cast<size_t>(std::min<uint64_t>(block.size() * 8, kFileBytes - written));
      out.write(reinterpret_cast<const char*>(block.data()), static_cast<std::streamsize>(n));
      written += n;
    }
    out.close();
    ::setenv("TMPDIR", root.c_str(), 1);
    ::setenv("XDG_DATA_HOME", (root / "data").c_str(), 1);
    service = std::make_unique<FakeService>();
    ::setenv("VELMORANTH_API_URL", service->base_url().c_str(), 1);
    service->accept_token("vlmr_bench");
    auto keys = std::make_shared<vr::testing_support::MemoryKeyStore>();
    store = std::make_shared<vr::auth::CredentialStore>(std::make_shared<vr::auth::TokenSealer>(keys));
    (void)store->store_credentials({"vlmr_bench", {"u", std::nullopt, "e@x", std::nullopt}});
  }
  ~Setup() {
    service.reset();
    fs::remove_all(root);
  }
};

Setup& setup() {
  static Setup s;
  return s;
}

long status_kb(const char* field) {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind(field, 0) == 0) return std::stol(line.substr(std::string(field).size()));
  }
  return -1;
}

// Resets the peak resident set to the current one (Linux 4.0 and later).
void reset_peak_rss() { std::ofstream("/proc/self/clear_refs") << "5"; }

double g_ours_4k = 0, g_ours_64k = 0, g_curl = 0;
long g_peak_growth_kb = 0;

void BM_PutFile(benchmark::State& state) {
  Setup& s = setup();
  long peak = 0;
  for (auto _ : state) {
    vr::UniqueFd fd(::open(s.file.c_str(), O_RDONLY | O_CLOEXEC));
    vr::http::Request put;
    put.method = "PUT";
    put.url = s.service->base_url() + "/upload/bench/put.webm";
    put.headers = {{"Content-Type", "audio/webm;codecs=opus"}};
    put.body_length = kFileBytes;
    put.read_chunk = static_cast<size_t>(state.range(0));
    uint64_t offset = 0;
    const int f = fd.get();
    put.reader = [f, &offset](char* buf, size_t n) -> std::optional<size_t> {
      ssize_t got = ::pread(f, buf, n, static_cast<off_t>(offset));
      if (got < 0) return std::nullopt;
      offset += static_cast<uint64_t>(got);
      return static_cast<size_t>(got);
    };
    vr::http::Options opts;
    opts.allowed_schemes = {"http"};
    reset_peak_rss();
    const long before = status_kb("VmRSS:");
    auto r = vr::http::perform(put, opts);
    peak = std::max(peak, status_kb("VmHWM:") - before);
    if (r.status != 200) state.SkipWithError("PUT failed");
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kFileBytes));
  state.counters["peak_rss_growth_kb"] = static_cast<double>(peak);
  g_peak_growth_kb = std::max(g_peak_growth_kb, peak);
}

void BM_StartUpload(benchmark::State& state) {
  Setup& s = setup();
  vr::testing_support::RecordingEvents events;
  // The account trace lines of every iteration would drown the report.
  const int saved_stderr = ::dup(STDERR_FILENO);
  const int null_fd = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
  ::dup2(null_fd, STDERR_FILENO);
  long peak = 0;
  for (auto _ : state) {
    reset_peak_rss();
    const long before = status_kb("VmRSS:");
    auto r = vr::upload::start_upload({"s1", s.file.string(), std::nullopt, false}, *s.store, events, {});
    peak = std::max(peak, status_kb("VmHWM:") - before);
    if (!r.ok()) state.SkipWithError(r.error().c_str());
  }
  ::dup2(saved_stderr, STDERR_FILENO);
  ::close(saved_stderr);
  ::close(null_fd);
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kFileBytes));
  state.counters["peak_rss_growth_kb"] = static_cast<double>(peak);
  g_peak_growth_kb = std::max(g_peak_growth_kb, peak);
}

// Our client's PUT of `file` to `url` in `piece`-byte reads: the whole of the child
// process that BM_PutProcessVsCurl starts. 0 when the service took it.
int put_once(const std::string& file, const std::string& url, size_t piece) {
  vr::UniqueFd fd(::open(file.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd) return 1;
  vr::http::Request put;
  put.method = "PUT";
  put.url = url;
  put.headers = {{"Content-Type", "audio/webm;codecs=opus"}};
  put.body_length = kFileBytes;
  put.read_chunk = piece;
  uint64_t offset = 0;
  const int f = fd.get();
  put.reader = [f, &offset](char* buf, size_t n) -> std::optional<size_t> {
    ssize_t got = ::pread(f, buf, n, static_cast<off_t>(offset));
    if (got < 0) return std::nullopt;
    offset += static_cast<uint64_t>(got);
    return static_cast<size_t>(got);
  };
  vr::http::Options opts;
  opts.allowed_schemes = {"http"};
  return vr::http::perform(put, opts).status == 200 ? 0 : 1;
}

constexpr const char* kPutChildFlag = "--put-child";

// Seconds of wall time that `args` takes as a new process; negative when it failed.
double process_seconds(std::vector<std::string> args) {
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  const auto t0 = std::chrono::steady_clock::now();
  pid_t pid = 0;
  if (posix_spawnp(&pid, argv[0], nullptr, nullptr, argv.data(), environ) != 0) return -1;
  int status = 0;
  ::waitpid(pid, &status, 0);
  const double s = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  return WIFEXITED(status) && WEXITSTATUS(status) == 0 ? s : -1;
}

double median_of(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.empty() ? 0 : v[v.size() / 2];
}

void BM_PutProcessVsCurl(benchmark::State& state) {
  constexpr int kRounds = 7;
  Setup& s = setup();
  const std::string self = fs::read_symlink("/proc/self/exe").string();
  const std::string ours_url = s.service->base_url() + "/upload/bench/ours.webm";
  const std::string curl_url = s.service->base_url() + "/upload/bench/curl.webm";
  std::vector<std::vector<std::string>> contenders = {
      {self, kPutChildFlag, s.file.string(), ours_url, "65536"},
      {self, kPutChildFlag, s.file.string(), ours_url, "4096"},
      {"curl", "-sS", "-f", "-o", "/dev/null", "-H", "Content-Type: audio/webm;codecs=opus", "-H", "Expect:", "-T",
       s.file.string(), curl_url}};
  std::vector<double> times[3];
  for (auto _ : state) {
    for (int round = 0; round < kRounds; ++round) {
      for (size_t k = 0; k < contenders.size(); ++k) {
        const size_t which = (static_cast<size_t>(round) + k) % contenders.size();
        const double t = process_seconds(contenders[which]);
        if (t < 0) {
          state.SkipWithError(which == 2 ? "curl failed" : "our client's process failed");
          return;
        }
        times[which].push_back(t);
      }
    }
  }
  const double bytes = static_cast<double>(kFileBytes);
  g_ours_64k = bytes / median_of(times[0]);
  g_ours_4k = bytes / median_of(times[1]);
  g_curl = bytes / median_of(times[2]);
  state.counters["rounds"] = kRounds;
  state.counters["ours_64k_bytes_per_s"] = g_ours_64k;
  state.counters["ours_4k_bytes_per_s"] = g_ours_4k;
  state.counters["curl_bytes_per_s"] = g_curl;
  state.counters["ours_64k_over_curl"] = g_ours_64k / g_curl;
}

}  // namespace

BENCHMARK(BM_PutFile)->Arg(4096)->Arg(65536)->Unit(benchmark::kMillisecond)->MinTime(2.0)->UseRealTime();
BENCHMARK(BM_StartUpload)->Unit(benchmark::kMillisecond)->MinTime(2.0)->UseRealTime();
BENCHMARK(BM_PutProcessVsCurl)->Unit(benchmark::kMillisecond)->Iterations(1)->UseRealTime();

int main(int argc, char** argv) {
  if (argc == 5 && std::string(argv[1]) == kPutChildFlag) {
    return put_once(argv[2], argv[3], static_cast<size_t>(std::stoul(argv[4])));
  }
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  if (g_ours_64k > 0 && g_curl > 0) {
    std::printf(
        "90 MB PUT on loopback, each a whole process, medians of rounds in turns: ours %.0f MB/s (64 KiB pieces, "
        "ratio to curl %.2f), %.0f MB/s (4 KiB pieces, ratio %.2f); curl CLI %.0f MB/s; upload peak RSS growth "
        "%ld kB (in-process)\n",
        g_ours_64k / 1e6, g_ours_64k / g_curl, g_ours_4k / 1e6, g_ours_4k / g_curl, g_curl / 1e6, g_peak_growth_kb);
  }
  benchmark::Shutdown();
  return 0;
}
