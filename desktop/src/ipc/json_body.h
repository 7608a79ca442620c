// Reading the JSON text of a request. nlohmann's DOM keeps only the last of a
// repeated key; where a struct must refuse a repeated member ("duplicate field")
// the parser records, per object, the first key it saw twice.
#pragma once

#include <map>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "base/result.h"

namespace quorin::ipc {

// Objects keep their members in document order; a repeated key keeps the
// place of its first occurrence and the value of its last.
struct JsonBody {
  nlohmann::ordered_json value;
  // JSON pointer of an object -> the keys repeated inside it, in the order
  // their repetitions were met.
  std::map<std::string, std::vector<std::string>> repeated_keys;

  // The keys repeated in the object at `pointer` (empty when none).
  const std::vector<std::string>& repeated_in(const std::string& pointer) const;
};

// Parses one JSON text; fails with nlohmann's parse error text.
Result<JsonBody, std::string> parse_json_body(std::string_view text);

// The JSON pointer of member `key` inside the object at `parent`.
std::string pointer_child(const std::string& parent, std::string_view key);
std::string pointer_child(const std::string& parent, size_t index);

}  // namespace quorin::ipc
