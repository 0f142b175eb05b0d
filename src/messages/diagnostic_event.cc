/*
 * Turns a parsed JSON value into one alternative of the diagnostic event variant, and gives
 * enumerators and events their wire names back. Both accepted shapes go the same way: read_tag
 * turns the tag into an index, variant_fields uses it to put the matching alternative in place and
 * bind a reader to each of its members, and the shared field readers fill them. The name tables
 * are tied by position to the enumerators and to the variant's alternatives, so an entry may move
 * only together with its counterpart.
 */
#include "messages/diagnostic_event.h"

#include <array>
#include <vector>

namespace vr::messages {

namespace {

using Event = FrontendSystemAudioDiagnosticEvent;

// Indexed by the enumerator's value: "malformed" at 3 reads as kMalformed, and to_string goes back
// through the same entry.
constexpr std::array<std::string_view, 5> kStatuses = {"none", "valid_epoch", "valid_null_epoch",
                                                       "malformed", "unreadable"};
constexpr std::array<std::string_view, 4> kReconcileOutcomes = {"retired", "ambiguous", "invalid",
                                                                "invoke_error"};
constexpr std::array<std::string_view, 2> kClearOutcomes = {"cleared", "failed"};
constexpr std::array<std::string_view, 1> kBlockedReasons = {"restart_required"};
constexpr std::array<std::string_view, 5> kInvokeOutcomes = {"waiting", "recording", "terminal",
                                                             "rejected", "invalid"};

// A tag's position is also its case in variant_fields and its index in Event::Value; tag_value
// relies on the latter.
constexpr std::array<std::string_view, 7> kTags = {
    "cleanup_record_loaded",       "successor_reconcile_requested", "successor_reconcile_result",
    "cleanup_record_clear_result", "start_blocked_frontend",        "start_invoke_decode",
    "start_invoke_error",
};
constexpr std::array<std::string_view, 7> kVariantNames = {
    "CleanupRecordLoaded",      "SuccessorReconcileRequested", "SuccessorReconcileResult",
    "CleanupRecordClearResult", "StartBlockedFrontend",        "StartInvokeDecode",
    "StartInvokeError",
};

constexpr std::string_view kExpectedEvent =
    "internally tagged enum FrontendSystemAudioDiagnosticEvent";

// Reads an enumeration value: its name, or a one-member object keyed by the name whose
// value is null or {}.
template <class E, size_t N>
std::function<Status(const Json&)> enum_into(E& target, const std::array<std::string_view, N>& names) {
  // Captures both arguments by reference, so the target must stay where it is until the reader has
  // run. The index is below N and each table has one name per enumerator, so the cast gives a
  // declared enumerator.
  return [&target, &names](const Json& v) -> Status {
    auto index = read_unit_enum(v, names, UnitPayload::kNullOrEmptyObject);
    if (!index.ok()) return Err{index.error()};
    target = static_cast<E>(*index);
    return {};
  };
}

Result<size_t> read_tag(const Json& v) {
  if (!v.is_string()) return invalid_type(describe(v), "variant identifier");
  for (size_t i = 0; i < kTags.size(); ++i) {
    if (kTags[i] == v.as_string()) return i;
  }
  return unknown_variant(v.as_string(), std::vector<std::string_view>(kTags.begin(), kTags.end()));
}

// The variant's fields, in declaration order, reading into `out`.
std::vector<ValueField> variant_fields(size_t tag, Event::Value& out) {
  // The alternative is emplaced before the readers are built because they hold references into it;
  // another emplace on `out` would leave them dangling.
  switch (tag) {
    case 0: {
      auto& e = out.emplace<Event::CleanupRecordLoaded>();
      return {{"status", true, enum_into(e.status, kStatuses)}};
    }
    case 1: {
      auto& e = out.emplace<Event::SuccessorReconcileRequested>();
      // An object may leave out epoch, and its reader then gets null. The array form ignores the
      // required flag, so there the third place must be filled.
      return {{"sequence", true, read_into(e.sequence)},
              {"captureRequestId", true, read_into(e.capture_request_id)},
              {"epoch", false, read_into(e.epoch)}};
    }
    case 2: {
      auto& e = out.emplace<Event::SuccessorReconcileResult>();
      return {{"sequence", true, read_into(e.sequence)},
              {"captureRequestId", true, read_into(e.capture_request_id)},
              {"outcome", true, enum_into(e.outcome, kReconcileOutcomes)}};
    }
    case 3: {
      auto& e = out.emplace<Event::CleanupRecordClearResult>();
      return {{"captureRequestId", true, read_into(e.capture_request_id)},
              {"outcome", true, enum_into(e.outcome, kClearOutcomes)}};
    }
    case 4: {
      auto& e = out.emplace<Event::StartBlockedFrontend>();
      return {{"captureRequestId", true, read_into(e.capture_request_id)},
              {"reason", true, enum_into(e.reason, kBlockedReasons)}};
    }
    case 5: {
      auto& e = out.emplace<Event::StartInvokeDecode>();
      return {{"captureRequestId", true, read_into(e.capture_request_id)},
              {"outcome", true, enum_into(e.outcome, kInvokeOutcomes)}};
    }
    default: {
      auto& e = out.emplace<Event::StartInvokeError>();
      return {{"captureRequestId", true, read_into(e.capture_request_id)}};
    }
  }
}

std::string elements_in_sequence(size_t count) {
  std::string s;
  append_u64(s, count);
  s.append(count == 1 ? " element in sequence" : " elements in sequence");
  return s;
}

}  // namespace

// No bounds check: the value must be a declared enumerator.
std::string_view to_string(CleanupRecordStatus v) { return kStatuses[static_cast<size_t>(v)]; }
std::string_view to_string(SuccessorReconcileOutcome v) {
  return kReconcileOutcomes[static_cast<size_t>(v)];
}
std::string_view to_string(CleanupClearOutcome v) { return kClearOutcomes[static_cast<size_t>(v)]; }
std::string_view to_string(StartBlockedReason v) { return kBlockedReasons[static_cast<size_t>(v)]; }
std::string_view to_string(StartInvokeOutcome v) { return kInvokeOutcomes[static_cast<size_t>(v)]; }

std::string_view tag_value(const FrontendSystemAudioDiagnosticEvent& event) {
  return kTags[event.value.index()];
}

Result<FrontendSystemAudioDiagnosticEvent> JsonRead<FrontendSystemAudioDiagnosticEvent>::read(
    const Json& v) {
  Event out;
  if (v.is_object()) {
    // First pass: the tag; every other member is set aside unread.
    std::optional<size_t> tag;
    // Pointers into `v`, which stays unchanged during the call. The tag may stand after the
    // fields, so none can be read before the loop ends.
    std::vector<const Json::Member*> rest;
    rest.reserve(v.members().size());
    for (const auto& m : v.members()) {
      if (m.first != "event") {
        rest.push_back(&m);
        continue;
      }
      // A second tag is refused even if it repeats the first.
      if (tag) return duplicate_field("event");
      auto t = read_tag(m.second);
      if (!t.ok()) return Err{t.error()};
      tag = *t;
    }
    if (!tag) return missing_field("event");
    // Second pass: the set-aside members as the variant's fields.
    const auto fields = variant_fields(*tag, out.value);
    // Members whose key matches no field are skipped without an error.
    if (auto s = read_fields_from_members(rest, fields); !s.ok()) return Err{s.error()};
    return out;
  }
  if (v.is_array()) {
    const auto& items = v.items();
    if (items.empty()) return missing_field("event");
    auto tag = read_tag(items.front());
    if (!tag.ok()) return Err{tag.error()};
    const auto fields = variant_fields(*tag, out.value);
    // The empty array has been turned away above, so the subtraction can't wrap.
    const std::span<const Json> rest(items.data() + 1, items.size() - 1);
    std::string prefix = "struct variant FrontendSystemAudioDiagnosticEvent::";
    prefix.append(kVariantNames[*tag]);
    // Lengths leave out the tag: ["cleanup_record_clear_result", "a"] has one of two fields and
    // fails with "invalid length 1, expected struct variant
    // FrontendSystemAudioDiagnosticEvent::CleanupRecordClearResult with 2 elements".
    if (auto s = read_fields_from_items(rest, fields, struct_with_elements(prefix, fields.size()));
        !s.ok()) {
      return Err{s.error()};
    }
    // Surplus is checked last, so a bad field is reported ahead of it.
    if (rest.size() > fields.size()) {
      return invalid_length(rest.size(), elements_in_sequence(fields.size()));
    }
    return out;
  }
  return invalid_type(describe(v), kExpectedEvent);
}

}  // namespace vr::messages
