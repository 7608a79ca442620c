/*
 * Gives the codec's error its name and text, and reads and writes the length prefix, whose first
 * byte's top two bits pick a 1-, 2- or 4-byte big-endian form.
 */
#include "mls/codec.h"

#include <array>
#include <fmt/format.h>

namespace mls {

namespace {

// Indexed by the value of CodecError::Kind, so the order must match the enum.
constexpr std::array<std::string_view, 9> kNames = {
    "EncodingError", "InvalidVectorLength", "InvalidWriteLength", "InvalidInput", "DecodingError",
    "EndOfStream",   "TrailingData",        "UnknownValue",       "LibraryError"};

// A text in double quotes, escaped so that the quoted form reads back as the
// text: quotes, backslashes and control characters get escapes.
std::string quoted(std::string_view s) {
  std::string out;
  out.reserve(s.size() + 2);
  out.push_back('"');
  for (unsigned char c : s) {
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      case '\0': out += "\\0"; break;
      default:
        if (c < 0x20 || c == 0x7f) out += fmt::format("\\u{{{:x}}}", c);
        else out.push_back(static_cast<char>(c));
    }
  }
  out.push_back('"');
  return out;
}

}  // namespace

std::string_view CodecError::name() const { return kNames[static_cast<size_t>(kind_)]; }

std::string CodecError::text() const {
  switch (kind_) {
    case Kind::EncodingError:
    case Kind::InvalidWriteLength:
    case Kind::DecodingError:
      return fmt::format("{}({})", name(), quoted(detail_));
    case Kind::UnknownValue:
      return fmt::format("{}({})", name(), value_);
    default:
      return std::string(name());
  }
}

size_t Reader::read_varint() {
  const uint8_t* p = take(1);
  if (!p) return 0;
  const unsigned prefix = p[0] >> 6;
  // Top bits 11 name no width this codec accepts.
  if (prefix == 3) {
    fail(CodecError::invalid_vector_length());
    return 0;
  }
  const size_t width = size_t{1} << prefix;  // 1, 2 or 4 bytes
  size_t n = p[0] & 0x3f;
  // E.g. bytes 0x40 0x25: prefix 1, width 2, n = 37, which fits one byte, so the check below
  // refuses it.
  if (width > 1) {
    const uint8_t* rest = take(width - 1);
    if (!rest) return 0;
    for (size_t i = 0; i < width - 1; ++i) n = (n << 8) | rest[i];
  }
  // The shortest form is the only valid one.
  if (varint_size(n) != width) {
    fail(CodecError::invalid_vector_length());
    return 0;
  }
  return n;
}

void Writer::write_varint(size_t n) {
  // The 4-byte form has only 30 value bits.
  if (n > kMaxVarint) {
    fail(CodecError::invalid_vector_length());
    return;
  }
  if (n < 64) {
    write_uint<uint8_t>(static_cast<uint8_t>(n));
  } else if (n < 16384) {
    // n is below this form's limit, so the prefix bits stay clear; e.g. 300 becomes 0x412C,
    // written as 0x41 0x2C.
    write_uint<uint16_t>(static_cast<uint16_t>(0x4000 | n));
  } else {
    write_uint<uint32_t>(static_cast<uint32_t>(0x80000000u | n));
  }
}

}  // namespace mls
