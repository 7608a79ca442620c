// MLSMessage: the envelope of everything MLS puts on the wire, a protocol
// version and one of five message kinds.
#pragma once

#include <variant>

#include "mls/codec.h"
#include "mls/framing.h"
#include "mls/key_package.h"
#include "mls/welcome.h"
#include "mls/wire_types.h"

namespace mls {

// struct {
//     ProtocolVersion version = mls10;
//     WireFormat wire_format;
//     select (MLSMessage.wire_format) {
//         case mls_public_message:
//             PublicMessage public_message;
//         case mls_private_message:
//             PrivateMessage private_message;
//         case mls_welcome:
//             Welcome welcome;
//         case mls_group_info:
//             GroupInfo group_info;
//         case mls_key_package:
//             KeyPackage key_package;
//     };
// } MLSMessage;
//
// Reading checks, after the body, that the version is mls10 and that a key
// package carries the message's version; both fail as DecodingError.
struct MLSMessage {
  ProtocolVersion version = kMls10;
  std::variant<PublicMessage, PrivateMessage, Welcome, GroupInfo, KeyPackage> body;

  WireFormat wire_format() const { return static_cast<WireFormat>(body.index() + 1); }

  MLS_TLS_FIELDS(version, (select<WireFormat::mls_public_message, WireFormat::mls_private_message,
                                  WireFormat::mls_welcome, WireFormat::mls_group_info,
                                  WireFormat::mls_key_package>(body)))
  friend bool operator==(const MLSMessage&, const MLSMessage&) = default;
};

template <>
struct Codec<MLSMessage> {
  static size_t size(const MLSMessage& v);
  static void write(Writer& w, const MLSMessage& v);
  static void read(Reader& r, MLSMessage& v);
};

}  // namespace mls
