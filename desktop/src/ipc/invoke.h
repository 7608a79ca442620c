// The entry of every IPC call: the table of the 40 command names with how each
// runs, and `invoke_handler`, which the host (the GTK shell or the headless
// driver) calls once per request. The handler knows nothing of GTK.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <variant>

#include <asio/thread_pool.hpp>

#include "base/result.h"
#include "ipc/args.h"
#include "ipc/desktop_error.h"
#include "ipc/managed_state.h"

namespace quorin::ipc {

// One answer: success JSON text, or a rejection's JSON text (a DesktopError
// object, or the argument error as a JSON string).
struct Answer {
  bool ok;
  std::string json;
};

// Takes exactly one answer. It may be called from any thread; a host that must
// deliver on its main loop posts from here.
using Responder = std::function<void(Answer)>;

struct Request {
  std::string command;
  Body body;
  Responder responder;
};

// What a command body answers with when it does not succeed.
struct Rejection {
  std::variant<DesktopError, ArgError> what;
  Rejection(DesktopError e) : what(std::move(e)) {}
  Rejection(core::CoreError e) : what(DesktopError(std::move(e))) {}
  Rejection(ArgError e) : what(std::move(e)) {}
};

// A command's result: its success answer as compact JSON text, or a rejection.
using Outcome = Result<std::string, Rejection>;

// Compact JSON text of a value; `null_answer()` is the answer of a command
// that returns nothing.
std::string to_json_text(const nlohmann::ordered_json& v);
inline std::string null_answer() { return "null"; }
// A JSON string holding the base64url form of the bytes (b64_response).
std::string b64_response(mls::ByteView bytes);

struct Invocation {
  std::string_view command;
  Args args;
  ManagedState& state;
};

using CommandFn = std::function<Outcome(Invocation&)>;

// The answer of a body that answers later: takes its outcome exactly once,
// from any thread.
using Later = std::function<void(Outcome)>;
// A body whose work ends after it returns (shell_notify waits for the
// notification service, on the main loop): it reads its arguments, starts
// the work and answers through `later`, errors included. It runs in its
// command's mode like any other body; only its answer comes later.
using LaterCommandFn = std::function<void(Invocation&, Later)>;

enum class RunMode { Task, Inline };

class CommandTable {
 public:
  // The mode of a name of the table, or nullopt for a name outside it.
  static std::optional<RunMode> mode_of(std::string_view command);
  // Registers the body of a command of the table. A name of the table whose
  // body is not registered answers like an unknown name.
  void add(std::string_view command, CommandFn fn);
  // Registers a body that answers later.
  void add_later(std::string_view command, LaterCommandFn fn);
  // The body registered by `add` / by `add_later`, or null.
  const CommandFn* find(std::string_view command) const;
  const LaterCommandFn* find_later(std::string_view command) const;

 private:
  std::map<std::string, CommandFn, std::less<>> bodies_;
  std::map<std::string, LaterCommandFn, std::less<>> later_bodies_;
};

// Dispatches one request. Returns false, answering nothing, when the name is
// not a registered command (the host then answers "Command {} not found");
// otherwise the request is consumed: an inline command runs before the
// return (and is answered then, unless its body answers later), a task
// command runs later on `pool`.
bool invoke_handler(const CommandTable& table, ManagedState& state, asio::thread_pool& pool,
                    Request request);

// The host's text for a name that is not a command.
std::string command_not_found(std::string_view command);

}  // namespace quorin::ipc
