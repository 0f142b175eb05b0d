// The probe's peak heap on hostile files: every operator new of this process is
// counted, and a probe of a file many megabytes long must stay within a small fixed
// amount whatever the file is packed with.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <functional>
#include <new>
#include <string>

#include "encoder/probe/probe.h"
#include "platform/clock.h"
#include "platform/temp_folder.h"
#include "probe/webm_fixture.h"

namespace {
// Bytes in live blocks, by the sizes asked for and without the headers. Constant initialization
// makes both counters usable by allocations that run before main.
std::atomic<int64_t> g_live{0};
std::atomic<int64_t> g_peak{0};

// fetch_add returns the total before the addition, so n is added once more to get the level this
// allocation reached.
void note_alloc(size_t n) {
  const int64_t live = g_live.fetch_add(static_cast<int64_t>(n)) + static_cast<int64_t>(n);
  int64_t peak = g_peak.load();
  // Raises the peak but does not lower it: a failed exchange loads the value another thread stored
  // into `peak`, and the loop stops once that is no longer below `live`.
  while (live > peak && !g_peak.compare_exchange_weak(peak, live)) {
  }
}
}  // namespace

// Each block carries its size in a 16-byte header.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
void* operator new(size_t n) {
  // The full 16 bytes, though a size_t needs fewer, keep the returned pointer on the alignment
  // malloc gives.
  void* p = std::malloc(n + 16);
  if (!p) throw std::bad_alloc();
  *static_cast<size_t*>(p) = n;
  note_alloc(n);
  return static_cast<char*>(p) + 16;
}
// Steps back over the header to reach the address malloc gave and the size to take off the live
// count. A block without that header would be misread, so the array, sized and nothrow forms all
// share this layout.
void operator delete(void* p) noexcept {
  if (!p) return;
  char* base = static_cast<char*>(p) - 16;
  g_live.fetch_sub(static_cast<int64_t>(*reinterpret_cast<size_t*>(base)));
  std::free(base);
}
void operator delete(void* p, size_t) noexcept { operator delete(p); }
void* operator new[](size_t n) { return operator new(n); }
void operator delete[](void* p) noexcept { operator delete(p); }
void operator delete[](void* p, size_t) noexcept { operator delete(p); }
// Writes the same header as the throwing form, as delete cannot tell which one made a block; on
// failure it returns null.
void* operator new(size_t n, const std::nothrow_t&) noexcept {
  void* p = std::malloc(n + 16);
  if (!p) return nullptr;
  *static_cast<size_t*>(p) = n;
  note_alloc(n);
  return static_cast<char*>(p) + 16;
}
void* operator new[](size_t n, const std::nothrow_t& t) noexcept { return operator new(n, t); }
void operator delete(void* p, const std::nothrow_t&) noexcept { operator delete(p); }
void operator delete[](void* p, const std::nothrow_t&) noexcept { operator delete(p); }
#pragma GCC diagnostic pop

