// The web side of the windows: the program's one web context (its data and
// cache folders, the asset scheme, the sandbox of its web processes) and each
// window's web view with its settings and navigation policy. Main thread only.
#pragma once

#include <webkit2/webkit2.h>

#include <filesystem>

#include "shell/context.h"

namespace quorin::shell::gtk {

// The web context whose website data lives in `data_dir`/webview; `context`
// must outlive it. The caller owns the result.
WebKitWebContext* new_web_context(const Context& context, const std::filesystem::path& data_dir);

// A web view of `web_context` for the window of `config`, with the scripts
// and message handlers of `content`. Navigation stays on the application's
// own pages; a link the user follows to the web opens in the browser.
WebKitWebView* new_web_view(WebKitWebContext* web_context, WebKitUserContentManager* content,
                            const WindowConfig& config);

}  // namespace quorin::shell::gtk
