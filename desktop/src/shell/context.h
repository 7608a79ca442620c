// The application context: the whole configuration of the program, compiled
// in. The build-time generator writes `generate_context`, which assembles it
// from the project's configuration file and the web export; nothing is read
// from a configuration file at run time. Built once at start-up, read-only
// afterwards, so any thread may read it. Free of GUI dependencies.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/result.h"

namespace quorin::shell {

// A semantic version (semver.org 2.0.0): numbers, pre-release identifiers and
// build metadata.
struct SemanticVersion {
  uint64_t major = 0;
  uint64_t minor = 0;
  uint64_t patch = 0;
  std::vector<std::string> pre_release;  // dot-separated identifiers
  std::string build;                     // ignored by precedence

  static Result<SemanticVersion, std::string> parse(std::string_view text);
  std::string to_string() const;
  // Precedence order: <0, 0, >0. Build metadata does not count.
  friend int compare_precedence(const SemanticVersion& a, const SemanticVersion& b);
  // Every part equal, build metadata included.
  friend bool operator==(const SemanticVersion&, const SemanticVersion&) = default;
};

struct PackageInfo {
  std::string product_name;
  SemanticVersion version;
  std::string description;
  std::string package_name;
  std::string authors;
};

struct Rgba {
  uint8_t r, g, b, a;
};

// The settings of a window the host creates at start.
struct WindowConfig {
  std::string label;
  std::string url;  // an application page, relative to the asset root
  std::string title;
  int width = 800;
  int height = 600;
  std::optional<int> min_width, min_height;
  std::optional<int> max_width, max_height;
  bool center = false;
  Rgba background{255, 255, 255, 255};
  bool resizable = true, maximizable = true, minimizable = true, closable = true;
  bool visible = true, focus = true, focusable = true;
  bool decorations = true, shadow = true;
  bool fullscreen = false, maximized = false, transparent = false;
  bool always_on_top = false, always_on_bottom = false, visible_on_all_workspaces = false;
  bool content_protected = false, skip_taskbar = false;
  bool incognito = false;
  bool drag_drop = true;
  bool zoom_hotkeys = false, browser_extensions = false;
  bool link_previews = true, autofill = true, javascript = true;
};

struct CspDirective {
  std::string name;
  std::string sources;
};

// One grant of the permission table: `command` ("plugin:{family}|{name}") is
// allowed for windows whose label matches `window_pattern` (a glob).
struct PermissionGrant {
  std::string command;
  std::string window_pattern;
  bool local_only = true;
};

// One embedded file of the web export: Brotli-compressed bytes in read-only
// data, never copied.
struct Asset {
  std::string_view key;  // "/" + path below the export folder
  const uint8_t* compressed;
  size_t compressed_size;
  size_t size;  // of the uncompressed bytes
};

// The embedded web export: a build-time open-addressing hash table over the
// keys (FNV-1a 64, linear probing, at most half full), so a lookup costs a few
// comparisons whatever the number of assets.
class AssetTable {
 public:
  AssetTable() = default;
  AssetTable(std::span<const Asset> assets, std::span<const int32_t> slots,
             std::vector<std::string> script_hashes)
      : assets_(assets), slots_(slots), script_hashes_(std::move(script_hashes)) {}

  const Asset* find(std::string_view key) const;
  std::span<const Asset> all() const { return assets_; }
  // "'sha256-…'" of every JavaScript asset, in key order.
  const std::vector<std::string>& script_hashes() const { return script_hashes_; }

  static uint64_t hash(std::string_view key);

 private:
  std::span<const Asset> assets_;
  std::span<const int32_t> slots_;  // index into assets_, or -1
  std::vector<std::string> script_hashes_;
};

struct Context {
  PackageInfo package;
  std::string identifier;
  std::vector<WindowConfig> windows;
  std::vector<CspDirective> csp;  // sorted by directive name
  std::vector<std::string> csp_frozen_directives;
  std::vector<PermissionGrant> permissions;
  AssetTable assets;
  // Per-page hashes of inline scripts and styles, keyed like the assets.
  std::vector<std::pair<std::string, std::vector<std::string>>> page_hashes;
  std::string dev_url;
  std::string frontend_dist;
  nlohmann::json plugins = nlohmann::json::object();
  std::vector<std::string> icons;
  // The default window icon, 32 x 32 RGBA.
  std::span<const uint8_t> window_icon_rgba;
  int window_icon_size = 32;
  // The tray icon, a PNG.
  std::span<const uint8_t> tray_icon_png;

  const WindowConfig* window(std::string_view label) const;
};

// Written by the build-time generator. Throws only when memory runs out.
Context generate_context();

}  // namespace quorin::shell

namespace quorin::shell {

// Whether web content may call the host command `command`
// ("plugin:{family}|{name}") from window `window_label`; `local` tells that
// the page is of the application's own origin.
bool host_command_allowed(const Context& context, std::string_view command,
                          std::string_view window_label, bool local);

}  // namespace quorin::shell
