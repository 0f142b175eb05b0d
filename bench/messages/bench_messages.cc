// Messages per second for writing and reading the two largest capture messages, next to
// nlohmann::json doing the same work on the same values in the same run.
#include <benchmark/benchmark.h>

#include <nlohmann/json.hpp>

#include "messages/capture.h"

namespace vr::messages {
namespace {

// Times writing and parsing of two fixed sample messages, once through to_json and parse_json and
// once through nlohmann's ordered_json. The sample builders supply the values, and record_nl and
// resolution_nl rebuild the same fields by hand as an nlohmann tree for dump to print. Both read
// benchmarks of a message parse text that to_json produced, so the two parsers see identical
// bytes. Some nulls and kind strings in the hand-built trees are fixed to suit the samples, so a
// change to a sample may need a matching change there.
TerminalRecord sample_record() {
  TerminalRecord r;
  r.capture_request_id = "0f8c2a4e-61b3-4c55-9d3e-7a1b2c3d4e5f";
  // 2^53 + 1, the smallest positive integer a double cannot hold: a path through double would turn
  // it into 9007199254740992.
  r.epoch = 9007199254740993ull;
  // Derived from the two fields above, so both must be set first.
  r.terminal_id = make_terminal_id(r.capture_request_id, r.epoch);
  r.disposition = TerminalDisposition::kDegraded;
  r.first_packet_observed = true;
  r.loss_reason = LossReason::kEndpointChanged;
  r.encoder = EncoderOutcome{true, std::nullopt};
  r.probe = ProbeResult::valid("webm", "opus", 540000, 91234567, 10799.98);
  r.path = "/tmp/velmoranth-recorder-1000/s-42-tab.webm";
  r.duration_secs = 10799.98;
  r.bytes_written = 91234567;
  r.detail = "default output device changed";
  // At 48,000 samples a second, 518,400,000 samples last 10,800 s, in line with the 10,799.98 s
  // duration.
  r.retained_signal = SignalSummary{518400000, 517000000, 0.8912f};
  return r;
}

// Fills every optional that resolution_nl dereferences unchecked: the path, the integrity and both
// signals.
MicCaptureResolution sample_resolution() {
  ArtifactDisposition::Kept kept;
  kept.artifact = KeptArtifact{"/home/u/.local/share/recordings/s-42-mic.webm"};
  kept.integrity = CaptureIntegrity{false, false, 0, 0, std::nullopt, 172800000};
  kept.ingest_signal = SignalSummary{172800000, 171000000, 0.97f};
  kept.retained_signal = SignalSummary{172800000, 170500000, 0.95f};
  return MicCaptureResolution{"/home/u/.local/share/recordings/s-42-mic.webm", 3600.02, 28800000,
                              std::nullopt, kept};
}

// ordered_json keeps keys in insertion order, where plain nlohmann::json sorts them, so the order
// of assignments is the order of the output. The float peak is stored as a double, so dump prints
// more digits than 0.8912.
nlohmann::ordered_json signal_nl(const SignalSummary& s) {
  nlohmann::ordered_json j;
  j["samples"] = s.samples;
  j["nonzeroSamples"] = s.nonzero_samples;
  j["peak"] = s.peak;
  return j;
}

nlohmann::ordered_json record_nl(const TerminalRecord& r) {
  nlohmann::ordered_json j;
  j["schemaVersion"] = r.schema_version;
  j["captureRequestId"] = r.capture_request_id;
  j["terminalId"] = r.terminal_id;
  // Both arms of the conditional need one type, hence the wrapped nullptr. An empty optional keeps
  // its key and is written as null.
  j["epoch"] = r.epoch ? nlohmann::ordered_json(*r.epoch) : nlohmann::ordered_json(nullptr);
  j["platform"] = to_string(r.platform);
  j["disposition"] = to_string(r.disposition);
  j["compatibility"] = to_string(r.compatibility);
  j["firstPacketObserved"] =
      r.first_packet_observed ? nlohmann::ordered_json(*r.first_packet_observed) : nlohmann::ordered_json(nullptr);
  j["lossReason"] = r.loss_reason ? nlohmann::ordered_json(to_string(*r.loss_reason)) : nlohmann::ordered_json(nullptr);
  // A braced list of pairs that each start with a string becomes an object, not an array.
  j["encoder"] = {{"finalized", r.encoder.finalized}, {"error", nullptr}};
  nlohmann::ordered_json probe;
  probe["kind"] = "valid";
  probe["container"] = r.probe.container;
  probe["codec"] = r.probe.codec;
  probe["frames"] = r.probe.frames;
  probe["bytes"] = r.probe.bytes;
  probe["durationSecs"] = r.probe.duration_secs;
  // Moving hands the subtree over without a deep copy, which would add to the timed work.
  j["probe"] = std::move(probe);
  j["path"] = r.path ? nlohmann::ordered_json(*r.path) : nlohmann::ordered_json(nullptr);
  j["durationSecs"] = r.duration_secs;
  j["bytesWritten"] = r.bytes_written;
  j["detail"] = r.detail ? nlohmann::ordered_json(*r.detail) : nlohmann::ordered_json(nullptr);
  // Unlike the optionals above, an empty signal leaves its key out altogether.
  if (r.retained_signal) j["retainedSignal"] = signal_nl(*r.retained_signal);
  return j;
}

nlohmann::ordered_json resolution_nl(const MicCaptureResolution& m) {
  // std::get throws std::bad_variant_access if the disposition holds any other alternative.
  const auto& kept = std::get<ArtifactDisposition::Kept>(m.disposition.value);
  nlohmann::ordered_json d;
  d["kind"] = "kept";
  d["artifact"] = {{"path", kept.artifact.path}};
  nlohmann::ordered_json integrity;
  integrity["breached"] = kept.integrity->breached;
  integrity["producerAbandoned"] = kept.integrity->producer_abandoned;
  integrity["droppedMessages"] = kept.integrity->dropped_messages;
  integrity["droppedSamples"] = kept.integrity->dropped_samples;
  integrity["firstDropSampleIx"] = nullptr;
  integrity["forwardedSamples"] = kept.integrity->forwarded_samples;
  d["integrity"] = std::move(integrity);
  d["ingestSignal"] = signal_nl(*kept.ingest_signal);
  d["retainedSignal"] = signal_nl(*kept.retained_signal);
  nlohmann::ordered_json j;
  j["path"] = *m.path;
  // The outer keys are snake_case while those nested under the disposition are camelCase.
  j["duration_secs"] = m.duration_secs;
  j["bytes_written"] = m.bytes_written;
  j["error"] = nullptr;
  j["disposition"] = std::move(d);
  return j;
}

void BM_WriteTerminalRecord(benchmark::State& state) {
  const TerminalRecord r = sample_record();
  for (auto _ : state) benchmark::DoNotOptimize(to_json(r));
  // One item per iteration makes the reported items per second equal messages per second.
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_WriteTerminalRecord);

void BM_WriteTerminalRecordNlohmann(benchmark::State& state) {
  const TerminalRecord r = sample_record();
  // The tree is rebuilt on each pass, so the time covers copying the fields into nodes as well as
  // printing them.
  for (auto _ : state) benchmark::DoNotOptimize(record_nl(r).dump());
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_WriteTerminalRecordNlohmann);

void BM_ReadTerminalRecord(benchmark::State& state) {
  // Serialized once before the loop, so only parsing is timed.
  const std::string text = to_json(sample_record());
  for (auto _ : state) benchmark::DoNotOptimize(parse_json(text));
  state.SetItemsProcessed(state.iterations());
  // Bytes are the text length times the iterations, which gives throughput beside the message
  // rate.
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(text.size()));
}
BENCHMARK(BM_ReadTerminalRecord);

void BM_ReadTerminalRecordNlohmann(benchmark::State& state) {
  const std::string text = to_json(sample_record());
  for (auto _ : state) benchmark::DoNotOptimize(nlohmann::ordered_json::parse(text));
  state.SetItemsProcessed(state.iterations());
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(text.size()));
}
BENCHMARK(BM_ReadTerminalRecordNlohmann);

