/*
 * Converts bytes to and from unpadded base64url text. Encoding packs each three bytes into four
 * 6-bit symbols, and a one- or two-byte remainder gives two or three symbols. Decoding first
 * checks every symbol, the final group's length, any "=" and stray low bits, and only then
 * accumulates six bits per symbol, emitting a byte whenever eight are held.
 */
#include "ipc/base64url.h"

#include <array>

#include <fmt/format.h>

namespace quorin::ipc {
namespace {

constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";

// Maps every byte to its symbol's value, or -1 for bytes outside the alphabet, so checking a
// symbol takes one lookup.
constexpr std::array<int8_t, 256> make_table() {
  std::array<int8_t, 256> t{};
  for (auto& v : t) v = -1;
  for (int i = 0; i < 64; ++i) t[static_cast<uint8_t>(kAlphabet[i])] = static_cast<int8_t>(i);
  return t;
}
constexpr auto kValue = make_table();

std::string invalid_symbol(uint8_t c, size_t offset) {
  return fmt::format("Invalid symbol {}, offset {}.", c, offset);
}

}  // namespace

std::string b64url_encode(mls::ByteView in) {
  std::string out;
  // Rounds the symbol count up, e.g. 5 bytes give (20 + 2) / 3 = 7 symbols: four for the first
  // three bytes, three for the last two.
  out.reserve((in.size() * 4 + 2) / 3);
  size_t i = 0;
  for (; i + 3 <= in.size(); i += 3) {
    uint32_t v = (in[i] << 16) | (in[i + 1] << 8) | in[i + 2];
    out.push_back(kAlphabet[v >> 18]);
    out.push_back(kAlphabet[(v >> 12) & 63]);
    out.push_back(kAlphabet[(v >> 6) & 63]);
    out.push_back(kAlphabet[v & 63]);
  }
  size_t rest = in.size() - i;
  if (rest == 1) {
    out.push_back(kAlphabet[in[i] >> 2]);
    // One leftover byte is sent as its top six bits, then its low two bits shifted left by four,
    // e.g. 0xFF becomes "_w".
    out.push_back(kAlphabet[(in[i] & 3) << 4]);
  } else if (rest == 2) {
    uint32_t v = (in[i] << 8) | in[i + 1];
    out.push_back(kAlphabet[v >> 10]);
    out.push_back(kAlphabet[(v >> 4) & 63]);
    out.push_back(kAlphabet[(v & 15) << 2]);
  }
  return out;
}

Result<mls::Bytes, std::string> b64url_decode(std::string_view text) {
  const auto* s = reinterpret_cast<const uint8_t*>(text.data());
  const size_t n = text.size();
  if (n == 0) return mls::Bytes{};
  // Everything before the final group of 1 to 4 symbols must be in the alphabet.
  const size_t group = n % 4 == 0 ? 4 : n % 4;
  const size_t tail = n - group;
  for (size_t i = 0; i < tail; ++i)
    if (kValue[s[i]] < 0) return Err{invalid_symbol(s[i], i)};

  // A lone final symbol holds six bits, less than a byte, so this length is refused, though a bad
  // symbol there is reported first.
  if (group == 1) {
    if (kValue[s[tail]] < 0 && s[tail] != '=') return Err{invalid_symbol(s[tail], tail)};
    return Err{fmt::format("Invalid input length: {}", n)};
  }
  for (size_t k = 0; k < group; ++k) {
    uint8_t c = s[tail + k];
    if (kValue[c] >= 0) continue;
    if (c != '=') return Err{invalid_symbol(c, tail + k)};
    // "=" is only ever trailing padding in the last two places; even then it
    // is refused, since the writer never pads.
    if (k < 2) return Err{invalid_symbol('=', tail + k)};
    for (size_t j = k + 1; j < group; ++j)
      if (s[tail + j] != '=') return Err{invalid_symbol('=', tail + k)};
    return Err{std::string("Invalid padding")};
  }
  // The last symbol of a short group must not carry bits beyond the data.
  if (group == 2 && (kValue[s[n - 1]] & 15) != 0)
    return Err{fmt::format("Invalid last symbol {}, offset {}.", s[n - 1], n - 1)};
  if (group == 3 && (kValue[s[n - 1]] & 3) != 0)
    return Err{fmt::format("Invalid last symbol {}, offset {}.", s[n - 1], n - 1)};

  mls::Bytes out;
  out.reserve(n / 4 * 3 + 2);
  uint32_t acc = 0;
  int bits = 0;
  for (size_t i = 0; i < n; ++i) {
    // Every symbol was checked above, so no -1 reaches acc, and acc keeps fewer than eight bits
    // after each byte is masked off.
    acc = (acc << 6) | static_cast<uint32_t>(kValue[s[i]]);
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out.push_back(static_cast<uint8_t>(acc >> bits));
      acc &= (1u << bits) - 1;
    }
  }
  return out;
}

}  // namespace quorin::ipc
