/*
 * Reads the whole WebM file first, gathering its compressed frames and the padding to drop from
 * each, and only then runs them in file order through one Opus decoder, since the decoder carries
 * state between packets. Frames and paddings are parallel lists joined by index. A file that can't
 * be opened, parsed or decoded gives nullopt, not partial audio.
 */
#pragma once
// Decodes a mono Opus-in-WebM recording back to 48 kHz f32 samples (test helper).
#include <opus/opus.h>
#include <webm/callback.h>
#include <webm/file_reader.h>
#include <webm/webm_parser.h>

#include <algorithm>
#include <cstdio>
#include <optional>
#include <string>
#include <vector>

namespace vr::pulse_test {

inline std::optional<std::vector<float>> decode_webm_opus(const std::string& path) {
  struct Collect : webm::Callback {
    std::vector<std::vector<uint8_t>> frames;
    webm::Status OnFrame(const webm::FrameMetadata&, webm::Reader* reader, std::uint64_t* remaining) override {
      std::vector<uint8_t> data(*remaining);
      size_t got = 0;
      while (*remaining > 0) {
        std::uint64_t n = 0;
        webm::Status s = reader->Read(*remaining, data.data() + got, &n);
        got += n;
        *remaining -= n;
        // A partial read is no error: the loop asks again for the rest.
        if (!s.completed_ok() && s.code != webm::Status::kOkPartial) return s;
      }
      frames.push_back(std::move(data));
      // One entry per frame keeps the lists in step; blocks outside a group keep 0.
      discards.push_back(0);
      return webm::Status(webm::Status::kOkCompleted);
    }
    webm::Status OnBlockGroupEnd(const webm::ElementMetadata&, const webm::BlockGroup& group) override {
      if (!discards.empty() && group.discard_padding.value() > 0) {
        // Nanoseconds to samples, rounded: 6,500,000 ns gives 312.
        discards.back() = static_cast<size_t>((group.discard_padding.value() * 48000 + 500'000'000) / 1'000'000'000);
      }
      return webm::Status(webm::Status::kOkCompleted);
    }
    std::vector<size_t> discards;
  } collect;
  FILE* f = std::fopen(path.c_str(), "rb");
  if (!f) return std::nullopt;
  // The reader takes ownership of the file and closes it.
  webm::FileReader reader(f);
  webm::WebmParser parser;
  webm::Status s = parser.Feed(&collect, &reader);
  if (!s.completed_ok()) return std::nullopt;

  int error = 0;
  OpusDecoder* dec = opus_decoder_create(48000, 1, &error);
  if (error != OPUS_OK) return std::nullopt;
  std::vector<float> out;
  // 5760 samples are 120 ms at 48 kHz, the longest Opus packet.
  std::vector<float> pcm(5760);
  for (size_t i = 0; i < collect.frames.size(); ++i) {
    const auto& frame = collect.frames[i];
    const int n = opus_decode_float(dec, frame.data(), static_cast<opus_int32>(frame.size()), pcm.data(), 5760, 0);
    if (n < 0) {
      opus_decoder_destroy(dec);
      return std::nullopt;
    }
    // A block's DiscardPadding trims its decoded end.
    const size_t kept = static_cast<size_t>(n) - std::min(static_cast<size_t>(n), collect.discards[i]);
    out.insert(out.end(), pcm.begin(), pcm.begin() + static_cast<long>(kept));
  }
  opus_decoder_destroy(dec);
  return out;
}

}  // namespace vr::pulse_test
