// ipc-runner: the command dispatcher behind standard input and output.
//
// Input, one JSON object per line:   {"id":N,"cmd":"name","args":{...}}
//   A channel argument is written {"__channel":K}.
// Output, one JSON object per line:
//   {"id":N,"ok":true,"value":V} / {"id":N,"ok":false,"error":"text"}   answers
//   {"channel":K,"message":M}                                         channel messages
//   {"event":"name","payload":P}                                      events
// A line that is not a request is answered {"id":null,"ok":false,"error":"..."}, and so
// is a line longer than vr::ipc::kMaxMessageBytes ("message too large: ..."), which is
// refused before it is parsed.
// Diagnostic lines go to standard error as the program writes them. At the end of
// input the runner waits for the commands still running, then exits.
//
// Options (for tests): --session-limit-warn-ms N and --session-limit-limit-ms N
// shorten the session-length supervisor's durations; --url-opener PROGRAM replaces
// the program that opens the sign-in page (default xdg-open).
//
// The window's plugin commands that need no window run here too, behind the same
// grant: the updater's check, download and install, and the process plugin's
// restart. The updater's build settings can be replaced here, and only here (the
// program has no such options): --update-endpoint URL, --update-public-key BASE64,
// --update-ca-file PEM (an extra trusted certificate, for a loopback TLS server),
// --update-stall-seconds N, --update-deadline-seconds N (each transfer's overall
// limit), --update-manifest-limit BYTES, --update-package-limit BYTES, and
// --update-exit-before-swap, which ends the process with code 75 after the package
// is unpacked and before the folders are exchanged (an interrupted install), or
// --update-wait-before-swap FILE, which there makes FILE.waiting and waits until FILE
// exists (an install held half-way).
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <type_traits>
#include <vector>

#include "app/services.h"
#include "lib/dispatcher.h"
#include "messages/json.h"
#include "platform/ipc.h"
#include "platform/runtime/runtime.h"
#include "platform/url_launch.h"
#include "session_limit/supervisor.h"
#include "shell/grants.h"
#include "shell/relaunch.h"
#include "shell/updater.h"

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

// The parsed line is taken apart, not copied: its arguments move into the call.
vr::Result<Request> read_request(const std::string& line) {
  auto parsed = vr::messages::parse_json(line);
  if (!parsed.ok()) return vr::err(parsed.error());
  Json& v = *parsed;
  if (!v.is_object()) return vr::messages::invalid_type(vr::messages::describe(v), "a request object");
  Json* id = nullptr;
  Json* cmd = nullptr;
  Json* args = nullptr;
  for (auto& [key, value] : v.members()) {  // the first of each, as find() would
    if (key == "id" && id == nullptr) id = &value;
    if (key == "cmd" && cmd == nullptr) cmd = &value;
    if (key == "args" && args == nullptr) args = &value;
  }
  if (id == nullptr) return vr::messages::missing_field("id");
  if (cmd == nullptr) return vr::messages::missing_field("cmd");
  if (!cmd->is_string()) return vr::messages::invalid_type(vr::messages::describe(*cmd), "a string");
  if (args != nullptr && !args->is_object()) return vr::messages::invalid_type(vr::messages::describe(*args), "a map");
  return Request{std::move(*id), cmd->as_string(), args != nullptr ? std::move(*args) : Json::object()};
}

enum class LineRead { kLine, kTooLong, kEnd };

// Reads lines of at most vr::ipc::kMaxMessageBytes bytes (the line break not counted)
// from a descriptor, a block at a time. A longer line is read to its end and thrown
// away without being kept.
class LineReader {
 public:
  explicit LineReader(int fd) : fd_(fd), buf_(size_t{64} << 10) {}

