#include "ipc/invoke.h"

#include <array>
#include <atomic>
#include <exception>
#include <memory>
#include <utility>

#include <asio/post.hpp>
#include <fmt/format.h>

#include "ipc/base64url.h"

namespace quorin::ipc {
namespace {

struct TableEntry {
  std::string_view name;
  RunMode mode;
};

constexpr RunMode T = RunMode::Task;
constexpr RunMode I = RunMode::Inline;

// Every command of the bridge and how it runs: 35 tasks, 5 inline.
constexpr std::array<TableEntry, 40> kCommands = {{
    {"core_open_device", T},       {"core_close_device", T},
    {"core_delete_device", T},     {"keychain_get", T},
    {"keychain_set", T},           {"keychain_delete", T},
    {"core_create_group", T},      {"core_key_package", T},
    {"core_signature_key", T},     {"core_encrypt", T},
    {"core_epoch", T},             {"core_is_active", T},
    {"core_members", T},           {"core_member_keys", T},
    {"core_export_secret", T},     {"core_export_pending_secret", T},
    {"core_add_members", T},       {"core_remove_members", T},
    {"core_commit_change", T},     {"core_merge_pending_commit", T},
    {"core_discard_pending_commit", T}, {"core_process", T},
    {"core_join", T},              {"core_join_chat", T},
    {"core_rejoin_chat", T},       {"core_receive", T},
    {"core_commit_accepted", T},   {"core_record_sent", T},
    {"core_record", T},            {"core_history", T},
    {"core_handled_through", T},   {"link_begin", T},
    {"link_code_url", T},          {"link_complete", T},
    {"link_cancel", T},            {"shell_app_info", I},
    {"shell_set_labels", I},       {"shell_set_unread", I},
    {"shell_notify", I},           {"shell_install_update", I},
}};

Answer to_answer(Outcome outcome) {
  if (outcome.ok()) return Answer{true, std::move(outcome).value()};
  Rejection r = std::move(outcome).error();
  if (auto* e = std::get_if<DesktopError>(&r.what)) return Answer{false, serialize_desktop_error(*e)};
  return Answer{false, to_json_text(std::get<ArgError>(r.what).text)};
}

// Runs one command to its answer. A body is written to return its errors as
// values; anything thrown is still answered, once, instead of ending the
// process or leaving the caller waiting.
Answer run(const CommandFn& fn, ManagedState& state, const Request& request) {
  try {
    Invocation inv{request.command, Args(request.command, request.body), state};
    return to_answer(fn(inv));
  } catch (const std::exception& e) {
    return Answer{false, to_json_text(fmt::format("command {} failed: {}", request.command, e.what()))};
  } catch (...) {
    return Answer{false, to_json_text(fmt::format("command {} failed", request.command))};
  }
}

// Runs a body that answers later. Whatever happens, exactly one answer goes
// out: the first outcome given to `later`, or the failure of a body that
// throws before giving one.
void run_later(const LaterCommandFn& fn, ManagedState& state, Request& request) {
  auto answered = std::make_shared<std::atomic<bool>>(false);
  auto responder = std::make_shared<Responder>(std::move(request.responder));
  auto answer = [answered, responder](Answer a) {
    if (!answered->exchange(true)) (*responder)(std::move(a));
  };
  try {
    Invocation inv{request.command, Args(request.command, request.body), state};
    fn(inv, [answer](Outcome o) { answer(to_answer(std::move(o))); });
  } catch (const std::exception& e) {
    answer(Answer{false, to_json_text(fmt::format("command {} failed: {}", request.command, e.what()))});
  } catch (...) {
    answer(Answer{false, to_json_text(fmt::format("command {} failed", request.command))});
  }
}

}  // namespace

std::string to_json_text(const nlohmann::ordered_json& v) {
  return v.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

std::string b64_response(mls::ByteView bytes) { return to_json_text(b64url_encode(bytes)); }

std::optional<RunMode> CommandTable::mode_of(std::string_view command) {
  for (const auto& e : kCommands)
    if (e.name == command) return e.mode;
  return std::nullopt;
}

void CommandTable::add(std::string_view command, CommandFn fn) {
  if (!mode_of(command)) std::terminate();  // a programming error: not a command of the bridge
  bodies_[std::string(command)] = std::move(fn);
}

void CommandTable::add_later(std::string_view command, LaterCommandFn fn) {
  if (!mode_of(command)) std::terminate();  // a programming error: not a command of the bridge
  later_bodies_[std::string(command)] = std::move(fn);
}

const CommandFn* CommandTable::find(std::string_view command) const {
  auto it = bodies_.find(command);
  return it == bodies_.end() ? nullptr : &it->second;
}

const LaterCommandFn* CommandTable::find_later(std::string_view command) const {
  auto it = later_bodies_.find(command);
  return it == later_bodies_.end() ? nullptr : &it->second;
}

std::string command_not_found(std::string_view command) {
  return fmt::format("Command {} not found", command);
}

bool invoke_handler(const CommandTable& table, ManagedState& state, asio::thread_pool& pool,
                    Request request) {
  const auto mode = CommandTable::mode_of(request.command);
  if (!mode) return false;
  if (const LaterCommandFn* later = table.find_later(request.command)) {
    if (*mode == RunMode::Inline) {
      run_later(*later, state, request);
    } else {
      asio::post(pool, [later, &state, request = std::move(request)]() mutable {
        run_later(*later, state, request);
      });
    }
    return true;
  }
  const CommandFn* fn = table.find(request.command);
  if (!fn) return false;
  if (*mode == RunMode::Inline) {
    Answer a = run(*fn, state, request);
    request.responder(std::move(a));
    return true;
  }
  // The table outlives every task (it is built once before the loop starts),
  // so the task may hold the body by address.
  asio::post(pool, [fn, &state, request = std::move(request)]() mutable {
    Answer a = run(*fn, state, request);
    request.responder(std::move(a));
  });
  return true;
}

}  // namespace quorin::ipc
