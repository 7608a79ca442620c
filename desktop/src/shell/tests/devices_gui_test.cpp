// Where the desktop program keeps a device's database: N.db in the folder
// "devices" of its data folder, as the headless driver does. The program
// reaches the keychain through the Secret Service, so the test starts an
// unlocked gnome-keyring on its private bus first.
#include <gtest/gtest.h>

#include <filesystem>

#include "shell/tests/gui_harness.h"

namespace quorin::shell::testing {
namespace {

namespace fs = std::filesystem;

// A gnome-keyring of the test's home, unlocked with a password given on its
// standard input, serving the Secret Service until the end of the test.
class Keyring {
 public:
  explicit Keyring(const TempHome& home) {
    GSubprocessLauncher* launcher = g_subprocess_launcher_new(
        GSubprocessFlags(G_SUBPROCESS_FLAGS_STDIN_PIPE | G_SUBPROCESS_FLAGS_STDOUT_SILENCE |
                         G_SUBPROCESS_FLAGS_STDERR_SILENCE));
    g_subprocess_launcher_setenv(launcher, "HOME", home.path().c_str(), TRUE);
    g_subprocess_launcher_setenv(launcher, "XDG_DATA_HOME", (home.path() + "/.local/share").c_str(), TRUE);
    g_subprocess_launcher_setenv(launcher, "XDG_RUNTIME_DIR", (home.path() + "/run").c_str(), TRUE);
    const char* argv[] = {"gnome-keyring-daemon", "--foreground", "--unlock", "--components=secrets",
                          nullptr};
    process_ = g_subprocess_launcher_spawnv(launcher, argv, nullptr);
    g_object_unref(launcher);
    if (!process_) return;
    GOutputStream* in = g_subprocess_get_stdin_pipe(process_);
    g_output_stream_write_all(in, "quorin-test", 11, nullptr, nullptr, nullptr);
    g_output_stream_close(in, nullptr, nullptr);
  }
  ~Keyring() {
    if (!process_) return;
    g_subprocess_send_signal(process_, SIGTERM);
    g_subprocess_wait(process_, nullptr, nullptr);
    g_object_unref(process_);
  }
  bool ready() {
    return process_ && wait_until([] { return name_has_owner("org.freedesktop.secrets"); }, 20s);
  }

 private:
  GSubprocess* process_ = nullptr;
};

TEST(DevicesGui, ADeviceDatabaseIsInTheDevicesFolderOfTheDataFolder) {
  TempHome home;
  Keyring keyring(home);
  ASSERT_TRUE(keyring.ready()) << "gnome-keyring did not come up";
  Program program(home);
  ASSERT_TRUE(wait_for_page(90s));

  auto opened = probe_eval(
      "try { return await window.__QUORIN__.invoke('core_open_device',"
      " {name: 'main', userId: 'alice', deviceId: 'desk'}); } catch (e) { return {failed: e}; }");
  ASSERT_TRUE(opened.has_value());
  EXPECT_EQ(*opened, (nlohmann::json{{"userId", "alice"}, {"deviceId", "desk"}}));

  const fs::path data = fs::path(home.path()) / ".local/share/app.quorin.desktop";
  EXPECT_TRUE(fs::is_regular_file(data / "devices" / "main.db"));
  EXPECT_FALSE(fs::exists(data / "devices" / "devices"));

  // Deleting the device removes the file it opened, from the same folder.
  auto deleted = probe_eval(
      "return await window.__QUORIN__.invoke('core_delete_device', {name: 'main'});");
  ASSERT_TRUE(deleted.has_value());
  EXPECT_TRUE(deleted->is_null()) << deleted->dump();
  EXPECT_FALSE(fs::exists(data / "devices" / "main.db"));
}

}  // namespace
}  // namespace quorin::shell::testing
