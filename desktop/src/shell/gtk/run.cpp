// `run` on the GTK host. The GtkApplication's bus name is the single-instance
// guard: a second launch finds it taken, activates the first program (which
// brings its window forward) and ends. Only the first program ever creates
// the web view, so a second launch costs little.
#include "shell/run.h"

#include <glib-unix.h>
#include <gtk/gtk.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <future>
#include <memory>
#include <thread>

#include <asio/thread_pool.hpp>
#include <fmt/format.h>

#include "ipc/invoke.h"
#include "lib/app.h"
#include "lib/app_folders.h"
#include "lib/app_id.h"
#include "shell/gtk/gtk_host.h"
#include "shell/gtk/probe.h"
#include "shell/menus.h"
#include "shell/pending_update.h"
#include "shell/shell_commands.h"
#include "shell/shell_state.h"
#include "shell/updater.h"
#include "shell/window_actions.h"

namespace quorin::shell {
namespace {

namespace fs = std::filesystem;

constexpr const char* kProbePath = "/app/quorin/desktop/Probe";

// Everything the signal handlers of the application reach.
struct App {
  const Context* context = nullptr;
  bool updates = false;
  int argc = 0;
  char** argv = nullptr;
  GtkApplication* gtk = nullptr;
  std::shared_ptr<gtk::GtkHost> host;
  ipc::ManagedState state;
  ipc::CommandTable table;
  std::unique_ptr<asio::thread_pool> pool;
  std::shared_ptr<Updater> updater;
  std::string updater_error;  // why the updater could not be built
  bool set_up = false;
  int status = 0;
  RunOptions options;
};

fs::path program_path(const char* argv0) {
  std::error_code ec;
  fs::path p = fs::read_symlink("/proc/self/exe", ec);
  return ec ? fs::path(argv0) : p;
}

// WebKit opens a remote inspector server, with no authentication, when one of
// these is set: any local process could then attach to the page, run script
// in it and call every command of the bridge. They are dropped before WebKit
// starts (and before any thread does), so the program never opens one.
void close_remote_inspector() {
  for (const char* name : {"WEBKIT_INSPECTOR_HTTP_SERVER", "WEBKIT_INSPECTOR_SERVER"}) unsetenv(name);
}

// The update task's view of the host: events are sent from the main loop,
// and the task waits for the outcome.
class HostUpdateSink final : public UpdateSink {
 public:
  explicit HostUpdateSink(std::shared_ptr<gtk::GtkHost> host) : host_(std::move(host)) {}
  Result<Unit, std::string> update_ready(const std::string& version) override {
    auto done = std::make_shared<std::promise<Result<Unit, std::string>>>();
    auto future = done->get_future();
    host_->post([host = host_, done, version] {
      auto sent = host->emit(kMainWindow, "desktop:update-ready", nlohmann::json(version).dump());
      done->set_value(sent ? Result<Unit, std::string>(Unit{})
                           : Result<Unit, std::string>(Err{sent.error().text}));
    });
    return future.get();
  }
  void report(const std::string& line) override { std::fprintf(stderr, "%s\n", line.c_str()); }

