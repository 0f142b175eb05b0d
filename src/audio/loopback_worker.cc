/*
 * Captures system audio on a worker thread by polling a WASAPI loopback client, and feeds it as 48
 * kHz mono to the encoder's bridge. The thread's main runs the capture, which opens the endpoint,
 * waits for the start gate and for its Ready event to be acknowledged, then loops over polls until
 * a stop or a failure. Each poll drains waiting packets, converts them and delivers them through
 * an admission taken from the bridge. On a stop the remaining audio goes to the bridge's tail.
 * Counters stay locked by the worker during the run, and the completion is sent last.
 */
#include "audio/loopback_worker.h"

#include <sodium.h>

#include <algorithm>
#include <cstring>
#include <limits>
#include <thread>
#include <utility>

#include "audio/diagnostics.h"
#include "messages/json.h"
#include "platform/fatal.h"

namespace vr::audio {

namespace {

using messages::CapturePlatform;
using messages::CaptureTruthMessage;

// The subtraction cannot overflow, unlike a test on counter + n. With the counter 1 below the
// maximum and n = 5, the result stays at the maximum instead of wrapping to 3.
void add_sat(uint64_t& counter, uint64_t n) {
  counter = n > std::numeric_limits<uint64_t>::max() - counter ? std::numeric_limits<uint64_t>::max() : counter + n;
}

WorkerFailure fail(std::string detail, LossReason reason) { return WorkerFailure{std::move(detail), reason}; }

// Delivery is best effort: a missing channel or a failed send does not affect the capture.
void send_truth(const ipc::ChannelPtr& channel, const CaptureTruthMessage& message) {
  if (!channel) return;
  (void)channel->send(messages::to_json(message));
}

// A missing flag counts as not stopped.
bool is_stopped(const std::shared_ptr<std::atomic<bool>>& stop) { return stop && stop->load(); }

void write_first_packet_line(const CaptureContext& ctx, uint32_t frames, size_t bytes, const loopback::PacketFlags& f,
                             std::string_view admission, DiscontinuityAction action) {
  DiagnosticLine("first_packet")
      .text("request_id", ctx.capture_request_id)
      .num("epoch", ctx.epoch)
      .num("frames", uint64_t{frames})
      .num("bytes", uint64_t{bytes})
      .flag("silent", f.silent)
      .flag("data_discontinuity", f.discontinuity)
      .flag("timestamp_error", f.timestamp_error)
      .word("admission", admission)
      .word("discontinuity_action", discontinuity_action_name(action))
      .write();
}

// Call this exactly once per delivered block, flagged or not, because it also counts the block. A
// flag on block 0 is startup noise to ignore; on block 3 it is the first mid-stream one, and a
// later flag is a repeat.
DiscontinuityAction classify_discontinuity(CaptureContext& ctx, bool flagged) {
  const uint64_t n = ctx.delivered_blocks;
  add_sat(ctx.delivered_blocks, 1);
  if (!flagged) return DiscontinuityAction::kNone;
  if (n == 0) return DiscontinuityAction::kStartupIgnored;
  if (!ctx.midstream_discontinuity_seen) {
    ctx.midstream_discontinuity_seen = true;
    return DiscontinuityAction::kMidstreamFirst;
  }
  return DiscontinuityAction::kMidstreamRepeat;
}

void apply_discontinuity(CaptureContext& ctx, DiscontinuityAction action) {
  switch (action) {
    case DiscontinuityAction::kNone: break;
    case DiscontinuityAction::kStartupIgnored: add_sat(ctx.stats->startup_discontinuities, 1); break;
    case DiscontinuityAction::kMidstreamFirst:
      add_sat(ctx.stats->midstream_discontinuities, 1);
      if (ctx.outcome) {
        auto o = ctx.outcome->lock();
        // The first degradation reason is kept, so a reason recorded earlier is not overwritten.
        if (!o->degradation_reason) o->degradation_reason = LossReason::kDataDiscontinuity;
      }
      DiagnosticLine("discontinuity")
          .text("request_id", ctx.capture_request_id)
          .num("epoch", ctx.epoch)
          .word("discontinuity_action", "midstream_first")
          .write();
      break;
    case DiscontinuityAction::kMidstreamRepeat: add_sat(ctx.stats->midstream_discontinuities, 1); break;
  }
}

// Interleaved f32 samples of a packet, or the failure.
Result<std::vector<float>> packet_samples(const CaptureContext& ctx, std::span<const uint8_t> bytes) {
  // 16-bit samples are read as signed integers and scaled by 1/32768, so -32768 becomes -1.0 and
  // 16384 becomes 0.5. 32-bit data is taken as float; other depths are refused.
  if (ctx.bits_per_sample == 16) {
    if (bytes.size() % 2 != 0) return err("WASAPI PCM buffer ended mid-sample");
    std::vector<float> out(bytes.size() / 2);
    for (size_t i = 0; i < out.size(); ++i) {
      int16_t v;
      // The byte buffer need not be aligned for int16_t, so the sample is copied rather than read
      // through a cast pointer.
      std::memcpy(&v, bytes.data() + 2 * i, 2);
      out[i] = static_cast<float>(v) * (1.0f / 32768.0f);
    }
    return out;
  }
  if (ctx.bits_per_sample == 32) {
    if (bytes.size() % 4 != 0) return err("WASAPI PCM buffer ended mid-sample");
    return decode_f32_samples(bytes);
  }
  return err("unsupported WASAPI bit depth: " + std::to_string(ctx.bits_per_sample));
}

// Converts interleaved device samples and appends the 48 kHz mono result to `out`.
Status convert_into(CaptureContext& ctx, std::span<const float> samples, std::vector<float>& out) {
  // Normally the converter already exists. If capture() could not make it, creation is tried again
  // here so that the error reaches a caller that can report it.
  if (!ctx.normalizer) {
    auto made = encoder::StreamNormalizer::create(ctx.sample_rate, ctx.channels);
    if (!made) return err(made.error());
    ctx.normalizer.emplace(std::move(*made));
  }
  auto block = ctx.normalizer->push(samples);
  if (!block) return err(block.error());
  // An empty result can simply take over the block; otherwise the samples are appended in order,
  // which lets several calls build one block.
  if (out.empty()) {
    out = std::move(*block);
  } else {
    out.insert(out.end(), block->begin(), block->end());
  }
  return {};
}

// Silence for `frames` lost device frames (at most kMaxLostSpanSeconds), through the
// converter so that the audio it holds back stays ahead of the silence.
Status fill_lost_span(CaptureContext& ctx, uint64_t frames, std::vector<float>& out) {
  frames = std::min<uint64_t>(frames, uint64_t{ctx.sample_rate} * kMaxLostSpanSeconds);
  const size_t channels = std::max<size_t>(ctx.channels, 1);
  // Feeding silence in pieces bounds the zero buffer, however long the span: 10,000 frames go
  // through as 4800, 4800 and 400.
  constexpr size_t kPieceFrames = 4800;
  // The zeros are kept in the context and rebuilt only when the size does not match, so repeated
  // losses do not allocate again.
  if (ctx.zeros.size() != kPieceFrames * channels) ctx.zeros.assign(kPieceFrames * channels, 0.0f);
  while (frames > 0) {
    const size_t n = static_cast<size_t>(std::min<uint64_t>(frames, kPieceFrames));
    if (auto s = convert_into(ctx, std::span<const float>(ctx.zeros.data(), n * channels), out); !s) return s;
    frames -= n;
  }
  return {};
}

}  // namespace

// Blocks until the gate leaves Pending. Setting the stop flag does not end this wait by itself;
// the gate must also be moved and its condition notified, or the worker stays here.
bool wait_start_gate(StartGate& gate) {
  auto g = gate.state.lock();
  gate.changed.wait(g.native(), [&] { return *g != StartGateState::kPending; });
  return *g == StartGateState::kOpen;
}

std::shared_ptr<CaptureStats> make_capture_stats(MonoInstant now) {
  auto s = std::make_shared<CaptureStats>();
  // Starting the heartbeat at `now` puts the first heartbeat line a full interval later instead of
  // on the first poll.
  s->lock()->last_heartbeat = now;
  return s;
}

// Gives the first 6 bytes of the id's SHA-256 as 12 hex digits, so log lines can tell endpoints
// apart without showing the id.
std::string endpoint_identity(std::string_view endpoint_id) {
  unsigned char digest[crypto_hash_sha256_BYTES];
  crypto_hash_sha256(digest, reinterpret_cast<const unsigned char*>(endpoint_id.data()), endpoint_id.size());
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  for (int i = 0; i < 6; ++i) {
    out += kHex[digest[i] >> 4];
    out += kHex[digest[i] & 0xf];
  }
  return out;
}

// Polls at half the device period, so a packet is normally noticed before the next one is due. A
// period of 100,000 units of 100 ns (10 ms) gives 5 ms. The undivided period is returned with it
// as the buffer duration.
Result<PollTiming> derive_poll_interval(int64_t default_period_hns) {
  if (default_period_hns <= 0) return err("WASAPI reported a non-positive default device period");
  const int64_t half = default_period_hns / 2;
  // Tested before the multiplication by 100, because signed overflow would be undefined.
  if (half > std::numeric_limits<int64_t>::max() / 100) {
    return err("WASAPI default device period overflowed 100-nanosecond conversion");
  }
  std::chrono::nanoseconds ns(half * 100);
  // The clamp keeps a tiny period from turning the loop into a busy wait and a long one from
  // leaving packets waiting more than 10 ms between polls.
  ns = std::clamp<std::chrono::nanoseconds>(ns, std::chrono::milliseconds(1), std::chrono::milliseconds(10));
  return PollTiming{default_period_hns, ns};
}

Result<uint64_t> qpc_now_hns() {
  const int64_t v = perf_counter_100ns();
  if (v <= 0) return err("Windows performance counter was unavailable");
  return static_cast<uint64_t>(v);
}

// Converts the time between the command's admission and the first packet into samples at 48 kHz. A
// difference of 500,000 units of 100 ns is 50 ms, so 2400 samples, unless the cap is lower.
Result<uint64_t> compute_leading_gap(uint64_t admission_hns, uint64_t packet_hns) {
  if (admission_hns == 0 || packet_hns == 0) return err("WASAPI QPC timestamp was zero");
  if (packet_hns < admission_hns) return err("WASAPI first-packet timestamp preceded command admission");
  // The product is formed in 128 bits because a large timestamp difference times 48,000 can exceed
  // 64 bits. The cap then makes the narrowing cast lossless.
  const unsigned __int128 gap = static_cast<unsigned __int128>(packet_hns - admission_hns) * 48'000 / 10'000'000;
  return static_cast<uint64_t>(std::min<unsigned __int128>(gap, kMaxLeadingGapSamples));
}

std::vector<float> decode_f32_samples(std::span<const uint8_t> bytes) {
  std::vector<float> out(bytes.size() / 4);
  // An empty vector may have a null data pointer, which memcpy must not be given. A trailing
  // partial sample is dropped; packet_samples refuses such input before calling.
  if (!out.empty()) std::memcpy(out.data(), bytes.data(), out.size() * 4);  // little-endian host
  return out;
}

std::vector<int16_t> decode_i16_samples(std::span<const uint8_t> bytes) {
  std::vector<int16_t> out(bytes.size() / 2);
  if (!out.empty()) std::memcpy(out.data(), bytes.data(), out.size() * 2);
  return out;
}

std::string_view discontinuity_action_name(DiscontinuityAction a) {
  switch (a) {
    case DiscontinuityAction::kNone: return "none";
    case DiscontinuityAction::kStartupIgnored: return "startup_ignored";
    case DiscontinuityAction::kMidstreamFirst: return "midstream_first";
    case DiscontinuityAction::kMidstreamRepeat: return "midstream_repeat";
  }
  return "none";
}

// Drains the client until it has nothing waiting, a stop is seen, the per-poll limit is reached or
// something fails. The returned count includes packets without frames, and 0 marks an empty poll.
PollResult admit_wasapi_packets(loopback::CaptureClient& client, CaptureContext& ctx) {
  for (uint32_t i = 0;; ++i) {
    auto size = client.next_packet_size();
    if (!size) return fail("GetNextPacketSize: " + size.error(), LossReason::kWorkerExited);
    if (!size->has_value() || **size == 0) return PollRunning{i};

    const size_t requested = static_cast<size_t>(**size) * ctx.bytes_per_frame;
    std::vector<uint8_t> buffer(requested);
    auto packet = client.read_packet(buffer);
    if (!packet) return fail("Read: " + packet.error(), LossReason::kWorkerExited);
    // Checked before the bytes are used, since the span built below would otherwise reach past the
    // buffer.
    if (packet->bytes > requested) {
      return fail("WASAPI read exceeded its requested buffer: requested_bytes=" + std::to_string(requested) +
                      " returned_bytes=" + std::to_string(packet->bytes),
                  LossReason::kWorkerExited);
    }
    // Packets are counted as soon as they are read, so the totals include ones that are refused or
    // fail to convert later.
    add_sat(ctx.stats->packets, 1);
    add_sat(ctx.stats->frames, packet->frames);
    add_sat(ctx.stats->raw_bytes, packet->bytes);
    ctx.stats->last_packet = ctx.clock->now();

    if (packet->frames != 0) {
      auto samples = packet_samples(ctx, std::span<const uint8_t>(buffer.data(), packet->bytes));
      if (!samples) return fail(samples.error(), LossReason::kInitFailed);
      // For a silent packet the buffer's contents carry no meaning. Zeros of the same length keep
      // the track's timing.
      if (packet->flags.silent) std::fill(samples->begin(), samples->end(), 0.0f);

      AdmissionResult begun = begin_pcm_admission(ctx.bridge);
      // A sealed bridge is expected only after a stop. The seal is seen first and the flag checked
      // second, so whoever seals the bridge must set the stop flag beforehand.
      if (std::holds_alternative<AdmissionSealed>(begun)) {
        if (!is_stopped(ctx.stop)) {
          return fail("PCM bridge sealed without the WASAPI Stop signal", LossReason::kWorkerExited);
        }
        // Captured before the stop: it joins the tail the cleanup writes before the
        // encoder finishes. The stop flag ends the poll below.
        if (ctx.first_packet_claimed->load()) {
          if (auto s = convert_into(ctx, *samples, ctx.tail); !s) {
            return fail("Normalize: " + s.error(), LossReason::kWorkerExited);
          }
        }
      } else if (std::holds_alternative<AdmissionClosed>(begun)) {
        return fail("encoder consumer closed before WASAPI PCM admission", LossReason::kEncoderConsumerClosed);
      } else if (auto* text = std::get_if<std::string>(&begun)) {
        return fail("PCM bridge admission invariant failed: " + *text, LossReason::kWorkerExited);
      } else {
        PcmAdmission admission = std::move(std::get<PcmAdmission>(begun));
        // Read once before the conversion; the exchange further down decides whether this packet
        // really claims the first place.
        const bool first = !ctx.first_packet_claimed->load();
        std::vector<float> block;
        // A span lost mid-stream becomes silence of its length (capped), ahead of this
        // packet, so the track stays on wall time; the loss is a discontinuity.
        const bool lost = !first && packet->lost_frames > 0;
        if (lost) {
          if (auto s = fill_lost_span(ctx, packet->lost_frames, block); !s) {
            return fail("Normalize: " + s.error(), LossReason::kWorkerExited);
          }
        }
        if (auto s = convert_into(ctx, *samples, block); !s) {
          return fail("Normalize: " + s.error(), LossReason::kWorkerExited);
        }
        // Lost frames count as a discontinuity even when the device did not set its flag.
        const bool discontinuity = packet->flags.discontinuity || lost;
        // The converter may hold all of a packet's audio back, and then there is no level to
        // report.
        if (!block.empty()) {
          mic::emit_interval_level(ctx.on_level.get(), ctx.level_sum, block, "system", ctx.level_throttle, *ctx.clock);
        }
        // Taken now because the block is moved into the bridge before the counter is updated.
        const uint64_t length = block.size();
        bool published_first = false;
        // The track is timed from the first packet, even when the converter holds all of
        // its audio back for now.
        if (first) {
          if (packet->flags.timestamp_error) {
            return fail("WASAPI first-packet timestamp was invalid", LossReason::kInitFailed);
          }
          auto gap = compute_leading_gap(ctx.admission_hns, packet->qpc_hns);
          if (!gap) return fail(gap.error(), LossReason::kInitFailed);
          // The exchange lets one caller claim the first packet. If the claim was already made,
          // published_first stays false and the block goes out through the ordinary delivery
          // below.
          if (!ctx.first_packet_claimed->exchange(true)) {
            published_first = true;
            DiagnosticLine("leading_gap")
                .text("request_id", ctx.capture_request_id)
                .num("epoch", ctx.epoch)
                .num("admission_qpc_hns", ctx.admission_hns)
                .num("packet_qpc_hns", packet->qpc_hns)
                .num("leading_gap_samples", *gap)
                .write();
            // The first packet needs the callback's consent. A missing callback or a false answer
            // means the stop came first: the admission is released without audio and the worker
            // ends with StopBeforeStart.
            if (!ctx.record_first_packet || !ctx.record_first_packet()) {
              write_first_packet_line(ctx, packet->frames, packet->bytes, packet->flags, "stop_won",
                                      DiscontinuityAction::kNone);
              admission.release();
              return fail("Stop won first-packet publication", LossReason::kStopBeforeStart);
            }
            // Audio and gap are delivered before the first packet is announced, so a closed
            // encoder leaves no FirstPacket event behind.
            if (deliver_first_pcm(std::move(admission), *gap, std::move(block)) == DeliverOutcome::kClosed) {
              write_first_packet_line(ctx, packet->frames, packet->bytes, packet->flags, "encoder_closed",
                                      DiscontinuityAction::kNone);
              return fail("encoder consumer closed while admitting first WASAPI PCM",
                          LossReason::kEncoderConsumerClosed);
            }
            add_sat(ctx.stats->admitted_output_samples, length);
            // The counter is still 0 here, so a flag on the first packet is classified as
            // startup_ignored and does not degrade the capture.
            const DiscontinuityAction action = classify_discontinuity(ctx, discontinuity);
            apply_discontinuity(ctx, action);
            write_first_packet_line(ctx, packet->frames, packet->bytes, packet->flags, "accepted", action);
            (void)ctx.startup.try_send(WorkerEvent{WorkerEvent::FirstPacket{packet->flags.silent}});
            send_truth(ctx.on_truth, CaptureTruthMessage(messages::capture_truth_message::FirstPacket{
                                         ctx.capture_request_id, ctx.epoch, CapturePlatform::kWindows,
                                         packet->flags.silent}));
          }
        }
        // The first packet has already handed over its admission and block and updated the
        // counters, so it must not pass through here again.
        if (!published_first) {
          if (deliver_pcm(std::move(admission), std::move(block)) == DeliverOutcome::kClosed) {
            return fail("encoder consumer closed while admitting WASAPI PCM", LossReason::kEncoderConsumerClosed);
          }
          add_sat(ctx.stats->admitted_output_samples, length);
          apply_discontinuity(ctx, classify_discontinuity(ctx, discontinuity));
        }
      }
    }
    // Checked after the packet was handled, so audio already read from the device is not thrown
    // away by a stop.
    if (is_stopped(ctx.stop)) return PollStopped{};
    // The limit returns control to the capture loop, so that a device that always has data cannot
    // keep the endpoint check and the heartbeat from running.
    if (i + 1 >= kMaxPacketsPerPoll) return PollRunning{kMaxPacketsPerPoll};
  }
}

PollResult poll_capture_once(CaptureContext& ctx, EndpointWatch& watch, MonoInstant now, StartGate& gate,
                             loopback::Enumerator& enumerator, loopback::CaptureClient& client) {
  if (is_stopped(ctx.stop)) return PollStopped{};
  // The stop is tested again after the gate because the wait may have taken long.
  if (!wait_start_gate(gate) || is_stopped(ctx.stop)) return PollStopped{};
  if (now >= watch.next_check) {
    // The next check is set before the lookup, at least one second after this poll's time. The
    // first poll checks at once, as the watch starts out due.
    watch.next_check = now + std::chrono::seconds(1);
    auto current = enumerator.default_render_endpoint();
    // A stop that arrives during the lookup wins over its result, so a normal shutdown is not
    // reported as an endpoint change.
    if (is_stopped(ctx.stop)) return PollStopped{};
    if (!current) return fail("default render endpoint identity lookup failed", LossReason::kEndpointChanged);
    if (*current != watch.selected_id) {
      return fail("default render endpoint changed selected=" + endpoint_identity(watch.selected_id) +
                      " current=" + endpoint_identity(*current),
                  LossReason::kEndpointChanged);
    }
  }
  return admit_wasapi_packets(client, ctx);
}

// Sends Ready with a one-shot reply sender and blocks until it is answered. The result is false
// when the event cannot be queued, when the reply side goes away unanswered, or when a stop came
// in meanwhile; the caller treats each as a clean end.
bool await_ready_acceptance(Sender<WorkerEvent>& startup, const std::atomic<bool>& stop) {
  auto [ack_tx, ack_rx] = oneshot<ReadyAck>();
  if (startup.try_send(WorkerEvent{WorkerEvent::Ready{std::move(ack_tx)}}) != SendStatus::kSent) return false;
  if (!ack_rx.recv()) return false;
  return !stop.load();
}

namespace {

// The detail goes through word() because exit_detail_value has already sanitized and escaped it. A
// second pass through text() would see the escaping backslashes and replace the whole value with
// "redacted".
void write_exit_line(const WorkerInputs& in, const CaptureCounters& c, std::string_view outcome,
                     std::optional<LossReason> reason, std::optional<std::string_view> detail) {
  DiagnosticLine("exit")
      .text("capture_request_id", in.capture_request_id)
      .num("epoch", in.epoch)
      .word("outcome", outcome)
      .word("reason", exit_reason_value(reason))
      .word("detail", exit_detail_value(detail))
      .num("polls", c.polls)
      .num("empty_polls", c.empty_polls)
      .num("packets", c.packets)
      .num("frames", c.frames)
      .num("raw_bytes", c.raw_bytes)
      .num("admitted_output_samples", c.admitted_output_samples)
      .num("startup_discontinuities", c.startup_discontinuities)
      .num("midstream_discontinuities", c.midstream_discontinuities)
      .write();
}

void write_heartbeat_line(const WorkerInputs& in, const CaptureCounters& c, MonoInstant now) {
  // Stays empty until a packet has been read, and the line then says "none".
  std::optional<uint64_t> since;
  if (c.last_packet) {
    since = static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(now - *c.last_packet).count());
  }
  DiagnosticLine("heartbeat")
      .text("request_id", in.capture_request_id)
      .num("epoch", in.epoch)
      .num("polls", c.polls)
      .num("empty_polls", c.empty_polls)
      .num("packets", c.packets)
      .num("frames", c.frames)
      .num("raw_bytes", c.raw_bytes)
      .num("admitted_output_samples", c.admitted_output_samples)
      .num("startup_discontinuities", c.startup_discontinuities)
      .num("midstream_discontinuities", c.midstream_discontinuities)
      .num("since_last_packet_ms", since)
      .write();
}

// The stop was seen: what the device captured before it (still waiting in the client)
// and the converter's held-back tail go to the bridge's tail, for the cleanup to write
// before the encoder finishes. Nothing here waits on the device.
void finish_track(CaptureContext& ctx, loopback::CaptureClient& client) {
  const uint64_t stop_seen = static_cast<uint64_t>(perf_counter_100ns());
  // The bound ends the drain even if the device keeps supplying packets, so the cleanup is not
  // held up by it.
  for (uint32_t i = 0; i < kMaxPacketsPerPoll * 64; ++i) {
    auto size = client.next_packet_size();
    if (!size || !size->has_value() || **size == 0) break;
    std::vector<uint8_t> buffer(static_cast<size_t>(**size) * ctx.bytes_per_frame);
    auto packet = client.read_packet(buffer);
    // Packets stamped at or after the moment the stop was seen do not belong to the track. The
    // stamps are in the same 100 ns units as the counter read above.
    if (!packet || packet->bytes > buffer.size() || packet->qpc_hns >= stop_seen) break;
    if (packet->frames == 0) continue;
    auto samples = packet_samples(ctx, std::span<const uint8_t>(buffer.data(), packet->bytes));
    if (!samples) break;
    if (packet->flags.silent) std::fill(samples->begin(), samples->end(), 0.0f);
    // The silence goes in ahead of the packet's own samples, as in the polling path, so the tail
    // stays on wall time.
    if (packet->lost_frames > 0 && !fill_lost_span(ctx, packet->lost_frames, ctx.tail)) break;
    if (!convert_into(ctx, *samples, ctx.tail)) break;
  }
  // Flushed after the last packet, so the held-back samples land at the very end. A converter
  // failure here costs just this remainder; what the tail already holds is still handed over.
  if (ctx.normalizer) {
    if (auto rest = ctx.normalizer->finish(); rest && !rest->empty()) {
      ctx.tail.insert(ctx.tail.end(), rest->begin(), rest->end());
    }
  }
  // The tail may already hold packets that admit_wasapi_packets read after the bridge was sealed;
  // they come ahead of the ones drained here.
  if (ctx.tail.empty() || !ctx.bridge) return;
  auto slot = ctx.bridge->tail.lock();
  if (!slot.poisoned()) *slot = std::move(ctx.tail);
}

// Steps 3 to 15 of the capture, with the stats locked by the caller.
std::optional<WorkerFailure> capture(WorkerInputs& in, CaptureCounters& stats,
                                     std::unique_ptr<loopback::CaptureClient>& client, bool& started) {
  // Failures up to the start of the stream carry this reason and a prefix naming the failed step.
  // An empty result means a clean stop, including one before any audio.
  const LossReason init = LossReason::kInitFailed;
  if (!in.enumerator_factory) return fail("DeviceEnumerator: no loopback is available", init);
  auto enumerator = in.enumerator_factory();
  if (!enumerator) return fail("DeviceEnumerator: " + enumerator.error(), init);
  auto endpoint = (*enumerator)->default_render_endpoint();
  if (!endpoint) return fail("No render device: " + endpoint.error(), init);
  const std::string identity = endpoint_identity(*endpoint);
  auto activated = (*enumerator)->activate(*endpoint);
  if (!activated) return fail("AudioClient: " + activated.error(), init);
  // The client is stored in the caller's pointer, so it outlives this function and
  // run_wasapi_worker can stop and release it after the track is finished.
  client = std::move(*activated);
  auto format = client->mix_format();
  if (!format) return fail("Mix format: " + format.error(), init);
  // For 32-bit stereo this is 4 * 2 = 8 bytes. Zero would make the read buffers empty, so it is
  // refused below.
  const uint32_t bytes_per_frame = static_cast<uint32_t>(format->bits_per_sample / 8) * format->channels;
  if (bytes_per_frame == 0) return fail("WASAPI reported an empty frame format", init);
  auto periods = client->device_periods();
  if (!periods) return fail("Get periods: " + periods.error(), init);
  auto timing = derive_poll_interval(periods->default_hns);
  if (!timing) return fail(timing.error(), init);

  // Written before the stream is initialized, so the format and timing are on record even if the
  // next calls fail.
  DiagnosticLine("init")
      .text("capture_request_id", in.capture_request_id)
      .num("epoch", in.epoch)
      .word("mode", "PollingShared")
      .word("endpoint", "Render")
      .word("capture_direction", "Capture")
      .word("mix_format", std::to_string(format->sample_rate) + "Hz/" + std::to_string(format->channels) + "ch/" +
                              std::to_string(format->bits_per_sample) + "bit")
      .num("sample_rate", uint64_t{format->sample_rate})
      .num("channels", uint64_t{format->channels})
      .num("bits", uint64_t{format->bits_per_sample})
      .signed_num("default_period_hns", periods->default_hns)
      .signed_num("minimum_period_hns", periods->minimum_hns)
      .num("poll_interval_ms",
           static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(timing->interval).count()))
      .signed_num("buffer_duration_hns", timing->buffer_hns)
      .word("endpoint_id_sha256", identity)
      .write();

