// The bytes of MLS messages as the device core reads and writes them: exact
// decoding of one MLSMessage, the wire-format step that lets only group
// messages (public or private) through, and the encoder of every outgoing
// message.
//
// Codec failures become CoreError values whose text is the codec error's
// text form (for example "UnknownValue(6)" or "TrailingData"): the input's
// fault when decoding (InvalidInput), this side's fault when encoding (Mls).
#pragma once

#include <variant>

#include "core/error.h"
#include "mls/codec.h"
#include "mls/mls_message.h"

namespace quorin::core {

// A message for a group: the only kinds a group processes.
struct ProtocolMessage {
  std::variant<mls::PublicMessage, mls::PrivateMessage> message;

  const mls::Bytes& group_id() const;
  uint64_t epoch() const;
};

// The error of input that does not decode.
CoreError codec_input_error(const mls::CodecError& e);

// Decodes exactly one MLSMessage: version, wire format (1 to 5), body, then the
// version checks, then nothing may be left over.
CoreResult<mls::MLSMessage> parse_mls_message(mls::ByteView bytes);

// "Wrong wire format": a Welcome, GroupInfo or KeyPackage where a group
// message was expected.
CoreError wrong_wire_format_error();

// Keeps a PublicMessage or PrivateMessage as a protocol message; anything else
// fails with wrong_wire_format_error().
CoreResult<ProtocolMessage> protocol_message(mls::MLSMessage message);

// The same step for a message that is processed as it was decoded: the group
// id of a PublicMessage or PrivateMessage, which stays inside `message`.
CoreResult<const mls::Bytes*> protocol_group_id(const mls::MLSMessage& message);

// Encodes one outgoing message into a buffer reserved once at its exact
// length. The message is consumed whatever the outcome.
CoreResult<mls::Bytes> mls_message_bytes(mls::MLSMessage message);

}  // namespace quorin::core
