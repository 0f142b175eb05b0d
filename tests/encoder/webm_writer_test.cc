/*
 * Tests the WebM writer through its life: open_webm_writer takes over a descriptor, write_frame
 * adds packets in time order, and finalize_webm consumes the writer and returns the file's length.
 * Most tests feed it real Opus packets made by packets(), stamped by ts_ns, and compare what
 * read_webm finds with what went in. The others cover what happens when the writer is dropped,
 * killed, refused its descriptor or left without disk space. The length lookup and the OpusHead
 * bytes are tested on their own.
 */
#include "encoder/webm_writer.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cmath>
#include <cstdio>
#include <numbers>
#include <vector>

#include "encoder/test_support.h"
#include "fixtures/small_disk.h"

namespace vr::encoder {
namespace {

using testing::TempDir;
using testing::create_new;
using testing::read_webm;

// Real Opus packets of `frame_size` samples each.
std::vector<OpusPacket> packets(size_t count, uint64_t frame_size = 960) {
  EncoderConfig config;
  config.frame_size = frame_size;
  auto e = create_opus_encoder(config);
  EXPECT_TRUE(e.ok());
  // Exactly `count` whole frames, pushed in one call, and nothing is asked of the encoder
  // afterwards. Tests count on one packet per frame: packets(3) pushes 2,880 samples for three
  // packets, and packets(0) pushes none.
  std::vector<float> pcm(count * frame_size);
  for (size_t i = 0; i < pcm.size(); ++i) {
    pcm[i] = 0.2f * static_cast<float>(std::sin(2 * std::numbers::pi * 330 * i / 48000.0));
  }
  std::vector<OpusPacket> out;
  for (auto& f : e->push_samples(pcm)) out.push_back(std::move(f.packet));
  return out;
}

// Multiplies before dividing, since one sample is not a whole number of nanoseconds. Frame 3 of
// 960 samples starts at 60,000,000 ns, and frame 1 of 120 samples at 2,500,000 ns.
uint64_t ts_ns(uint64_t index, uint64_t frame_size) { return index * frame_size * 1'000'000'000 / 48000; }

// After the 8-byte magic come version 1 and one channel, then the pre-skip 0x0138 = 312, the rate
// 0x0000BB80 = 48,000, and zeros for the gain and the channel mapping.
TEST(OpusHeadTest, IsNineteenBytesLittleEndian) {
  const auto h = build_opus_head(1, 312, 48000);
  const std::vector<uint8_t> expected = {'O', 'p', 'u', 's', 'H', 'e', 'a', 'd', 1, 1,
                                         0x38, 0x01, 0x80, 0xBB, 0x00, 0x00, 0, 0, 0};
  EXPECT_EQ(std::vector<uint8_t>(h.begin(), h.end()), expected);
}

TEST(WebmWriterTest, WritesOpusTrackHeaderAndFrames) {
  TempDir dir;
  const auto path = dir / "a.webm";
  auto w = open_webm_writer(create_new(path), path, EncoderConfig{}, 312);
  ASSERT_TRUE(w.ok()) << w.error();
  const auto pk = packets(3);
  for (size_t i = 0; i < pk.size(); ++i) ASSERT_TRUE(w->write_frame(pk[i], ts_ns(i, 960)).ok());
  // Takes the writer by move, so `w` must not be used afterwards. The count and frame size give
  // the duration: 3 × 960 / 48,000 s = 60 ms.
  auto len = finalize_webm(std::move(*w), 3, 960, 48000);
  ASSERT_TRUE(len.ok()) << len.error();
  EXPECT_EQ(*len, testing::file_size(path));

  const auto c = read_webm(path);
  ASSERT_TRUE(c.parsed) << c.error;
  // One unit is 1,000,000 ns, so the timecodes and the duration below read as milliseconds.
  EXPECT_EQ(c.timecode_scale, 1'000'000u);
  EXPECT_EQ(c.writing_app, "Velmoranth");
  EXPECT_FALSE(c.muxing_app.empty());
  // The muxing library has its own field, which must not simply repeat the application's name.
  EXPECT_NE(c.muxing_app, "Velmoranth");
  ASSERT_EQ(c.tracks.size(), 1u);
  const auto& t = c.tracks[0];
  EXPECT_EQ(t.codec_id, "A_OPUS");
  const auto head = build_opus_head(1, 312, 48000);
  EXPECT_EQ(t.codec_private, std::vector<uint8_t>(head.begin(), head.end()));
  EXPECT_EQ(t.sampling_frequency, 48000.0);
  EXPECT_EQ(t.channels, 1u);
  EXPECT_EQ(t.codec_delay, 6'500'000u);  // 312 samples at 48 kHz
  EXPECT_EQ(t.seek_pre_roll, 80'000'000u);
  ASSERT_EQ(c.frames.size(), 3u);
  for (size_t i = 0; i < 3; ++i) {
    EXPECT_EQ(c.frames[i].timecode, static_cast<int64_t>(20 * i));
    // The packets must come back byte for byte; the muxer may not alter them.
    EXPECT_EQ(c.frames[i].data, pk[i]);
    EXPECT_EQ(c.frames[i].track, t.number);
  }
  ASSERT_TRUE(c.duration.has_value());
  EXPECT_DOUBLE_EQ(*c.duration, 60.0);
  EXPECT_EQ(testing::decoded_samples(c), 3u * 960);
}

TEST(WebmWriterTest, SegmentDurationTable) {
  struct Case {
    size_t frames;
    uint64_t frame_size;
    std::optional<double> duration_ms;
  };
  // The stated duration is cut to whole milliseconds. Seven frames of 2,880 samples are 7 × 60 =
  // 420 ms with nothing lost, while a single frame of 120 samples loses its half millisecond.
  const Case cases[] = {
      {150, 960, 3000.0},  // 3 s
      {1, 120, 2.0},       // 2.5 ms, truncated
      {7, 2880, 420.0},
      {0, 960, std::nullopt},  // no frame: no duration at all
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.frames) + " frames of " + std::to_string(c.frame_size));
    TempDir dir;
    const auto path = dir / "d.webm";
    EncoderConfig config;
    config.frame_size = c.frame_size;
    auto w = open_webm_writer(create_new(path), path, config, 312);
    ASSERT_TRUE(w.ok()) << w.error();
    const auto pk = packets(c.frames, c.frame_size);
    for (size_t i = 0; i < pk.size(); ++i) ASSERT_TRUE(w->write_frame(pk[i], ts_ns(i, c.frame_size)).ok());
    auto len = finalize_webm(std::move(*w), c.frames, c.frame_size, 48000);
    ASSERT_TRUE(len.ok()) << len.error();
    EXPECT_EQ(*len, testing::file_size(path));
    const auto r = read_webm(path);
    ASSERT_TRUE(r.parsed) << r.error;
    // This holds for the row without frames too: such a file must still parse, with its segment
    // and its track.
    EXPECT_TRUE(r.saw_segment);
    ASSERT_EQ(r.tracks.size(), 1u);
    EXPECT_EQ(r.tracks[0].codec_id, "A_OPUS");
    EXPECT_EQ(r.frames.size(), c.frames);
    // Compares the optionals, so an absent duration matches only an absent one and a stated 0
    // would fail the last row.
    EXPECT_EQ(r.duration, c.duration_ms);
  }
}

TEST(WebmWriterTest, FinalizeFailuresNameTheZeroFrameCase) {
  for (size_t frames : {0u, 2u}) {
    SCOPED_TRACE(frames);
    // On Linux every write to /dev/full fails with ENOSPC, which gives a full disk without having
    // to fill one.
    UniqueFd full(::open("/dev/full", O_WRONLY | O_CLOEXEC));
    ASSERT_TRUE(full.valid());
    auto w = open_webm_writer(std::move(full), "/dev/full", EncoderConfig{}, 312);
    // Opening succeeds even here; the failure appears at the first frame or, with no frames, at
    // finalization.
    ASSERT_TRUE(w.ok()) << w.error();
    const auto pk = packets(frames);
    for (size_t i = 0; i < pk.size(); ++i) {
      auto s = w->write_frame(pk[i], ts_ns(i, 960));
      ASSERT_FALSE(s.ok());
      EXPECT_EQ(s.error(), "WebM add_frame: Unknown");
    }
    // Passes the intended count although no frame was accepted, because the message depends on
    // this number being 0 or not.
    auto len = finalize_webm(std::move(*w), frames, 960, 48000);
    ASSERT_FALSE(len.ok());
    EXPECT_EQ(len.error(), frames == 0 ? "WebM finalize failed (zero-frame)" : "WebM finalize failed");
  }
}

TEST(WebmWriterTest, LengthComesFromTheWrittenFileEvenWhenThePathMoves) {
  TempDir dir;
  const auto path = dir / "r.webm";
  UniqueFd fd = create_new(path);
  // A second descriptor of the same open file. It lets the test measure the file after the writer
  // is gone and the path names something else.
  auto witness = fd.duplicate();
  ASSERT_TRUE(witness.ok());
  auto w = open_webm_writer(std::move(fd), path, EncoderConfig{}, 312);
  ASSERT_TRUE(w.ok());
  const auto pk = packets(5);
  for (size_t i = 0; i < pk.size(); ++i) ASSERT_TRUE(w->write_frame(pk[i], ts_ns(i, 960)).ok());

  // Another, much smaller file takes the name before finalization.
  const auto other = dir / "other";
  {
    FILE* f = std::fopen(other.c_str(), "wb");
    std::fputs("x", f);
    std::fclose(f);
  }
  // The rename replaces only the directory entry. The recording lives on, without a name, through
  // its open descriptors.
  std::filesystem::rename(other, path);

  auto len = finalize_webm(std::move(*w), 5, 960, 48000);
  ASSERT_TRUE(len.ok()) << len.error();
  struct stat st {};
  ASSERT_EQ(::fstat(witness->get(), &st), 0);
  EXPECT_EQ(*len, static_cast<uint64_t>(st.st_size));
  // Rules out the one-byte file that now holds the name, which a lookup by path would have
  // measured.
  EXPECT_GT(*len, 100u);
  EXPECT_EQ(testing::file_size(path), 1u);
}

TEST(WebmWriterTest, OpenFailuresCloseTheHandle) {
  TempDir dir;
  // An empty descriptor must be reported as an error at once; the path is not used to open the
  // file instead.
  auto bad = open_webm_writer(UniqueFd(), dir / "none", EncoderConfig{}, 312);
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error(), "retain exact artifact identity: Bad file descriptor (os error 9)");

