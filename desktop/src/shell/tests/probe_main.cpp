// The program as the window tests run it: the same start-up, with the test
// probe exported on the session bus.
#include "shell/run.h"

int main(int argc, char** argv) {
  return quorin::shell::run(argc, argv, quorin::shell::generate_context, {.test_probe = true});
}
