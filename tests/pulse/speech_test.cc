// Speech played into the virtual microphone travels device -> plane -> "mic-fwd" ->
// encoder and comes out as a valid WebM whose audio matches what was played.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <cmath>
#include <filesystem>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <thread>

#include "encoder/opus_encoder.h"
#include "encoder/pipeline.h"
#include "encoder/probe/probe.h"
#include "mic/capture_feed.h"
#include "mic/encoder_sink.h"
#include "mic/mic_stream.h"
#include "mic/recording_plane.h"
#include "platform/audio_device.h"
#include "platform/fd.h"
#include "pulse/plane_capture.h"
#include "pulse/pulse_env.h"
#include "pulse/webm_decode.h"

namespace vr {
namespace {

using namespace std::chrono_literals;
using pulse_test::run;

// Accepts and discards each message with a default-constructed Status, so the capture has a
// channel to talk to while the test ignores the traffic.
class NullChannel final : public ipc::Channel {
 public:
  Status send(std::string) override { return {}; }
};

// Reads raw floats in the machine's own byte order. Integer division drops trailing bytes that
// don't fill a float, so 10 bytes give 2 values, and a file that can't be opened gives an empty
// vector.
std::vector<float> read_f32(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::vector<char> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  std::vector<float> out(bytes.size() / sizeof(float));
  std::memcpy(out.data(), bytes.data(), out.size() * sizeof(float));
  return out;
}

// RMS of consecutive 10 ms frames.
std::vector<double> envelope(const std::vector<float>& x) {
  std::vector<double> e;
  // 480 samples are 10 ms only at 48 kHz, so inputs must have that rate. A partial last frame is
  // dropped: 1000 samples give 2 frames and 40 are ignored.
  for (size_t i = 0; i + 480 <= x.size(); i += 480) {
    double s = 0;
    for (size_t j = i; j < i + 480; ++j) s += double(x[j]) * x[j];
    e.push_back(std::sqrt(s / 480));
  }
  return e;
}

// Pearson correlation of all of a with the equally long window of b that starts at lag. The caller
// must keep lag + a.size() within b.size(), as nothing here checks it. Removing the means and
// normalizing hides any constant gain, which is why the test compares loudness separately.
double correlation(const std::vector<double>& a, const std::vector<double>& b, size_t lag) {
  const size_t n = a.size();
  double ma = 0, mb = 0;
  for (size_t i = 0; i < n; ++i) {
    ma += a[i];
    mb += b[i + lag];
  }
  ma /= n;
  mb /= n;
  double sab = 0, saa = 0, sbb = 0;
  for (size_t i = 0; i < n; ++i) {
    const double da = a[i] - ma, db = b[i + lag] - mb;
    sab += da * db;
    saa += da * da;
    sbb += db * db;
  }
  // A constant envelope has zero variance; returning 0 avoids dividing by zero and getting a NaN.
  return saa > 0 && sbb > 0 ? sab / std::sqrt(saa * sbb) : 0.0;
}

TEST(PulseSpeech, PlayedSpeechComesOutAsAMatchingWebm) {
  VR_REQUIRE_PULSE();
  const auto dir = std::filesystem::temp_directory_path() / ("vr-speech-" + std::to_string(getpid()));
  std::filesystem::create_directories(dir);
  const std::string wav = (dir / "speech.wav").string();
  const std::string ref = (dir / "speech48k.f32").string();
  const std::string webm = (dir / "mic.webm").string();
  ASSERT_TRUE(run("espeak-ng -w " + wav + " 'The quick brown fox jumps over the lazy dog. One two three.'"));
  // The reference is resampled to 48 kHz mono so that its 480-sample frames last as long as those
  // of the decoded recording.
  ASSERT_TRUE(run("sox " + wav + " -t f32 -r 48000 -c 1 " + ref));

  // Encoder.
  int fd = ::open(webm.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  ASSERT_GE(fd, 0);
  auto pipeline = encoder::spawn_encoder_pipeline(encoder::EncoderConfig{}, UniqueFd(fd), webm);
  ASSERT_TRUE(pipeline) << pipeline.error();

  // Capture from the default microphone into the plane.
  auto capture = pulse_test::open_plane_capture(audio::default_audio_host(), std::make_shared<NullChannel>(),
                                                std::nullopt, false);
  ASSERT_TRUE(capture) << capture.error();
  const auto& feed = capture->feed;
  const auto& plane = capture->plane;
  // The sink gets its own sender, leaving the pipeline's usable for the finish message below.
  auto sender = encoder::clone_encoder_sender(*pipeline);
  ASSERT_TRUE(sender.has_value());
  mic::attach_sink(*plane->sink_slot(), mic::encoder_sample_sink(std::move(*sender), pipeline->block_pool()));
  mic::resolve_attach(*plane);

  ASSERT_TRUE(run("paplay --device=vr_mic_feed " + wav));
  // Leaves time for the tail of the speech to get through the capture before teardown starts.
  std::this_thread::sleep_for(300ms);

  // Orderly teardown.
  plane->record()->release_producer_in_order = true;
  // Capture stops first, then the producer is dropped, then the plane is joined. The snapshot is
  // read only after the join.
  capture->handle->shut_down();
  feed->take_producer().reset();
  plane->request_stop();
  ASSERT_TRUE(plane->join_within(5000));
  auto snapshot = plane->take_ingest_snapshot();
  EXPECT_FALSE(snapshot.breached);
  EXPECT_EQ(snapshot.dropped_chunks, 0u);
  EXPECT_EQ(snapshot.forwarded_samples, snapshot.offered_samples);
  // Sent once the plane has been joined, so that finish comes after the forwarded samples.
  ASSERT_TRUE(pipeline->send(encoder::EncoderMessage::finish()));
  auto result = encoder::stop_encoder_pipeline(*pipeline);
  ASSERT_FALSE(result.error.has_value()) << *result.error;
  ASSERT_TRUE(result.signal.has_value());
  EXPECT_EQ(result.signal->samples, snapshot.forwarded_samples);

  // The probe accepts the file.
  int probe_fd = ::open(webm.c_str(), O_RDONLY | O_CLOEXEC);
  // The first descriptor was handed over to the pipeline, so the probe gets a new, read-only one.
  ASSERT_GE(probe_fd, 0);
  SystemMonotonicClock clock;
  auto probe = encoder::probe_artifact_handle(UniqueFd(probe_fd), clock.now() + 10s, clock);
  EXPECT_EQ(probe.kind, messages::ProbeResult::Kind::kValid) << probe.detail;

  // Its audio is what was played: the energy envelopes line up.
  auto decoded = pulse_test::decode_webm_opus(webm);
  ASSERT_TRUE(decoded.has_value());
  const auto source = read_f32(ref);
  const auto es = envelope(source), er = envelope(*decoded);
  // Guarantees that the search below has a lag to try: 300 source frames against 350 decoded ones
  // allow lags 0 to 50.
  ASSERT_GT(er.size(), es.size());
  double best = -1;
  size_t best_lag = 0;
  for (size_t lag = 0; lag + es.size() <= er.size(); ++lag) {
    const double c = correlation(es, er, lag);
    // The strict comparison keeps the earliest lag on a tie.
    if (c > best) {
      best = c;
      best_lag = lag;
    }
  }
  std::printf("envelope correlation %.4f at %zu ms\n", best, best_lag * 10);
  EXPECT_GT(best, 0.95) << "lag " << best_lag * 10 << " ms";
  // Loudness matches too (the path has unity gain).
  double ss = 0, sr = 0;
  // Sums frame RMS over the best-matching window only, so silence recorded around the speech
  // doesn't skew the ratio. The search bound keeps i + best_lag inside er.
  for (size_t i = 0; i < es.size(); ++i) {
    ss += es[i];
    sr += er[i + best_lag];
  }
  std::printf("loudness ratio %.3f\n", sr / ss);
  EXPECT_NEAR(sr / ss, 1.0, 0.15);
  std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace vr
