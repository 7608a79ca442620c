// The "quorin" URI scheme of the web context: the application's own origin,
// quorin://localhost/, served from the embedded assets with the page's
// security policy header. Main thread only (WebKit calls it there).
#pragma once

#include <webkit2/webkit2.h>

#include "shell/context.h"

namespace quorin::shell::gtk {

inline constexpr const char* kScheme = "quorin";
inline constexpr const char* kOrigin = "quorin://localhost/";

// Registers the scheme on `web_context`; `context` must outlive it.
void register_asset_scheme(WebKitWebContext* web_context, const Context& context);

}  // namespace quorin::shell::gtk
