#pragma once
// Hand-built WebM files for read-back tests: every element is written here, so a test
// can break exactly one rule (rate, channels, OpusHead, timestamps, packet sizes...).
#include <opus/opus.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <numbers>
#include <cstdint>
#include <cstring>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

namespace vr::fixture {

using Bytes = std::vector<uint8_t>;

inline void put_id(Bytes& out, uint32_t id) {
  int n = id > 0xFFFFFF ? 4 : id > 0xFFFF ? 3 : id > 0xFF ? 2 : 1;
  for (int i = n - 1; i >= 0; --i) out.push_back(static_cast<uint8_t>(id >> (8 * i)));
}

// An element with an 8-byte size field.
inline Bytes element(uint32_t id, const Bytes& body) {
  Bytes out;
  put_id(out, id);
  out.push_back(0x01);
  for (int i = 6; i >= 0; --i) out.push_back(static_cast<uint8_t>(static_cast<uint64_t>(body.size()) >> (8 * i)));
  out.insert(out.end(), body.begin(), body.end());
  return out;
}

inline Bytes uint_element(uint32_t id, uint64_t v) {
  Bytes body;
  for (int i = 7; i >= 0; --i) body.push_back(static_cast<uint8_t>(v >> (8 * i)));
  return element(id, body);
}

inline Bytes string_element(uint32_t id, const std::string& s) { return element(id, Bytes(s.begin(), s.end())); }

inline Bytes float_element(uint32_t id, double v) {
  uint64_t bits;
  std::memcpy(&bits, &v, 8);
  Bytes body;
  for (int i = 7; i >= 0; --i) body.push_back(static_cast<uint8_t>(bits >> (8 * i)));
  return element(id, body);
}

inline void append(Bytes& out, const Bytes& more) { out.insert(out.end(), more.begin(), more.end()); }

// An OpusHead (RFC 7845) of `size` bytes (at least 19 are filled in, the rest zeros).
inline Bytes opus_head(uint16_t pre_skip = 312, uint8_t version = 1, uint8_t channels = 1, uint8_t family = 0,
                       size_t size = 19) {
  Bytes h(std::max<size_t>(size, 19), 0);
  std::memcpy(h.data(), "OpusHead", 8);
  h[8] = version;
  h[9] = channels;
  h[10] = static_cast<uint8_t>(pre_skip & 0xff);
  h[11] = static_cast<uint8_t>(pre_skip >> 8);
  uint32_t rate = 48000;
  for (int i = 0; i < 4; ++i) h[12 + i] = static_cast<uint8_t>(rate >> (8 * i));
  h[18] = family;
  h.resize(size);
  return h;
}

struct Track {
  uint64_t number = 1;
  std::string codec = "A_OPUS";
  bool audio = true;
  std::optional<double> rate = 48000.0;
  std::optional<uint64_t> channels = 1;
  std::optional<Bytes> codec_private = opus_head();
};

struct Packet {
  uint64_t track = 1;
  int64_t timestamp_ms = 0;
  Bytes data;
  // When not empty: one block of Xiph-laced frames (`data` unused), so a frame can be
  // empty, which an unlaced block cannot express.
  std::vector<Bytes> laced = {};
  // When set: the block goes into a BlockGroup with this DiscardPadding (ns).
  std::optional<int64_t> discard_padding_ns = {};
};

struct Spec {
  std::vector<Track> tracks{Track{}};
  std::vector<Packet> packets;
};

inline Bytes build(const Spec& spec) {
  Bytes out;
  Bytes ebml;
  append(ebml, uint_element(0x4286, 1));
  append(ebml, uint_element(0x42F7, 1));
  append(ebml, uint_element(0x42F2, 4));
  append(ebml, uint_element(0x42F3, 8));
  append(ebml, string_element(0x4282, "webm"));
  append(ebml, uint_element(0x4287, 4));
  append(ebml, uint_element(0x4285, 2));
  append(out, element(0x1A45DFA3, ebml));

  Bytes segment;
  Bytes info;
  append(info, uint_element(0x2AD7B1, 1'000'000));
  append(info, string_element(0x4D80, "fixture"));
  append(info, string_element(0x5741, "fixture"));
  append(segment, element(0x1549A966, info));

  Bytes tracks;
  for (const Track& t : spec.tracks) {
    Bytes e;
    append(e, uint_element(0xD7, t.number));
    append(e, uint_element(0x73C5, t.number));
    append(e, uint_element(0x83, 2));
    append(e, string_element(0x86, t.codec));
    if (t.codec_private) append(e, element(0x63A2, *t.codec_private));
    if (t.audio) {
      Bytes a;
      if (t.rate) append(a, float_element(0xB5, *t.rate));
      if (t.channels) append(a, uint_element(0x9F, *t.channels));
      append(e, element(0xE1, a));
    }
    append(tracks, element(0xAE, e));
  }
  append(segment, element(0x1654AE6B, tracks));

  // Clusters: a new one whenever a block's relative timecode would not fit.
  size_t i = 0;
  while (i < spec.packets.size()) {
    int64_t base = spec.packets[i].timestamp_ms;
    Bytes cluster;
    append(cluster, uint_element(0xE7, static_cast<uint64_t>(base)));
    while (i < spec.packets.size() && std::llabs(spec.packets[i].timestamp_ms - base) < 30000) {
      const Packet& p = spec.packets[i];
      Bytes block;
      block.push_back(static_cast<uint8_t>(0x80 | p.track));
      int16_t rel = static_cast<int16_t>(p.timestamp_ms - base);
      block.push_back(static_cast<uint8_t>(static_cast<uint16_t>(rel) >> 8));
      block.push_back(static_cast<uint8_t>(rel & 0xff));
      if (p.laced.empty()) {
        block.push_back(0x80);  // key frame, no lacing
        append(block, p.data);
      } else {
        block.push_back(0x82);  // key frame, Xiph lacing
        block.push_back(static_cast<uint8_t>(p.laced.size() - 1));
        for (size_t f = 0; f + 1 < p.laced.size(); ++f) {
          size_t n = p.laced[f].size();
          for (; n >= 255; n -= 255) block.push_back(255);
          block.push_back(static_cast<uint8_t>(n));
        }
        for (const Bytes& f : p.laced) append(block, f);
      }
      if (p.discard_padding_ns) {
        Bytes group = element(0xA1, block);
        append(group, uint_element(0x75A2, static_cast<uint64_t>(*p.discard_padding_ns)));
        append(cluster, element(0xA0, group));
      } else {
        append(cluster, element(0xA3, block));
      }
      ++i;
    }
    append(segment, element(0x1F43B675, cluster));
  }
  append(out, element(0x18538067, segment));
  return out;
}

// A top-level Void element whose whole size (header included) is `total`.
inline Bytes void_header(uint64_t total) {
  Bytes out{0xEC, 0x01};
  uint64_t body = total - 9;
  for (int i = 6; i >= 0; --i) out.push_back(static_cast<uint8_t>(body >> (8 * i)));
  return out;
}

// `count` Opus packets of 20 ms (48 kHz mono) encoded from a quiet tone.
inline std::vector<Bytes> opus_packets(int count) {
  int error = 0;
  OpusEncoder* enc = opus_encoder_create(48000, 1, OPUS_APPLICATION_AUDIO, &error);
  if (!enc) throw std::runtime_error("opus_encoder_create");
  std::vector<Bytes> out;
  std::vector<float> pcm(960);
  unsigned char buf[4000];
  for (int f = 0; f < count; ++f) {
    for (int s = 0; s < 960; ++s) pcm[s] = 0.1f * std::sin(2.0 * std::numbers::pi * 440.0 * (f * 960 + s) / 48000.0);
    int n = opus_encode_float(enc, pcm.data(), 960, buf, sizeof buf);
    if (n <= 0) throw std::runtime_error("opus_encode_float");
    out.emplace_back(buf, buf + n);
  }
  opus_encoder_destroy(enc);
  return out;
}

// A valid file: `count` packets 20 ms apart on track 1.
inline Spec valid_spec(int count) {
  Spec s;
  auto packets = opus_packets(count);
  for (int i = 0; i < count; ++i) s.packets.push_back(Packet{1, i * 20, packets[static_cast<size_t>(i)]});
  return s;
}

// The EBML header and the start of a Segment of unknown size (Info and Tracks, with
// or without a valid Opus track), for files that go on with whatever a test appends.
inline Bytes open_segment_head(bool with_track) {
  Spec spec = valid_spec(0);
  if (!with_track) spec.tracks.clear();
  Bytes valid = build(spec);
  // build() gives the Segment a known size: rewrite the file with an unknown one.
  Bytes out;
  // The EBML header is the first element; the Segment follows it.
  size_t pos = 4;
  const uint8_t lead = valid[pos];
  int len = 1;
  while (!(lead & (0x80 >> (len - 1)))) ++len;
  uint64_t size = lead & (0xFF >> len);
  for (int i = 1; i < len; ++i) size = (size << 8) | valid[pos + static_cast<size_t>(i)];
  const size_t segment_at = pos + static_cast<size_t>(len) + size;
  out.assign(valid.begin(), valid.begin() + static_cast<ptrdiff_t>(segment_at));
  append(out, Bytes{0x18, 0x53, 0x80, 0x67, 0x01, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF});
  // The Segment's children, after its 4-byte id and size field.
  pos = segment_at + 4;
  const uint8_t slead = valid[pos];
  int slen = 1;
  while (!(slead & (0x80 >> (slen - 1)))) ++slen;
  out.insert(out.end(), valid.begin() + static_cast<ptrdiff_t>(pos + static_cast<size_t>(slen)), valid.end());
  return out;
}

}  // namespace vr::fixture