void BM_WriteMicCaptureResolution(benchmark::State& state) {
  const MicCaptureResolution m = sample_resolution();
  for (auto _ : state) benchmark::DoNotOptimize(to_json(m));
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_WriteMicCaptureResolution);

void BM_WriteMicCaptureResolutionNlohmann(benchmark::State& state) {
  const MicCaptureResolution m = sample_resolution();
  // Here too the timing includes building the tree, nested objects and all, before dump.
  for (auto _ : state) benchmark::DoNotOptimize(resolution_nl(m).dump());
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_WriteMicCaptureResolutionNlohmann);

void BM_ReadMicCaptureResolution(benchmark::State& state) {
  const std::string text = to_json(sample_resolution());
  for (auto _ : state) benchmark::DoNotOptimize(parse_json(text));
  state.SetItemsProcessed(state.iterations());
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(text.size()));
}
BENCHMARK(BM_ReadMicCaptureResolution);

void BM_ReadMicCaptureResolutionNlohmann(benchmark::State& state) {
  const std::string text = to_json(sample_resolution());
  // Parsing stops at the generic tree; no MicCaptureResolution is filled from it.
  for (auto _ : state) benchmark::DoNotOptimize(nlohmann::ordered_json::parse(text));
  state.SetItemsProcessed(state.iterations());
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(text.size()));
}
BENCHMARK(BM_ReadMicCaptureResolutionNlohmann);

}  // namespace
}  // namespace vr::messages

// Supplies main, which runs the benchmarks that the BENCHMARK lines registered during static
// initialization.
BENCHMARK_MAIN();