  LineRead next(std::string& line) {
    line.clear();
    bool too_long = false;
    for (;;) {
      if (pos_ == len_) {
        const ssize_t n = ::read(fd_, buf_.data(), buf_.size());
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
          if (too_long) return LineRead::kTooLong;
          return line.empty() ? LineRead::kEnd : LineRead::kLine;
        }
        pos_ = 0;
        len_ = static_cast<size_t>(n);
      }
      const char* start = buf_.data() + pos_;
      const auto* nl = static_cast<const char*>(std::memchr(start, '\n', len_ - pos_));
      const size_t take = nl != nullptr ? static_cast<size_t>(nl - start) : len_ - pos_;
      if (!too_long) {
        if (line.size() + take > vr::ipc::kMaxMessageBytes) {
          too_long = true;
          std::string().swap(line);
        } else {
          line.append(start, take);
        }
      }
      pos_ += take;
      if (nl != nullptr) {
        ++pos_;
        return too_long ? LineRead::kTooLong : LineRead::kLine;
      }
    }
  }

 private:
  int fd_;
  std::vector<char> buf_;
  size_t pos_ = 0;
  size_t len_ = 0;
};

struct Options {
  vr::session_limit::SupervisorOptions session_limit;
  std::string url_opener = vr::kDefaultUrlLauncher;
  vr::shell::UpdaterConfig updater = vr::shell::default_updater_config();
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
    auto text = [&](std::string& into) {
      if (i + 1 >= argc) return false;
      into = argv[++i];
      return true;
    };
    auto count = [&](auto& into) {
      if (i + 1 >= argc) return false;
      char* end = nullptr;
      const unsigned long long v = std::strtoull(argv[++i], &end, 10);
      if (end == argv[i] || *end != '\0') return false;
      into = static_cast<std::remove_reference_t<decltype(into)>>(v);
      return true;
    };
    auto& up = o.updater;
    bool ok = false;
    if (std::strcmp(argv[i], "--update-endpoint") == 0) {
      ok = text(up.endpoint);
    } else if (std::strcmp(argv[i], "--update-public-key") == 0) {
      ok = text(up.public_key);
    } else if (std::strcmp(argv[i], "--update-ca-file") == 0) {
      ok = text(up.manifest_fetch.ca_file);
      up.package_fetch.ca_file = up.manifest_fetch.ca_file;
    } else if (std::strcmp(argv[i], "--update-stall-seconds") == 0) {
      long long s = 0;
      ok = count(s);
      up.manifest_fetch.stall_timeout = up.package_fetch.stall_timeout = std::chrono::seconds(s);
    } else if (std::strcmp(argv[i], "--update-deadline-seconds") == 0) {
      long long s = 0;
      ok = count(s);
      up.manifest_fetch.deadline = up.package_fetch.deadline = std::chrono::seconds(s);
    } else if (std::strcmp(argv[i], "--update-wait-before-swap") == 0 && i + 1 < argc) {
      const std::string file = argv[++i];
      up.before_swap = [file] {
        if (FILE* f = std::fopen((file + ".waiting").c_str(), "w")) std::fclose(f);
        while (::access(file.c_str(), F_OK) != 0) ::usleep(20000);
      };
      ok = true;
    } else if (std::strcmp(argv[i], "--update-manifest-limit") == 0) {
      ok = count(up.manifest_fetch.max_bytes);
    } else if (std::strcmp(argv[i], "--update-package-limit") == 0) {
      ok = count(up.package_fetch.max_bytes);
    } else if (std::strcmp(argv[i], "--update-exit-before-swap") == 0) {
      up.before_swap = [] {
        std::fflush(nullptr);
        ::_exit(75);
      };
      ok = true;
    } else if (std::strcmp(argv[i], "--url-opener") == 0 && i + 1 < argc) {
      o.url_opener = argv[++i];
      ok = true;
    } else if (std::strcmp(argv[i], "--session-limit-warn-ms") == 0) {
      ok = millis(o.session_limit.warn_after);
    } else if (std::strcmp(argv[i], "--session-limit-limit-ms") == 0) {
      ok = millis(o.session_limit.limit_after);
    }
    if (!ok) {
      std::fprintf(stderr,
                   "usage: ipc-runner [--session-limit-warn-ms N] [--session-limit-limit-ms N] [--url-opener PROGRAM]\n"
                   "  [--update-endpoint URL] [--update-public-key BASE64] [--update-ca-file PEM]\n"
                   "  [--update-stall-seconds N] [--update-deadline-seconds N] [--update-manifest-limit BYTES]\n"
                   "  [--update-package-limit BYTES] [--update-exit-before-swap] [--update-wait-before-swap FILE]\n");
      return false;
    }
  }
  return true;
}

}  // namespace

