// The error of the group machinery (ratchet tree, TreeKEM, key schedule,
// secret tree, message protection). Its text names the check that failed in
// a short lower-case phrase, so an interop failure says what went wrong
// ("parent hash of node 5 does not match", "membership tag does not match").
#pragma once

#include <string>
#include <utility>

#include "base/result.h"
#include "mls/codec.h"
#include "mls/crypto.h"

namespace mls {

struct ProtocolError {
  std::string text;
  friend bool operator==(const ProtocolError&, const ProtocolError&) = default;
};

template <typename T>
using ProtocolResult = quorin::Result<T, ProtocolError>;

inline quorin::Err<ProtocolError> protocol_error(std::string text) {
  return quorin::Err{ProtocolError{std::move(text)}};
}

// A codec failure inside this layer: what was being read or written, then the
// codec's own text.
inline ProtocolError codec_failure(std::string_view what, const CodecError& e) {
  return ProtocolError{std::string(what) + ": " + e.text()};
}

// For QTRY_MAP: turns a codec or crypto error into this layer's error,
// prefixed with what was being done: QTRY_MAP(sha256(x), failed("tree hash")).
inline auto failed(std::string what) {
  return [what = std::move(what)](const auto& e) { return ProtocolError{what + ": " + e.text()}; };
}

// A crypto failure inside this layer, with what was being computed.
inline ProtocolError crypto_failure(std::string_view what, const CryptoError& e) {
  return ProtocolError{std::string(what) + ": " + e.text()};
}

}  // namespace mls
