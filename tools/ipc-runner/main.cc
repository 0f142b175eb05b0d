// ipc-runner: the command dispatcher behind standard input and output.
//
// Input, one JSON object per line:   {"id":N,"cmd":"name","args":{...}}
//   A channel argument is written {"__channel":K}.
// Output, one JSON object per line:
//   {"id":N,"ok":true,"value":V} / {"id":N,"ok":false,"error":"text"}   answers
//   {"channel":K,"message":M}                                         channel messages
//   {"event":"name","payload":P}                                      events
// A line that is not a request is answered {"id":null,"ok":false,"error":"..."}.
// Diagnostic lines go to standard error as the program writes them. At the end of
// input the runner waits for the commands still running, then exits.
//
// Options (for tests): --session-limit-warn-ms N and --session-limit-limit-ms N
// shorten the session-length supervisor's durations; --url-opener PROGRAM replaces
// the program that opens the sign-in page (default xdg-open).
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <memory>
#include <mutex>
#include <string>

#include "audio/audio_state.h"
#include "audio/capture_commands.h"
#include "audio/commands.h"
#include "audio/diagnostic_command.h"
#include "auth/commands.h"
#include "auth/credentials.h"
#include "auth/sign_in.h"
#include "auth/token_seal.h"
#include "lib/dispatcher.h"
#include "lib/dispatcher_bodies.h"
#include "lib/mic_commands.h"
#include "mic/controller.h"
#include "mic/lifecycle.h"
#include "messages/json.h"
#include "platform/audio_device.h"
#include "platform/ipc.h"
#include "platform/runtime/runtime.h"
#include "platform/url_launch.h"
#include "upload/commands.h"
#include "session_limit/commands.h"
#include "session_limit/supervisor.h"

namespace {

using vr::messages::Json;
using vr::messages::JsonWriter;

// All output goes through here, one whole line at a time.
class Output {
 public:
  void line(const std::string& json) {
    std::lock_guard<std::mutex> l(mu_);
    std::fwrite(json.data(), 1, json.size(), stdout);
    std::fputc('\n', stdout);
    std::fflush(stdout);
  }

 private:
  std::mutex mu_;
};

class RunnerResponder final : public vr::lib::Responder {
 public:
  RunnerResponder(Output& out, Json id) : out_(out), id_(std::move(id)) {}
  void resolve(std::string json_value) override {
    std::string s;
    JsonWriter w(s);
    w.begin_object().key("id");
    vr::messages::write_json(w, id_);
    w.key("ok").boolean(true).key("value").raw(json_value).end_object();
    out_.line(s);
  }
  void reject(std::string error_text) override { out_.line(error_line(id_, error_text)); }

  static std::string error_line(const Json& id, const std::string& text) {
    std::string s;
    JsonWriter w(s);
    w.begin_object().key("id");
    vr::messages::write_json(w, id);
    w.key("ok").boolean(false).key("error").string(text).end_object();
    return s;
  }

 private:
  Output& out_;
  Json id_;
};

class RunnerChannel final : public vr::ipc::Channel {
 public:
  RunnerChannel(Output& out, uint64_t id) : out_(out), id_(id) {}
  vr::Status send(std::string json) override {
    std::string s;
    JsonWriter w(s);
    w.begin_object().key("channel").u64(id_).key("message").raw(json).end_object();
    out_.line(s);
    return {};
  }

 private:
  Output& out_;
  uint64_t id_;
};

class RunnerEvents final : public vr::ipc::EventEmitter {
 public:
  explicit RunnerEvents(Output& out) : out_(out) {}
  vr::Status emit(const std::string& name, std::string json_payload) override {
    std::string s;
    JsonWriter w(s);
    w.begin_object().key("event").string(name).key("payload").raw(json_payload).end_object();
    out_.line(s);
    return {};
  }

