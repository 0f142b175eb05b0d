#pragma once
// Shapes of the upload path: the presign request and response, the "upload-step"
// event payload and the result of start_upload.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "messages/json.h"

namespace vr::messages {

// The presign POST body; its members come out in name order.
struct PresignRequest {
  static constexpr std::string_view kContentType = "audio/webm;codecs=opus";

  uint64_t declared_size = 0;
  std::string file_type;  // the track name, "tab" or "mic"
  std::string session_id;
  bool operator==(const PresignRequest&) const = default;
};

// The body of a successful presign response: where to PUT the file, and the object's
// storage key. Read from an object (members in any order, others skipped, each of the
// two exactly once and a string) or from an array of exactly two strings.
struct PresignResponse {
  std::string url;
  std::string key;
  bool operator==(const PresignResponse&) const = default;
};

// The payload of "upload-step". Members that are not set are left out.
struct UploadStep {
  std::string step;
  std::optional<std::string> detail;
  std::optional<std::string> tab_r2_key;
  std::optional<std::string> mic_r2_key;
  bool operator==(const UploadStep&) const = default;

  // "uploading_" followed by the track name.
  static UploadStep uploading(std::string_view track);
  // "error" with "{Tab|Mic} audio upload failed: {failure}".
  static UploadStep failed(std::string_view track, std::string_view failure);
  // "upload_complete" with the keys of the tracks that were uploaded.
  static UploadStep upload_complete(std::optional<std::string> tab_r2_key,
                                    std::optional<std::string> mic_r2_key);
  static UploadStep creating_session();
  // "done" with the service's id of the new session.
  static UploadStep done(std::string session_id);
};

// The result of start_upload; a track that was not uploaded has null.
struct UploadResult {
  std::optional<std::string> tab_r2_key;
  std::optional<std::string> mic_r2_key;
  bool operator==(const UploadResult&) const = default;
};

void write_json(JsonWriter& w, const PresignRequest& v);
void write_json(JsonWriter& w, const UploadStep& v);
void write_json(JsonWriter& w, const UploadResult& v);

template <>
struct JsonRead<PresignResponse> {
  static Result<PresignResponse> read(const Json& v);
  static Result<PresignResponse> read_text(std::string_view text);
};

}  // namespace vr::messages
