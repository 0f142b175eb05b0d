#pragma once
// Known speech for the acceptance suite: phrases spoken by espeak-ng at test time,
// tracks decoded by ffmpeg, and where (and whether) a phrase sits in a track, found by
// cross-correlating 10 ms energy envelopes.
#include <cmath>
#include <cstring>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "acceptance/world.h"

namespace vr::acceptance {

inline constexpr int kRate = 48000;
inline constexpr size_t kFrame = kRate / 100;  // 10 ms

// Decodes any audio file to 48 kHz mono f32 with ffmpeg.
inline std::optional<std::vector<float>> decode_audio(const fs::path& file, const fs::path& log) {
  const fs::path raw = file.string() + ".f32";
  fs::remove(raw);
  if (run_program({"ffmpeg", "-nostdin", "-v", "error", "-y", "-i", file.string(), "-f", "f32le", "-ac", "1", "-ar",
                   std::to_string(kRate), raw.string()},
                  log) != 0)
    return std::nullopt;
  const std::string bytes = read_text(raw);
  std::vector<float> out(bytes.size() / sizeof(float));
  std::memcpy(out.data(), bytes.data(), out.size() * sizeof(float));
  return out;
}

// A phrase: its sound file (what is played) and its samples (the reference).
struct Phrase {
  fs::path wav;
  std::vector<float> pcm;
  double seconds() const { return static_cast<double>(pcm.size()) / kRate; }
};

inline std::optional<Phrase> speak(const fs::path& dir, const std::string& name, const std::string& words) {
  Phrase p;
  p.wav = dir / (name + ".wav");
  if (run_program({"espeak-ng", "-w", p.wav.string(), words}, dir / "espeak.log") != 0) return std::nullopt;
  auto pcm = decode_audio(p.wav, dir / "ffmpeg.log");
  if (!pcm || pcm->empty()) return std::nullopt;
  p.pcm = std::move(*pcm);
  return p;
}

// RMS of consecutive 10 ms frames.
inline std::vector<double> envelope(const std::vector<float>& x) {
  std::vector<double> e;
  for (size_t i = 0; i + kFrame <= x.size(); i += kFrame) {
    double s = 0;
    for (size_t j = i; j < i + kFrame; ++j) s += double(x[j]) * x[j];
    e.push_back(std::sqrt(s / kFrame));
  }
  return e;
}

// Pearson correlation of `ref` against `track` starting at frame `lag`.
inline double correlation_at(const std::vector<double>& ref, const std::vector<double>& track, size_t lag) {
  const size_t n = ref.size();
  double ma = 0, mb = 0;
  for (size_t i = 0; i < n; ++i) {
    ma += ref[i];
    mb += track[i + lag];
  }
  ma /= n;
  mb /= n;
  double sab = 0, saa = 0, sbb = 0;
  for (size_t i = 0; i < n; ++i) {
    const double da = ref[i] - ma, db = track[i + lag] - mb;
    sab += da * db;
    saa += da * da;
    sbb += db * db;
  }
  return saa > 0 && sbb > 0 ? sab / std::sqrt(saa * sbb) : 0.0;
}

struct Match {
  double at_ms = -1;  // where the phrase starts in the track
  double score = 0;   // envelope correlation there
};

// The best place of `phrase` in `track`, starting between `from_ms` and `to_ms`.
inline Match find_phrase(const Phrase& phrase, const std::vector<float>& track, double from_ms = 0,
                         double to_ms = 1e12) {
  const auto ref = envelope(phrase.pcm), got = envelope(track);
  Match best;
  if (ref.empty() || got.size() < ref.size()) return best;
  for (size_t lag = static_cast<size_t>(std::max(0.0, from_ms) / 10);
       lag + ref.size() <= got.size() && lag * 10.0 <= to_ms; ++lag) {
    const double c = correlation_at(ref, got, lag);
    if (c > best.score) best = {lag * 10.0, c};
  }
  return best;
}

// RMS of the track between two moments (clipped to the track).
inline double rms_between(const std::vector<float>& track, double from_ms, double to_ms) {
  const size_t a = static_cast<size_t>(std::max(0.0, from_ms) * kRate / 1000);
  const size_t b = std::min(track.size(), static_cast<size_t>(std::max(0.0, to_ms) * kRate / 1000));
  if (b <= a) return 0;
  double s = 0;
  for (size_t i = a; i < b; ++i) s += double(track[i]) * track[i];
  return std::sqrt(s / (b - a));
}

}  // namespace vr::acceptance
