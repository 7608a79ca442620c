// Reading the JSON text of a request. nlohmann's DOM keeps only the last of a
// repeated key; where a struct must refuse a repeated member ("duplicate field")
// the reader records, per object, the keys it saw twice.
//
// The reader's time and memory grow in proportion to the text: objects look
// their keys up through an index of their own, and the repeated keys are
// kept in a tree shaped like the document, so no level holds a copy of the
// path above it. Arrays and objects may nest at most kMaxJsonDepth deep; a
// deeper text is refused with one error, whatever the command. A text longer
// than kMaxJsonText is refused before any of it is read, and a body is taken
// apart without allocating, so a request costs at its end no more than while
// it was read.
//
// Every JSON text that reaches the program from outside (the window's
// messages, quorin-ipc's lines, a link approval, the update service's
// answer, the saved window states) goes through parse_json_body.
#pragma once

#include <map>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"

namespace quorin::ipc {

// The deepest nesting of arrays and objects a text may have (the outermost
// value counts as the first level). The program's own arguments nest a few
// levels at most.
inline constexpr size_t kMaxJsonDepth = 128;

// The longest text a request may be. The largest arguments the program
// takes are Welcomes that carry the ratchet tree (about 450 bytes of
// base64url per member: a group of 2,000 members needs under 1 MiB) and lists
// of key packages; 16 MiB leaves room for groups of some 35,000 members.
inline constexpr size_t kMaxJsonText = size_t{16} << 20;

// The errors of a text that nests deeper, is longer, or holds a NUL byte
// (never valid JSON: inside a string it must be escaped, outside one it is
// not white space).
std::string too_deep_error();
std::string too_long_error();
std::string nul_byte_error(size_t offset);

// The keys repeated inside one container (an object's, in the order their
// repetitions were met) and the same for the containers below it that hold
// any, by member key or array index (as decimal text).
struct RepeatedKeys {
  std::vector<std::string> here;
  std::map<std::string, RepeatedKeys, std::less<>> below;
};

// Objects keep their members in document order; a repeated key keeps the
// place of its first occurrence and the value of its last.
struct JsonBody {
  nlohmann::ordered_json value;
  RepeatedKeys repeated;

  JsonBody() = default;
  JsonBody(nlohmann::ordered_json v, RepeatedKeys r) : value(std::move(v)), repeated(std::move(r)) {}
  JsonBody(JsonBody&&) noexcept = default;
  JsonBody& operator=(JsonBody&&) noexcept = default;
  JsonBody(const JsonBody&) = default;
  JsonBody& operator=(const JsonBody&) = default;
  // Takes the value apart from its last member up, in place: nlohmann's own
  // destructor first moves the members of every container into a list of
  // their own, which for a wide array is as large again as the array.
  ~JsonBody();

  // The keys repeated in the object at the JSON pointer `pointer` (empty when
  // none).
  const std::vector<std::string>& repeated_in(std::string_view pointer) const;
  // Takes the member `key` of the top-level object out as a body of its own,
  // with what was noted inside it. An absent member gives null.
  JsonBody take_member(const std::string& key);
};

// Parses one JSON text; fails with too_long_error() or nul_byte_error()
// before reading it, with nlohmann's parse error text, or with
// too_deep_error().
Result<JsonBody, std::string> parse_json_body(std::string_view text);

// The JSON pointer of member `key` inside the object at `parent`.
std::string pointer_child(const std::string& parent, std::string_view key);
std::string pointer_child(const std::string& parent, size_t index);

// Empties `v` from its last member up without allocating (see ~JsonBody).
void release_json(nlohmann::ordered_json& v);

}  // namespace quorin::ipc
