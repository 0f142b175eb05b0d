/*
 * Builds the progress steps of an upload, writes them with the presign request and the upload
 * result as JSON, and reads the presign response. Each UploadStep factory fills just the members
 * its step needs, and the writer leaves out the empty ones, so the step name tells a receiver what
 * to expect.
 */
#include "messages/upload.h"

#include "messages/json_text.h"

namespace vr::messages {

// The track becomes part of the step name: "mic" gives "uploading_mic".
UploadStep UploadStep::uploading(std::string_view track) {
  UploadStep s;
  s.step = "uploading_";
  s.step.append(track);
  return s;
}

UploadStep UploadStep::failed(std::string_view track, std::string_view failure) {
  UploadStep s;
  s.step = "error";
  std::string label(track);
  // Capitalises an ASCII first letter without using the locale: 'm' is 109 - 97 + 65 = 77, 'M', so
  // "mic" starts the detail as "Mic audio upload failed: ". The empty test protects label[0].
  if (!label.empty() && label[0] >= 'a' && label[0] <= 'z') label[0] = static_cast<char>(label[0] - 'a' + 'A');
  s.detail = label + " audio upload failed: " + std::string(failure);
  return s;
}

UploadStep UploadStep::upload_complete(std::optional<std::string> tab_r2_key,
                                       std::optional<std::string> mic_r2_key) {
  UploadStep s;
  s.step = "upload_complete";
  s.tab_r2_key = std::move(tab_r2_key);
  s.mic_r2_key = std::move(mic_r2_key);
  return s;
}

UploadStep UploadStep::creating_session() {
  UploadStep s;
  s.step = "creating_session";
  return s;
}

UploadStep UploadStep::done(std::string session_id) {
  UploadStep s;
  s.step = "done";
  // For this step `detail` carries the session id, not an error text.
  s.detail = std::move(session_id);
  return s;
}

void write_json(JsonWriter& w, const PresignRequest& v) {
  w.begin_object();
  w.key("contentType").string(PresignRequest::kContentType);
  w.key("declaredSize").u64(v.declared_size);
  w.key("fileType").string(v.file_type);
  w.key("sessionId").string(v.session_id);
  w.end_object();
}

void write_json(JsonWriter& w, const UploadStep& v) {
  w.begin_object();
  w.key("step").string(v.step);
  // Absent members are omitted here, unlike in UploadResult, whose two keys are always written and
  // are spelled in snake case.
  if (v.detail) w.key("detail").string(*v.detail);
  if (v.tab_r2_key) w.key("tabR2Key").string(*v.tab_r2_key);
  if (v.mic_r2_key) w.key("micR2Key").string(*v.mic_r2_key);
  w.end_object();
}

void write_json(JsonWriter& w, const UploadResult& v) {
  w.begin_object();
  w.key("tab_r2_key").opt_string(v.tab_r2_key);
  w.key("mic_r2_key").opt_string(v.mic_r2_key);
  w.end_object();
}

Result<PresignResponse> JsonRead<PresignResponse>::read(const Json& v) {
  PresignResponse out;
  const ValueField fields[] = {
      {"url", true, read_into(out.url)},
      {"key", true, read_into(out.key)},
  };
  if (auto s = read_record(v, "PresignResponse", fields); !s.ok()) return Err{s.error()};
  return out;
}

Result<PresignResponse> JsonRead<PresignResponse>::read_text(std::string_view text) {
  PresignResponse out;
  JsonTextReader r(text);
  // Declared order matters twice: it decides which missing member is reported first, and an array
  // body is read as url, then key.
  const TextField fields[] = {
      {"url", true, text_into(out.url)},
      {"key", true, text_into(out.key)},
  };
  if (auto s = read_text_record(r, "PresignResponse", fields); !s.ok()) return Err{s.error()};
  if (auto s = r.end(); !s.ok()) return Err{s.error()};
  return out;
}

}  // namespace vr::messages
