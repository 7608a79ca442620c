// quorin-ipc: drives every command of the bridge without a window. One JSON
// request per line on standard input,
//   {"id": any, "cmd": "core_epoch", "args": {...}}   ("args" absent means {})
//   {"id": any, "cmd": "...", "bytes": "<base64url>"}  (a raw-bytes payload)
// and one JSON line per request on standard output:
//   {"id": ..., "ok": true, "value": <answer>}
//   {"id": ..., "ok": false, "error": <the rejection as the web side gets it>}
// Each line is answered, in order, before the next is read; a line that is
// not a request (a blank one too) is answered with an error; a line longer
// than the JSON reader takes is answered so without being kept. --data-dir names the
// application data folder (the device databases go in its folder "devices");
// by default it is the desktop program's own.
#include <cstdlib>
#include <filesystem>
#include <future>
#include <iostream>
#include <string>

#include "ipc/base64url.h"
#include "ipc/invoke.h"
#include "lib/app.h"
#include "lib/app_folders.h"
#ifdef QUORIN_WITH_SHELL
#include "shell/context.h"
#include "shell/headless_host.h"
#include "shell/pending_update.h"
#include "shell/shell_commands.h"
#include "shell/shell_state.h"
#endif

namespace {

using namespace quorin;
using Json = nlohmann::ordered_json;

void usage() {
  std::cerr << "usage: quorin-ipc [--data-dir DIR] [--keychain system|memory]\n";
  std::exit(2);
}

std::string line_answer(const Json& id, const ipc::Answer& a) {
  return "{\"id\":" + ipc::to_json_text(id) + (a.ok ? ",\"ok\":true,\"value\":" : ",\"ok\":false,\"error\":") +
         a.json + "}";
}

// The request's argument body: "args" with what the parser noted inside it
// re-rooted, or the decoded "bytes".
Result<ipc::Body, std::string> request_body(ipc::JsonBody& line) {
  Json& v = line.value;
  if (v.contains("bytes")) {
    if (!v["bytes"].is_string()) return Err{std::string("\"bytes\" must be base64url text")};
    auto bytes = ipc::b64url_decode(v["bytes"].get<std::string>());
    if (!bytes.ok()) return Err{"\"bytes\": " + bytes.error()};
    return ipc::Body(std::move(bytes).value());
  }
  if (!v.contains("args")) return ipc::Body(ipc::JsonBody{Json::object(), {}});
  return ipc::Body(line.take_member("args"));
}

// Reads one line without its newline into `line`, keeping at most
// ipc::kMaxJsonText bytes of it; `too_long` tells whether more followed.
// False at the end of the input.
bool read_line(std::istream& in, std::string& line, bool& too_long) {
  line.clear();
  too_long = false;
  std::streambuf* buf = in.rdbuf();
  bool any = false;
  for (int c = buf->sbumpc(); c != std::char_traits<char>::eof(); c = buf->sbumpc()) {
    if (c == '\n') return true;
    any = true;
    if (line.size() < ipc::kMaxJsonText) line.push_back(static_cast<char>(c));
    else too_long = true;
  }
  return any;
}

std::filesystem::path default_data_dir() {
  // The platform's per-user data folder, as the desktop program uses it.
  if (const char* x = std::getenv("XDG_DATA_HOME"); x && *x) return app::app_folder(x);
  const char* home = std::getenv("HOME");
  return app::app_folder(std::filesystem::path(home ? home : ".") / ".local/share");
}

}  // namespace

int main(int argc, char** argv) {
  std::filesystem::path data_dir;
  app::KeychainKind keychain = app::KeychainKind::System;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    if (a == "--data-dir" && i + 1 < argc) data_dir = argv[++i];
    else if (a == "--keychain" && i + 1 < argc) {
      std::string k = argv[++i];
      if (k == "memory") keychain = app::KeychainKind::Memory;
      else if (k == "system") keychain = app::KeychainKind::System;
      else usage();
    } else usage();
  }
  if (data_dir.empty()) data_dir = default_data_dir();

  ipc::CommandTable table;
  app::register_commands(table);
  ipc::ManagedState state;
  state.linker = app::make_linker();
  state.keychain = app::make_keychain_store(keychain);
  state.devices = app::make_device_registry(data_dir, state.keychain);
#ifdef QUORIN_WITH_SHELL
  // The shell commands, over a host without window, tray or notifications.
  state.shell = std::make_shared<shell::ShellState>();
  state.pending_update = std::make_shared<shell::PendingUpdate>();
  state.host = std::make_shared<shell::HeadlessHost>();
  shell::register_shell_commands(
      table, shell::AppInfo{shell::generate_context().package.version.to_string(), false}, nullptr);
#endif
  asio::thread_pool pool(4);

  std::ios::sync_with_stdio(false);
  std::string line;
  bool too_long = false;
  while (read_line(std::cin, line, too_long)) {
    Json id = nullptr;
    if (too_long) {
      std::cout << line_answer(id, {false, ipc::to_json_text("malformed request: " + ipc::too_long_error())})
                << std::endl;
      continue;
    }
    // Every line is answered, a blank one too: a client waits for one answer
    // per line it sends.
    if (line.find_first_not_of(" \t\r") == std::string::npos) {
      std::cout << line_answer(id, {false, ipc::to_json_text("malformed request: an empty line")}) << std::endl;
      continue;
    }
    auto parsed = ipc::parse_json_body(line);
    if (!parsed.ok() || !parsed->value.is_object()) {
      std::string why = parsed.ok() ? "a request must be a JSON object" : parsed.error();
      std::cout << line_answer(id, {false, ipc::to_json_text("malformed request: " + why)}) << std::endl;
      continue;
    }
    ipc::JsonBody& req = *parsed;
    if (req.value.contains("id")) id = req.value["id"];
    if (!req.value.contains("cmd") || !req.value["cmd"].is_string()) {
      std::cout << line_answer(id, {false, ipc::to_json_text("malformed request: \"cmd\" must be a string")})
                << std::endl;
      continue;
    }
    std::string cmd = req.value["cmd"].get<std::string>();
    auto body = request_body(req);
    if (!body.ok()) {
      std::cout << line_answer(id, {false, ipc::to_json_text("malformed request: " + body.error())}) << std::endl;
      continue;
    }
    std::promise<ipc::Answer> answered;
    auto future = answered.get_future();
    ipc::Request request{cmd, std::move(body).value(),
                         [&answered](ipc::Answer a) { answered.set_value(std::move(a)); }};
    if (!ipc::invoke_handler(table, state, pool, std::move(request))) {
      std::cout << line_answer(id, {false, ipc::to_json_text(ipc::command_not_found(cmd))}) << std::endl;
      continue;
    }
    std::cout << line_answer(id, future.get()) << std::endl;
  }
  pool.join();
  return 0;
}
