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
#include <filesystem>
#include <limits>
#include <optional>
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

std::optional<std::vector<uint8_t>> read_all(const std::string& path, std::string& error) {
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
  std::vector<uint8_t> data;
  uint8_t buf[1 << 16];
  for (;;) {
    const ssize_t n = ::read(fd.get(), buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      error = "cannot read '" + path + "': " + UniqueFd::os_error_text(errno);
      return std::nullopt;
    }
    if (n == 0) break;
    data.insert(data.end(), buf, buf + n);
  }
  return data;
}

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
  auto data = read_all(files[0], error);
  if (!data) return usage_error("encode: " + error);
  const size_t frame_bytes = 4 * static_cast<size_t>(*channels);
  if (data->size() % frame_bytes != 0) {
    return usage_error("encode: '" + files[0] + "' holds " + std::to_string(data->size()) +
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

  const size_t total_frames = data->size() / frame_bytes;
  std::vector<float> block;
  for (size_t start = 0; start < total_frames; start += frames_per_block) {
    const size_t n = std::min<size_t>(frames_per_block, total_frames - start);
    block.resize(n * *channels);
    const uint8_t* p = data->data() + start * frame_bytes;
    for (size_t i = 0; i < block.size(); ++i) block[i] = f32_le(p + 4 * i);
    auto mono = normalizer->push(block);
    if (!mono) return fail(mono.error());
    if (!mono->empty()) pipeline->send(enc::EncoderMessage::samples(std::move(*mono)));
  }
  auto tail = normalizer->finish();
  if (!tail) return fail(tail.error());
  if (!tail->empty()) pipeline->send(enc::EncoderMessage::samples(std::move(*tail)));
  pipeline->send(enc::EncoderMessage::finish());
  const enc::PipelineResult result = enc::stop_encoder_pipeline(*pipeline);
  std::printf("%s\n", result_json(result).c_str());
  return result.error ? kExitFailed : 0;
}

}  // namespace webm_tool