  if (auto s = client->initialize(timing->buffer_hns); !s) return fail("Init loopback: " + s.error(), init);
  if (auto s = client->start(); !s) return fail("Start stream: " + s.error(), init);
  // Tells the caller that the stream runs and needs a stop; before this point, releasing the
  // client is enough.
  started = true;

  EndpointWatch watch{*endpoint, in.clock->now()};
  CaptureContext ctx;
  ctx.capture_request_id = in.capture_request_id;
  ctx.epoch = in.epoch;
  ctx.startup = in.startup;
  ctx.bridge = in.bridge;
  ctx.on_level = in.on_level;
  ctx.on_truth = in.on_truth;
  ctx.record_first_packet = in.record_first_packet;
  ctx.first_packet_claimed = in.first_packet_claimed;
  ctx.outcome = in.outcome;
  ctx.stop = in.stop;
  // Points into the counters the caller has locked, so the context must not outlive that guard.
  ctx.stats = &stats;
  ctx.clock = in.clock;
  ctx.admission_hns = in.admission_hns;
  ctx.sample_rate = format->sample_rate;
  ctx.channels = format->channels;
  ctx.bits_per_sample = format->bits_per_sample;
  ctx.bytes_per_frame = bytes_per_frame;
  // The converter is made now, off the packet path (a failure shows at the first packet).
  if (auto made = encoder::StreamNormalizer::create(ctx.sample_rate, ctx.channels)) ctx.normalizer.emplace(std::move(*made));

