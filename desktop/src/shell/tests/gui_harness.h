// What the window tests share: the program started in a private home
// folder with the test probe on, calls to that probe, and waiting with a
// deadline while the test's own main loop keeps running (so that services
// the test exports on the bus answer in the meantime).
#pragma once

#include <gio/gio.h>

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace quorin::shell::testing {

using namespace std::chrono_literals;

// Runs the default main context until `done` holds or `timeout` passes.
bool wait_until(const std::function<bool()>& done, std::chrono::milliseconds timeout);

GDBusConnection* session_bus();
// Whether some program owns `name` on the session bus.
bool name_has_owner(const char* name);

// Why WebKit's web process sandbox cannot start on this machine (bubblewrap
// cannot make its namespaces, as in a container that allows no user
// namespaces), or empty when it can. Programs started here then run their
// web process without it, so that the other window tests still run; the
// sandbox test skips, saying why.
const std::string& sandbox_unavailable();

// A temporary home folder with its XDG folders, removed at the end.
class TempHome {
 public:
  TempHome();
  ~TempHome();
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

// How a program is started: its arguments, variables set beside those of the
// home folder, and which build (the test build has the probe; the shipped
// one has none).
struct Launch {
  std::vector<std::string> args;
  std::vector<std::pair<std::string, std::string>> env;
  bool shipped = false;
};

// One run of the desktop program.
class Program {
 public:
  Program(const TempHome& home, std::vector<std::string> args = {});
  Program(const TempHome& home, const Launch& launch);
  ~Program();  // ends the program if it still runs

  bool running();
  int pid();  // 0 once it has ended
  void terminate();  // SIGTERM, as the end of a desktop session sends
  // Waits for the end; the exit status, or nullopt on time-out or a signal.
  std::optional<int> wait_exit(std::chrono::milliseconds timeout);

 private:
  GSubprocess* process_ = nullptr;
};

// Calls to the program's test probe. `eval` runs `body` as the body of an
// async function in the page and answers the JSON of its result.
std::optional<nlohmann::json> probe_eval(const std::string& body);
bool probe_visible(const std::string& label);
bool probe_close(const std::string& label);
bool probe_activate_menu(const std::string& id);

// Waits until the page has shown the application information and listens
// to both events.
bool wait_for_page(std::chrono::milliseconds timeout);

}  // namespace quorin::shell::testing
