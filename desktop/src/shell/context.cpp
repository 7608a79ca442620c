/*
 * Parses, prints and ranks semantic versions, looks assets up in the build-time table, finds
 * windows by label and checks host commands against the grants. parse fills a SemanticVersion, and
 * to_string writes it back out. AssetTable::find probes slots that the generator filled, so hash
 * and the probing order must match the generator's.
 */
#include "shell/context.h"

#include <charconv>

#include <fmt/format.h>

namespace quorin::shell {
namespace {

bool all_digits(std::string_view s) {
  return !s.empty() && s.find_first_not_of("0123456789") == std::string_view::npos;
}

bool identifier_chars(std::string_view s) {
  return !s.empty() &&
         s.find_first_not_of("0123456789ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz-") ==
             std::string_view::npos;
}

// Rejects empty text, non-digits and leading zeros ("0" passes, "01" fails). from_chars then
// refuses anything beyond uint64_t, such as twenty nines.
Result<uint64_t, std::string> number(std::string_view s, std::string_view text) {
  uint64_t v = 0;
  if (!all_digits(s) || (s.size() > 1 && s[0] == '0')) {
    return Err{fmt::format("invalid version number in \"{}\"", text)};
  }
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc() || end != s.data() + s.size()) {
    return Err{fmt::format("version number too large in \"{}\"", text)};
  }
  return v;
}

// Keeps empty pieces: "1..2" gives "1", "", "2", and "" gives one empty piece. The callers reject
// such pieces.
std::vector<std::string_view> split_dots(std::string_view s) {
  std::vector<std::string_view> out;
  size_t start = 0;
  while (true) {
    size_t dot = s.find('.', start);
    out.push_back(s.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start));
    if (dot == std::string_view::npos) return out;
    start = dot + 1;
  }
}

}  // namespace

Result<SemanticVersion, std::string> SemanticVersion::parse(std::string_view text) {
  SemanticVersion v;
  std::string_view rest = text;
  // Build metadata is cut at the first '+' before the pre-release is sought, so a '-' inside it is
  // not taken for a pre-release. For "1.0.0-rc.1+b-7", build is "b-7" and the pre-release is "rc",
  // "1".
  if (size_t plus = rest.find('+'); plus != std::string_view::npos) {
    v.build = std::string(rest.substr(plus + 1));
    for (auto id : split_dots(v.build)) {
      if (!identifier_chars(id)) return Err{fmt::format("invalid build metadata in \"{}\"", text)};
    }
    rest = rest.substr(0, plus);
  }
  if (size_t dash = rest.find('-'); dash != std::string_view::npos) {
    for (auto id : split_dots(rest.substr(dash + 1))) {
      // Numeric pre-release identifiers may not carry leading zeros, which compare_precedence
      // relies on when it ranks them by length. Build identifiers may carry them.
      if (!identifier_chars(id) || (all_digits(id) && id.size() > 1 && id[0] == '0')) {
        return Err{fmt::format("invalid pre-release in \"{}\"", text)};
      }
      v.pre_release.emplace_back(id);
    }
    rest = rest.substr(0, dash);
  }
  auto parts = split_dots(rest);
  if (parts.size() != 3) return Err{fmt::format("not a semantic version: \"{}\"", text)};
  v.major = QTRY(number(parts[0], text));
  v.minor = QTRY(number(parts[1], text));
  v.patch = QTRY(number(parts[2], text));
  return v;
}

std::string SemanticVersion::to_string() const {
  std::string s = fmt::format("{}.{}.{}", major, minor, patch);
  for (size_t i = 0; i < pre_release.size(); ++i) s += (i ? "." : "-") + pre_release[i];
  if (!build.empty()) s += "+" + build;
  return s;
}

int compare_precedence(const SemanticVersion& a, const SemanticVersion& b) {
  auto cmp = [](auto x, auto y) { return x < y ? -1 : (x > y ? 1 : 0); };
  if (int c = cmp(a.major, b.major)) return c;
  if (int c = cmp(a.minor, b.minor)) return c;
  if (int c = cmp(a.patch, b.patch)) return c;
  // A version with a pre-release ranks below the same version without one.
  if (a.pre_release.empty() || b.pre_release.empty()) {
    // With only one side empty, cmp(false, true) gives -1, so "1.0.0-rc" ranks below "1.0.0".
    return cmp(a.pre_release.empty(), b.pre_release.empty());
  }
  for (size_t i = 0; i < a.pre_release.size() && i < b.pre_release.size(); ++i) {
    const auto& x = a.pre_release[i];
    const auto& y = b.pre_release[i];
    bool xn = all_digits(x), yn = all_digits(y);
    if (xn && yn) {
      // Numeric identifiers compare by value: by length first (no leading
      // zeros), then digit by digit.
      if (int c = cmp(x.size(), y.size())) return c;
      if (int c = x.compare(y)) return c < 0 ? -1 : 1;
    } else if (xn != yn) {
      return xn ? -1 : 1;  // numeric identifiers rank below alphanumeric ones
    } else if (int c = x.compare(y)) {
      return c < 0 ? -1 : 1;
    }
  }
  // When every shared identifier is equal, the longer list ranks higher: "1.0.0-alpha" is below
  // "1.0.0-alpha.1".
  return cmp(a.pre_release.size(), b.pre_release.size());
}

uint64_t AssetTable::hash(std::string_view key) {
  uint64_t h = 1469598103934665603ull;
  for (unsigned char c : key) {
    h ^= c;
    h *= 1099511628211ull;
  }
  return h;
}

const Asset* AssetTable::find(std::string_view key) const {
  if (slots_.empty()) return nullptr;
  // The mask needs a power-of-two slot count. A probe ends at the first -1 slot, which exists only
  // while the table is not full. An empty table, as the default constructor makes, finds nothing.
  const size_t mask = slots_.size() - 1;
  for (size_t s = hash(key) & mask;; s = (s + 1) & mask) {
    int32_t i = slots_[s];
    if (i < 0) return nullptr;
    if (assets_[static_cast<size_t>(i)].key == key) return &assets_[static_cast<size_t>(i)];
  }
}

const WindowConfig* Context::window(std::string_view label) const {
  for (const auto& w : windows) {
    if (w.label == label) return &w;
  }
  return nullptr;
}

}  // namespace quorin::shell

#include <fnmatch.h>

namespace quorin::shell {

// Grants are tried in order, and any match allows the call; local_only grants are skipped when the
// page is not local. fnmatch needs NUL-terminated text, hence the label copy. With flags 0, '*'
// matches any characters, '/' included.
bool host_command_allowed(const Context& context, std::string_view command,
                          std::string_view window_label, bool local) {
  const std::string label(window_label);
  for (const auto& grant : context.permissions) {
    if (grant.command != command) continue;
    if (grant.local_only && !local) continue;
    if (fnmatch(grant.window_pattern.c_str(), label.c_str(), 0) == 0) return true;
  }
  return false;
}

}  // namespace quorin::shell