  const auto path = dir / "p.webm";
  UniqueFd fd = create_new(path);
  // Noted before the move, since `fd` gives the number up and the check below needs it.
  const int raw = fd.get();
  EncoderConfig zero_rate;
  // Fails only when the track is added, after the writer has taken the descriptor, so the close on
  // that later error path is tested.
  zero_rate.sample_rate = 0;
  auto w = open_webm_writer(std::move(fd), path, zero_rate, 312);
  ASSERT_FALSE(w.ok());
  EXPECT_EQ(w.error(), "add_audio_track: BadParam");
  EXPECT_FALSE(testing::fd_is_open(raw));
  // The failed open closes the file but does not delete it.
  EXPECT_TRUE(std::filesystem::exists(path));
}

TEST(WebmWriterTest, DroppedWriterLeavesPartialFileWithoutDuration) {
  TempDir dir;
  const auto path = dir / "dropped.webm";
  UniqueFd fd = create_new(path);
  const int raw = fd.get();
  {
    auto w = open_webm_writer(std::move(fd), path, EncoderConfig{}, 312);
    ASSERT_TRUE(w.ok());
    const auto pk = packets(4);
    for (size_t i = 0; i < pk.size(); ++i) ASSERT_TRUE(w->write_frame(pk[i], ts_ns(i, 960)).ok());
  }
  // Leaving the scope destroyed the writer without finalize_webm, and that alone must close the
  // descriptor.
  EXPECT_FALSE(testing::fd_is_open(raw));
  EXPECT_GT(testing::file_size(path), 0u);
  const auto r = read_webm(path);
  // Only the track is required here; whether the parser reached a clean end is not asserted. Four
  // frames would make 80 ms, the value ruled out below.
  ASSERT_EQ(r.tracks.size(), 1u);
  // The header still holds the muxer's placeholder, never the real length.
  EXPECT_NE(r.duration, std::optional<double>(80.0));
}

