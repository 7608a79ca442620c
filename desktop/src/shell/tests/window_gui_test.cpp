// The program under Xvfb: the page reaches the native side through the
// bridge, the window has its background, closing hides it, and a second
// launch brings it back and ends.
#include <gdk-pixbuf/gdk-pixbuf.h>
#include <gtest/gtest.h>

#include <regex>

#include "shell/tests/gui_harness.h"

namespace quorin::shell::testing {
namespace {

// Pixels of exactly this colour in a screenshot of the whole screen.
long count_pixels(const std::string& png, guchar r, guchar g, guchar b) {
  GdkPixbuf* shot = gdk_pixbuf_new_from_file(png.c_str(), nullptr);
  if (!shot) return -1;
  const int w = gdk_pixbuf_get_width(shot), h = gdk_pixbuf_get_height(shot);
  const int stride = gdk_pixbuf_get_rowstride(shot), n = gdk_pixbuf_get_n_channels(shot);
  const guchar* px = gdk_pixbuf_read_pixels(shot);
  long count = 0;
  for (int y = 0; y < h; ++y) {
    for (int x = 0; x < w; ++x) {
      const guchar* p = px + y * stride + x * n;
      if (p[0] == r && p[1] == g && p[2] == b) ++count;
    }
  }
  g_object_unref(shot);
  return count;
}

TEST(WindowGui, PageBridgeBackgroundCloseAndSecondLaunch) {
  TempHome home;
  Program first(home);
  ASSERT_TRUE(wait_for_page(90s)) << "the page never showed the application information";

  // The answer came through the bridge and is on the page.
  auto answer = probe_eval("return window.quorinPage.answer;");
  ASSERT_TRUE(answer.has_value());
  EXPECT_EQ(answer->dump(),
            "{\"ciphersuite\":\"MLS_128_DHKEMX25519_AES128GCM_SHA256_Ed25519\",\"os\":\"linux\","
            "\"updates\":false,\"version\":\"0.1.0\"}");
  auto shown = probe_eval("return document.getElementById('answer').textContent;");
  ASSERT_TRUE(shown.has_value());
  EXPECT_EQ(shown->get<std::string>(),
            "{\"version\":\"0.1.0\",\"ciphersuite\":\"MLS_128_DHKEMX25519_AES128GCM_SHA256_"
            "Ed25519\",\"os\":\"linux\",\"updates\":false}");

  // Task commands answer from worker threads; the answers reach the page
  // through the main loop: a public key (base64url) and an argument error.
  auto task = probe_eval(
      "const key = await window.__QUORIN__.invoke('link_begin', {});"
      "let refused = null;"
      "try { await window.__QUORIN__.invoke('link_code_url', {}); } catch (e) { refused = e; }"
      "await window.__QUORIN__.invoke('link_cancel', {});"
      "return {key: key, refused: refused};");
  ASSERT_TRUE(task.has_value());
  ASSERT_TRUE((*task)["key"].is_string()) << task->dump();
  EXPECT_TRUE(std::regex_match((*task)["key"].get<std::string>(), std::regex("[A-Za-z0-9_-]{43}")))
      << task->dump();
  EXPECT_EQ((*task)["refused"],
            "invalid args `linkId` for command `link_code_url`: command link_code_url missing "
            "required key linkId");

  // A name that is not a command is answered by the host.
  auto unknown = probe_eval(
      "try { await window.__QUORIN__.invoke('shell_app_inf', {}); return 'answered'; }"
      " catch (e) { return e; }");
  ASSERT_TRUE(unknown.has_value());
  EXPECT_EQ(*unknown, "Command shell_app_inf not found");
  // Host commands outside the permission table are refused.
  auto refused = probe_eval(
      "try { await window.__QUORIN__.invoke('plugin:window|close', {}); return 'answered'; }"
      " catch (e) { return e; }");
  ASSERT_TRUE(refused.has_value());
  EXPECT_NE(refused->get<std::string>().find("not allowed"), std::string::npos);
  // The host's own commands read their arguments with the program's limits.
  auto deep = probe_eval(
      "let a = 0; for (let i = 0; i < 128; ++i) a = [a];"
      "try { await window.__QUORIN__.invoke('plugin:event|listen', {event: 'e', handler: a}); return 'answered'; }"
      " catch (e) { return e; }");
  ASSERT_TRUE(deep.has_value());
  EXPECT_EQ(*deep, "JSON nested more than 128 levels deep");

  // The page's policy header is in force: an inline script is refused.
  auto inline_ran = probe_eval(
      "const s = document.createElement('script'); s.textContent = 'window.inlineRan = true';"
      " document.head.appendChild(s); return window.inlineRan === true;");
  ASSERT_TRUE(inline_ran.has_value());
  EXPECT_EQ(*inline_ran, false);

  // Script cannot read the clipboard: a paste without the user is refused.
  auto pasted = probe_eval(
      "const t = document.createElement('textarea'); document.body.appendChild(t); t.focus();"
      " const ok = document.execCommand('paste'); t.remove(); return ok;");
  ASSERT_TRUE(pasted.has_value());
  EXPECT_EQ(*pasted, false);

  // Screenshot: most of the 1100 x 760 window is the page's #FAF9FE. The
  // first paint may come a little after the page has run its script.
  const std::string png = home.path() + "/screen.png";
  long background = -1;
  auto screenshot = [&] {
    gchar* argv[] = {const_cast<gchar*>("import"), const_cast<gchar*>("-window"),
                     const_cast<gchar*>("root"), const_cast<gchar*>(png.c_str()), nullptr};
    gint status = -1;
    if (!g_spawn_sync(nullptr, argv, nullptr, G_SPAWN_SEARCH_PATH, nullptr, nullptr, nullptr,
                      nullptr, &status, nullptr) || status != 0) {
      return false;
    }
    background = count_pixels(png, 250, 249, 254);
    return background > 1100L * 760L / 2;
  };
  EXPECT_TRUE(wait_until(screenshot, 30s)) << "background pixels: " << background;
  EXPECT_LT(background, 1100L * 760L) << "more than the window: " << background;

  // Closing the window hides it; the program keeps running.
  ASSERT_TRUE(probe_visible("main"));
  ASSERT_TRUE(probe_close("main"));
  ASSERT_TRUE(wait_until([] { return !probe_visible("main"); }, 10s));
  EXPECT_TRUE(first.running());
  // Hiding kept the window's size and position for the next run.
  EXPECT_TRUE(g_file_test((home.path() + "/.config/app.quorin.desktop/.window-state.json").c_str(),
                          G_FILE_TEST_EXISTS));

  // A second launch hands over to the first and ends; the window comes back.
  Program second(home, {"--ignored-argument"});
  EXPECT_EQ(second.wait_exit(30s), 0);
  EXPECT_TRUE(wait_until([] { return probe_visible("main"); }, 10s));
  EXPECT_TRUE(first.running());
  // Still one window, still the same page.
  auto same = probe_eval("return window.quorinPage.answer.version;");
  ASSERT_TRUE(same.has_value());
  EXPECT_EQ(*same, "0.1.0");
}

TEST(WindowGui, EndingTheSessionQuitsCleanly) {
  TempHome home;
  Program program(home);
  ASSERT_TRUE(wait_for_page(90s));
  program.terminate();
  EXPECT_EQ(program.wait_exit(30s), 0);
  EXPECT_TRUE(g_file_test((home.path() + "/.config/app.quorin.desktop/.window-state.json").c_str(),
                          G_FILE_TEST_EXISTS));
}

}  // namespace
}  // namespace quorin::shell::testing
