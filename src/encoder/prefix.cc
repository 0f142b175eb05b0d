#include "encoder/prefix.h"

#include <opus/opus.h>
#include <webm/callback.h>
#include <webm/file_reader.h>
#include <webm/webm_parser.h>

#include <cstdio>
#include <memory>
#include <vector>

namespace vr::encoder {

namespace {

// Reads the frames of the file's first audio track and passes them on.
class PacketReader final : public webm::Callback {
 public:
  explicit PacketReader(const std::function<Status(std::span<const uint8_t>, uint32_t)>& on_packet)
      : on_packet_(on_packet) {}

  webm::Status OnFrame(const webm::FrameMetadata&, webm::Reader* reader, std::uint64_t* remaining) override {
    if (*remaining > kMaxPacketBytes) return webm::Status(webm::Status::kInvalidElementSize);
    packet_.resize(static_cast<size_t>(*remaining));
    size_t got = 0;
    while (*remaining > 0) {
      std::uint64_t n = 0;
      webm::Status s = reader->Read(*remaining, packet_.data() + got, &n);
      got += static_cast<size_t>(n);
      *remaining -= n;
      if (!s.completed_ok() && s.code != webm::Status::kOkPartial) return s;
    }
    const int samples = opus_packet_get_nb_samples(packet_.data(), static_cast<opus_int32>(packet_.size()), 48000);
    if (samples <= 0) {
      failure = err("not an Opus packet");
      return webm::Status(webm::Status::kInvalidElementValue);
    }
    if (Status s = on_packet_(packet_, static_cast<uint32_t>(samples)); !s) {
      failure = s;
      return webm::Status(webm::Status::kInvalidElementValue);
    }
    return webm::Status(webm::Status::kOkCompleted);
  }

  Status failure;

 private:
  static constexpr std::uint64_t kMaxPacketBytes = 1275 * 3;  // Opus's largest packet, with room
  const std::function<Status(std::span<const uint8_t>, uint32_t)>& on_packet_;
  std::vector<uint8_t> packet_;
};

}  // namespace

Status for_each_opus_packet(const std::filesystem::path& path,
                            const std::function<Status(std::span<const uint8_t>, uint32_t)>& on_packet) {
  std::unique_ptr<FILE, int (*)(FILE*)> file(std::fopen(path.c_str(), "rb"), &std::fclose);
  if (!file) return err("cannot open " + path.string());
  webm::FileReader reader(file.release());
  PacketReader frames(on_packet);
  webm::WebmParser parser;
  const webm::Status s = parser.Feed(&frames, &reader);
  if (!frames.failure) return frames.failure;
  if (!s.completed_ok()) return err("cannot read " + path.string() + " (WebM status " + std::to_string(s.code) + ")");
  return {};
}

}  // namespace vr::encoder