 private:
  Output& out_;
};

vr::lib::ChannelOpener channel_opener(Output& out) {
  return [&out](const Json& ref) -> vr::Result<vr::ipc::ChannelPtr> {
    const Json* id = ref.is_object() ? ref.find("__channel") : nullptr;
    if (id == nullptr || !id->is_u64()) {
      return vr::err("invalid type: " + vr::messages::describe(ref) + ", expected a channel reference");
    }
    return vr::ipc::ChannelPtr(std::make_shared<RunnerChannel>(out, id->as_u64()));
  };
}

struct Request {
  Json id;
  std::string cmd;
  Json args;
};

vr::Result<Request> read_request(const std::string& line) {
  auto parsed = vr::messages::parse_json(line);
  if (!parsed.ok()) return vr::err(parsed.error());
  const Json& v = *parsed;
  if (!v.is_object()) return vr::messages::invalid_type(vr::messages::describe(v), "a request object");
  const Json* id = v.find("id");
  if (id == nullptr) return vr::messages::missing_field("id");
  const Json* cmd = v.find("cmd");
  if (cmd == nullptr) return vr::messages::missing_field("cmd");
  if (!cmd->is_string()) return vr::messages::invalid_type(vr::messages::describe(*cmd), "a string");
  Json args = Json::object();
  if (const Json* a = v.find("args"); a != nullptr) {
    if (!a->is_object()) return vr::messages::invalid_type(vr::messages::describe(*a), "a map");
    args = *a;
  }
  return Request{*id, cmd->as_string(), std::move(args)};
}

struct Options {
  vr::session_limit::SupervisorOptions session_limit;
  std::string url_opener = vr::kDefaultUrlLauncher;
};

bool parse_options(int argc, char** argv, Options& o) {
  for (int i = 1; i < argc; ++i) {
    auto millis = [&](std::chrono::nanoseconds& into) {
      if (i + 1 >= argc) return false;
      char* end = nullptr;
      const unsigned long long v = std::strtoull(argv[++i], &end, 10);
      if (end == argv[i] || *end != '\0') return false;
      into = std::chrono::milliseconds(v);
      return true;
    };
    bool ok = false;
    if (std::strcmp(argv[i], "--url-opener") == 0 && i + 1 < argc) {
      o.url_opener = argv[++i];
      ok = true;
    } else if (std::strcmp(argv[i], "--session-limit-warn-ms") == 0) {
      ok = millis(o.session_limit.warn_after);
    } else if (std::strcmp(argv[i], "--session-limit-limit-ms") == 0) {
      ok = millis(o.session_limit.limit_after);
    }
    if (!ok) {
      std::fprintf(stderr, "usage: ipc-runner [--session-limit-warn-ms N] [--session-limit-limit-ms N] [--url-opener PROGRAM]\n");
      return false;
    }
  }
  return true;
}

// Every subsystem's commands that this build has. The system-audio state is created
// here, as the program's start-up creates it: it opens and tries the process-lifetime
// lock at once.
void register_commands(vr::lib::Dispatcher& d, vr::rt::Runtime& runtime, vr::ipc::EventEmitter& events,
                       const Options& options) {
  vr::audio::AudioState audio = vr::audio::create_audio_state();
  vr::audio::register_system_audio_commands(d, audio);
  vr::audio::register_capture_commands(d, runtime, audio);
  auto controller = std::make_shared<vr::mic::CaptureController>(vr::mic::process_recording_lifecycle());
  vr::lib::register_dispatcher_bodies(
      d, vr::lib::DispatcherBodyDeps{vr::audio::default_audio_host(),
                                     [controller](std::optional<std::string> id) { controller->select_device(id); },
                                     std::make_shared<vr::lib::XdgUrlOpener>()});
  vr::lib::register_mic_commands(d, runtime, vr::lib::MicCommandDeps{controller, vr::audio::default_audio_host(), {}});
  vr::audio::register_diagnostic_command(d);
  vr::session_limit::register_session_limit_commands(
      d, std::make_shared<vr::session_limit::SessionLimitSupervisor>(options.session_limit), events);

  // The emitter outlives the dispatcher's tasks (main waits for them).
  std::shared_ptr<vr::ipc::EventEmitter> shared_events(&events, [](vr::ipc::EventEmitter*) {});
  auto sealer = std::make_shared<vr::auth::TokenSealer>(std::make_shared<vr::auth::SecretServiceKeyStore>());
  auto credentials = std::make_shared<vr::auth::CredentialStore>(sealer);
  vr::auth::SignInDeps sign_in;
  sign_in.state = std::make_shared<vr::auth::AuthState>();
  sign_in.credentials = credentials;
  sign_in.open_browser = [opener = options.url_opener](const std::string& url) { return vr::launch_url(opener, url); };
  sign_in.events = shared_events;
  vr::auth::register_account_commands(d, runtime, sign_in);
  vr::upload::UploadDeps upload;
  upload.credentials = credentials;
  upload.events = shared_events;
  upload.mic_deletion = controller;
  vr::upload::register_upload_commands(d, runtime, upload);
}

}  // namespace

int main(int argc, char** argv) {
  Options options;
  if (!parse_options(argc, argv, options)) return 2;
  // A reader that goes away ends the output, not the process.
  std::signal(SIGPIPE, SIG_IGN);
  Output out;
  RunnerEvents events(out);
  vr::rt::Runtime runtime;
  vr::lib::Dispatcher dispatcher(runtime);
  register_commands(dispatcher, runtime, events, options);

  std::string line;
  while (std::getline(std::cin, line)) {
    if (line.find_first_not_of(" \t\r") == std::string::npos) continue;
    auto req = read_request(line);
    if (!req.ok()) {
      out.line(RunnerResponder::error_line(Json(), req.error()));
      continue;
    }
    auto responder = std::make_shared<RunnerResponder>(out, req->id);
    const std::string name = req->cmd;
    bool handled = dispatcher.dispatch(
        vr::lib::Call{req->cmd, std::move(req->args), responder, channel_opener(out), nullptr});
    if (!handled) responder->reject("Command " + name + " not found");
  }
  runtime.wait_idle();
  return 0;
}
