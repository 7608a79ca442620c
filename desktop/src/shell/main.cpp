// The desktop program: everything happens in `run`.
#include "shell/run.h"

int main(int argc, char** argv) { return quorin::shell::run(argc, argv); }
