#pragma once
// The microphone commands that run as tasks: permission, level monitor, capture start
// with its confirmation handshake, stop, cancel, mute and resolution. They reach the
// recording lifecycle only through the CaptureController.
#include <chrono>
#include <memory>

#include "lib/dispatcher.h"
#include "mic/controller.h"
#include "mic/mic_stream.h"
#include "platform/audio_device.h"
#include "platform/runtime/runtime.h"

namespace vr::lib {

inline constexpr char kNoLiveCaptureForEpoch[] = "no live microphone capture for this session and epoch";
inline constexpr char kDeviceLostBeforeConfirm[] = "microphone device became unavailable before capture was confirmed";
inline constexpr char kCaptureNotConfirmed[] = "microphone capture could not be confirmed";
inline constexpr std::chrono::milliseconds kConfirmTimeout{1500};
inline constexpr std::chrono::milliseconds kConfirmPoll{25};

struct MicCommandDeps {
  std::shared_ptr<mic::CaptureController> controller;
  std::shared_ptr<audio::AudioHost> audio_host;
  mic::MicStreamDeps stream;  // the stream's host and clock (defaults when empty)
};

enum class Confirmation { kConfirmed, kDeviceLost, kTimedOut };

// Looks at the feed's handshake about every 25 ms on the runtime's timer until it
// is Live or Failed or `timeout` has passed; never holds a thread while waiting.
rt::Task<Confirmation> wait_for_capture_confirmation(rt::Runtime& runtime, std::shared_ptr<mic::MicCaptureFeed> feed,
                                                     std::chrono::milliseconds timeout);

// Installs the nine task commands; select_mic_device stores through the controller.
void register_mic_commands(Dispatcher& dispatcher, rt::Runtime& runtime, MicCommandDeps deps);

}  // namespace vr::lib
