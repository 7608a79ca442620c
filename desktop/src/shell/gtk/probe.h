// The test probe. In the test build of the program, the running program
// answers a few calls on the session bus so that tests under Xvfb can read
// the page, press the close button and pick menu items as a person would.
// The shipped program never exports it. Main thread only.
#pragma once

#include <gio/gio.h>

namespace quorin::shell::gtk {

class GtkHost;

// Exports the probe for `host` at `object_path` on `connection`.
void export_probe(GDBusConnection* connection, const char* object_path, GtkHost& host);

}  // namespace quorin::shell::gtk
