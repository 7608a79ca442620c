/*
 * Runs the desktop program as a child process in a temporary home, calls its test probe over the
 * session bus, and waits on conditions while pumping the test's default main context. TempHome
 * makes the folders that Program points the child's HOME and XDG variables at. Program owns the
 * GSubprocess; its destructor sends SIGTERM and falls back to a forced exit. Each probe call is a
 * synchronous D-Bus call under the application identifier's bus name, so it answers only while a
 * probe build runs, which wait_for_page checks. sandbox_unavailable tries bubblewrap once per test
 * process and decides whether started programs skip WebKit's sandbox.
 */
#include "shell/tests/gui_harness.h"

#include <glib/gstdio.h>

#include <cstdlib>
#include <filesystem>
#include <thread>

#include "lib/app_id.h"

namespace quorin::shell::testing {
namespace {

constexpr const char* kProbePath = "/app/quorin/desktop/Probe";
constexpr const char* kProbeInterface = "app.quorin.desktop.Probe";

// Makes a synchronous call with a 20 s timeout and no auto-start, so a program that is not running
// makes the call fail instead of being started by the bus. Any error is freed and shows only as a
// null result.
GVariant* probe_call(const char* method, GVariant* params, const GVariantType* reply) {
  GError* error = nullptr;
  GVariant* out = g_dbus_connection_call_sync(session_bus(), std::string(kAppIdentifier).c_str(),
                                              kProbePath, kProbeInterface, method, params, reply,
                                              G_DBUS_CALL_FLAGS_NO_AUTO_START, 20000, nullptr, &error);
  if (error) g_error_free(error);
  return out;
}

}  // namespace

// Before each check it drains every pending event of the default main context without blocking, so
// a child's exit and services the test exports get handled; between checks it sleeps 20 ms. The
// condition is tested before the deadline, so it is checked at least once even with a zero
// timeout.
bool wait_until(const std::function<bool()>& done, std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (true) {
    while (g_main_context_iteration(nullptr, FALSE)) {
    }
    if (done()) return true;
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(20ms);
  }
}

// One connection for the whole test process, made on first use; if that attempt fails, the null
// result is kept for every later call.
GDBusConnection* session_bus() {
  static GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
  return bus;
}

// Asks the bus daemon itself; any failure of the call counts as no owner.
bool name_has_owner(const char* name) {
  GVariant* out = g_dbus_connection_call_sync(
      session_bus(), "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
      "NameHasOwner", g_variant_new("(s)", name), G_VARIANT_TYPE("(b)"), G_DBUS_CALL_FLAGS_NONE,
      5000, nullptr, nullptr);
  if (!out) return false;
  gboolean has = FALSE;
  g_variant_get(out, "(b)", &has);
  g_variant_unref(out);
  return has;
}

// Computed once per process. It runs bwrap with the options below and gives either the spawn error
// or bwrap's standard error with trailing newlines trimmed; a successful exit gives an empty
// string.
const std::string& sandbox_unavailable() {
  static const std::string why = [] {
    // What WebKit asks of bubblewrap for a web process: new namespaces of
    // every kind.
    gchar* argv[] = {const_cast<gchar*>("bwrap"), const_cast<gchar*>("--unshare-all"),
                     const_cast<gchar*>("--die-with-parent"), const_cast<gchar*>("--ro-bind"),
                     const_cast<gchar*>("/"), const_cast<gchar*>("/"), const_cast<gchar*>("true"), nullptr};
    gchar* err = nullptr;
    gint status = -1;
    GError* error = nullptr;
    std::string out;
    if (!g_spawn_sync(nullptr, argv, nullptr, G_SPAWN_SEARCH_PATH, nullptr, nullptr, nullptr, &err, &status,
                      &error)) {
      out = std::string("bwrap cannot be run: ") + error->message;
      g_error_free(error);
    } else if (!g_spawn_check_wait_status(status, nullptr)) {
      out = std::string("bwrap fails: ") + (err ? err : "");
      while (!out.empty() && out.back() == '\n') out.pop_back();
    }
    g_free(err);
    return out;
  }();
  return why;
}

// g_mkdtemp fills in the XXXXXX in the buffer and makes the folder. The run folder is then set to
// owner-only access (0700), as a runtime folder.
TempHome::TempHome() {
  char tmpl[] = "/tmp/quorin-gui-XXXXXX";
  path_ = g_mkdtemp(tmpl);
  for (const char* sub : {"/.local/share", "/.config", "/.cache", "/run"}) {
    std::filesystem::create_directories(path_ + sub);
  }
  std::filesystem::permissions(path_ + "/run", std::filesystem::perms::owner_all);
}

TempHome::~TempHome() {
  std::error_code ec;
  // The error_code overload keeps the destructor from throwing when removal fails.
  std::filesystem::remove_all(path_, ec);
}

Program::Program(const TempHome& home, std::vector<std::string> args)
    : Program(home, Launch{std::move(args), {}, false}) {}

// The child's HOME and every XDG folder point inside the temporary home, so its data, settings,
// cache and runtime files stay there. The launch's own variables are set last and so override
// these.
Program::Program(const TempHome& home, const Launch& launch) {
  GSubprocessLauncher* launcher = g_subprocess_launcher_new(G_SUBPROCESS_FLAGS_NONE);
  const std::string& h = home.path();
  g_subprocess_launcher_setenv(launcher, "HOME", h.c_str(), TRUE);
  g_subprocess_launcher_setenv(launcher, "XDG_DATA_HOME", (h + "/.local/share").c_str(), TRUE);
  g_subprocess_launcher_setenv(launcher, "XDG_CONFIG_HOME", (h + "/.config").c_str(), TRUE);
  g_subprocess_launcher_setenv(launcher, "XDG_CACHE_HOME", (h + "/.cache").c_str(), TRUE);
  g_subprocess_launcher_setenv(launcher, "XDG_RUNTIME_DIR", (h + "/run").c_str(), TRUE);
  g_subprocess_launcher_setenv(launcher, "NO_AT_BRIDGE", "1", TRUE);
  // When bubblewrap cannot make its namespaces, the child's web process runs without WebKit's
  // sandbox so that the window tests can still run.
  if (!sandbox_unavailable().empty()) {
    g_subprocess_launcher_setenv(launcher, "WEBKIT_DISABLE_SANDBOX_THIS_IS_DANGEROUS", "1", TRUE);
  }
  for (const auto& [name, value] : launch.env) {
    g_subprocess_launcher_setenv(launcher, name.c_str(), value.c_str(), TRUE);
  }
  // The first argument is the test build with the probe, or the shipped build.
  std::vector<const char*> argv{launch.shipped ? QUORIN_DESKTOP_SHIPPED : QUORIN_DESKTOP_PROGRAM};
  for (const auto& a : launch.args) argv.push_back(a.c_str());
  argv.push_back(nullptr);
  GError* error = nullptr;
  process_ = g_subprocess_launcher_spawnv(launcher, argv.data(), &error);
  // A failed spawn leaves process_ null, and every other method then treats the program as not
  // running.
  if (error) g_error_free(error);
  g_object_unref(launcher);
}

// Stops gently first: SIGTERM and up to ten seconds for the exit, then a forced exit if it still
// runs, then up to ten more seconds for GLib to see it end.
Program::~Program() {
  if (!process_) return;
  if (running()) {
    g_subprocess_send_signal(process_, SIGTERM);
    if (!wait_exit(10s) && running()) g_subprocess_force_exit(process_);
    wait_until([&] { return !running(); }, 10s);
  }
  g_object_unref(process_);
}

// The identifier becomes null once GLib has seen the child exit, which it learns on the main
// context; iterating first brings that news up to date.
bool Program::running() {
  while (g_main_context_iteration(nullptr, FALSE)) {
  }
  return process_ && g_subprocess_get_identifier(process_) != nullptr;
}

int Program::pid() {
  const char* id = process_ ? g_subprocess_get_identifier(process_) : nullptr;
  return id ? std::atoi(id) : 0;
}

void Program::terminate() {
  if (process_) g_subprocess_send_signal(process_, SIGTERM);
}

// Gives nullopt when the program never started, on time-out, or when the child ended by a signal
// rather than a normal exit.
std::optional<int> Program::wait_exit(std::chrono::milliseconds timeout) {
  if (!process_) return std::nullopt;
  if (!wait_until([&] { return g_subprocess_get_identifier(process_) == nullptr; }, timeout)) {
    return std::nullopt;
  }
  if (!g_subprocess_get_if_exited(process_)) return std::nullopt;
  return g_subprocess_get_exit_status(process_);
}

// The probe answers with JSON text, which is parsed without exceptions; a failed call and
// unparsable text both give nullopt.
std::optional<nlohmann::json> probe_eval(const std::string& body) {
  GVariant* out = probe_call("Eval", g_variant_new("(s)", body.c_str()), G_VARIANT_TYPE("(s)"));
  if (!out) return std::nullopt;
  const char* text = nullptr;
  g_variant_get(out, "(&s)", &text);
  auto j = nlohmann::json::parse(text, nullptr, false);
  g_variant_unref(out);
  if (j.is_discarded()) return std::nullopt;
  return j;
}

bool probe_visible(const std::string& label) {
  GVariant* out = probe_call("Visible", g_variant_new("(s)", label.c_str()), G_VARIANT_TYPE("(b)"));
  if (!out) return false;
  gboolean v = FALSE;
  g_variant_get(out, "(b)", &v);
  g_variant_unref(out);
  return v;
}

// No reply type is checked: success only means that the call returned.
bool probe_close(const std::string& label) {
  GVariant* out = probe_call("Close", g_variant_new("(s)", label.c_str()), nullptr);
  if (out) g_variant_unref(out);
  return out != nullptr;
}

bool probe_activate_menu(const std::string& id) {
  GVariant* out = probe_call("ActivateMenu", g_variant_new("(s)", id.c_str()), nullptr);
  if (out) g_variant_unref(out);
  return out != nullptr;
}

// Polls the page through probe_eval until quorinPage exists, has an answer and listening equals 2.
// Calls that fail before the probe is up count as not ready.
bool wait_for_page(std::chrono::milliseconds timeout) {
  return wait_until(
      [] {
        auto v = probe_eval(
            "return !!(window.quorinPage && window.quorinPage.answer && "
            "window.quorinPage.listening === 2);");
        return v && *v == true;
      },
      timeout);
}

}  // namespace quorin::shell::testing
