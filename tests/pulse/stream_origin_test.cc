// Where one timing answer of a record stream puts the stream's bytes on the clock
// (record_stream_origin), on answers written out by hand (no server).
#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <optional>

#include "platform/pulse/connection.h"

namespace vr::audio::pulse {
namespace {

using namespace std::chrono_literals;

const MonoInstant kMeasured = MonoInstant(std::chrono::seconds(1000));

double ms_from_measured(MonoInstant t) {
  return std::chrono::duration<double, std::milli>(t - kMeasured).count();
}

TEST(StreamOrigin, ByteZeroSitsTheWrittenSpanBeforeTheNextByteCaptured) {
  struct Case {
    const char* what;
    RecordTiming timing;
    size_t frame_bytes;
    uint32_t rate;
    double origin_ms;  // from the measurement
  };
  auto timing = [](int64_t write_index, uint64_t source_usec, uint64_t sink_usec) {
    RecordTiming t;
    t.write_index = write_index;
    t.source_usec = source_usec;
    t.sink_usec = sink_usec;
    t.playing = true;
    t.index_valid = true;
    return t;
  };
  for (const Case& c : {
           // 50 ms written; the source held 3 ms more it had captured.
           Case{"microphone, mono 16-bit", timing(2400 * 2, 3000, 0), 2, 48000, -53.0},
           // A monitor: what it handed on plays 7 ms later, so byte 0 plays later too.
           Case{"monitor, stereo 16-bit", timing(480 * 4, 0, 7000), 4, 48000, -3.0},
           // A monitor whose sink holds more than was written: byte 0 plays after now.
           Case{"monitor, sink ahead of the stream", timing(441 * 8, 0, 25000), 8, 44100, 15.0},
           Case{"8 kHz", timing(8000 * 2, 500, 0), 2, 8000, -1000.5},
           Case{"96 kHz stereo float", timing(96 * 8 * 250, 0, 0), 8, 96000, -250.0},
           // A partial frame written counts for nothing.
           Case{"a partial frame", timing(480 * 2 + 1, 0, 0), 2, 48000, -10.0},
       }) {
    const auto origin = record_stream_origin(c.timing, kMeasured, c.frame_bytes, c.rate);
    ASSERT_TRUE(origin.has_value()) << c.what;
    EXPECT_NEAR(ms_from_measured(*origin), c.origin_ms, 1e-6) << c.what;
  }
}

TEST(StreamOrigin, AnAnswerThatTiesNoByteToTimeGivesNoOrigin) {
  RecordTiming running;
  running.write_index = 4800;
  running.source_usec = 2000;
  running.playing = true;
  running.index_valid = true;
  ASSERT_TRUE(record_stream_origin(running, kMeasured, 2, 48000).has_value());

  struct Case {
    const char* what;
    RecordTiming timing;
    size_t frame_bytes;
    uint32_t rate;
  };
  RecordTiming nothing_written = running, behind = running, not_playing = running, corrupt = running;
  nothing_written.write_index = 0;  // as answered right after the start
  behind.write_index = -480;
  not_playing.playing = false;  // suspended: the index stands while the clock runs
  corrupt.index_valid = false;  // the library marked the index out of date
  for (const Case& c : {Case{"nothing written yet", nothing_written, 2, 48000},
                        Case{"an index before the start", behind, 2, 48000},
                        Case{"a source that does not run", not_playing, 2, 48000},
                        Case{"an index out of date", corrupt, 2, 48000},
                        Case{"no frame size", running, 0, 48000}, Case{"no rate", running, 2, 0}}) {
    EXPECT_FALSE(record_stream_origin(c.timing, kMeasured, c.frame_bytes, c.rate).has_value()) << c.what;
  }
}

TEST(StreamOrigin, LaterFramesFollowAtTheStreamsRate) {
  struct Case {
    uint64_t index;
    uint32_t rate;
    double ms;
  };
  for (const Case c : {Case{0, 48000, 0.0}, Case{441, 44100, 10.0}, Case{96, 96000, 1.0},
                       Case{8000 * 3600, 8000, 3'600'000.0},  // an hour in
                       Case{22050 * 3 + 2205, 22050, 3100.0}}) {
    EXPECT_NEAR(ms_from_measured(frame_captured_at(kMeasured, c.index, c.rate)), c.ms, 1e-6)
        << c.index << " at " << c.rate;
  }
}

}  // namespace
}  // namespace vr::audio::pulse
