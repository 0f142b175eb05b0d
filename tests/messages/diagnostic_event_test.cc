/*
 * Pins how JSON text becomes a FrontendSystemAudioDiagnosticEvent, either as an object with an
 * `event` key or as an array whose first element is the tag. All tests but the last are tables
 * whose rows hold a document, the expected value or nullopt, and the exact error text or nullptr;
 * the rows go through expect_read and share no state. Together they describe a read in two steps:
 * the tag is found and judged first, then the rest is read as that variant's fields in document
 * order, stopping at the first failure. The last test goes the other way, from values to their
 * names in the JSON.
 */
#include "messages/diagnostic_event.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "messages/read_case.h"

namespace vr::messages {
namespace {

using Event = FrontendSystemAudioDiagnosticEvent;

using Case = ReadCase<Event>;

// Seven rows cover the seven tags once each, and an eighth repeats cleanup_record_clear_result
// with its tag in last place. Nothing checks that the table is complete, so a new variant needs
// its row added by hand. The empty captureRequestId in the start_invoke_error row shows that an
// empty string counts as present and is not a missing field.
TEST(DiagnosticEventReading, EveryVariantInKeyedForm) {
  const Case cases[] = {
      {R"({"event":"cleanup_record_loaded","status":"valid_null_epoch"})",
       Event::CleanupRecordLoaded{CleanupRecordStatus::kValidNullEpoch}, nullptr},
      {R"({"event":"successor_reconcile_requested","sequence":1,"captureRequestId":"c","epoch":5})",
       Event::SuccessorReconcileRequested{1, "c", 5}, nullptr},
      {R"({"event":"successor_reconcile_result","sequence":2,"captureRequestId":"c","outcome":"invoke_error"})",
       Event::SuccessorReconcileResult{2, "c", SuccessorReconcileOutcome::kInvokeError}, nullptr},
      {R"({"event":"cleanup_record_clear_result","captureRequestId":"c","outcome":"cleared"})",
       Event::CleanupRecordClearResult{"c", CleanupClearOutcome::kCleared}, nullptr},
      {R"({"event":"start_blocked_frontend","captureRequestId":"c","reason":"restart_required"})",
       Event::StartBlockedFrontend{"c", StartBlockedReason::kRestartRequired}, nullptr},
      {R"({"event":"start_invoke_decode","captureRequestId":"c","outcome":"recording"})",
       Event::StartInvokeDecode{"c", StartInvokeOutcome::kRecording}, nullptr},
      {R"({"event":"start_invoke_error","captureRequestId":""})", Event::StartInvokeError{""}, nullptr},
      // The tag may come anywhere among the fields.
      {R"({"captureRequestId":"c","outcome":"failed","event":"cleanup_record_clear_result"})",
       Event::CleanupRecordClearResult{"c", CleanupClearOutcome::kFailed}, nullptr},
  };
  for (const auto& c : cases) expect_read(c);
}

// Skipping covers a whole nested value, here an object holding an array that holds another object.
// Which keys are known depends on the variant: `outcome` belongs to other events, so under
// start_invoke_error its odd text is not held against any list of names. Keys match by exact case,
// so `captureRequestID` is skipped too, and the mistake shows up only as the missing
// `captureRequestId`.
TEST(DiagnosticEventReading, UnknownKeysAreSkippedUnread) {
  const Case cases[] = {
      {R"({"event":"cleanup_record_loaded","status":"none","detail":{"nested":[1,{"x":-1.5}]},"extra":null})",
       Event::CleanupRecordLoaded{CleanupRecordStatus::kNone}, nullptr},
      {R"({"event":"start_invoke_error","captureRequestId":"c","outcome":"not a field here"})",
       Event::StartInvokeError{"c"}, nullptr},
      {R"({"event":"start_invoke_error","captureRequestID":"c"})", std::nullopt,
       "missing field `captureRequestId`"},
  };
  for (const auto& c : cases) expect_read(c);
}

// An absent epoch and a null one both read as nullopt, while 0 stays a real value. The sequence
// has no such leeway: null is a type error and absence is a missing field.
TEST(DiagnosticEventReading, EpochAndSequence) {
  // The largest u64, 18446744073709551615, must arrive exactly; going through a double would round
  // it up to 2^64. An integer outside the range, -1, is an invalid value, whereas 1.5, 1.0 and "1"
  // are invalid types: 1.0 is refused although it is whole. The duplicate row has null first and 2
  // second, so the reader has to remember that the key was seen and cannot judge by whether epoch
  // already holds a value.
  const Case cases[] = {
      {R"({"event":"successor_reconcile_requested","sequence":1,"captureRequestId":"c"})",
       Event::SuccessorReconcileRequested{1, "c", std::nullopt}, nullptr},
      {R"({"event":"successor_reconcile_requested","sequence":1,"captureRequestId":"c","epoch":null})",
       Event::SuccessorReconcileRequested{1, "c", std::nullopt}, nullptr},
      {R"({"event":"successor_reconcile_requested","sequence":0,"captureRequestId":"c","epoch":0})",
       Event::SuccessorReconcileRequested{0, "c", 0}, nullptr},
      {R"({"event":"successor_reconcile_requested","sequence":18446744073709551615,"captureRequestId":"c","epoch":18446744073709551615})",
       Event::SuccessorReconcileRequested{18446744073709551615ull, "c", 18446744073709551615ull}, nullptr},
      {R"({"event":"successor_reconcile_requested","sequence":1,"captureRequestId":"c","epoch":-1})", std::nullopt,
       "invalid value: integer `-1`, expected u64"},
      {R"({"event":"successor_reconcile_requested","sequence":1,"captureRequestId":"c","epoch":1.5})", std::nullopt,
       "invalid type: floating point `1.5`, expected u64"},
      {R"({"event":"successor_reconcile_requested","sequence":1,"captureRequestId":"c","epoch":1.0})", std::nullopt,
       "invalid type: floating point `1.0`, expected u64"},
      {R"({"event":"successor_reconcile_requested","sequence":1,"captureRequestId":"c","epoch":"1"})", std::nullopt,
       R"(invalid type: string "1", expected u64)"},
      {R"({"event":"successor_reconcile_requested","sequence":null,"captureRequestId":"c"})", std::nullopt,
       "invalid type: null, expected u64"},
      {R"({"event":"successor_reconcile_result","sequence":{},"captureRequestId":"c","outcome":"retired"})", std::nullopt,
       "invalid type: map, expected u64"},
      {R"({"event":"successor_reconcile_requested","captureRequestId":"c"})", std::nullopt,
       "missing field `sequence`"},
      {R"({"event":"successor_reconcile_requested","sequence":1,"captureRequestId":"c","epoch":null,"epoch":2})",
       std::nullopt, "duplicate field `epoch`"},
      {R"({"event":"successor_reconcile_result","sequence":1,"captureRequestId":"c"})", std::nullopt,
       "missing field `outcome`"},
      {R"({"event":"start_invoke_error","captureRequestId":7})", std::nullopt,
       "invalid type: integer `7`, expected a string"},
  };
  for (const auto& c : cases) expect_read(c);
}

// A name may stand as a bare string or as the key of a one-key object whose content is null or an
// empty object, so {"malformed":null} and {"malformed":{}} both give kMalformed. Other content is
// refused, including an empty array, which is not treated like the empty object. An object with no
// key or with two fails even when both names are valid.
TEST(DiagnosticEventReading, EnumerationValues) {
  // Error texts are compared whole, so adding, renaming or reordering a status changes this list.
  const char* all_statuses =
      "expected one of `none`, `valid_epoch`, `valid_null_epoch`, `malformed`, `unreadable`";
  // Shared by two rows, because a wrong name must give the same error as a bare string and as an
  // object key. It is a named local since the rows take its c_str(); a pointer into a temporary
  // would dangle once the table was built.
  const std::string malformed = std::string("unknown variant `Malformed`, ") + all_statuses;
  // The last four rows also fix how accepted names are listed: a single name stands alone, as with
  // `restart_required`, two are joined by `or`, and longer lists begin with `one of`.
  const Case cases[] = {
      {R"({"event":"cleanup_record_loaded","status":{"malformed":null}})",
       Event::CleanupRecordLoaded{CleanupRecordStatus::kMalformed}, nullptr},
      {R"({"event":"cleanup_record_loaded","status":{"malformed":{}}})",
       Event::CleanupRecordLoaded{CleanupRecordStatus::kMalformed}, nullptr},
      {R"({"event":"cleanup_record_loaded","status":"unreadable"})",
       Event::CleanupRecordLoaded{CleanupRecordStatus::kUnreadable}, nullptr},
      {R"({"event":"cleanup_record_loaded","status":{"malformed":1}})", std::nullopt,
       "invalid type: integer `1`, expected unit"},
      {R"({"event":"cleanup_record_loaded","status":{"malformed":[]}})", std::nullopt,
       "invalid type: sequence, expected unit"},
      {R"({"event":"cleanup_record_loaded","status":{"malformed":{"a":null}}})", std::nullopt,
       "invalid type: map, expected unit"},
      {R"({"event":"cleanup_record_loaded","status":{}})", std::nullopt,
       "invalid value: map, expected map with a single key"},
      {R"({"event":"cleanup_record_loaded","status":{"none":null,"malformed":null}})", std::nullopt,
       "invalid value: map, expected map with a single key"},
      {R"({"event":"cleanup_record_loaded","status":"Malformed"})", std::nullopt, malformed.c_str()},
      {R"({"event":"cleanup_record_loaded","status":{"Malformed":null}})", std::nullopt, malformed.c_str()},
      {R"({"event":"cleanup_record_loaded","status":5})", std::nullopt,
       "invalid type: integer `5`, expected string or map"},
      {R"({"event":"cleanup_record_loaded","status":null})", std::nullopt,
       "invalid type: null, expected string or map"},
      {R"({"event":"cleanup_record_loaded","status":["none"]})", std::nullopt,
       "invalid type: sequence, expected string or map"},
      {R"({"event":"start_blocked_frontend","captureRequestId":"c","reason":"restartRequired"})", std::nullopt,
       "unknown variant `restartRequired`, expected `restart_required`"},
      {R"({"event":"cleanup_record_clear_result","captureRequestId":"c","outcome":"done"})", std::nullopt,
       "unknown variant `done`, expected `cleared` or `failed`"},
      {R"({"event":"start_invoke_decode","captureRequestId":"c","outcome":"legacyLive"})", std::nullopt,
       "unknown variant `legacyLive`, expected one of `waiting`, `recording`, `terminal`, `rejected`, `invalid`"},
      {R"({"event":"successor_reconcile_result","sequence":1,"captureRequestId":"c","outcome":"x"})", std::nullopt,
       "unknown variant `x`, expected one of `retired`, `ambiguous`, `invalid`, `invoke_error`"},
  };
  for (const auto& c : cases) expect_read(c);
}

// A tag must be present, a string, an exact match in case, and given once; a second copy is
// refused even when it agrees with the first. Documents that are neither object nor array fail
// with the name of the whole event type. That includes the bare string "start_invoke_error", so
// the short form that status and outcome values accept does not work for an event without fields
// around it.
TEST(DiagnosticEventReading, TheTag) {
  // Leaves out the word `expected`, which the two strings below put in front of it after the
  // refused name. A new variant has to be added here at its place in the order.
  const char* all_tags =
      "one of `cleanup_record_loaded`, `successor_reconcile_requested`, `successor_reconcile_result`, "
      "`cleanup_record_clear_result`, `start_blocked_frontend`, `start_invoke_decode`, `start_invoke_error`";
  const std::string upper = std::string("unknown variant `START_INVOKE_ERROR`, expected ") + all_tags;
  const std::string bogus = std::string("unknown variant `bogus`, expected ") + all_tags;
  const Case cases[] = {
      {R"({"captureRequestId":"c"})", std::nullopt, "missing field `event`"},
      {R"({})", std::nullopt, "missing field `event`"},
      {R"({"event":5,"captureRequestId":"c"})", std::nullopt, "invalid type: integer `5`, expected variant identifier"},
      {R"({"event":null})", std::nullopt, "invalid type: null, expected variant identifier"},
      {R"({"event":"START_INVOKE_ERROR","captureRequestId":"c"})", std::nullopt, upper.c_str()},
      // The tag is judged in the first pass, before any field is read.
      {R"({"captureRequestId":5,"event":"bogus"})", std::nullopt, bogus.c_str()},
      {R"({"event":"start_invoke_error","captureRequestId":"c","event":"start_invoke_error"})", std::nullopt,
       "duplicate field `event`"},
      {R"(null)", std::nullopt, "invalid type: null, expected internally tagged enum FrontendSystemAudioDiagnosticEvent"},
      {R"(true)", std::nullopt,
       "invalid type: boolean `true`, expected internally tagged enum FrontendSystemAudioDiagnosticEvent"},
      {R"(12)", std::nullopt, "invalid type: integer `12`, expected internally tagged enum FrontendSystemAudioDiagnosticEvent"},
      {R"("start_invoke_error")", std::nullopt,
       R"(invalid type: string "start_invoke_error", expected internally tagged enum FrontendSystemAudioDiagnosticEvent)"},
  };
  for (const auto& c : cases) expect_read(c);
}

// Both rows hold the same two bad fields, in opposite order. With `outcome` first the error is
// about `nope`; with `captureRequestId` first it is about 5. A reader that looked fields up in the
// order of the struct would report the 5 both times.
TEST(DiagnosticEventReading, FirstFailureInMemberOrderWins) {
  const Case cases[] = {
      {R"({"event":"start_invoke_decode","outcome":"nope","captureRequestId":5})", std::nullopt,
       "unknown variant `nope`, expected one of `waiting`, `recording`, `terminal`, `rejected`, `invalid`"},
      {R"({"event":"start_invoke_decode","captureRequestId":5,"outcome":"nope"})", std::nullopt,
       "invalid type: integer `5`, expected a string"},
  };
  for (const auto& c : cases) expect_read(c);
}

// The tag is not counted in the lengths: ["start_invoke_error"] has length 0 and
// ["start_invoke_error","a","b"] has length 2. Too few elements give an error that names the
// variant, too many one that gives only the expected count. Epoch cannot be left out here as it
// can in the keyed form; null has to hold its place, or the array is one short with length 2
// against 3.
TEST(DiagnosticEventReading, PositionalForm) {
  // For an array that is too long, the length covers all the surplus elements and not just the
  // first: "c", "cleared", 1, 2 is reported as 4 where 2 are expected. An empty array has no tag
  // to choose a variant by, so it is a missing `event` and not a length error.
  const Case cases[] = {
      {R"(["start_invoke_error","c"])", Event::StartInvokeError{"c"}, nullptr},
      {R"(["start_invoke_error"])", std::nullopt,
       "invalid length 0, expected struct variant FrontendSystemAudioDiagnosticEvent::StartInvokeError with 1 element"},
      {R"(["start_invoke_error","a","b"])", std::nullopt, "invalid length 2, expected 1 element in sequence"},
      {R"([])", std::nullopt, "missing field `event`"},
      {R"([5,"c"])", std::nullopt, "invalid type: integer `5`, expected variant identifier"},
      {R"(["successor_reconcile_requested",1,"c"])", std::nullopt,
       "invalid length 2, expected struct variant FrontendSystemAudioDiagnosticEvent::SuccessorReconcileRequested with 3 elements"},
      {R"(["successor_reconcile_requested",1,"c",null])", Event::SuccessorReconcileRequested{1, "c", std::nullopt}, nullptr},
      {R"(["successor_reconcile_requested",1,"c",9])", Event::SuccessorReconcileRequested{1, "c", 9}, nullptr},
      {R"(["cleanup_record_clear_result","c","cleared",1,2])", std::nullopt,
       "invalid length 4, expected 2 elements in sequence"},
      {R"(["cleanup_record_loaded",{"valid_epoch":null}])", Event::CleanupRecordLoaded{CleanupRecordStatus::kValidEpoch}, nullptr},
      // Elements are read before the length is judged.
      {R"(["successor_reconcile_result",-1])", std::nullopt, "invalid value: integer `-1`, expected u64"},
  };
  for (const auto& c : cases) expect_read(c);
}

// These are the same spellings that the tables above read, so a name changed on only one side
// fails in one place or the other. The tag depends on which variant is held and not on its fields,
// which is why a default CleanupRecordLoaded is enough.
TEST(DiagnosticEventReading, TagValues) {
  EXPECT_EQ(tag_value(Event::StartInvokeError{"c"}), "start_invoke_error");
  EXPECT_EQ(tag_value(Event::CleanupRecordLoaded{}), "cleanup_record_loaded");
  EXPECT_EQ(to_string(CleanupRecordStatus::kValidNullEpoch), "valid_null_epoch");
  EXPECT_EQ(to_string(SuccessorReconcileOutcome::kInvokeError), "invoke_error");
}

}  // namespace
}  // namespace vr::messages
