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

// The whole program. Returns the exit status: 0 after "quit", 101 when the
// context cannot be built.
int run(int argc, char** argv, const ContextFactory& make = generate_context);

}  // namespace quorin::shell
