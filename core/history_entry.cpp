/*
 * Turns entry kinds into their stored texts and back, both through one array indexed by the enum's
 * value.
 */
#include "core/history_entry.h"

#include <fmt/format.h>

#include <array>

namespace quorin::core {

namespace {
constexpr std::array<std::string_view, 6> kKindTexts = {"message", "undecryptable", "commit",
                                                        "removed", "notice",        "skipped"};
}

std::string_view entry_kind_text(EntryKind kind) { return kKindTexts[static_cast<size_t>(kind)]; }

CoreResult<EntryKind> parse_entry_kind(std::string_view text) {
  // A linear scan where the first exact match gives the kind, so the array's order must follow the
  // enum's numbering.
  for (size_t i = 0; i < kKindTexts.size(); ++i)
    if (kKindTexts[i] == text) return static_cast<EntryKind>(i);
  return Err{CoreError::invalid_input(fmt::format("unknown entry kind {}", text))};
}

}  // namespace quorin::core
