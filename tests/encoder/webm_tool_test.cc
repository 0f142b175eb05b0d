/*
 * Runs webm-tool as a child process on raw f32 input and checks its exit code, its exact messages,
 * its JSON line and the recording it makes. The recording is judged from several sides: libwebm's
 * parser with libopus, ffmpeg standing in for a player, and the tool's own probe command. Each
 * test works in its own temporary folder, where write_f32 puts the input before the tool runs.
 * ffmpeg_decode and probed_samples record a failure themselves and return nothing, so callers
 * assert on the optional before using it.
 */
#include <fcntl.h>
#include <sys/stat.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <fstream>
#include <numbers>
#include <optional>
#include <regex>
#include <string>
#include <vector>

#include "encoder/test_support.h"
#include "encoder/tool_runner.h"

namespace vr::encoder {
namespace {

using testing::TempDir;

using Outcome = testing_support::ToolOutcome;
using testing_support::slurp;

// Each run overwrites the captured output files in `dir`; the returned outcome holds its own
// copies, so earlier results stay valid.
Outcome run_tool(const TempDir& dir, std::vector<std::string> args) {
  return testing_support::run_webm_tool(dir.path(), std::move(args));
}

// Writes headerless little-endian f32, byte by byte so the result does not depend on the host's
// byte order. extra_bytes appends zeros, which lets a caller end the file in the middle of a
// frame.
void write_f32(const std::filesystem::path& p, const std::vector<float>& samples, size_t extra_bytes = 0) {
  std::ofstream f(p, std::ios::binary);
  for (float v : samples) {
    uint32_t bits;
    std::memcpy(&bits, &v, 4);
    const char le[4] = {static_cast<char>(bits), static_cast<char>(bits >> 8),
                        static_cast<char>(bits >> 16), static_cast<char>(bits >> 24)};
    f.write(le, 4);
  }
  for (size_t i = 0; i < extra_bytes; ++i) f.put(0);
}

// Interleaved, with the same value in both channels: 441 frames become 882 floats, or 3,528 bytes.
std::vector<float> stereo_sine(uint32_t rate, size_t frames) {
  std::vector<float> v(frames * 2);
  for (size_t i = 0; i < frames; ++i) {
    v[2 * i] = v[2 * i + 1] = static_cast<float>(0.5 * std::sin(2 * std::numbers::pi * 440 * i / rate));
  }
  return v;
}

// Every refusal ends with exit code 2, so the exact message is what tells the cases apart. A run
// that hangs is ended by the runner's timeout and shows up as 124 instead.
TEST(WebmToolTest, BadInputIsRefusedWithExitCode2) {
  TempDir dir;
  write_f32(dir / "ok.f32", stereo_sine(44100, 441));
  // 3,528 + 4 = 3,532 bytes, which is 441.5 frames of 8 bytes.
  write_f32(dir / "odd.f32", stereo_sine(44100, 441), 4);  // half a stereo frame more
  { std::ofstream(dir / "exists.webm") << "x"; }
  const std::string fifo = (dir / "fifo.f32").string();
  // Opening a FIFO for reading normally blocks until a writer comes, and none ever does here.
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  const std::string in = (dir / "ok.f32").string();
  const std::string out = (dir / "out.webm").string();
  struct Case {
    const char* name;
    std::vector<std::string> args;
    std::string error;  // the whole stderr line
  };
  const Case cases[] = {
      {"no subcommand", {}, "webm-tool: missing subcommand (try --help)\n"},
      {"unknown subcommand", {"transcode"}, "webm-tool: unknown subcommand 'transcode' (try --help)\n"},
      {"missing input", {"encode", "--rate", "44100", "--channels", "2", (dir / "none.f32").string(), out},
       "webm-tool: encode: cannot open '" + (dir / "none.f32").string() +
           "': No such file or directory (os error 2)\n"},
      {"odd byte count", {"encode", "--rate", "44100", "--channels", "2", (dir / "odd.f32").string(), out},
       "webm-tool: encode: '" + (dir / "odd.f32").string() +
           "' holds 3532 bytes, not a whole number of 2-channel f32 frames\n"},
      {"rate 0", {"encode", "--rate", "0", "--channels", "2", in, out},
       "webm-tool: encode: --rate must be above 0\n"},
      {"channels 0", {"encode", "--rate", "44100", "--channels", "0", in, out},
       "webm-tool: encode: --channels must be above 0\n"},
      {"unknown option", {"encode", "--rate", "44100", "--channels", "2", "--gain", "3", in, out},
       "webm-tool: encode: unknown option '--gain'\n"},
      {"not a number", {"encode", "--rate", "44.1k", "--channels", "2", in, out},
       "webm-tool: encode: --rate needs a whole number, got '44.1k'\n"},
      {"missing value", {"encode", "--channels", "2", in, out, "--rate"},
       "webm-tool: encode: --rate needs a value\n"},
      {"missing rate", {"encode", "--channels", "2", in, out}, "webm-tool: encode: --rate is required\n"},
      {"block frames 0", {"encode", "--rate", "44100", "--channels", "2", "--block-frames", "0", in, out},
       "webm-tool: encode: --block-frames must be above 0\n"},
      {"one file only", {"encode", "--rate", "44100", "--channels", "2", in},
       "webm-tool: encode: expected IN.f32 and OUT.webm\n"},
      // Inputs that are not files: neither waits for a writer nor reads forever.
      {"fifo input", {"encode", "--rate", "48000", "--channels", "1", fifo, out},
       "webm-tool: encode: '" + fifo + "' is not a regular file\n"},
      {"endless input", {"encode", "--rate", "48000", "--channels", "1", "/dev/zero", out},
       "webm-tool: encode: '/dev/zero' is not a regular file\n"},
      {"folder input", {"encode", "--rate", "48000", "--channels", "1", dir.path().string(), out},
       "webm-tool: encode: '" + dir.path().string() + "' is not a regular file\n"},
      {"existing output", {"encode", "--rate", "44100", "--channels", "2", in, (dir / "exists.webm").string()},
       "webm-tool: encode: cannot create '" + (dir / "exists.webm").string() +
           "': File exists (os error 17)\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const Outcome o = run_tool(dir, c.args);
    EXPECT_EQ(o.exit_code, 2);
    EXPECT_EQ(o.err, c.error);
    EXPECT_EQ(o.out, "");
    // The cases share this output name, so it is checked after each run: a file left behind is
    // then reported under the case that made it first.
    EXPECT_FALSE(std::filesystem::exists(out));
  }
  // The refused run must not have truncated or replaced the file that was already there.
  EXPECT_EQ(slurp(dir / "exists.webm"), "x");
}

// 44,100 frames at 44.1 kHz last one second, so the timeline must hold 48,000 samples at the
// output rate.
TEST(WebmToolTest, EncodesStereo44kIntoOneSecondRecording) {
  TempDir dir;
  write_f32(dir / "in.f32", stereo_sine(44100, 44100));
  const auto out = dir / "out.webm";
  const Outcome o = run_tool(dir, {"encode", "--rate", "44100", "--channels", "2",
                                   (dir / "in.f32").string(), out.string()});
  ASSERT_EQ(o.exit_code, 0) << o.err;
  EXPECT_EQ(o.err, "");
  // regex_match has to cover the whole output, so extra text, a missing field or another field
  // order fails. The peak may lie anywhere from 0.4 up to just below 0.6, around the sine's 0.5.
  // The two captures are the path and the byte count, compared below with the real file.
  const std::regex line(
      R"re(\{"signal":\{"samples":48000,"nonzeroSamples":\d+,"peak":0\.[45]\d*\},"path":"([^"]+)","error":null,)re"
      R"re("duration_secs":1\.0,"timeline_samples":48000,"bytes_written":(\d+),"truncated":false\}\n)re");
  std::smatch m;
  ASSERT_TRUE(std::regex_match(o.out, m, line)) << o.out;
  EXPECT_EQ(m[1].str(), out.string());
  EXPECT_EQ(std::stoull(m[2].str()), testing::file_size(out));

  struct stat st {};
  ASSERT_EQ(::stat(out.c_str(), &st), 0);
  // The mask drops the file type bits; what remains must give access to the owner alone.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  const auto c = testing::read_webm(out);
  ASSERT_TRUE(c.parsed) << c.error;
  EXPECT_EQ(c.frames.size(), 51u);  // 50 of audio, one that brings the encoder's delay out
  // 51 packets decode to 51 × 960 = 48,960 samples. Taking off the pre-skip of 312 and an end
  // trimming of 648 leaves 48,000.
  EXPECT_EQ(testing::played_samples(c), 48000u);
  // In milliseconds. The 51 packets span 1,020 ms, so the stated duration must follow the audio
  // played and not the packet count.
  EXPECT_DOUBLE_EQ(c.duration.value_or(0), 1000.0);
}

TEST(WebmToolTest, BlockSizeDoesNotChangeTheTimeline) {
  TempDir dir;
  // The 37 extra frames keep the input from dividing evenly: blocks of 160 leave a rest of 37, and
  // blocks of 7000 leave 2,037. A rest that was dropped or padded would change the timeline.
  write_f32(dir / "in.f32", stereo_sine(16000, 16000 + 37));
  for (const char* block : {"1", "160", "7000"}) {
    SCOPED_TRACE(block);
    // Each run needs its own name, because the tool refuses an output that exists.
    const auto out = dir / (std::string("out-") + block + ".webm");
    const Outcome o = run_tool(dir, {"encode", "--rate", "16000", "--channels", "2", "--block-frames",
                                     block, (dir / "in.f32").string(), out.string()});
    ASSERT_EQ(o.exit_code, 0) << o.err;
    // ceil(16037 × 3) = 48111 samples at 48 kHz.
    EXPECT_NE(o.out.find("\"timeline_samples\":48111,"), std::string::npos) << o.out;
  }
}

// Decodes a file to 48 kHz mono f32 with ffmpeg, as a player would.
std::optional<std::vector<float>> ffmpeg_decode(const TempDir& dir, const std::filesystem::path& file) {
  // Reused by every call: -y lets ffmpeg overwrite it, and the samples are read into memory before
  // the function returns.
  const auto raw = dir / "decoded.f32";
  const Outcome o = testing_support::run_program(
      dir.path(), {"ffmpeg", "-nostdin", "-v", "error", "-y", "-i", file.string(), "-f", "f32le", "-ac", "1", "-ar",
                   "48000", raw.string()});
  if (o.exit_code != 0) {
    ADD_FAILURE() << "ffmpeg: " << o.err;
    return std::nullopt;
  }
  const std::string bytes = slurp(raw);
  // Whole floats only; the division drops any odd bytes at the end, and the copy below uses the
  // rounded size.
  std::vector<float> pcm(bytes.size() / sizeof(float));
  std::memcpy(pcm.data(), bytes.data(), pcm.size() * sizeof(float));
  return pcm;
}

// Returns 0 when the field is missing, so callers have to rule out 0 before they compare with it.
uint64_t timeline_of(const std::string& json) {
  std::smatch m;
  if (!std::regex_search(json, m, std::regex(R"("timeline_samples":(\d+))"))) return 0;
  return std::stoull(m[1].str());
}

// The probe's duration in 48 kHz samples.
std::optional<double> probed_samples(const TempDir& dir, const std::filesystem::path& file) {
  const Outcome o = testing_support::run_webm_tool(dir.path(), {"probe", file.string()});
  std::smatch m;
  // The pattern also takes exponent notation, which a very short duration may be printed in.
  if (o.exit_code != 0 || !std::regex_search(o.out, m, std::regex(R"("durationSecs":([0-9.e-]+))"))) {
    ADD_FAILURE() << o.out << o.err;
    return std::nullopt;
  }
  return std::stod(m[1].str()) * 48000.0;
}

// A player (ffmpeg) and the read-back probe both return exactly the samples recorded,
// whatever their count: lengths around whole frames and around the encoder's 312
// samples of delay, odd ones, and from a 44.1 kHz stereo source.
TEST(WebmToolTest, DecodersReturnExactlyTheRecordedSamples) {
  struct Case {
    uint32_t rate;
    uint32_t channels;
    size_t frames;  // of the input
    // False leaves out the ffmpeg comparison; the probe is checked in any case.
    bool player = true;
  };
  // The rows near 48,000 move the packet boundary. With the 312 samples of delay, 47,688 fills
  // exactly 50 packets of 960, 47,689 needs a 51st, and 47,687 leaves one sample to trim. The 44.1
  // kHz rows add lengths that do not convert evenly: 13,001 frames are about 14,150.7 samples at
  // 48 kHz.
  const Case cases[] = {
      {48000, 1, 48000},        // whole frames
      {48000, 1, 48000 - 312},  // the delay fills the last frame exactly
      {48000, 1, 48000 - 311},
      {48000, 1, 48000 - 313},
      {48000, 1, 48000 + 1},
      {48000, 1, 12345},
      {48000, 1, 961},
      {44100, 2, 44100},        // 48,000 at 48 kHz
      {44100, 2, 44100 - 287},  // about 312 below
      {44100, 2, 13001},
      // One packet in all (under 13.5 ms): ffmpeg 5.1 ignores the pre-skip of a first
      // packet that also trims its end, so only the probe is asked.
      {48000, 1, 600, false},
  };
  TempDir dir;
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.rate) + " Hz, " + std::to_string(c.frames) + " frames");
    std::vector<float> in(c.frames * c.channels);
    for (size_t i = 0; i < in.size(); ++i) {
      // The integer division turns the sample index into a frame index, so the channels of a frame
      // get the same value: in stereo, samples 4 and 5 both belong to frame 2.
      in[i] = static_cast<float>(0.3 * std::sin(2 * std::numbers::pi * 440 * static_cast<double>(i / c.channels) / c.rate));
    }
    write_f32(dir / "in.f32", in);
    // Rate and length together differ for every row, so no run meets the output of an earlier one.
    const auto out = dir / ("out-" + std::to_string(c.rate) + "-" + std::to_string(c.frames) + ".webm");
    const Outcome o = run_tool(dir, {"encode", "--rate", std::to_string(c.rate), "--channels",
                                     std::to_string(c.channels), (dir / "in.f32").string(), out.string()});
    ASSERT_EQ(o.exit_code, 0) << o.err;
    // The reference is the count the tool reports for this run. The readers are compared with it,
    // so no resampled length has to be computed here.
    const uint64_t recorded = timeline_of(o.out);
    ASSERT_GT(recorded, 0u) << o.out;
    if (c.player) {
      const auto pcm = ffmpeg_decode(dir, out);
      ASSERT_TRUE(pcm.has_value());
      EXPECT_EQ(pcm->size(), recorded);
    }
    const auto probed = probed_samples(dir, out);
    ASSERT_TRUE(probed.has_value());
    // The tolerance covers floating-point rounding of the seconds only; one sample too many or too
    // few fails.
    EXPECT_NEAR(*probed, static_cast<double>(recorded), 1e-6);
  }
}

// A click in the last milliseconds of a recording is heard in place: it lies within
// the encoder's delay, which never reached the file before the stream's end pushed it
// through.
TEST(WebmToolTest, AClickAtTheVeryEndSurvivesInPlace) {
  TempDir dir;
  std::vector<float> in(48000, 0.0f);
  // A 1 kHz burst of 80 samples, about 1.7 ms. It starts after sample 47,688, where the last 312
  // samples begin, so a stream closed without pushing out the delay would lose it.
  for (size_t i = 47900; i < 47980; ++i) {
    in[i] = static_cast<float>(0.8 * std::sin(2 * std::numbers::pi * 1000 * static_cast<double>(i) / 48000));
  }
  write_f32(dir / "in.f32", in);
  const auto out = dir / "click.webm";
  const Outcome o = run_tool(dir, {"encode", "--rate", "48000", "--channels", "1", (dir / "in.f32").string(),
                                   out.string()});
  ASSERT_EQ(o.exit_code, 0) << o.err;
  const auto pcm = ffmpeg_decode(dir, out);
  ASSERT_TRUE(pcm.has_value());
  // The exact length comes first, because the ranges below take a decoded index to be the same
  // moment as the input index.
  ASSERT_EQ(pcm->size(), 48000u);
  // Largest absolute value in [from, to), with the end limited to what was decoded.
  auto peak = [&](size_t from, size_t to) {
    float p = 0;
    for (size_t i = from; i < to && i < pcm->size(); ++i) p = std::max(p, std::fabs((*pcm)[i]));
    return p;
  };
  // Opus is lossy, so half of the original 0.8 is enough to show the click is there.
  EXPECT_GT(peak(47900, 47980), 0.4f);
  // The check stops 100 samples before the click, which leaves room for the codec to smear it a
  // little. A click shifted forward by the 312 samples of delay would land in this range and fail.
  EXPECT_LT(peak(0, 47800), 0.05f);
}

}  // namespace
}  // namespace vr::encoder