namespace vr::encoder {
namespace {

namespace fx = vr::fixture;
using messages::ProbeResult;
using Kind = ProbeResult::Kind;

// Each file is about 8 MiB and the bound is 4 MiB, so a probe that held the whole file in memory
// would exceed it.
constexpr size_t kFileBytes = 8u << 20;
constexpr int64_t kHeapBound = 4 << 20;

// `unit` repeated as often as fits in `bytes` (built by doubling: millions of
// one-unit appends are slow in the sanitizer builds).
fx::Bytes repeated(const fx::Bytes& unit, size_t bytes) {
  // Rounds down to whole units: a 3-byte unit in 10 bytes gives 9, reached by growing 3, 6, 9.
  // `unit` must not be empty, as its size is the divisor.
  const size_t total = bytes / unit.size() * unit.size();
  fx::Bytes out = unit;
  out.reserve(total);
  while (out.size() < total) {
    const size_t have = out.size();
    const size_t more = std::min(have, total - have);
    out.resize(have + more);
    std::copy_n(out.begin(), more, out.begin() + static_cast<std::ptrdiff_t>(have));
  }
  return out;
}

// `unit` repeated until the file is about kFileBytes long.
fx::Bytes packed(fx::Bytes file, const fx::Bytes& unit) {
  // `file` must not be longer than kFileBytes, or the unsigned subtraction wraps to a huge length.
  fx::append(file, repeated(unit, kFileBytes - file.size()));
  return file;
}

// An element of known size whose body is `unit` repeated to fill the file.
fx::Bytes packed_element(fx::Bytes file, uint32_t id, const fx::Bytes& unit) {
  // 12 is room for the longest header: a 4-byte ID and an 8-byte size.
  fx::append(file, fx::element(id, repeated(unit, kFileBytes - file.size() - 12)));
  return file;
}

TEST(ProbeHeapTest, HostileFilesStayWithinAFixedHeap) {
  testing_support::TempFolder dir;
  ManualClock clock;
  const fx::Bytes cluster_unknown{0x1F, 0x43, 0xB6, 0x75, 0x01, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF};
  struct Case {
    const char* name;
    std::function<fx::Bytes()> build;
    Kind kind;
    const char* detail;
  };
  const Case cases[] = {
      {"a Cluster of unknown size packed with empty BlockGroups",
       [&] {
         fx::Bytes f = fx::open_segment_head(true);
         fx::append(f, cluster_unknown);
         // Two bytes a group makes about four million groups.
         return packed(f, fx::Bytes{0xA0, 0x80});
       },
       Kind::kEmpty, "selected Opus track has no decoded packets"},
      {"BlockGroups each holding a block of another track",
       [&] {
         fx::Bytes f = fx::open_segment_head(true);
         fx::append(f, cluster_unknown);
         return packed(f, fx::Bytes{0xA0, 0x86, 0xA1, 0x84, 0x82, 0x00, 0x00, 0x80});
       },
       Kind::kEmpty, "selected Opus track has no decoded packets"},
      {"Cues full of CueTrackPositions",
       [&] {
         // CuePoint { CueTime 0, then empty CueTrackPositions }
         fx::Bytes point = fx::uint_element(0xB3, 0);
         for (int i = 0; i < 64; ++i) fx::append(point, fx::Bytes{0xB7, 0x80});
         return packed_element(fx::open_segment_head(false), 0x1C53BB6B, fx::element(0xBB, point));
       },
       Kind::kMalformed, "no Opus track"},
      {"Chapters full of empty editions",
       [&] { return packed_element(fx::open_segment_head(false), 0x1043A770, fx::Bytes{0x45, 0xB9, 0x80}); },
       Kind::kMalformed, "no Opus track"},
      {"Tags full of empty tags",
       [&] { return packed_element(fx::open_segment_head(false), 0x1254C367, fx::Bytes{0x73, 0x73, 0x80}); },
       Kind::kMalformed, "no Opus track"},
      {"a track entry full of empty content encodings",
       [&] {
         fx::Bytes entry = fx::uint_element(0xD7, 1);
         fx::append(entry, fx::string_element(0x86, "A_OPUS"));
         // As many 3-byte encodings as reach kFileBytes - 4096.
         fx::append(entry, fx::element(0x6D80, repeated(fx::Bytes{0x62, 0x40, 0x80}, kFileBytes - 4096 + 2)));
         fx::Bytes f = fx::open_segment_head(false);
         fx::append(f, fx::element(0x1654AE6B, fx::element(0xAE, entry)));
         return f;
       },
       Kind::kMalformed, "Opus track must be 48 kHz mono"},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const fx::Bytes bytes = c.build();
    // Guards the builders: a file that came out small would pass the heap check without proving
    // anything.
    ASSERT_GT(bytes.size(), kFileBytes / 2);
    const auto path = dir.path() / ("h" + std::to_string(++n) + ".webm");
    UniqueFd fd(::open(path.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0600));
    ASSERT_EQ(::write(fd.get(), bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
    const int64_t before = g_live.load();
    // Building the file may have driven the peak above what is live now, so it is lowered to the
    // current level. The difference taken after the probe is then the probe's own use, without the
    // file's bytes held here.
    g_peak.store(before);
    const ProbeResult r = probe_artifact_handle(fd, clock.now() + std::chrono::hours(1), clock);
    // Taken before the checks, whose messages may allocate as well.
    const int64_t peak = g_peak.load() - before;
    EXPECT_EQ(r.kind, c.kind) << r.detail;
    EXPECT_EQ(r.detail, c.detail);
    EXPECT_LT(peak, kHeapBound) << "peak heap " << peak << " bytes";
  }
}

}  // namespace
}  // namespace vr::encoder
