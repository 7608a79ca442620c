// Turning a GError into the host's error text; the GError is freed.
#pragma once

#include <glib.h>

#include <string>
#include <string_view>

#include "shell/host.h"

namespace quorin::shell::gtk {

inline HostError take_gerror(GError* e, std::string_view fallback) {
  HostError out{e ? e->message : std::string(fallback)};
  if (e) g_error_free(e);
  return out;
}

}  // namespace quorin::shell::gtk
