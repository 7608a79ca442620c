// The saved window state: what is kept, and that a damaged file is ignored.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "shell/window_state.h"

namespace quorin::shell {
namespace {

// Saves one window's state to a file under a fresh temporary directory and expects to read an
// equal map back, after a missing file has given an empty one. It then overwrites the file with
// damaged or out-of-range text and expects every load to come back empty.
TEST(WindowState, RoundTripsAndIgnoresDamage) {
  const auto dir = std::filesystem::temp_directory_path() /
                   ("quorin-window-state-" + std::to_string(::getpid()));
  const auto file = dir / kWindowStateFile;
  std::filesystem::remove_all(dir);
  EXPECT_TRUE(load_window_states(file).empty());

  WindowStates states;
  states["main"] = SavedWindow{900, 700, 10, 20, true, false, true};
  save_window_states(file, states);
  EXPECT_EQ(load_window_states(file), states);

  for (const char* damaged : {"", "{", "[]", "{\"main\":5}", "{\"main\":{\"width\":0,\"height\":5}}"}) {
    std::ofstream(file, std::ios::trunc) << damaged;
    EXPECT_TRUE(load_window_states(file).empty()) << damaged;
  }
  std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace quorin::shell