// A recording process killed between two frames leaves a file whose frames, up to the
// last one written, all read back and decode.
TEST(WebmWriterTest, KilledWriterLeavesEveryCompletedFrameInTheFile) {
  TempDir dir;
  const auto path = dir / "killed.webm";
  // Encoded before the fork, so parent and child hold identical packets and the parent can compare
  // bytes later.
  const auto pk = packets(60);
  // Fewer than the 60 packets, so the child is still waiting for its next byte when it is killed.
  constexpr size_t kWritten = 41;
  int go[2];
  int done[2];
  ASSERT_EQ(::pipe(go), 0);
  ASSERT_EQ(::pipe(done), 0);
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  // The child leaves through _exit alone, so it never returns into the test framework it
  // inherited. Each code names the step that failed.
  if (child == 0) {
    // Writes one frame per byte received on `go`, and answers each with a byte.
    auto w = open_webm_writer(create_new(path), path, EncoderConfig{}, 312);
    if (!w.ok()) ::_exit(3);
    for (size_t i = 0; i < pk.size(); ++i) {
      char c = 0;
      if (::read(go[0], &c, 1) != 1) ::_exit(4);
      if (!w->write_frame(pk[i], ts_ns(i, 960)).ok()) ::_exit(5);
      if (::write(done[1], &c, 1) != 1) ::_exit(6);
    }
    ::_exit(0);
  }
  // Lockstep: the answer comes only after write_frame has returned. When the loop ends, 41 frames
  // are complete and the child has not begun another.
  for (size_t i = 0; i < kWritten; ++i) {
    char c = 'x';
    ASSERT_EQ(::write(go[1], &c, 1), 1);
    ASSERT_EQ(::read(done[0], &c, 1), 1) << "the writer ended early";
  }
  // SIGKILL cannot be caught, so no destructor or buffer flush runs in the child. Only what
  // write_frame had already handed to the kernel can be in the file.
  ASSERT_EQ(::kill(child, SIGKILL), 0);
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  // Shows that the signal ended the child, not one of its own exit codes.
  ASSERT_TRUE(WIFSIGNALED(status));
  for (int fd : {go[0], go[1], done[0], done[1]}) ::close(fd);

  const auto c = read_webm(path);
  // Whether the parse completed is not asserted, because the file was never closed properly; the
  // parser's error is printed only if the track is missing.
  ASSERT_EQ(c.tracks.size(), 1u) << c.error;
  ASSERT_EQ(c.frames.size(), kWritten);
  for (size_t i = 0; i < kWritten; ++i) {
    EXPECT_EQ(c.frames[i].data, pk[i]) << "frame " << i;
    EXPECT_EQ(c.frames[i].timecode, static_cast<int64_t>(20 * i));
  }
  EXPECT_EQ(testing::decoded_samples(c), kWritten * 960);
}

