/*
 * Maps the outcome's variant index to its kind name, in the fixed variant order.
 */
#include "core/process_outcome.h"

#include <array>

namespace quorin::core {

std::string_view ProcessOutcome::kind_text() const {
  static constexpr std::array<std::string_view, 5> kTexts = {"application", "commit", "removed", "proposal", "own"};
  return kTexts[value.index()];
}

}  // namespace quorin::core
