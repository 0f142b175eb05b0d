#pragma once
// The command dispatcher: the front end's only way into native code.
//
// Every call names one of 43 commands (matched byte for byte). Inline commands read
// their arguments, run and answer before dispatch() returns; task commands are handed
// to the async runtime, which reads the arguments, runs the body and answers later.
// A name that is not a command is not handled: dispatch() returns false and leaves
// the refusal to the shell.
//
// Arguments are read by kind before any body runs; the first that fails refuses the
// call with "invalid args `{key}` for command `{name}`: {reason}".
//
// Each subsystem plugs its bodies in with set_inline()/set_task(), usually from one
// register_*_commands() function of its own; until then a command reads its
// arguments and answers "command {name} is not available in this build".
#include <any>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <unordered_map>
#include <variant>
#include <vector>

#include "messages/json.h"
#include "platform/fatal.h"
#include "platform/ipc.h"
#include "platform/result.h"
#include "platform/runtime/runtime.h"

namespace vr::lib {

using messages::Json;

enum class Runs { kInline, kTask };

enum class ArgKind {
  kString,
  kOptString,
  kU64,
  kOptU64,
  kF64,
  kOptF64,
  kBool,
  kOptBool,
  kStringList,
  kOptJson,
  kChannel,
  kStopCaptureArgs,
  kSuccessorCleanupArgs,
  kOptPillEdge,
  kDiagnosticEvent,
};

bool is_optional(ArgKind kind);

struct ArgSpec {
  std::string_view key;
  ArgKind kind;
};

struct CommandSpec {
  std::string_view name;
  Runs runs;
  std::vector<ArgSpec> args;  // in reading order
};

// The 43 commands, in a fixed order.
const std::vector<CommandSpec>& command_table();
// Exact, byte-for-byte lookup; nullptr for any other name.
const CommandSpec* find_command(std::string_view name);

// The values read for one call. An absent optional argument holds monostate; the
// composite kinds (StopCaptureArgs, SuccessorCleanupArgs, PillEdge, the diagnostic
// event) are held as std::any of their message type.
using ArgValue = std::variant<std::monostate, std::string, uint64_t, double, bool, std::vector<std::string>,
                              Json, ipc::ChannelPtr, std::any>;

// Reader of a composite kind: the message type's own JSON reader, its value wrapped.
using CompositeReader = Result<std::any> (*)(const Json&);
CompositeReader composite_reader(ArgKind kind);

class Args {
 public:
  Args() = default;
  void add(std::string_view key, ArgValue value) { values_.emplace_back(key, std::move(value)); }

  // Required arguments. Asking for a key the command does not have, or with the
  // wrong kind, is a broken invariant (fatal).
  const std::string& string(std::string_view key) const { return get<std::string>(key); }
  uint64_t u64(std::string_view key) const { return get<uint64_t>(key); }
  double f64(std::string_view key) const { return get<double>(key); }
  bool boolean(std::string_view key) const { return get<bool>(key); }
  const std::vector<std::string>& strings(std::string_view key) const {
    return get<std::vector<std::string>>(key);
  }
  const ipc::ChannelPtr& channel(std::string_view key) const { return get<ipc::ChannelPtr>(key); }

  // Optional arguments: nullopt when missing or null.
  std::optional<std::string> opt_string(std::string_view key) const { return opt<std::string>(key); }
  std::optional<uint64_t> opt_u64(std::string_view key) const { return opt<uint64_t>(key); }
  std::optional<double> opt_f64(std::string_view key) const { return opt<double>(key); }
  std::optional<bool> opt_bool(std::string_view key) const { return opt<bool>(key); }
  std::optional<Json> opt_json(std::string_view key) const { return opt<Json>(key); }

  template <class T>
  const T& get(std::string_view key) const;
  template <class T>
  std::optional<T> opt(std::string_view key) const;

 private:
  const ArgValue& find(std::string_view key) const;
  std::vector<std::pair<std::string_view, ArgValue>> values_;
};

// Answers one call exactly once: with a JSON value (the front end's promise
// resolves) or an error text (it rejects with that string).
class Responder {
 public:
  virtual ~Responder() = default;
  virtual void resolve(std::string json_value) = 0;
  virtual void reject(std::string error_text) = 0;
};

// Turns a channel argument (the shell's own reference format) into the call's
// channel, or gives the refusal reason.
using ChannelOpener = std::function<Result<ipc::ChannelPtr>(const Json& reference)>;

struct Call {
  std::string name;
  Json payload;  // an object; each argument is the member under its key
  std::shared_ptr<Responder> responder;
  ChannelOpener open_channel;
  std::shared_ptr<void> window;  // the calling window, opaque here
};

// What a body sees of its call.
struct Invocation {
  std::string_view name;
  Args args;
  std::shared_ptr<void> window;
};

// The JSON text of the answer value ("null" for none), or the error text.
using Answer = Result<std::string>;
using InlineBody = std::function<Answer(const Invocation&)>;
using TaskBody = std::function<rt::Task<Answer>(Invocation)>;

inline Answer null_answer() { return std::string("null"); }
std::string not_available_text(std::string_view name);

// Reads the arguments of `spec` from `payload`, in order; the first failure gives
// the full refusal text.
Result<Args> read_args(const CommandSpec& spec, const Json& payload, const ChannelOpener& open_channel);

class Dispatcher {
 public:
  explicit Dispatcher(rt::Runtime& runtime);

  // Installs a body. The name must be a command of that kind (fatal otherwise).
  void set_inline(std::string_view name, InlineBody body);
  void set_task(std::string_view name, TaskBody body);

  // True when the call names a command (it is then answered, now or by its task);
  // false otherwise (the call is dropped unanswered).
  bool dispatch(Call call);

 private:
  struct Entry {
    const CommandSpec* spec;
    InlineBody inline_body;
    TaskBody task_body;
  };
  Entry& entry(std::string_view name, Runs runs);
  static rt::Task<void> run_task(const Entry* entry, Call call);

  rt::Runtime& runtime_;
  std::unordered_map<std::string_view, Entry> entries_;
};

namespace detail {
template <class T>
const T* arg_ptr(const ArgValue& v) {
  if constexpr (std::is_same_v<T, std::string> || std::is_same_v<T, uint64_t> || std::is_same_v<T, double> ||
                std::is_same_v<T, bool> || std::is_same_v<T, std::vector<std::string>> ||
                std::is_same_v<T, Json> || std::is_same_v<T, ipc::ChannelPtr>) {
    return std::get_if<T>(&v);
  } else {
    const std::any* a = std::get_if<std::any>(&v);
    return a ? std::any_cast<T>(a) : nullptr;
  }
}
}  // namespace detail

template <class T>
const T& Args::get(std::string_view key) const {
  if (const T* p = detail::arg_ptr<T>(find(key))) return *p;
  fatal("argument `" + std::string(key) + "` read with the wrong kind");
}

template <class T>
std::optional<T> Args::opt(std::string_view key) const {
  const ArgValue& v = find(key);
  if (std::holds_alternative<std::monostate>(v)) return std::nullopt;
  if (const T* p = detail::arg_ptr<T>(v)) return *p;
  fatal("argument `" + std::string(key) + "` read with the wrong kind");
}

}  // namespace vr::lib
