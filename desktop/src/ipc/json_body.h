// Reading the JSON text of a request. nlohmann's DOM keeps only the last of a
// repeated key; where a struct must refuse a repeated member ("duplicate field")
// the parser records, per object, the first key it saw twice.
#pragma once

#include <map>
#include <nlohmann/json.hpp>
#include <string>

#include "base/result.h"

namespace quorin::ipc {

struct JsonBody {
  nlohmann::json value;
  // JSON pointer of an object -> the first key repeated inside it.
  std::map<std::string, std::string> repeated_keys;

  // The first repeated key of the object at `pointer`, or nullptr.
  const std::string* repeated_key(const std::string& pointer) const {
    auto it = repeated_keys.find(pointer);
    return it == repeated_keys.end() ? nullptr : &it->second;
  }
};

// Parses one JSON text; fails with nlohmann's parse error text.
Result<JsonBody, std::string> parse_json_body(std::string_view text);

// The JSON pointer of member `key` inside the object at `parent`.
std::string pointer_child(const std::string& parent, std::string_view key);
std::string pointer_child(const std::string& parent, size_t index);

}  // namespace quorin::ipc