// Under ThreadSanitizer: GLib's D-Bus worker (the secret store goes through it)
// and GObject's type lock synchronise with atomics and futexes TSan cannot see in the
// uninstrumented libraries; reports from inside GLib are dropped. Our own code stays checked.
extern "C" const char* __tsan_default_suppressions() {
  return "called_from_lib:libglib-2.0.so\ncalled_from_lib:libgio-2.0.so\ncalled_from_lib:libgobject-2.0.so\n"
         "called_from_lib:libsecret-1.so\nrace:libglib-2.0.so\nrace:libgio-2.0.so\nrace:libgobject-2.0.so\n"
         "mutex:libglib-2.0.so\nmutex:libgobject-2.0.so\nmutex:libgio-2.0.so\n"
         // libpulse sets up its mutexes where ThreadSanitizer cannot see them.
         "called_from_lib:libpulse.so\ncalled_from_lib:libpulsecommon\nrace:libpulsecommon\nrace:libpulse.so\n"
         "mutex:libpulsecommon\nmutex:libpulse.so\n";
}

int main(int argc, char** argv) {
  Options options;
  if (!parse_options(argc, argv, options)) return 2;
  // A reader that goes away ends the output, not the process.
  std::signal(SIGPIPE, SIG_IGN);
  Output out;
  RunnerEvents events(out);
  vr::rt::Runtime runtime;
  vr::lib::Dispatcher dispatcher(runtime);
  auto services = vr::app::install_services(dispatcher, runtime, events, vr::app::ServiceOptions{options.session_limit, options.url_opener});
  vr::shell::UpdaterPlugin updater(std::move(options.updater), vr::shell::system_process_control());

  std::string line;
  LineReader input(STDIN_FILENO);
  for (;;) {
    const LineRead got = input.next(line);
    if (got == LineRead::kEnd) break;
    if (got == LineRead::kTooLong) {
      out.line(RunnerResponder::error_line(Json(), vr::ipc::message_too_large_error()));
      continue;
    }
    if (line.find_first_not_of(" \t\r") == std::string::npos) continue;
    auto req = read_request(line);
    if (!req.ok()) {
      out.line(RunnerResponder::error_line(Json(), req.error()));
      continue;
    }
    auto responder = std::make_shared<RunnerResponder>(out, req->id);
    const std::string name = req->cmd;
    if (const auto plugin = vr::shell::split_command_name(name); plugin.is_plugin) {
      // As the window's own page calls them.
      if (auto granted = vr::shell::check_grant(name, vr::shell::Caller{"main", true}); !granted) {
        responder->reject(granted.error());
      } else if (plugin.plugin == "updater") {
        if (!updater.call(plugin.command, req->args, responder, channel_opener(out))) {
          responder->reject(vr::shell::not_found_text(name));
        }
      } else if (plugin.plugin == "process" && plugin.command == "restart") {
        auto r = vr::shell::restart_app(vr::shell::system_process_control());
        responder->reject(r.ok() ? std::string("restart returned") : r.error());
      } else {
        responder->reject(vr::shell::not_found_text(name));
      }
      continue;
    }
    bool handled = dispatcher.dispatch(
        vr::lib::Call{req->cmd, std::move(req->args), responder, channel_opener(out), nullptr});
    if (!handled) responder->reject("Command " + name + " not found");
  }
  runtime.wait_idle();
  updater.wait_idle();
  return 0;
}