  // Stopping before the gate opens or before Ready is accepted is a clean end, and no packet has
  // been read by then.
  if (is_stopped(in.stop) || !wait_start_gate(*in.gate) || is_stopped(in.stop)) return std::nullopt;
  if (!await_ready_acceptance(in.startup, *in.stop)) return std::nullopt;

  for (;;) {
    if (is_stopped(in.stop)) break;
    const MonoInstant now = in.clock->now();
    PollResult r = poll_capture_once(ctx, watch, now, *in.gate, **enumerator, *client);
    // A failure leaves without finish_track, so audio still in the client or the converter is not
    // added to the tail.
    if (auto* f = std::get_if<WorkerFailure>(&r)) return *f;
    if (std::holds_alternative<PollStopped>(r)) break;
    add_sat(stats.polls, 1);
    if (std::get<PollRunning>(r).packets == 0) add_sat(stats.empty_polls, 1);
    // Read again because the poll can take noticeable time, for instance in the endpoint lookup.
    const MonoInstant after = in.clock->now();
    // Heartbeats are tested once per poll, so they come at least 5 seconds apart but not at exact
    // times.
    if (after - stats.last_heartbeat >= std::chrono::seconds(5)) {
      write_heartbeat_line(in, stats, after);
      stats.last_heartbeat = after;
    }
    std::this_thread::sleep_for(timing->interval);
  }
  // Without a first packet the track has no starting point that a tail could follow.
  if (ctx.first_packet_claimed->load()) finish_track(ctx, *client);
  return std::nullopt;
}

}  // namespace

