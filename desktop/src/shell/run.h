// The program's start: builds the application context, assembles the GTK
// host, the managed state and the command table, and runs the event loop.
#pragma once

#include <functional>
#include <string>

#include "base/result.h"
#include "shell/context.h"

namespace quorin::shell {

using ContextFactory = std::function<Context()>;

// Runs `make` on a thread of its own with an 8 MiB stack and waits for it.
// Fails with the one line to print when the thread cannot be created or the
// factory throws.
Result<Context, std::string> build_context_on_large_stack(const ContextFactory& make);

struct RunOptions {
  // Exports the window-test probe on the session bus (run JavaScript in the
  // page, close the window, pick a menu item). Only the test build of the
  // program turns it on; the shipped program has no such door.
  bool test_probe = false;
};

// The whole program. Returns the exit status: 0 after "quit", 101 when the
// context cannot be built.
int run(int argc, char** argv, const ContextFactory& make = generate_context, RunOptions options = {});

}  // namespace quorin::shell
