/*
 * Coordinates a capture's start, its worker and its cleanup through mutex-guarded values. Writers
 * change a value under its lock and notify after releasing it, while waiters test it under the
 * same lock, so no wake-up is lost. The gate and the owner each add an atomic closed flag, re-read
 * under the lock to settle a late arrival against the close. Close the gate before waiting on its
 * count, or new publications can still enter.
 */
#include "audio/capture_parts.h"

#include <limits>

namespace vr::audio {

bool enter_publication(PublicationGate& gate) {
  if (gate.closed.load(std::memory_order_acquire)) return false;
  auto g = gate.count.lock();
  // The flag is read again because the gate may close while this thread waits for the lock. A
  // waiter that locks after the close either sees this entry counted or makes it fail here.
  if (g.poisoned() || gate.closed.load(std::memory_order_acquire)) return false;
  if (*g != std::numeric_limits<uint64_t>::max()) ++*g;
  return true;
}

void leave_publication(PublicationGate& gate) {
  {
    auto g = gate.count.lock();
    if (g.poisoned()) return;
    if (*g > 0) --*g;
  }
  gate.changed.notify_all();
}

void close_publication_gate(PublicationGate& gate) {
  gate.closed.store(true, std::memory_order_release);
  gate.changed.notify_all();
}

bool wait_publications_done(PublicationGate& gate) {
  auto g = gate.count.lock();
  if (g.poisoned()) return false;
  gate.changed.wait(g.native(), [&] { return *g == 0; });
  return true;
}

bool wait_publications_done_until(PublicationGate& gate, MonoInstant deadline, const MonotonicClock& clock) {
  auto g = gate.count.lock();
  if (g.poisoned()) return false;
  return wait_until_on(gate.changed, g.native(), deadline, clock, [&] { return *g == 0; });
}

void hand_over_to_cleanup(CleanupOwner& owner, DeferredAction action) {
  {
    // run_deferred_cleanup sets the flag before it locks the queue, so an action is either pushed
    // before the swap or finds the owner closed and runs below.
    auto g = owner.actions.lock();
    if (!g.poisoned() && !owner.closed.load(std::memory_order_acquire)) {
      g->push_back(std::move(action));
      return;
    }
  }
  action();
}

void run_deferred_cleanup(CleanupOwner& owner) {
  owner.closed.store(true, std::memory_order_release);
  // Running from a local list leaves the lock free, so an action may itself call
  // hand_over_to_cleanup without deadlock.
  std::vector<DeferredAction> taken;
  {
    auto g = owner.actions.lock();
    if (!g.poisoned()) taken.swap(*g);
  }
  for (auto& action : taken) {
    action();
    // Releases what the action captured before the next one runs.
    action = DeferredAction();
  }
}

namespace {
void leave_pending(StartGate& gate, StartGateState to) {
  {
    auto g = gate.state.lock();  // a poisoned gate is used all the same
    if (*g != StartGateState::kPending) return;
    *g = to;
  }
  gate.changed.notify_all();
}
}  // namespace

void open_start_gate(StartGate& gate) { leave_pending(gate, StartGateState::kOpen); }
void abandon_start_gate(StartGate& gate) { leave_pending(gate, StartGateState::kAbandoned); }

std::shared_ptr<PcmBridge> new_pcm_bridge(encoder::EncoderSender sender) {
  auto bridge = std::make_shared<PcmBridge>();
  *bridge->sender.lock() = std::move(sender);
  return bridge;
}

void publish_terminal(TerminalSlot& slot, messages::TerminalRecord record) {
  {
    auto g = slot.record.lock();
    if (g.poisoned() || g->has_value()) return;
    *g = std::move(record);
  }
  slot.filled.notify_all();
}

std::optional<messages::TerminalRecord> wait_for_terminal(TerminalSlot& slot, MonoInstant deadline,
                                                          const MonotonicClock& clock) {
  auto g = slot.record.lock();
  if (g.poisoned()) return std::nullopt;
  if (!wait_until_on(slot.filled, g.native(), deadline, clock, [&] { return g->has_value(); })) {
    return std::nullopt;
  }
  return *g;
}

}  // namespace vr::audio