std::optional<WorkerFailure> run_wasapi_worker(WorkerInputs& in) {
  // Held for the whole run, so another thread that locks these stats waits until the worker has
  // written its exit line and released the client.
  auto stats = in.stats->lock();
  std::unique_ptr<loopback::CaptureClient> client;
  bool started = false;
  std::optional<WorkerFailure> result = capture(in, *stats, client, started);
  // The stream is stopped explicitly only after a clean end; after a failure the client is just
  // released below.
  if (!result && client && started) {
    // The server may be slow to answer now; the cleanup waits for this thread within
    // the stop's budget, so the device gets at most half of it.
    const auto limit = std::chrono::duration_cast<std::chrono::milliseconds>(in.stop_wait / 2);
    (void)client->stop(limit);
  }
  if (!result) {
    write_exit_line(in, *stats, "clean_stop", std::nullopt, std::nullopt);
  } else if (result->reason == LossReason::kInitFailed) {
    write_exit_line(in, *stats, "initialization_failure", result->reason, result->detail);
  } else {
    write_exit_line(in, *stats, "runtime_failure", result->reason, result->detail);
  }
  client.reset();
  return result;
}

// Turns the run's result into messages in a fixed order: exit line, shared outcome, startup event,
// completion. Whoever receives the completion can therefore rely on the outcome's end reason being
// set.
std::monostate wasapi_worker_main(WorkerInputs in) {
  // Sent only if this function unwinds before publishing a completion.
  struct Fallback {
    // Points at a member of the parameter `in`, which lives longer than this local object, so the
    // destructor can still send.
    Sender<WorkerCompletion>* completion;
    bool armed = true;
    ~Fallback() {
      if (armed) {
        (void)completion->send(WorkerCompletion{WorkerCompletion::Failed{
            "WASAPI worker exited without publishing a completion signal", LossReason::kWorkerPanic}});
      }
    }
  } fallback{&in.completion};

  std::optional<WorkerFailure> failure;
  // Only exceptions derived from std::exception are handled here. Another type passes through, and
  // the armed fallback sends the completion as the stack unwinds.
  try {
    failure = run_wasapi_worker(in);
  } catch (const std::exception&) {
    {
      // Unwinding has released the guard taken in run_wasapi_worker, so the stats can be locked
      // again. The inner block frees them before the completion is sent.
      auto stats = in.stats->lock();
      write_exit_line(in, *stats, "panic", LossReason::kWorkerPanic, "WASAPI worker panicked");
    }
    failure = WorkerFailure{"WASAPI worker panicked", LossReason::kWorkerPanic};
  }
  if (!failure) {
    // Disarmed before the send, so that the destructor does not add a second completion.
    fallback.armed = false;
    (void)in.completion.send(WorkerCompletion{WorkerCompletion::Clean{}});
    return {};
  }
  if (in.outcome) {
    auto o = in.outcome->lock();
    // The first end reason is kept; one set earlier elsewhere is not replaced by this failure.
    if (!o->end_reason) o->end_reason = failure->reason;
  }
  // Before the first packet is claimed, the starter may still be waiting on the startup channel
  // and needs the failure there. Afterwards it is reported through the outcome and the completion.
  if (!in.first_packet_claimed->load()) {
    (void)in.startup.try_send(WorkerEvent{WorkerEvent::Failed{failure->detail, failure->reason}});
  }
  fallback.armed = false;
  (void)in.completion.send(WorkerCompletion{WorkerCompletion::Failed{failure->detail, failure->reason}});
  return {};
}

}  // namespace vr::audio
