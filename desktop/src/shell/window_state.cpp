/*
 * Keeps window states as one JSON object keyed by window label, each entry holding size, position
 * and three flags. Loading falls back to defaults or skips entries on any damage; saving writes a
 * temporary file and renames it over the old one.
 */
#include "shell/window_state.h"

#include <fstream>
#include <iterator>

#include <nlohmann/json.hpp>

#include "ipc/json_body.h"

namespace quorin::shell {

WindowStates load_window_states(const std::filesystem::path& file) {
  WindowStates out;
  std::ifstream in(file);
  if (!in) return out;
  // A damaged or oversized file is read like a missing one; the reader
  // stops at kMaxJsonText.
  std::string text;
  // The limit is checked before each push, so an oversized file yields kMaxJsonText + 1
  // characters.
  for (std::istreambuf_iterator<char> it(in), end; it != end && text.size() <= ipc::kMaxJsonText; ++it)
    text.push_back(*it);
  auto parsed = ipc::parse_json_body(text);
  if (!parsed.ok()) return out;
  const nlohmann::ordered_json& j = parsed->value;
  if (!j.is_object()) return out;
  for (const auto& [label, w] : j.items()) {
    if (!w.is_object()) continue;
    SavedWindow s;
    auto num = [&](const char* k, int& v) {
      if (w.contains(k) && w[k].is_number_integer()) v = w[k].get<int>();
    };
    auto flag = [&](const char* k, bool& v) {
      if (w.contains(k) && w[k].is_boolean()) v = w[k].get<bool>();
    };
    num("width", s.width);
    num("height", s.height);
    num("x", s.x);
    num("y", s.y);
    flag("maximized", s.maximized);
    flag("fullscreen", s.fullscreen);
    flag("decorated", s.decorated);
    // A missing or non-positive size, e.g. no "width" leaving 0, drops the window.
    if (s.width <= 0 || s.height <= 0) continue;
    out[label] = s;
  }
  return out;
}

void save_window_states(const std::filesystem::path& file, const WindowStates& states) {
  nlohmann::json j = nlohmann::json::object();
  for (const auto& [label, s] : states) {
    j[label] = {{"width", s.width},         {"height", s.height},
                {"x", s.x},                 {"y", s.y},
                {"maximized", s.maximized}, {"fullscreen", s.fullscreen},
                {"decorated", s.decorated}};
  }
  std::error_code ec;
  std::filesystem::create_directories(file.parent_path(), ec);
  std::filesystem::path tmp = file;
  tmp += ".tmp";
  {
    std::ofstream out(tmp, std::ios::trunc);
    out << j.dump();
    // A failed write returns before the rename, so the old file stays as it was.
    if (!out) return;
  }
  // The stream was closed at the end of the block above, so the renamed file holds all the text;
  // rename errors are dropped.
  std::filesystem::rename(tmp, file, ec);
}

}  // namespace quorin::shell
