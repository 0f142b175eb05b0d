/*
 * Checks probe_artifact_handle(), which reads a WebM file through an open handle and returns a
 * kind, a detail text and, for a valid file, its counts and duration. A test describes a file as
 * an fx::Spec or as raw bytes, write_file() puts it on disk, and the probe runs on a clock the
 * test controls, so a deadline passes only where the test wants it to. Later parts probe files
 * written by the encoder pipeline, exercise CheckedArtifactReader alone and compare verdicts
 * across thread counts. Many detail texts are compared word for word, so rewording one in the
 * probe breaks tests here.
 */
#include "encoder/probe/probe.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <opus/opus.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>

#include "encoder/pipeline.h"
#include "encoder/probe/checked_reader.h"
#include "platform/temp_folder.h"
#include "probe/webm_fixture.h"

namespace vr::encoder {
namespace {

namespace fx = vr::fixture;
using messages::ProbeResult;
using Kind = ProbeResult::Kind;

using testing_support::TempFolder;

// Returns the handle it wrote through, so the file offset stands at the end of the data. A probe
// has to find the start by itself.
UniqueFd write_file(const std::filesystem::path& path, const fx::Bytes& bytes) {
  // O_TRUNC lets the cases of one test reuse a file name without keeping bytes of a longer file
  // before it.
  UniqueFd fd(::open(path.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0600));
  EXPECT_TRUE(fd.valid());
  EXPECT_EQ(::write(fd.get(), bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
  return fd;
}

// A far deadline on a clock that never moves by itself.
struct Deadline {
  ManualClock clock;
  MonoInstant far() const { return clock.now() + std::chrono::hours(1); }
};

class ProbeTest : public ::testing::Test {
 protected:
  // Replaces the same a.webm on each call, so a loop can probe one case after another.
  ProbeResult probe_bytes(const fx::Bytes& bytes) {
    UniqueFd fd = write_file(dir_.path() / "a.webm", bytes);
    return probe_artifact_handle(fd, time_.far(), time_.clock);
  }
  ProbeResult probe_spec(const fx::Spec& spec) { return probe_bytes(fx::build(spec)); }

  TempFolder dir_;
  Deadline time_;
};

// Text for failure messages: the numbers of a valid result, the detail of any other.
std::string describe(const ProbeResult& r) {
  std::string s(messages::probe_kind_name(r.kind));
  if (r.kind == Kind::kValid) {
    return s + " frames=" + std::to_string(r.frames) + " bytes=" + std::to_string(r.bytes) +
           " secs=" + std::to_string(r.duration_secs);
  }
  return s + " '" + r.detail + "'";
}

// A valid Opus packet padded (RFC 6716 padding) to exactly `size` bytes.
fx::Bytes opus_packet_of_size(int size) {
  fx::Bytes p = fx::opus_packets(1)[0];
  // The old length is kept because opus_packet_pad needs it along with a buffer that has already
  // grown to the new size.
  size_t len = p.size();
  p.resize(static_cast<size_t>(size));
  EXPECT_EQ(opus_packet_pad(p.data(), static_cast<opus_int32>(len), size), OPUS_OK);
  return p;
}

// `change` is applied to a fresh valid spec, so a verdict can be traced back to what that one
// function altered.
struct ContractCase {
  const char* name;
  std::function<void(fx::Spec&)> change;
  Kind kind;
  const char* detail;  // empty for valid
};

// When a file breaks two rules, the first check decides the detail: a pre-skip of 6,000 with
// version 2 reports the pre-skip, not the version.
TEST_F(ProbeTest, ContractChecksInOrder) {
  const std::vector<ContractCase> cases = {
      {"segment without packets", [](fx::Spec& s) { s.packets.clear(); }, Kind::kEmpty,
       "selected Opus track has no decoded packets"},
      {"no tracks", [](fx::Spec& s) { s.tracks.clear(); }, Kind::kMalformed, "no Opus track"},
      {"only a Vorbis track", [](fx::Spec& s) { s.tracks[0].codec = "A_VORBIS"; }, Kind::kMalformed,
       "no Opus track"},
      {"44.1 kHz", [](fx::Spec& s) { s.tracks[0].rate = 44100.0; }, Kind::kMalformed,
       "Opus track must be 48 kHz mono"},
      {"two channels", [](fx::Spec& s) { s.tracks[0].channels = 2; }, Kind::kMalformed,
       "Opus track must be 48 kHz mono"},
      {"no rate element", [](fx::Spec& s) { s.tracks[0].rate.reset(); }, Kind::kMalformed,
       "Opus track must be 48 kHz mono"},
      {"no channels element", [](fx::Spec& s) { s.tracks[0].channels.reset(); }, Kind::kMalformed,
       "Opus track must be 48 kHz mono"},
      {"no audio description", [](fx::Spec& s) { s.tracks[0].audio = false; }, Kind::kMalformed,
       "Opus track must be 48 kHz mono"},
      {"first Opus track wins even when a later one is fine",
       [](fx::Spec& s) {
         // Goes in front of the good track, so the probe meets it first and has to judge the file
         // by it.
         fx::Track bad;
         bad.number = 2;
         bad.rate = 44100.0;
         s.tracks.insert(s.tracks.begin(), bad);
       },
       Kind::kMalformed, "Opus track must be 48 kHz mono"},
      {"no codec private", [](fx::Spec& s) { s.tracks[0].codec_private.reset(); }, Kind::kMalformed,
       "OpusHead CodecPrivate is missing"},
      {"18-byte codec private", [](fx::Spec& s) { s.tracks[0].codec_private = fx::opus_head(312, 1, 1, 0, 18); },
       Kind::kMalformed, "invalid OpusHead signature"},
      {"wrong magic", [](fx::Spec& s) { (*s.tracks[0].codec_private)[0] = 'o'; }, Kind::kMalformed,
       "invalid OpusHead signature"},
      {"pre-skip 5,760", [](fx::Spec& s) { s.tracks[0].codec_private = fx::opus_head(5760); }, Kind::kValid, ""},
      {"pre-skip 5,761", [](fx::Spec& s) { s.tracks[0].codec_private = fx::opus_head(5761); }, Kind::kMalformed,
       "OpusHead pre-skip exceeds the bounded 120 ms lead-in"},
      {"pre-skip is checked before the version",
       [](fx::Spec& s) { s.tracks[0].codec_private = fx::opus_head(6000, 2); }, Kind::kMalformed,
       "OpusHead pre-skip exceeds the bounded 120 ms lead-in"},
      {"version 2", [](fx::Spec& s) { s.tracks[0].codec_private = fx::opus_head(312, 2); }, Kind::kMalformed,
       "OpusHead must be version 1, mono, mapping family 0"},
      {"stereo OpusHead", [](fx::Spec& s) { s.tracks[0].codec_private = fx::opus_head(312, 1, 2); },
       Kind::kMalformed, "OpusHead must be version 1, mono, mapping family 0"},
      {"mapping family 1", [](fx::Spec& s) { s.tracks[0].codec_private = fx::opus_head(312, 1, 1, 1); },
       Kind::kMalformed, "OpusHead must be version 1, mono, mapping family 0"},
      {"longer OpusHead", [](fx::Spec& s) { s.tracks[0].codec_private = fx::opus_head(312, 1, 1, 0, 21); },
       Kind::kValid, ""},
      {"0-byte packet (laced before a real one)",
       [](fx::Spec& s) { s.packets[1].laced = {fx::Bytes{}, s.packets[1].data}; }, Kind::kMalformed,
       "selected Opus packet is empty"},
      {"laced packets each count",
       [](fx::Spec& s) {
         // Block 1 now carries two packets and the last block is dropped: six blocks, one of them
         // with two packets, still make seven.
         s.packets[1].laced = {s.packets[1].data, s.packets[2].data};
         s.packets.pop_back();
       },
       Kind::kValid, ""},
      {"4,097-byte packet", [](fx::Spec& s) { s.packets[1].data = opus_packet_of_size(4097); }, Kind::kMalformed,
       "Opus packet exceeds 4096 byte cap"},
      {"4,096-byte packet", [](fx::Spec& s) { s.packets[1].data = opus_packet_of_size(4096); }, Kind::kValid, ""},
      {"equal timestamps", [](fx::Spec& s) { s.packets[2].timestamp_ms = s.packets[1].timestamp_ms; },
       Kind::kValid, ""},
      {"earlier timestamp", [](fx::Spec& s) { s.packets[2].timestamp_ms = s.packets[1].timestamp_ms - 1; },
       Kind::kMalformed, "selected-track timestamps are not monotonic"},
      {"undecodable packet", [](fx::Spec& s) { s.packets[1].data = {0xFB, 0x00}; }, Kind::kMalformed,
       "Opus decode failed: opus_decode_float: corrupted stream"},
      {"oversize packets of another track are dropped unread",
       [](fx::Spec& s) {
         fx::Track other;
         other.number = 2;
         other.codec = "A_VORBIS";
         other.codec_private.reset();
         s.tracks.push_back(other);
         // 9,000 bytes is over the 4,096-byte cap, which must count only for the selected track.
         s.packets.insert(s.packets.begin() + 1, fx::Packet{2, 5, fx::Bytes(9000, 0xAB)});
       },
       Kind::kValid, ""},
  };
  for (const ContractCase& c : cases) {
    // 140 ms of packets: more than the longest pre-skip.
    fx::Spec spec = fx::valid_spec(7);
    c.change(spec);
    ProbeResult r = probe_spec(spec);
    EXPECT_EQ(r.kind, c.kind) << c.name << ": " << describe(r);
    if (c.kind == Kind::kValid) {
      // The valid cases all keep seven packets on the selected track, whatever else they change.
      EXPECT_EQ(r.frames, 7u) << c.name;
      EXPECT_EQ(r.container, "webm");
      EXPECT_EQ(r.codec, "opus");
    } else {
      EXPECT_EQ(r.detail, c.detail) << c.name;
    }
  }
}

TEST_F(ProbeTest, ValidFileCountsPacketsBytesAndDecodedSamples) {
  fx::Bytes bytes = fx::build(fx::valid_spec(50));
  ProbeResult r = probe_bytes(bytes);
  ASSERT_EQ(r.kind, Kind::kValid) << describe(r);
  EXPECT_EQ(r.frames, 50u);
  EXPECT_EQ(r.bytes, bytes.size());
  EXPECT_DOUBLE_EQ(r.duration_secs, (48000 - 312) / 48000.0);  // 50 x 960 samples less the pre-skip
}

// The duration is the recording's: the decoded samples less the OpusHead's pre-skip
// and the end trimming (DiscardPadding, nanoseconds) that blocks state.
TEST_F(ProbeTest, DurationLeavesOutThePreSkipAndTheEndTrimming) {
  struct Case {
    const char* name;
    uint16_t pre_skip;
    std::vector<std::optional<int64_t>> discard_ns;  // per packet; none writes a SimpleBlock
    Kind kind;
    uint64_t samples;  // of the recording when valid
  };
  const std::vector<std::optional<int64_t>> none(5);
  auto last = [](int64_t ns) { return std::vector<std::optional<int64_t>>{{}, {}, {}, {}, ns}; };
  // Each packet decodes to 960 samples, so five make 4,800. Padding converts at 48 samples a
  // millisecond: 13,500,000 ns is 648 samples, and 20,833 ns is 0.99998, rounded to 1. 40,000,000
  // ns would be 1,920, but a block can lose no more than its own 960. In the last case 3,840 of
  // pre-skip and 960 of padding leave nothing, and an empty recording is refused.
  const Case cases[] = {
      {"no trimming", 0, none, Kind::kValid, 4800},
      {"pre-skip", 312, none, Kind::kValid, 4800 - 312},
      {"end trimming of 648 samples", 312, last(13'500'000), Kind::kValid, 4800 - 312 - 648},
      {"one sample, rounded from its nanoseconds", 312, last(20'833), Kind::kValid, 4800 - 313},
      {"trimming in the group of a middle packet", 0, {{}, {}, 13'500'000, {}, {}}, Kind::kValid, 4800 - 648},
      {"no more than the block decodes to", 0, last(40'000'000), Kind::kValid, 4800 - 960},
      {"padding at the front is not end trimming", 0, last(-13'500'000), Kind::kValid, 4800},
      {"an explicit zero", 0, last(0), Kind::kValid, 4800},
      {"everything trimmed", 3840, last(20'000'000), Kind::kMalformed, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fx::Spec spec = fx::valid_spec(5);
    spec.tracks[0].codec_private = fx::opus_head(c.pre_skip);
    for (size_t i = 0; i < spec.packets.size(); ++i) spec.packets[i].discard_padding_ns = c.discard_ns[i];
    ProbeResult r = probe_spec(spec);
    ASSERT_EQ(r.kind, c.kind) << describe(r);
    if (c.kind == Kind::kValid) {
      EXPECT_EQ(r.frames, 5u);
      // Compared exactly, so that a single sample too many or too few shows.
      EXPECT_EQ(r.duration_secs, static_cast<double>(c.samples) / 48000.0);
    } else {
      EXPECT_EQ(r.detail, "decoded duration is outside the bounded session range");
    }
  }
}

TEST_F(ProbeTest, FileLengthLimits) {
  struct Case {
    const char* name;
    uint64_t size;  // 0 or above the cap: sparse; else a valid file padded with a Void element
    Kind kind;
    const char* detail;
  };
  const Case cases[] = {
      {"0 bytes", 0, Kind::kEmpty, "artifact handle is empty"},
      {"exactly the cap", kProbeMaxFileBytes, Kind::kValid, ""},
      {"one byte over the cap", kProbeMaxFileBytes + 1, Kind::kMalformed, "artifact handle exceeds the checked cap"},
  };
  for (const Case& c : cases) {
    std::filesystem::path path = dir_.path() / "sized.webm";
    fx::Bytes bytes;
    if (c.kind == Kind::kValid) {
      bytes = fx::build(fx::valid_spec(2));
      // The Void element is asked to fill what is left up to c.size. Only its header is written;
      // the ftruncate below supplies the body.
      fx::append(bytes, fx::void_header(c.size - bytes.size()));
    }
    UniqueFd fd = write_file(path, bytes);
    // Extends the file as a hole, so a file at the cap takes hardly any disk space or time. For
    // the oversize case the content is nothing but hole, since the length alone must refuse it.
    ASSERT_EQ(::ftruncate(fd.get(), static_cast<off_t>(c.size)), 0);
    ProbeResult r = probe_artifact_handle(fd, time_.far(), time_.clock);
    EXPECT_EQ(r.kind, c.kind) << c.name << ": " << describe(r);
    if (c.kind == Kind::kValid) {
      EXPECT_EQ(r.bytes, c.size);
      EXPECT_EQ(r.frames, 2u);
    } else {
      EXPECT_EQ(r.detail, c.detail) << c.name;
    }
  }
}

TEST_F(ProbeTest, NotAWebmFileIsAParserError) {
  const std::vector<std::pair<const char*, fx::Bytes>> cases = {
      {"text", fx::Bytes{'h', 'e', 'l', 'l', 'o', ' ', 'w', 'o', 'r', 'l', 'd', '\n'}},
      {"zeros", fx::Bytes(100, 0)},
  };
  for (const auto& [name, bytes] : cases) {
    ProbeResult r = probe_bytes(bytes);
    EXPECT_EQ(r.kind, Kind::kParserError) << name << ": " << describe(r);
    // The wording is the parser's and is left open; only an empty text would be wrong.
    EXPECT_FALSE(r.detail.empty());
  }
}

TEST_F(ProbeTest, TruncatedFileIsAParserError) {
  fx::Bytes bytes = fx::build(fx::valid_spec(10));
  // What remains still carries the sizes that were written for the whole file.
  bytes.resize(bytes.size() - 30);
  ProbeResult r = probe_bytes(bytes);
  EXPECT_EQ(r.kind, Kind::kParserError) << describe(r);
}

// An element header whose size field claims `claimed` bytes, whatever follows.
fx::Bytes claiming_header(uint32_t id, uint64_t claimed) {
  fx::Bytes out;
  fx::put_id(out, id);
  // 0x01 announces an eight-byte size field whose value is in the seven bytes after it, high byte
  // first. 1 TiB, or 1 << 40, is written as 00 01 00 00 00 00 00. The claim has to fit in those 56
  // bits.
  out.push_back(0x01);
  for (int i = 6; i >= 0; --i) out.push_back(static_cast<uint8_t>(claimed >> (8 * i)));
  return out;
}

// The claim must be held against the length of the file before the body is read; a reader that
// believed it would try to take in up to 1 TiB.
TEST_F(ProbeTest, ElementClaimingMoreThanTheFileIsAParserError) {
  constexpr uint64_t kTiB = uint64_t{1} << 40;
  struct Case {
    const char* name;
    uint32_t id;  // the string or binary element inside the track entry
    uint64_t claimed;
  };
  const Case cases[] = {
      {"CodecPrivate of 1 TiB", 0x63A2, kTiB},
      {"CodecID of 1 TiB", 0x86, kTiB},
      {"CodecPrivate of 64 MiB", 0x63A2, uint64_t{64} << 20},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Parents claim enough room for the child, so only the file's length bounds it.
    fx::Bytes entry = fx::uint_element(0xD7, 1);
    fx::append(entry, claiming_header(c.id, c.claimed));
    // Only these eight bytes of the claimed body exist.
    fx::append(entry, fx::Bytes{'O', 'p', 'u', 's', 'H', 'e', 'a', 'd'});
    // The extra 100 bytes cover the track number and the child's header; the 200 below cover this
    // entry's header on top of that.
    fx::Bytes track_entry = claiming_header(0xAE, c.claimed + 100);
    fx::append(track_entry, entry);
    fx::Bytes tracks = claiming_header(0x1654AE6B, c.claimed + 200);
    fx::append(tracks, track_entry);
    // An EBML header, then a Segment of unknown size holding the claiming Tracks.
    fx::Bytes file = fx::element(0x1A45DFA3, fx::string_element(0x4282, "webm"));
    fx::append(file, fx::Bytes{0x18, 0x53, 0x80, 0x67, 0x01, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF});
    fx::append(file, tracks);
    ProbeResult r = probe_bytes(file);
    EXPECT_EQ(r.kind, Kind::kParserError) << describe(r);
    // rfind with position 0 tests for a prefix; the byte offset that ends the message is left
    // open.
    EXPECT_EQ(r.detail.rfind("WebM parse error: element extends past the end of the file at byte ", 0), 0u)
        << r.detail;
  }
}

// Cluster timecodes are unsigned; near the top of the signed range a block's relative
// timecode wraps the packet's timestamp negative, which reads as going backwards.
TEST_F(ProbeTest, TimestampThatWrapsPastTheSignedRangeIsNotMonotonic) {
  fx::Bytes bytes = fx::build(fx::valid_spec(2));  // one cluster: timecode 0, blocks at +0 and +20
  const fx::Bytes timecode_zero = fx::uint_element(0xE7, 0);
  // The fixture's bytes are patched in place, which needs uint_element to encode both values in
  // the same number of bytes. A longer one would run over the element that follows.
  auto at = std::search(bytes.begin(), bytes.end(), timecode_zero.begin(), timecode_zero.end());
  ASSERT_NE(at, bytes.end());
  // This is 15 below the signed 64-bit maximum: the block at +0 still fits, and the one at +20
  // passes the maximum by 5 and turns negative.
  const fx::Bytes near_max = fx::uint_element(0xE7, 0x7FFF'FFFF'FFFF'FFF0ull);
  std::copy(near_max.begin(), near_max.end(), at);
  ProbeResult r = probe_bytes(bytes);
  EXPECT_EQ(r.kind, Kind::kMalformed) << describe(r);
  EXPECT_EQ(r.detail, "selected-track timestamps are not monotonic");
}

TEST_F(ProbeTest, PacketCap) {
  // 1-byte packets (a TOC byte alone: one 2.5 ms frame the decoder conceals), 256 to a
  // Xiph-laced block: the cap counts packets, not blocks, and the file stays small.
  for (uint64_t count : {kProbeMaxPackets, kProbeMaxPackets + 1}) {
    fx::Spec spec;
    for (uint64_t left = count; left > 0;) {
      // 600,000 packets make 2,343 blocks of 256 and a last one of 192.
      const uint64_t n = std::min<uint64_t>(left, 256);
      // The block's index serves as its timestamp. It need not match the 640 ms that 256 packets
      // last, because the probe only asks that timestamps do not go back.
      fx::Packet block{1, static_cast<int64_t>(spec.packets.size()), {}};
      block.laced.assign(n, fx::Bytes{0x80});
      spec.packets.push_back(std::move(block));
      left -= n;
    }
    ProbeResult r = probe_spec(spec);
    if (count == kProbeMaxPackets) {
      ASSERT_EQ(r.kind, Kind::kValid) << describe(r);
      EXPECT_EQ(r.frames, kProbeMaxPackets);
      // Each packet adds 120 samples, so 600,000 of them make 72,000,000, less the default
      // pre-skip of 312.
      EXPECT_DOUBLE_EQ(r.duration_secs, (600'000 * 120 - 312) / 48'000.0);
    } else {
      EXPECT_EQ(r.kind, Kind::kMalformed);
      EXPECT_EQ(r.detail, "selected track exceeds packet cap");
    }
  }
}

TEST_F(ProbeTest, DecodedDurationBound) {
  // 120 ms packets (six concealed 20 ms frames): 90,000 of them are exactly 10,800 s.
  for (uint64_t count : {90'000u, 90'001u}) {
    fx::Spec spec;
    spec.tracks[0].codec_private = fx::opus_head(0);  // every decoded sample counts
    for (uint64_t i = 0; i < count; ++i) {
      spec.packets.push_back(fx::Packet{1, static_cast<int64_t>(i * 120), {0xFB, 0x06}});
    }
    ProbeResult r = probe_spec(spec);
    if (count == 90'000u) {
      ASSERT_EQ(r.kind, Kind::kValid) << describe(r);
      // 90,000 packets of 5,760 samples are 518,400,000, which at 48,000 a second is 10,800 s.
      // That value is still accepted; one packet more makes 10,800.12 s and is refused.
      EXPECT_EQ(r.duration_secs, 10'800.0);
    } else {
      EXPECT_EQ(r.kind, Kind::kMalformed);
      EXPECT_EQ(r.detail, "decoded duration is outside the bounded session range");
    }
  }
}

TEST_F(ProbeTest, DeadlineAlreadyPastDoesNotTouchTheFile) {
  ManualClock clock;
  UniqueFd no_file;  // any use of it would fail differently
  // The deadline equals the current time, which already counts as past.
  ProbeResult r = probe_artifact_handle(no_file, clock.now(), clock);
  EXPECT_EQ(r.kind, Kind::kParserError);
  EXPECT_EQ(r.detail, "probe deadline expired before handle read");
}

// A clock that moves forward one second every time it is read.
class TickingClock final : public MonotonicClock {
 public:
  // Returns the time from before the step: the first read gives the start, the second one second
  // later, the fifth four seconds later. A deadline of start + 4 s is therefore met on the fifth
  // read.
  MonoInstant now() const override {
    MonoInstant t = clock_.now();
    clock_.advance(std::chrono::seconds(1));
    return t;
  }
  // Mutable because now() is const. Tests read it directly to set a deadline, which does not cost
  // a tick.
  mutable ManualClock clock_;
};

TEST_F(ProbeTest, DeadlinePassingBetweenPacketsStopsTheDecode) {
  TickingClock clock;
  fx::Bytes bytes = fx::build(fx::valid_spec(10));
  UniqueFd fd = write_file(dir_.path() / "a.webm", bytes);
  // Read once before the handle, then once per packet: the deadline falls at packet 4.
  ProbeResult r = probe_artifact_handle(fd, clock.clock_.now() + std::chrono::seconds(4), clock);
  EXPECT_EQ(r.kind, Kind::kParserError);
  EXPECT_EQ(r.detail, "probe deadline expired while decoding");
}

TEST_F(ProbeTest, PacketsOfOtherTracksCountForTheDeadline) {
  TickingClock clock;
  fx::Spec spec;
  fx::Track other;
  other.number = 2;
  other.codec = "A_VORBIS";
  spec.tracks.push_back(other);
  // Ten packets of track 2 come before the only packet of the selected track. A probe that looked
  // at the clock only for selected packets would see 0 s and 1 s and never reach the 4 s deadline.
  for (int i = 0; i < 10; ++i) spec.packets.push_back(fx::Packet{2, i * 20, {1, 2, 3}});
  spec.packets.push_back(fx::Packet{1, 200, fx::opus_packets(1)[0]});
  UniqueFd fd = write_file(dir_.path() / "a.webm", fx::build(spec));
  // The deadline falls while the other track's packets are being dropped.
  ProbeResult r = probe_artifact_handle(fd, clock.clock_.now() + std::chrono::seconds(4), clock);
  EXPECT_EQ(r.kind, Kind::kParserError) << describe(r);
  EXPECT_EQ(r.detail, "probe deadline expired while decoding");
}

// Files that never reach a packet still meet the deadline: it is tested as every
// element begins.
TEST_F(ProbeTest, DeadlineHoldsInFilesWithoutPackets) {
  const fx::Bytes cluster_unknown{0x1F, 0x43, 0xB6, 0x75, 0x01, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF};
  struct Case {
    const char* name;
    fx::Bytes file;
  };
  std::vector<Case> cases;
  {
    fx::Bytes f = fx::open_segment_head(true);
    fx::append(f, cluster_unknown);
    // At one second a read, 5,000 groups outlast the 1,000 s deadline used below, provided that
    // the clock is read for each of them.
    for (int i = 0; i < 5000; ++i) fx::append(f, fx::Bytes{0xA0, 0x80});
    cases.push_back({"empty BlockGroups in a Cluster of unknown size", f});
  }
  {
    fx::Bytes tags;
    for (int i = 0; i < 5000; ++i) fx::append(tags, fx::Bytes{0x73, 0x73, 0x80});
    fx::Bytes f = fx::open_segment_head(false);
    fx::append(f, fx::element(0x1254C367, tags));
    // These follow the Tags at the top level, so the deadline must hold there as well as inside a
    // parent element.
    for (int i = 0; i < 5000; ++i) fx::append(f, fx::Bytes{0xEC, 0x80});  // Void elements
    cases.push_back({"Void elements after Tags, without a track", f});
  }
  for (const Case& c : cases) {
    TickingClock clock;
    UniqueFd fd = write_file(dir_.path() / "a.webm", c.file);
    // Without a check for each element these files would be read to their end and get a verdict
    // about packets or tracks instead.
    ProbeResult r = probe_artifact_handle(fd, clock.clock_.now() + std::chrono::seconds(1000), clock);
    EXPECT_EQ(r.kind, Kind::kParserError) << c.name << ": " << describe(r);
    EXPECT_EQ(r.detail, "probe deadline expired while decoding") << c.name;
  }
}

TEST_F(ProbeTest, LeavesTheRetainedHandleOffsetAlone) {
  fx::Bytes bytes = fx::build(fx::valid_spec(5));
  UniqueFd fd = write_file(dir_.path() / "a.webm", bytes);
  // 123 is neither the start nor the end of the data, so both a probe that moves the offset and
  // one that rewinds it would show.
  ASSERT_EQ(::lseek(fd.get(), 123, SEEK_SET), 123);
  ProbeResult r = probe_artifact_handle(fd, time_.far(), time_.clock);
  EXPECT_EQ(r.kind, Kind::kValid) << describe(r);
  EXPECT_EQ(::lseek(fd.get(), 0, SEEK_CUR), 123);
}

// A clock that appends garbage to the file the first time a packet is checked.
class AppendingClock final : public MonotonicClock {
 public:
  explicit AppendingClock(int fd) : fd_(fd) {}
  MonoInstant now() const override {
    // The first read is the check made before the file is touched. By the second one the probe has
    // fixed the length it will read, which is the moment to make the file grow.
    if (++reads_ == 2) {
      fx::Bytes junk(200'000, 0xFF);
      // The lseek also moves the handle's offset in the middle of the probe, and the verdict may
      // not depend on that either.
      EXPECT_EQ(::pwrite(fd_, junk.data(), junk.size(), ::lseek(fd_, 0, SEEK_END)), 200'000);
    }
    return clock_.now();
  }
  ManualClock clock_;

 private:
  // Borrowed: the test's UniqueFd is declared before the clock and so outlives it.
  int fd_;
  mutable int reads_ = 0;
};

TEST_F(ProbeTest, BytesAppendedAfterTheStartAreNeverRead) {
  fx::Bytes bytes = fx::build(fx::valid_spec(5));
  UniqueFd fd = write_file(dir_.path() / "a.webm", bytes);
  AppendingClock clock(fd.get());
  ProbeResult r = probe_artifact_handle(fd, clock.clock_.now() + std::chrono::hours(1), clock);
  ASSERT_EQ(r.kind, Kind::kValid) << describe(r);
  // The length from before the append; the fstat below proves that the append really took place.
  EXPECT_EQ(r.bytes, bytes.size());
  struct stat st {};
  ASSERT_EQ(::fstat(fd.get(), &st), 0);
  EXPECT_EQ(static_cast<uint64_t>(st.st_size), bytes.size() + 200'000);
}

// --- files written by the encoder pipeline ---

class PipelineFileTest : public ProbeTest {
 protected:
  // Runs the pipeline over a new file with `messages`, then probes it through the
  // pipeline's retained handle.
  ProbeResult write_and_probe(std::vector<encoder::EncoderMessage> messages, encoder::PipelineResult* out = nullptr) {
    std::filesystem::path path = dir_.path() / "rec.webm";
    // O_EXCL makes a second call in the same test fail, as rec.webm would already be there.
    UniqueFd fd(::open(path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0600));
    // The pipeline takes the handle over, so the probe must later borrow it back through
    // retained_handle().
    auto pipeline = encoder::spawn_encoder_pipeline(encoder::recording_encoder_config(), std::move(fd), path);
    EXPECT_TRUE(pipeline.ok()) << pipeline.error();
    for (auto& m : messages) pipeline->send(std::move(m));
    // Stopping comes before probing: the file is finished, and its result known, only once the
    // pipeline has stopped.
    encoder::PipelineResult result = encoder::stop_encoder_pipeline(*pipeline);
    EXPECT_FALSE(result.error.has_value()) << *result.error;
    if (out) *out = result;
    // The lock is held until the probe has returned, so the handle stays in place while it is
    // being read.
    auto guard = pipeline->retained_handle().lock();
    EXPECT_TRUE(guard->has_value());
    return probe_artifact_handle(**guard, time_.far(), time_.clock);
  }
};

TEST_F(PipelineFileTest, ThousandSamplesDecodeToTwoFramesTrimmedToTheRecording) {
  encoder::PipelineResult written;
  ProbeResult r = write_and_probe({encoder::EncoderMessage::samples(std::vector<float>(1000, 0.25f))}, &written);
  ASSERT_EQ(r.kind, Kind::kValid) << describe(r);
  // Two frames of 960 hold 1,920 samples, so the pre-skip and the end trimming must take off 920
  // between them to leave the 1,000 that were sent.
  EXPECT_EQ(r.frames, 2u);
  EXPECT_EQ(r.duration_secs, 1000 / 48000.0);
  EXPECT_EQ(r.duration_secs, written.duration_secs);
  EXPECT_EQ(r.bytes, written.bytes_written);
  EXPECT_EQ(r.container, "webm");
  EXPECT_EQ(r.codec, "opus");
}

TEST_F(PipelineFileTest, FinishRightAfterSpawnHasNoPackets) {
  // A recording stopped before any sound must still be a readable WebM file: the verdict is empty,
  // not a parser error.
  ProbeResult r = write_and_probe({});
  EXPECT_EQ(r.kind, Kind::kEmpty) << describe(r);
  EXPECT_EQ(r.detail, "selected Opus track has no decoded packets");
}

TEST_F(PipelineFileTest, LeadingSilenceAndAudio) {
  // 4,800 samples of silence and 48,000 of audio are 52,800, which is 55 frames of 960 and 1.1 s.
  ProbeResult r = write_and_probe({encoder::EncoderMessage::silence(4800),
                                   encoder::EncoderMessage::samples(std::vector<float>(48000, 0.1f))});
  ASSERT_EQ(r.kind, Kind::kValid) << describe(r);
  EXPECT_EQ(r.frames, 56u);  // 55 of the recording, one that brings the encoder's delay out
  EXPECT_DOUBLE_EQ(r.duration_secs, 1.1);
}

// --- CheckedArtifactReader ---

class CheckedReaderTest : public ::testing::Test {
 protected:
  // The reader is told a length of 10 while the file ends up with 15 bytes. A read that went past
  // the checked length would find real data there, so the tests can tell a kept limit from a plain
  // end of file.
  void SetUp() override {
    fd_ = write_file(dir_.path() / "r.bin", fx::Bytes{0, 1, 2, 3, 4, 5, 6, 7, 8, 9});
    auto dup = fd_.duplicate();
    ASSERT_TRUE(dup.ok());
    reader_.emplace(std::move(*dup), 10);
    // Bytes appended after the length was checked.
    fx::Bytes more{10, 11, 12, 13, 14};
    // write_file left the offset at 10, so these five bytes land behind the first ten.
    ASSERT_EQ(::write(fd_.get(), more.data(), more.size()), 5);
  }
  TempFolder dir_;
  UniqueFd fd_;
  std::optional<CheckedArtifactReader> reader_;
};

TEST_F(CheckedReaderTest, ReadsStopAtTheCheckedLength) {
  uint8_t buf[64] = {};
  // Asks for 64 bytes where the file has 15, and gets the 10 inside the checked length. At the
  // limit a further read succeeds with 0 bytes.
  auto n = reader_->read(buf, sizeof buf);
  ASSERT_TRUE(n.ok()) << n.error();
  EXPECT_EQ(*n, 10u);
  EXPECT_EQ(buf[9], 9);
  auto again = reader_->read(buf, sizeof buf);
  ASSERT_TRUE(again.ok());
  EXPECT_EQ(*again, 0u);

  // The parser-facing calls report the same limit as kEndOfFile. Starting from 99 shows that the
  // count is set to 0 even when nothing was read.
  uint64_t got = 99;
  EXPECT_EQ(reader_->Read(4, buf, &got).code, webm::Status::kEndOfFile);
  EXPECT_EQ(got, 0u);
  uint64_t skipped = 99;
  EXPECT_EQ(reader_->Skip(4, &skipped).code, webm::Status::kEndOfFile);
  EXPECT_EQ(skipped, 0u);
}

TEST_F(CheckedReaderTest, PartialReadsAndSkipsEndAtTheCheckedLength) {
  ASSERT_TRUE(reader_->seek(CheckedArtifactReader::SeekFrom::kStart, 7).ok());
  uint8_t buf[8] = {};
  uint64_t got = 0;
  // Three bytes are left from position 7, so a request for 8 is met in part; the 100-byte skip
  // below likewise stops after 10.
  EXPECT_EQ(reader_->Read(8, buf, &got).code, webm::Status::kOkPartial);
  EXPECT_EQ(got, 3u);
  EXPECT_EQ(buf[0], 7);
  ASSERT_TRUE(reader_->rewind().ok());
  uint64_t skipped = 0;
  EXPECT_EQ(reader_->Skip(100, &skipped).code, webm::Status::kOkPartial);
  EXPECT_EQ(skipped, 10u);
  EXPECT_EQ(reader_->Position(), 10u);
}

TEST_F(CheckedReaderTest, Seeks) {
  using From = CheckedArtifactReader::SeekFrom;
  struct Case {
    uint64_t start;
    From from;
    int64_t offset;
    std::optional<uint64_t> target;  // nothing: the error below
    const char* error;
  };
  // A target equal to the length, 10, is allowed, and one past it is not. The INT64_MAX and
  // INT64_MIN rows make sure that adding the offset to the position cannot overflow into a wrong
  // answer.
  const Case cases[] = {
      {0, From::kStart, 10, 10, ""},
      {0, From::kStart, 11, std::nullopt, "seek beyond checked artifact"},
      {0, From::kStart, -1, std::nullopt, "seek before start"},
      {4, From::kCurrent, 6, 10, ""},
      {4, From::kCurrent, 7, std::nullopt, "seek beyond checked artifact"},
      {4, From::kCurrent, -5, std::nullopt, "seek before start"},
      {4, From::kEnd, 0, 10, ""},  // the checked length, not the file's current end (15)
      {4, From::kEnd, 1, std::nullopt, "seek beyond checked artifact"},
      {4, From::kEnd, -10, 0, ""},
      {4, From::kEnd, -11, std::nullopt, "seek before start"},
      {4, From::kCurrent, INT64_MAX, std::nullopt, "seek beyond checked artifact"},
      {4, From::kCurrent, INT64_MIN, std::nullopt, "seek before start"},
  };
  for (const Case& c : cases) {
    // Gives each case a known position, which a failed seek must leave as it was.
    ASSERT_TRUE(reader_->seek(From::kStart, static_cast<int64_t>(c.start)).ok());
    auto r = reader_->seek(c.from, c.offset);
    if (c.target) {
      ASSERT_TRUE(r.ok()) << r.error();
      EXPECT_EQ(*r, *c.target);
      EXPECT_EQ(*reader_->stream_position(), *c.target);
    } else {
      ASSERT_FALSE(r.ok());
      EXPECT_EQ(r.error(), c.error);
      EXPECT_EQ(*reader_->stream_position(), c.start) << "a failed seek keeps the position";
    }
  }
}

TEST_F(CheckedReaderTest, LengthIsTheCheckedLengthAndKeepsThePosition) {
  ASSERT_TRUE(reader_->seek(CheckedArtifactReader::SeekFrom::kStart, 3).ok());
  // Asking for the length must not move the position from 3, as the next line checks.
  EXPECT_EQ(*reader_->stream_len(), 10u);
  EXPECT_EQ(*reader_->stream_position(), 3u);
  EXPECT_EQ(reader_->byte_length(), 10u);
  EXPECT_TRUE(reader_->seekable());
}

TEST_F(CheckedReaderTest, ReadsDoNotMoveTheSharedFileOffset) {
  // The offset is 15 after SetUp. The reader works on a duplicate of this handle, so an ordinary
  // read through it would move the offset here too.
  off_t before = ::lseek(fd_.get(), 0, SEEK_CUR);
  uint8_t buf[4];
  ASSERT_TRUE(reader_->read(buf, 4).ok());
  EXPECT_EQ(::lseek(fd_.get(), 0, SEEK_CUR), before);
}

}  // namespace
}  // namespace vr::encoder

namespace vr::encoder {
namespace {

// Decoding spread over threads reaches the verdict, counts and text of one decoder
// reading in order, whichever packet fails and whatever stops the reading.
TEST(ProbeThreadsTest, EveryThreadCountReachesTheSameVerdict) {
  TempFolder dir;
  ManualClock clock;
  // 4,000 packets: several segments.
  constexpr int kPackets = 4000;
  struct Case {
    const char* name;
    std::function<void(fx::Spec&)> change;
  };
  const Case cases[] = {
      {"valid", [](fx::Spec&) {}},
      {"an undecodable packet late in the track",
       [](fx::Spec& s) { s.packets[3600].data = {0xFB, 0x00}; }},
      {"two undecodable packets: the first is named",
       [](fx::Spec& s) {
         s.packets[2500].data = {0xFB, 0x00};
         s.packets[3700].data = {0x03};  // a code-3 packet without its frame count
       }},
      {"an undecodable packet before a timestamp going back",
       [](fx::Spec& s) {
         // The reading side may reach the bad timestamp at 3500 before a decoder gets to packet
         // 2000, yet the earlier packet must decide the verdict.
         s.packets[2000].data = {0xFB, 0x00};
         s.packets[3500].timestamp_ms = s.packets[3499].timestamp_ms - 1;
       }},
      {"a timestamp going back before an undecodable packet",
       [](fx::Spec& s) {
         // The reverse: the timestamp fault at 2000 comes first, so the bad packet at 3500 must
         // not be what is reported.
         s.packets[2000].timestamp_ms = s.packets[1999].timestamp_ms - 1;
         s.packets[3500].data = {0xFB, 0x00};
       }},
      {"an empty packet after the first segments",
       [](fx::Spec& s) { s.packets[3000].laced = {fx::Bytes{}, s.packets[3000].data}; }},
  };
  const fx::Spec base = fx::valid_spec(kPackets);
  int file = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Copies the base, so the 4,000 packets are encoded once and no case sees another's change.
    fx::Spec spec = base;
    c.change(spec);
    const auto path = dir.path() / ("t" + std::to_string(++file) + ".webm");
    UniqueFd fd = write_file(path, fx::build(spec));
    // This result is the reference that the thread counts below have to match.
    const ProbeResult one = probe_artifact_handle(fd, clock.now() + std::chrono::hours(1), clock,
                                                  ProbeOptions{0});
    // The reference is checked first; without that, equal but wrong results would pass the
    // comparison.
    if (std::string(c.name) == "valid") {
      ASSERT_EQ(one.kind, Kind::kValid) << describe(one);
      EXPECT_EQ(one.frames, static_cast<uint64_t>(kPackets));
    } else {
      ASSERT_NE(one.kind, Kind::kValid);
    }
    for (unsigned threads : {1u, 3u, 7u}) {
      const ProbeResult many = probe_artifact_handle(fd, clock.now() + std::chrono::hours(1), clock,
                                                     ProbeOptions{threads});
      EXPECT_EQ(many, one) << threads << " threads: " << describe(many) << " vs " << describe(one);
    }
  }
}

// The deadline holds while the decoding threads are behind: the reading thread
// tests it while it waits for them.
TEST(ProbeThreadsTest, DeadlinePassingWhileThreadsDecodeStopsTheProbe) {
  TempFolder dir;
  // A clock that passes the deadline after a number of reads.
  class CountingClock final : public MonotonicClock {
   public:
    explicit CountingClock(int reads) : left_(reads) {}
    MonoInstant now() const override {
      // Jumps two hours at exactly the chosen read, past the one-hour deadline. Later reads count
      // on below zero without a second jump.
      if (--left_ == 0) clock_.advance(std::chrono::hours(2));
      return clock_.now();
    }
    mutable ManualClock clock_;

   private:
    mutable int left_;
  };
  UniqueFd fd = write_file(dir.path() / "a.webm", fx::build(fx::valid_spec(3000)));
  // The jump falls right after the first check, early, or deep in the file. 3,100 is more than the
  // 3,000 packets, so the last case needs a probe that reads the clock more often than once a
  // packet.
  for (int reads : {2, 50, 2000, 3100}) {
    CountingClock clock(reads);
    // The inner clock is read directly, so setting the deadline does not use up one of the counted
    // reads.
    const ProbeResult r = probe_artifact_handle(fd, clock.clock_.now() + std::chrono::hours(1), clock,
                                                ProbeOptions{3});
    EXPECT_EQ(r.kind, Kind::kParserError) << reads << ": " << describe(r);
    EXPECT_EQ(r.detail, "probe deadline expired while decoding") << reads;
  }
}

}  // namespace
}  // namespace vr::encoder
