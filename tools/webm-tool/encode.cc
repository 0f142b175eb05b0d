// webm-tool encode: raw interleaved little-endian f32 samples -> a recording file,
// through the per-stream normalizer and the encoder pipeline.
#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <bit>
#include <charconv>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <limits>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "encoder/normalize.h"
#include "encoder/pipeline.h"
#include "messages/json.h"
#include "messages/signal.h"
#include "platform/fd.h"
#include "subcommands.h"

namespace webm_tool {
namespace {

using vr::UniqueFd;
namespace enc = vr::encoder;

std::optional<uint64_t> parse_uint(const std::string& text, uint64_t max) {
  uint64_t v = 0;
  const char* end = text.data() + text.size();
  auto [p, ec] = std::from_chars(text.data(), end, v);
  if (text.empty() || ec != std::errc() || p != end || v > max) return std::nullopt;
  return v;
}

std::string result_json(const enc::PipelineResult& r) {
  std::string out;
  vr::messages::JsonWriter w(out);
  w.begin_object();
  w.key("signal");
  vr::messages::write_json(w, r.signal);
  w.key("path").opt_string(r.path);
  w.key("error").opt_string(r.error);
  w.key("duration_secs").f64(r.duration_secs);
  w.key("timeline_samples").u64(r.timeline_samples);
  w.key("bytes_written").u64(r.bytes_written);
  w.key("truncated").boolean(r.truncated);
  w.end_object();
  return out;
}

// The input, opened for reading as it goes; its length is taken once, at the start.
struct Input {
  UniqueFd fd;
  uint64_t size = 0;
};

std::optional<Input> open_input(const std::string& path, std::string& error) {
  // Non-blocking, so that a fifo is refused below instead of waiting for a writer.
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY));
  if (!fd) {
    error = "cannot open '" + path + "': " + UniqueFd::os_error_text(errno);
    return std::nullopt;
  }
  // Only a regular file has an end: a device such as /dev/zero would be read forever.
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode)) {
    error = "'" + path + "' is not a regular file";
    return std::nullopt;
  }
  (void)::posix_fadvise(fd.get(), 0, 0, POSIX_FADV_SEQUENTIAL);
  return Input{std::move(fd), static_cast<uint64_t>(st.st_size)};
}

// Reads the input in large pieces and hands it out a few frames at a time.
class ChunkReader {
 public:
  ChunkReader(Input& input, const std::string& path, size_t buffer_bytes)
      : input_(input), path_(path), buf_(buffer_bytes), left_in_file_(input.size) {}

  // The next `len` bytes (at most the buffer's size); nothing with `error` set when
  // the file cannot be read or ends before the length it had at the start.
  const uint8_t* next(size_t len, std::string& error) {
    if (end_ - begin_ < len) {
      std::memmove(buf_.data(), buf_.data() + begin_, end_ - begin_);
      end_ -= begin_;
      begin_ = 0;
      while (end_ < len) {
        const size_t want = static_cast<size_t>(std::min<uint64_t>(buf_.size() - end_, left_in_file_));
        if (want == 0) {
          error = "'" + path_ + "' ended before the length it had when encoding began";
          return nullptr;
        }
        const ssize_t n = ::read(input_.fd.get(), buf_.data() + end_, want);
        if (n < 0) {
          if (errno == EINTR) continue;
          error = "cannot read '" + path_ + "': " + UniqueFd::os_error_text(errno);
          return nullptr;
        }
        if (n == 0) {
          error = "'" + path_ + "' ended before the length it had when encoding began";
          return nullptr;
        }
        end_ += static_cast<size_t>(n);
        left_in_file_ -= static_cast<uint64_t>(n);
      }
    }
    const uint8_t* p = buf_.data() + begin_;
    begin_ += len;
    return p;
  }

 private:
  Input& input_;
  const std::string& path_;
  std::vector<uint8_t> buf_;
  size_t begin_ = 0;
  size_t end_ = 0;
  uint64_t left_in_file_;
};

float f32_le(const uint8_t* p) {
  const uint32_t bits = static_cast<uint32_t>(p[0]) | static_cast<uint32_t>(p[1]) << 8 |
                        static_cast<uint32_t>(p[2]) << 16 | static_cast<uint32_t>(p[3]) << 24;
  return std::bit_cast<float>(bits);
}

}  // namespace