// A disk that fills during a recording: the writer goes on into the last of its room,
// then from the first frame that no longer fits takes none (a frame taken again once
// there is room would leave a hole, which players close up); the file keeps every frame
// written before and still closes with its index and duration. Whatever was allocated
// ahead is given back with the close.
TEST(WebmWriterTest, ADiskThatFillsKeepsWhatCameBeforeAndStillCloses) {
  vr::testing_support::SmallDisk disk(2048);
  VR_REQUIRE_SMALL_DISK(disk);
  const auto path = disk / "full.webm";
  auto w = open_webm_writer(create_new(path), path, EncoderConfig{}, 312);
  ASSERT_TRUE(w.ok()) << w.error();
  const auto pk = packets(6000);  // 2 minutes
  size_t i = 0;
  for (; i < 250; ++i) ASSERT_TRUE(w->write_frame(pk[i], ts_ns(i, 960)).ok());
  // Less room left than the writer allocates at a time.
  ASSERT_TRUE(disk.fill(200 * 1024));
  // 0 stands for no refusal yet. The first refusal sets it to that frame's index, which is also
  // the number of frames accepted; it cannot be 0 then, as the loop starts at 250.
  size_t written = 0;
  uint64_t free_at_refusal = 0;
  // Goes on to 5000 after the first refusal, to show that no later frame is taken while the disk
  // is full.
  for (; i < 5000; ++i) {
    if (w->write_frame(pk[i], ts_ns(i, 960)).ok()) {
      ASSERT_EQ(written, 0u) << "frame " << i << " was taken after a refusal";
    } else if (written == 0) {
      written = i;
      free_at_refusal = disk.free_bytes();
    }
  }
  EXPECT_LT(free_at_refusal, 16u * 1024) << "the disk had room left for audio";
  // Needed beside the check above, which also passes when no refusal happened and free_at_refusal
  // is still 0.
  ASSERT_GT(written, 250u) << "no frame was refused: the disk never filled for the writer";
  disk.free_filler();
  // Frames 5000 to 5999 come when there is room again and must still be refused.
  for (; i < pk.size(); ++i) EXPECT_FALSE(w->write_frame(pk[i], ts_ns(i, 960)).ok()) << "frame " << i;

  // Passes the accepted count, not the number tried, so the duration matches the audio in the
  // file.
  auto len = finalize_webm(std::move(*w), written, 960, 48000);
  ASSERT_TRUE(len.ok()) << len.error();
  EXPECT_EQ(*len, testing::file_size(path));
  // Allows less than one 4 KiB block beyond the length, for rounding by the file system.
  EXPECT_LT(vr::testing_support::SmallDisk::allocated(path), *len + 4096) << "the reserve was kept after the close";

  const auto c = read_webm(path);
  ASSERT_TRUE(c.parsed) << c.error;
  ASSERT_EQ(c.frames.size(), written);
  for (size_t k = 0; k < written; ++k) {
    ASSERT_EQ(c.frames[k].data, pk[k]) << "frame " << k;
    ASSERT_EQ(c.frames[k].timecode, static_cast<int64_t>(20 * k)) << "frame " << k;
  }
  EXPECT_DOUBLE_EQ(c.duration.value_or(0), written * 20.0);
}