 private:
  std::shared_ptr<gtk::GtkHost> host_;
};

// The setup step, once, when the loop has started and the main window exists.
Result<Unit, std::string> setup_app(App& app) {
  const char* data_base = g_get_user_data_dir();
  if (!data_base || !*data_base) return Err{std::string("cannot resolve the application data folder")};
  auto keychain = app::make_keychain_store(app::KeychainKind::System);
  app.state.devices = app::make_device_registry(app::app_folder(data_base), keychain);
  app.state.keychain = keychain;

  Host& host = *app.host;
  if (auto r = host.set_app_menu(build_app_menu(Labels{})); !r) return Err{r.error().text};
  if (auto r = build_tray(host); !r) return Err{r.error().text};

  if (app.updates) {
    // Detached: nothing waits for it, and quitting drops it.
    std::thread([updater = app.updater, error = app.updater_error, slot = app.state.pending_update,
                 host = app.host] {
      HostUpdateSink sink(host);
      if (!updater) return sink.report("update check failed: " + error);
      check_for_update(*updater, *slot, sink);
    }).detach();
  }
  return Unit{};
}

void on_startup(GApplication* gapp, gpointer data) {
  auto& app = *static_cast<App*>(data);
  const fs::path config_dir = app::app_folder(g_get_user_config_dir());
  const fs::path data_dir = app::app_folder(g_get_user_data_dir());
  std::vector<std::string> args(app.argv, app.argv + app.argc);
  app.host = std::make_shared<gtk::GtkHost>(app.gtk, *app.context, config_dir / kWindowStateFile,
                                            data_dir, program_path(app.argv[0]), std::move(args));
  app.state.host = app.host;
  Host* host = app.host.get();
  app.host->set_handlers({
      .menu = [host](std::string_view id) { handle_menu_event(*host, id); },
      .close_request = [host](std::string_view label) { return handle_close_request(*host, label); },
      .invoke = [&app](ipc::Request request) {
        return ipc::invoke_handler(app.table, app.state, *app.pool, std::move(request));
      },
  });
  // Ending the session (SIGTERM) or Ctrl+C quits like the menu's Quit, so the
  // window state is saved.
  for (int sig : {SIGTERM, SIGINT}) {
    g_unix_signal_add(sig, +[](gpointer h) -> gboolean {
      static_cast<gtk::GtkHost*>(h)->exit(0);
      return G_SOURCE_REMOVE;
    }, host);
  }
  if (app.options.test_probe) {
    if (GDBusConnection* bus = g_application_get_dbus_connection(gapp)) {
      gtk::export_probe(bus, kProbePath, *app.host);
    }
  }
}

void on_activate(GApplication*, gpointer data) {
  auto& app = *static_cast<App*>(data);
  if (app.set_up) {
    // A later launch of the program: bring the window forward.
    handle_reopen(*app.host);
    return;
  }
  app.set_up = true;
  const WindowConfig* main = app.context->window(kMainWindow);
  for (const auto& w : app.context->windows) app.host->create_window(w);
  if (auto r = setup_app(app); !r) {
    std::fprintf(stderr, "%s\n", r.error().c_str());
    app.status = 1;
    g_application_quit(G_APPLICATION(app.gtk));
    return;
  }
  // The page loads only once the managed state is complete.
  if (main) app.host->load_page(*main);
  for (const auto& w : app.context->windows) {
    if (&w != main) app.host->load_page(w);
  }
}

void on_shutdown(GApplication*, gpointer data) {
  auto& app = *static_cast<App*>(data);
  if (app.host) app.host->save_window_states_now();
}

}  // namespace

int run(int argc, char** argv, const ContextFactory& make, RunOptions options) {
  close_remote_inspector();
  auto built = build_context_on_large_stack(make);
  if (!built) {
    std::fprintf(stderr, "%s\n", built.error().c_str());
    return 101;
  }
  const Context context = std::move(*built);

  App app;
  app.context = &context;
  app.updates = updates_enabled(context.plugins);
  app.argc = argc;
  app.argv = argv;
  app.options = options;
  app.gtk = gtk_application_new(std::string(kAppIdentifier).c_str(), G_APPLICATION_DEFAULT_FLAGS);

  // The updater is registered only when the configuration asks for it.
  if (app.updates) {
    auto config = read_updater_config(context.plugins["updater"]);
    if (config) {
      app.updater = std::make_shared<Updater>(std::move(*config), context.package.version,
                                              program_path(argv[0]));
    } else {
      app.updater_error = config.error();
    }
  }

  app.state.linker = app::make_linker();
  app.state.shell = std::make_shared<ShellState>();
  app.state.pending_update = std::make_shared<PendingUpdate>();

  app::register_commands(app.table);
  register_shell_commands(app.table, AppInfo{context.package.version.to_string(), app.updates},
                          app.updater);
  app.pool = std::make_unique<asio::thread_pool>(std::max(2u, std::thread::hardware_concurrency()));

  g_signal_connect(app.gtk, "startup", G_CALLBACK(on_startup), &app);
  g_signal_connect(app.gtk, "activate", G_CALLBACK(on_activate), &app);
  g_signal_connect(app.gtk, "shutdown", G_CALLBACK(on_shutdown), &app);

  // Arguments of a launch have no effect; GApplication is given none so that
  // it never takes them for files to open.
  int status = g_application_run(G_APPLICATION(app.gtk), 1, argv);
  app.pool->stop();
  app.pool->join();
  if (app.host) status = app.status ? app.status : app.host->exit_status();
  app.state = {};
  app.host.reset();
  g_object_unref(app.gtk);
  return status;
}

}  // namespace quorin::shell
