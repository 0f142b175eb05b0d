#include "audio/diagnostics.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <string>
#include <vector>

namespace vr::audio {
namespace {

struct SanitizeCase {
  const char* label;
  std::string in;
  std::string out;
};

TEST(SanitizeDiagnosticValueTest, Table) {
  const std::string a95(95, 'a');
  const std::string a96(96, 'a');
  const std::vector<SanitizeCase> cases = {
      {"plain id", "req-1_A", "req-1_A"},
      {"slash", "a/b", "redacted"},
      {"backslash", "C:\\Users\\x", "redacted"},
      {"separator after the 96th byte", std::string(100, 'a') + "\\tail", "redacted"},
      {"100 letters cut to 96", std::string(100, 'b'), std::string(96, 'b')},
      {"95 letters and a two-byte character", a95 + "\xC3\xA9", a95},
      {"95 letters and a four-byte character", a95 + "\xF0\x9F\x98\x80", a95},
      {"94 letters and a two-byte character fit", std::string(94, 'a') + "\xC3\xA9", std::string(94, 'a') + "\xC3\xA9"},
      {"no shorter character after the cut", a95 + "\xC3\xA9" + "z", a95},
      {"exactly 96 kept", a96, a96},
      {"tabs and newlines only", "\t\n\t\r\n", "none"},
      {"empty", "", "none"},
      {"C0, DEL and C1 controls dropped", std::string("a\x01" "b\x7F" "c\xC2\x85" "d\xC2\x9F" "e", 12), "abcde"},
      {"U+00A0 is kept", "a\xC2\xA0" "b", "a\xC2\xA0" "b"},
      {"blanks and equals kept", "a b=c", "a b=c"},
      {"controls do not count toward the limit", std::string(10, '\n') + a96, a96},
      {"ill-formed bytes dropped", "a\xFF" "b\xC3", "ab"},
      {"non-ASCII kept", "\xC3\x9Cn\xC3\xAF", "\xC3\x9Cn\xC3\xAF"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(sanitize_diagnostic_value(c.in), c.out) << c.label;
  }
}

TEST(DiagnosticLineTest, FormatsTagBodyAndNewline) {
  EXPECT_EQ(format_diagnostic_line("event=x a=1"), "VL_SYSTEM_AUDIO_CAPTURE event=x a=1\n");
}

TEST(DiagnosticLineTest, KeysInOrderWithTheirValueForms) {
  DiagnosticLine line("exit");
  line.text("capture_request_id", std::string_view("a/b"))
      .text("detail", std::nullopt)
      .word("outcome", "clean_stop")
      .num("epoch", uint64_t{18446744073709551615u})
      .num("since", std::optional<uint64_t>())
      .signed_num("code", int64_t{-5})
      .flag("silent", true)
      .flag("other", false);
  EXPECT_EQ(line.body(),
            "event=exit capture_request_id=redacted detail=none outcome=clean_stop epoch=18446744073709551615 "
            "since=none code=-5 silent=true other=false");
}

TEST(DiagnosticLineTest, WritesOneWholeLineToStandardError) {
  testing::internal::CaptureStderr();
  DiagnosticLine("start_command_entered").text("capture_request_id", std::string_view("r1")).write();
  EXPECT_EQ(testing::internal::GetCapturedStderr(),
            "VL_SYSTEM_AUDIO_CAPTURE event=start_command_entered capture_request_id=r1\n");
}

TEST(DiagnosticLineTest, AStandardErrorNobodyReadsDropsTheLine) {
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  ::close(fds[0]);  // nobody will read
  const int saved = ::dup(STDERR_FILENO);
  ASSERT_GE(saved, 0);
  ::dup2(fds[1], STDERR_FILENO);
  // Without care the write raises SIGPIPE and ends the test process.
  write_diagnostic_line("event=x");
  write_diagnostic_line("event=y");
  ::dup2(saved, STDERR_FILENO);
  ::close(saved);
  ::close(fds[1]);
  // Closed standard error: dropped as well.
  const int saved2 = ::dup(STDERR_FILENO);
  ::close(STDERR_FILENO);
  write_diagnostic_line("event=z");
  ::dup2(saved2, STDERR_FILENO);
  ::close(saved2);
  SUCCEED();
}

TEST(LockAttemptLineTest, Table) {
  struct Case {
    std::optional<std::string_view> id;
    LockOutcome outcome;
    std::optional<LockAttemptError> error;
    std::string body;
  };
  const std::vector<Case> cases = {
      {std::string_view("r1"), LockOutcome::kHeld, std::nullopt,
       "event=process_lifetime_lock context=start_admission capture_request_id=r1 lock_outcome=held "
       "io_error_kind=none os_error_code=none"},
      {std::nullopt, LockOutcome::kContended, LockAttemptError{"WouldBlock", 11, "", LockOutcome::kAcquireError},
       "event=process_lifetime_lock context=start_admission capture_request_id=none lock_outcome=contended "
       "io_error_kind=WouldBlock os_error_code=11"},
      {std::string_view("r/2"), LockOutcome::kOpenError, LockAttemptError{std::nullopt, -2, "", LockOutcome::kOpenError},
       "event=process_lifetime_lock context=start_admission capture_request_id=redacted lock_outcome=open_error "
       "io_error_kind=none os_error_code=-2"},
      {std::string_view("r"), LockOutcome::kAcquireError, LockAttemptError{"Other", std::nullopt, "", LockOutcome::kAcquireError},
       "event=process_lifetime_lock context=start_admission capture_request_id=r lock_outcome=acquire_error "
       "io_error_kind=Other os_error_code=none"},
      {std::string_view(""), LockOutcome::kStateUnavailable, std::nullopt,
       "event=process_lifetime_lock context=start_admission capture_request_id=none "
       "lock_outcome=state_unavailable io_error_kind=none os_error_code=none"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(lock_attempt_body("start_admission", c.id, c.outcome, c.error), c.body);
  }
}

TEST(ExitDetailTest, Table) {
  struct Case {
    std::optional<std::string_view> in;
    std::string out;
  };
  const std::vector<Case> cases = {
      {std::nullopt, "None"},
      {std::string_view("WASAPI worker panicked"), "Some(\"WASAPI worker panicked\")"},
      {std::string_view("said \"no\""), "Some(\"said \\\"no\\\"\")"},
      {std::string_view("path /tmp/x"), "Some(\"redacted\")"},
      {std::string_view("zero\xE2\x80\x8Bwidth"), "Some(\"zero\\u{200b}width\")"},
      {std::string_view("\n"), "Some(\"none\")"},
  };
  for (const auto& c : cases) EXPECT_EQ(exit_detail_value(c.in), c.out);
}

}  // namespace
}  // namespace vr::audio
