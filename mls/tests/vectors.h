// Loading the published interoperability vectors: one JSON file per kind,
// byte strings as lowercase hex.
#pragma once

#include <fstream>
#include <nlohmann/json.hpp>
#include <stdexcept>
#include <string>

#include "mls/bytes.h"

namespace mls::test {

// Resolves the path under the QUORIN_VECTORS_DIR build-time directory; a file that cannot be
// opened throws, and malformed JSON throws from the parser.
inline nlohmann::json load_vectors(const std::string& relative_path) {
  const std::string path = std::string(QUORIN_VECTORS_DIR) + "/" + relative_path;
  std::ifstream in(path);
  if (!in) throw std::runtime_error("cannot open vector file " + path);
  return nlohmann::json::parse(in);
}

inline Bytes from_hex(std::string_view hex) {
  auto nibble = [](char c) -> uint8_t {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    throw std::invalid_argument("not hex");
  };
  // Odd lengths and non-hex characters throw; letters of both cases are accepted, so "0aF3" gives
  // the two bytes 0x0a, 0xf3.
  if (hex.size() % 2) throw std::invalid_argument("odd hex length");
  Bytes out(hex.size() / 2);
  for (size_t i = 0; i < out.size(); ++i) out[i] = (nibble(hex[2 * i]) << 4) | nibble(hex[2 * i + 1]);
  return out;
}

// A hex field of a vector entry.
inline Bytes hex(const nlohmann::json& entry, const char* field) {
  // A field absent from the entry throws from at().
  return from_hex(entry.at(field).get<std::string>());
}

inline std::string to_hex(ByteView b) {
  static const char* digits = "0123456789abcdef";
  std::string s;
  s.reserve(b.size() * 2);
  // Always two lowercase digits per byte, high nibble first: byte 0x0a becomes "0a".
  for (uint8_t c : b) {
    s.push_back(digits[c >> 4]);
    s.push_back(digits[c & 15]);
  }
  return s;
}

}  // namespace mls::test
