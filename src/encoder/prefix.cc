/*
 * Walks a WebM file and hands its Opus packets, in file order, to a callback together with their
 * decoded length and end trim. The parser drives a callback object that holds one packet back,
 * because the trim is known only when the enclosing block group ends. A held packet goes out when
 * the next frame arrives, and the last one after parsing stops. Errors from the callback stop the
 * parse and are returned in place of the parser's own status.
 */
#include "encoder/prefix.h"

#include <opus/opus.h>
#include <webm/callback.h>
#include <webm/file_reader.h>
#include <webm/webm_parser.h>

#include <algorithm>
#include <cstdio>
#include <memory>
#include <vector>

namespace vr::encoder {

namespace {

// Reads the frames of the file's first audio track and passes each on once its block
// has been read to the end (its DiscardPadding comes after the frame).
class PacketReader final : public webm::Callback {
 public:
  using OnPacket = std::function<Status(std::span<const uint8_t>, uint32_t, uint32_t)>;
  // Keeps a reference, so the callable must outlive this object.
  explicit PacketReader(const OnPacket& on_packet) : on_packet_(on_packet) {}

  webm::Status OnFrame(const webm::FrameMetadata&, webm::Reader* reader, std::uint64_t* remaining) override {
    // The held packet must leave first, since the code below overwrites packet_, samples_ and
    // discard_.
    if (webm::Status s = deliver(); !s.completed_ok()) return s;
    // Checked before the resize, so a declared frame size can't force a huge allocation. failure
    // stays unset here, so the caller reports the WebM status.
    if (*remaining > kMaxPacketBytes) return webm::Status(webm::Status::kInvalidElementSize);
    packet_.resize(static_cast<size_t>(*remaining));
    size_t got = 0;
    while (*remaining > 0) {
      std::uint64_t n = 0;
      webm::Status s = reader->Read(*remaining, packet_.data() + got, &n);
      got += static_cast<size_t>(n);
      *remaining -= n;
      // A partial read is no error: the loop asks again for the rest.
      if (!s.completed_ok() && s.code != webm::Status::kOkPartial) return s;
    }
    const int samples = opus_packet_get_nb_samples(packet_.data(), static_cast<opus_int32>(packet_.size()), 48000);
    if (samples <= 0) {
      failure = err("not an Opus packet");
      return webm::Status(webm::Status::kInvalidElementValue);
    }
    samples_ = static_cast<uint32_t>(samples);
    discard_ = 0;
    pending_ = true;
    return webm::Status(webm::Status::kOkCompleted);
  }

  webm::Status OnBlockGroupEnd(const webm::ElementMetadata&, const webm::BlockGroup& group) override {
    if (pending_ && group.discard_padding.is_present() && group.discard_padding.value() > 0) {
      const unsigned __int128 ns = static_cast<unsigned __int128>(group.discard_padding.value());
      // Rounds nanoseconds to the nearest sample: 6,500,000 ns gives 312. The product needs 128
      // bits, as a large padding times 48000 overflows 64.
      const uint64_t n = static_cast<uint64_t>((ns * 48000 + 500'000'000) / 1'000'000'000);
      // A trim never exceeds the packet's own length.
      discard_ = static_cast<uint32_t>(std::min<uint64_t>(n, samples_));
    }
    return webm::Status(webm::Status::kOkCompleted);
  }

  // Hands on the packet read last, if any.
  webm::Status deliver() {
    if (!pending_) return webm::Status(webm::Status::kOkCompleted);
    // Cleared before the call, so a packet the callback refuses isn't handed on again.
    pending_ = false;
    if (Status s = on_packet_(packet_, samples_, discard_); !s) {
      failure = s;
      return webm::Status(webm::Status::kInvalidElementValue);
    }
    return webm::Status(webm::Status::kOkCompleted);
  }

  Status failure;

 private:
  static constexpr std::uint64_t kMaxPacketBytes = 1275 * 3;  // Opus's largest packet, with room
  const OnPacket& on_packet_;
  std::vector<uint8_t> packet_;
  uint32_t samples_ = 0;
  uint32_t discard_ = 0;
  bool pending_ = false;
};

}  // namespace

Status for_each_opus_packet(
    const std::filesystem::path& path,
    const std::function<Status(std::span<const uint8_t> packet, uint32_t samples, uint32_t discard)>& on_packet) {
  std::unique_ptr<FILE, int (*)(FILE*)> file(std::fopen(path.c_str(), "rb"), &std::fclose);
  if (!file) return err("cannot open " + path.string());
  // The reader takes over the FILE and closes it.
  webm::FileReader reader(file.release());
  PacketReader frames(on_packet);
  webm::WebmParser parser;
  const webm::Status s = parser.Feed(&frames, &reader);
  // Looked at before the parser's status, which would only say that an element value was invalid.
  if (!frames.failure) return frames.failure;
  // The last packet read is whole, also when what follows it is not.
  frames.deliver();
  if (!frames.failure) return frames.failure;
  if (!s.completed_ok()) return err("cannot read " + path.string() + " (WebM status " + std::to_string(s.code) + ")");
  return {};
}

Status for_each_opus_packet(const std::filesystem::path& path,
                            const std::function<Status(std::span<const uint8_t> packet, uint32_t samples)>& on_packet) {
  // The trim is dropped here; samples remains the full decoded length.
  return for_each_opus_packet(path, [&](std::span<const uint8_t> packet, uint32_t samples, uint32_t) {
    return on_packet(packet, samples);
  });
}

}  // namespace vr::encoder