int run_encode(const std::vector<std::string>& args) {
  std::optional<uint64_t> rate, channels, block_frames;
  std::vector<std::string> files;
  for (size_t i = 0; i < args.size(); ++i) {
    const std::string& a = args[i];
    auto value = [&](const char* name, uint64_t max, std::optional<uint64_t>& out) -> bool {
      if (i + 1 >= args.size()) return usage_error(std::string("encode: ") + name + " needs a value"), false;
      out = parse_uint(args[++i], max);
      if (!out) return usage_error(std::string("encode: ") + name + " needs a whole number, got '" + args[i] + "'"), false;
      return true;
    };
    if (a == "--rate") {
      if (!value("--rate", std::numeric_limits<uint32_t>::max(), rate)) return kExitUsage;
    } else if (a == "--channels") {
      if (!value("--channels", std::numeric_limits<uint16_t>::max(), channels)) return kExitUsage;
    } else if (a == "--block-frames") {
      if (!value("--block-frames", 1u << 24, block_frames)) return kExitUsage;
    } else if (a.size() > 1 && a[0] == '-') {
      return usage_error("encode: unknown option '" + a + "'");
    } else {
      files.push_back(a);
    }
  }
  if (!rate) return usage_error("encode: --rate is required");
  if (!channels) return usage_error("encode: --channels is required");
  if (*rate == 0) return usage_error("encode: --rate must be above 0");
  if (*channels == 0) return usage_error("encode: --channels must be above 0");
  if (block_frames && *block_frames == 0) return usage_error("encode: --block-frames must be above 0");
  if (files.size() != 2) return usage_error("encode: expected IN.f32 and OUT.webm");
  const uint64_t frames_per_block = block_frames.value_or(std::max<uint64_t>(1, *rate / 100));

  std::string error;
  auto input = open_input(files[0], error);
  if (!input) return usage_error("encode: " + error);
  const size_t frame_bytes = 4 * static_cast<size_t>(*channels);
  if (input->size % frame_bytes != 0) {
    return usage_error("encode: '" + files[0] + "' holds " + std::to_string(input->size) +
                       " bytes, not a whole number of " + std::to_string(*channels) +
                       "-channel f32 frames");
  }

  auto normalizer = enc::StreamNormalizer::create(static_cast<uint32_t>(*rate),
                                                  static_cast<uint16_t>(*channels));
  if (!normalizer) return usage_error("encode: " + normalizer.error());

  const std::filesystem::path out_path = files[1];
  UniqueFd out(::open(out_path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (!out) {
    return usage_error("encode: cannot create '" + files[1] + "': " + UniqueFd::os_error_text(errno));
  }
  auto pipeline = enc::spawn_encoder_pipeline(enc::recording_encoder_config(), std::move(out), out_path);
  if (!pipeline) {
    std::fprintf(stderr, "webm-tool: encode: %s\n", pipeline.error().c_str());
    return kExitFailed;
  }

  auto fail = [&](const std::string& what) {
    pipeline->send(enc::EncoderMessage::abort());
    (void)enc::stop_encoder_pipeline(*pipeline);
    std::error_code ignored;
    std::filesystem::remove(out_path, ignored);
    std::fprintf(stderr, "webm-tool: encode: %s\n", what.c_str());
    return kExitFailed;
  };

  // The input is read one block at a time (a very large block in pieces of about
  // 1 MiB), and the pipeline's block pool makes this loop wait while the encoder is
  // behind: memory stays flat whatever the input's length.
  const uint64_t total_frames = input->size / frame_bytes;
  const uint64_t piece_frames = std::min<uint64_t>(frames_per_block, std::max<size_t>(1, (1u << 20) / frame_bytes));
  // The recording ends at its length cap: once the samples produced pass it, the
  // encoder marks the recording truncated and the rest of the input is not read.
  const uint64_t cap_samples = uint64_t{enc::kTargetRate} * enc::kMaxRecordingSeconds;
  ChunkReader reader(*input, files[0], std::max<size_t>(static_cast<size_t>(piece_frames) * frame_bytes, 1u << 20));
  std::vector<float> block;
  std::vector<float> mono;
  // Converted samples are handed over in whole pool buffers, not one message per block.
  const size_t batch = pipeline->block_pool()->block_samples();
  std::vector<float> staged;
  staged.reserve(2 * batch);
  auto stage = [&](std::span<const float> samples, bool last) {
    staged.insert(staged.end(), samples.begin(), samples.end());
    const size_t ready = last ? staged.size() : staged.size() / batch * batch;
    if (ready == 0) return true;
    const bool sent = pipeline->send_samples(std::span<const float>(staged).first(ready));
    staged.erase(staged.begin(), staged.begin() + static_cast<ptrdiff_t>(ready));
    return sent;
  };
  uint64_t produced = 0;
  for (uint64_t start = 0; start < total_frames && produced <= cap_samples;) {
    const uint64_t block_end = std::min<uint64_t>(start + frames_per_block, total_frames);
    for (; start < block_end && produced <= cap_samples;) {
      const size_t n = static_cast<size_t>(std::min<uint64_t>(piece_frames, block_end - start));
      const uint8_t* raw = reader.next(n * frame_bytes, error);
      if (raw == nullptr) return fail(error);
      block.resize(n * *channels);
      for (size_t i = 0; i < block.size(); ++i) block[i] = f32_le(raw + 4 * i);
      if (auto s = normalizer->push_into(block, mono); !s) return fail(s.error());
      if (!stage(mono, false)) return fail("the encoder thread ended early");
      produced += mono.size();
      start += n;
    }
  }
  std::vector<float> tail;
  if (produced <= cap_samples) {
    auto rest = normalizer->finish();
    if (!rest) return fail(rest.error());
    tail = std::move(*rest);
  }
  if (!stage(tail, true)) return fail("the encoder thread ended early");
  pipeline->send(enc::EncoderMessage::finish());
  const enc::PipelineResult result = enc::stop_encoder_pipeline(*pipeline);
  std::printf("%s\n", result_json(result).c_str());
  return result.error ? kExitFailed : 0;
}

}  // namespace webm_tool
