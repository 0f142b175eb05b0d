/*
 * Checks how diagnostic lines are built and how they reach standard error. Values are first
 * cleaned by sanitize_diagnostic_value, then joined to their keys by DiagnosticLine or by the lock
 * and exit helpers, and at last written as one tagged line. The table tests cover the cleaning and
 * the formatting. The others swap file descriptor 2 for a pipe or a file to see what happens with
 * no reader, with a closed descriptor or with many writers. Each of them must put the saved
 * descriptor back, because it belongs to the whole process.
 */
#include "audio/diagnostics.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <string>
#include <thread>
#include <vector>

namespace vr::audio {
namespace {

// The label names a failing row, as the input itself may hold control or ill-formed bytes.
struct SanitizeCase {
  const char* label;
  std::string in;
  std::string out;
};

// The rows fix the order of the rules. A slash or backslash anywhere redacts the whole value, even
// behind the 96th byte. Controls go before the length is counted, so ten newlines and 96 letters
// keep all the letters. The cut then falls between characters: 95 letters and a two-byte character
// would make 97 bytes, so the character goes, and nothing behind it is taken even if it would fit.
TEST(SanitizeDiagnosticValueTest, Table) {
  const std::string a95(95, 'a');
  const std::string a96(96, 'a');
  // Literals are split after some hex escapes because an escape takes in every hex digit that
  // follows: \x7F followed by c would be read as one number. The 12 bytes of the controls row
  // include the literal's closing NUL, which has to be dropped as well.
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

// Keys appear in the order of the calls. An absent text or number prints none, and the unsigned
// maximum and a negative code keep their exact digits.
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
  // The line is a temporary that lives until the end of the full expression, so the chained calls
  // and write() all work on a live object.
  DiagnosticLine("start_command_entered").text("capture_request_id", std::string_view("r1")).write();
  EXPECT_EQ(testing::internal::GetCapturedStderr(),
            "VL_SYSTEM_AUDIO_CAPTURE event=start_command_entered capture_request_id=r1\n");
}

TEST(DiagnosticLineTest, AStandardErrorNobodyReadsDropsTheLine) {
  // With a null new set, pthread_sigmask changes nothing and only reports the current mask.
  sigset_t mask_before;
  ASSERT_EQ(pthread_sigmask(SIG_SETMASK, nullptr, &mask_before), 0);
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  ::close(fds[0]);  // nobody will read
  // A copy of the real standard error, needed to restore it once descriptor 2 has been pointed at
  // the pipe.
  const int saved = ::dup(STDERR_FILENO);
  ASSERT_GE(saved, 0);
  ::dup2(fds[1], STDERR_FILENO);
  // Without care the write raises SIGPIPE and ends the test process.
  write_diagnostic_line("event=x");
  // A second write goes through the same failure, so signal state left behind by the first would
  // show.
  write_diagnostic_line("event=y");
  ::dup2(saved, STDERR_FILENO);
  ::close(saved);
  ::close(fds[1]);
  // Closed standard error: dropped as well.
  const int saved2 = ::dup(STDERR_FILENO);
  ::close(STDERR_FILENO);
  // Writing to a closed descriptor fails with EBADF and raises no signal, a different path from
  // the broken pipe above.
  write_diagnostic_line("event=z");
  ::dup2(saved2, STDERR_FILENO);
  ::close(saved2);

  // The thread's signal mask is as it was, no SIGPIPE is left pending, and the next
  // line reaches a standard error that is read again.
  sigset_t mask_after, pending;
  ASSERT_EQ(pthread_sigmask(SIG_SETMASK, nullptr, &mask_after), 0);
  EXPECT_EQ(sigismember(&mask_after, SIGPIPE), sigismember(&mask_before, SIGPIPE));
  // A SIGPIPE that was blocked during the write but not consumed would still be waiting here.
  sigpending(&pending);
  EXPECT_EQ(sigismember(&pending, SIGPIPE), 0);
  testing::internal::CaptureStderr();
  write_diagnostic_line("event=after");
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "VL_SYSTEM_AUDIO_CAPTURE event=after\n");
}

// Lines written from several threads at once, by this writer and by plain stdio
// writes to standard error, come out whole: never two cut into each other.
TEST(DiagnosticLineTest, LinesFromManyThreadsNeverInterleave) {
  // mkstemp writes the chosen name over the X characters, so this must be a writable array and not
  // a pointer to a literal.
  char path[] = "/tmp/vr-diag-XXXXXX";
  const int file = ::mkstemp(path);
  ASSERT_GE(file, 0);
  ::unlink(path);
  // Text still buffered in stderr must leave before descriptor 2 changes, or it would land in the
  // file and be parsed as a line.
  std::fflush(stderr);
  const int saved = ::dup(STDERR_FILENO);
  ::dup2(file, STDERR_FILENO);
  constexpr int kThreads = 6, kLines = 200;
  std::vector<std::thread> writers;
  for (int t = 0; t < kThreads; ++t) {
    writers.emplace_back([t] {
      // The letter and the length both follow from the thread number: thread 0 writes 3000 times
      // a, thread 5 writes 5500 times f. A line can therefore be traced to its writer and its
      // length checked.
      const std::string body = "event=" + std::string(3000 + 500 * t, static_cast<char>('a' + t));
      for (int i = 0; i < kLines; ++i) {
        // The last thread goes through stdio, so both ways of writing compete for the same
        // descriptor.
        if (t == kThreads - 1) {
          std::fprintf(stderr, "plain %s\n", body.c_str());
        } else {
          write_diagnostic_line(body);
        }
      }
    });
  }
  for (auto& w : writers) w.join();
  std::fflush(stderr);
  ::dup2(saved, STDERR_FILENO);
  ::close(saved);

  std::string text;
  char buf[65536];
  for (off_t off = 0;;) {
    // pread takes its own offset, so the shared file position, which the writers left at the end,
    // does not matter. An error ends the loop like the end of the file, and the missing lines then
    // fail the counts.
    const ssize_t n = ::pread(file, buf, sizeof buf, off);
    if (n <= 0) break;
    text.append(buf, static_cast<size_t>(n));
    off += n;
  }
  ::close(file);
  std::vector<int> counts(kThreads, 0);
  size_t start = 0;
  while (start < text.size()) {
    const size_t end = text.find('\n', start);
    ASSERT_NE(end, std::string::npos);
    const std::string line = text.substr(start, end - start);
    start = end + 1;
    const std::string prefix = line.rfind("plain ", 0) == 0 ? "plain event=" : "VL_SYSTEM_AUDIO_CAPTURE event=";
    ASSERT_EQ(line.rfind(prefix, 0), 0u) << line.substr(0, 80);
    // If the line stops right after the prefix, this reads the terminating NUL, and the range
    // check on t fails.
    const char c = line[prefix.size()];
    const int t = c - 'a';
    ASSERT_TRUE(t >= 0 && t < kThreads) << line.substr(0, 80);
    // For thread 0 that is 30 bytes of prefix and 3000 letters, 3030 in all. The length alone
    // would miss an exchange of equally long pieces, so the next check also demands a single
    // letter throughout.
    EXPECT_EQ(line.size(), prefix.size() + 3000 + 500 * t) << "a line was cut into";
    EXPECT_EQ(line.find_first_not_of(c, prefix.size()), std::string::npos) << "a line was cut into";
    counts[t]++;
  }
  // Each thread has exactly 200 lines, so none was lost or written twice.
  EXPECT_EQ(counts, std::vector<int>(kThreads, kLines));
}

// The printed outcome is the argument, not the one stored in the error: the contended row carries
// kAcquireError inside and still prints contended. Kind and code are independent, and either
// prints none when absent.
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

// Cleaning comes before quoting: the backslashes added before the inner quotes would otherwise
// redact the value. None means no detail at all, while Some("none") means a detail of which
// nothing was left.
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
