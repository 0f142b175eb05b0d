/*
 * Pins the JSON around an audio upload: the presign request, the progress steps and the result as
 * they are written, and the presign reply as it is read. The writing tests compare whole strings,
 * so a change in member order, naming or the handling of unset values fails them. The reading test
 * sends each body through from_json and compares the accepted ones with a single expected value.
 */
#include "messages/upload.h"

#include <gtest/gtest.h>

namespace vr::messages {
namespace {

TEST(UploadWriting, PresignRequestMembersInNameOrder) {
  // The content type is not among the three values given; the writer adds it. A size of 0 is
  // written out, not treated as unset.
  EXPECT_EQ(to_json(PresignRequest{0, "tab", "s-1"}),
            R"({"contentType":"audio/webm;codecs=opus","declaredSize":0,"fileType":"tab","sessionId":"s-1"})");
  EXPECT_EQ(to_json(PresignRequest{18446744073709551615ull, "mic", "a\"b"}),
            R"({"contentType":"audio/webm;codecs=opus","declaredSize":18446744073709551615,"fileType":"mic","sessionId":"a\"b"})");
}

TEST(UploadWriting, StepsLeaveUnsetMembersOut) {
  struct Case {
    UploadStep step;
    const char* json;
  };
  // A failure capitalises the stream's name and puts a fixed phrase before the cause, so "tab"
  // becomes "Tab audio upload failed: ...". A finished upload puts its id in detail, the member
  // that errors use for their text. The last row sets all four members to pin their order.
  const Case cases[] = {
      {UploadStep::uploading("tab"), R"({"step":"uploading_tab"})"},
      {UploadStep::uploading("mic"), R"({"step":"uploading_mic"})"},
      {UploadStep::failed("tab", "HTTP 500 Internal Server Error"),
       R"({"step":"error","detail":"Tab audio upload failed: HTTP 500 Internal Server Error"})"},
      {UploadStep::failed("mic", "error sending request"),
       R"({"step":"error","detail":"Mic audio upload failed: error sending request"})"},
      {UploadStep::upload_complete(std::nullopt, "k-mic"), R"({"step":"upload_complete","micR2Key":"k-mic"})"},
      {UploadStep::upload_complete("k-tab", "k-mic"),
       R"({"step":"upload_complete","tabR2Key":"k-tab","micR2Key":"k-mic"})"},
      {UploadStep::creating_session(), R"({"step":"creating_session"})"},
      {UploadStep::done("sess-9"), R"({"step":"done","detail":"sess-9"})"},
      {UploadStep{"x", "d", "t", "m"}, R"({"step":"x","detail":"d","tabR2Key":"t","micR2Key":"m"})"},
  };
  for (const auto& c : cases) EXPECT_EQ(to_json(c.step), c.json);
}

TEST(UploadWriting, ResultKeepsBothKeys) {
  // Unlike a step, the result writes a missing tab key as null, and its member names use
  // underscores.
  EXPECT_EQ(to_json(UploadResult{std::nullopt, "k-mic"}), R"({"tab_r2_key":null,"mic_r2_key":"k-mic"})");
  EXPECT_EQ(to_json(UploadResult{"k-tab", "k-mic"}), R"({"tab_r2_key":"k-tab","mic_r2_key":"k-mic"})");
}

TEST(PresignResponseReading, AcceptedAndInvalidBodies) {
  struct Case {
    const char* body;
    bool ok;
  };
  // Object members may come in any order among unknown ones, but a repeated url or key is refused.
  // The array form goes by position, url then key, and must have exactly two strings. Whitespace
  // around the value is fine; other text after it is not.
  const Case cases[] = {
      {R"({"url":"https://put","key":"k"})", true},
      {R"({"key":"k","url":"https://put"})", true},
      {R"({"a":[1,{"b":null}],"key":"k","z":true,"url":"https://put","w":-1.5})", true},
      {R"(["https://put","k"])", true},
      {" {\"url\":\"https://put\",\"key\":\"k\"}\r\n", true},
      {R"({"url":"https://put"})", false},
      {R"({"url":"https://put","key":null})", false},
      {R"({"url":"https://put","key":5})", false},
      {R"({"url":"https://put","key":"k","key":"k2"})", false},
      {R"({"url":"https://put","url":"u2","key":"k"})", false},
      {R"(["https://put","k","x"])", false},
      {R"(["https://put"])", false},
      {R"(["https://put",1])", false},
      {R"({"url":"https://put","key":"k"} x)", false},
      {R"("https://put")", false},
      {"null", false},
      {"", false},
  };
  for (const auto& c : cases) {
    auto r = from_json<PresignResponse>(c.body);
    EXPECT_EQ(r.ok(), c.ok) << c.body << (r.ok() ? "" : ": " + r.error());
    if (r.ok()) {
      // The extra parentheses keep the macro from splitting the braced value at its comma.
      EXPECT_EQ(*r, (PresignResponse{"https://put", "k"})) << c.body;
    }
  }
}

}  // namespace
}  // namespace vr::messages