TEST(WebmWriterTest, RefusesTimestampsGoingBackwards) {
  TempDir dir;
  const auto path = dir / "b.webm";
  auto w = open_webm_writer(create_new(path), path, EncoderConfig{}, 312);
  ASSERT_TRUE(w.ok());
  const auto pk = packets(2);
  // The first frame may start above 0. The next one, at 20 ms, then lies before its 40 ms and must
  // be refused.
  ASSERT_TRUE(w->write_frame(pk[0], 40'000'000).ok());
  auto s = w->write_frame(pk[1], 20'000'000);
  ASSERT_FALSE(s.ok());
  EXPECT_EQ(s.error(), "WebM add_frame: Unknown");
  // An empty packet is refused as well, though at 60 ms it is later than both others. Only the
  // refusal is checked, not its text.
  auto e = w->write_frame({}, 60'000'000);
  ASSERT_FALSE(e.ok());
}

TEST(ReadArtifactFileLenTest, HandleThenPathThenError) {
  TempDir dir;
  const auto path = dir / "f";
  UniqueFd fd = create_new(path);
  ASSERT_EQ(::write(fd.get(), "hello", 5), 5);
  // The path does not exist, so the 5 can come only from the descriptor.
  auto by_handle = read_artifact_file_len(&fd, dir / "missing");
  ASSERT_TRUE(by_handle.ok());
  EXPECT_EQ(*by_handle, 5u);
  auto by_path = read_artifact_file_len(nullptr, path);
  ASSERT_TRUE(by_path.ok());
  EXPECT_EQ(*by_path, 5u);
  // An empty descriptor counts as no handle: the length is then taken from the path, just as with
  // nullptr.
  UniqueFd closed;
  auto fallback = read_artifact_file_len(&closed, path);
  ASSERT_TRUE(fallback.ok());
  EXPECT_EQ(*fallback, 5u);
  // With neither a handle nor an existing path, the error reported is the one from the path
  // lookup.
  auto missing = read_artifact_file_len(nullptr, dir / "missing");
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error(), "File metadata: No such file or directory (os error 2)");
}

}  // namespace
}  // namespace vr::encoder
