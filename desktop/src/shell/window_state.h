// What is kept of each window between runs, in ".window-state.json": size,
// position, maximised, decorations and full screen. Visibility is not kept:
// the window always opens visible. No GUI dependency.
#pragma once

#include <filesystem>
#include <map>
#include <optional>
#include <string>

namespace quorin::shell {

inline constexpr const char* kWindowStateFile = ".window-state.json";

struct SavedWindow {
  int width = 0, height = 0;
  int x = 0, y = 0;
  bool maximized = false;
  bool fullscreen = false;
  bool decorated = true;
  friend bool operator==(const SavedWindow&, const SavedWindow&) = default;
};

using WindowStates = std::map<std::string, SavedWindow>;  // by window label

// A missing or unreadable file reads as no saved state: the configuration's
// settings apply.
WindowStates load_window_states(const std::filesystem::path& file);
// Written to a temporary file and renamed over the old one. Failures are
// dropped: losing a window position is no reason to disturb the user.
void save_window_states(const std::filesystem::path& file, const WindowStates& states);

}  // namespace quorin::shell
