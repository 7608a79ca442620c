#include "shell/gtk/web_view.h"

#include <string>

#include "lib/app_id.h"
#include "shell/gtk/asset_scheme.h"

namespace quorin::shell::gtk {
namespace {

gboolean on_decide_policy(WebKitWebView*, WebKitPolicyDecision* d, WebKitPolicyDecisionType type, gpointer) {
  if (type != WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION &&
      type != WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION) {
    return FALSE;
  }
  WebKitNavigationAction* action =
      webkit_navigation_policy_decision_get_navigation_action(WEBKIT_NAVIGATION_POLICY_DECISION(d));
  const char* uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
  if (uri && g_str_has_prefix(uri, kOrigin) && type == WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION) {
    return FALSE;
  }
  // The window only ever shows the application's own pages; a link the user
  // follows to the web opens in the browser instead.
  webkit_policy_decision_ignore(d);
  if (uri && webkit_navigation_action_is_user_gesture(action) &&
      (g_str_has_prefix(uri, "https://") || g_str_has_prefix(uri, "http://"))) {
    g_app_info_launch_default_for_uri(uri, nullptr, nullptr);
  }
  return TRUE;
}

}  // namespace

WebKitWebContext* new_web_context(const Context& context, const std::filesystem::path& data_dir) {
  const std::string web_data = (data_dir / "webview").string();
  const std::string web_cache =
      (std::filesystem::path(g_get_user_cache_dir()) / std::string(kAppIdentifier)).string();
  WebKitWebsiteDataManager* data = webkit_website_data_manager_new(
      "base-data-directory", web_data.c_str(), "base-cache-directory", web_cache.c_str(), nullptr);
  WebKitWebContext* web_context = webkit_web_context_new_with_website_data_manager(data);
  g_object_unref(data);
  // The page may load remote images and media: its web process runs in
  // WebKit's bubblewrap sandbox (namespaces of its own, a seccomp filter, a
  // filtered session bus), never in the program's own mount namespace. It
  // must be turned on before the first web process starts.
  webkit_web_context_set_sandbox_enabled(web_context, TRUE);
  register_asset_scheme(web_context, context);
  return web_context;
}

WebKitWebView* new_web_view(WebKitWebContext* web_context, WebKitUserContentManager* content,
                            const WindowConfig& config) {
  auto* view = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", web_context,
                                            "user-content-manager", content, nullptr));
  WebKitSettings* settings = webkit_web_view_get_settings(view);
  webkit_settings_set_enable_javascript(settings, config.javascript);
  webkit_settings_set_enable_developer_extras(settings, FALSE);
  // Script never reads or writes the clipboard on its own; the user's cut,
  // copy and paste (keys and the Edit menu) still work.
  webkit_settings_set_javascript_can_access_clipboard(settings, FALSE);
  GdkRGBA bg{config.background.r / 255.0, config.background.g / 255.0, config.background.b / 255.0,
             config.background.a / 255.0};
  webkit_web_view_set_background_color(view, &bg);
  g_signal_connect(view, "decide-policy", G_CALLBACK(on_decide_policy), nullptr);
  return view;
}

}  // namespace quorin::shell::gtk
