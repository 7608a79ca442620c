/*
 * Decodes incoming bytes into one MLS message, narrows it to the public or private group messages
 * that a group processes, and encodes outgoing messages. Decoding failures become InvalidInput
 * errors and encoding failures become Mls errors. ProtocolMessage reads its group id and epoch
 * from whichever variant it holds.
 */
#include "core/mls_message.h"

#include <fmt/format.h>

namespace quorin::core {

const mls::Bytes& ProtocolMessage::group_id() const {
  return std::visit(
      [](const auto& m) -> const mls::Bytes& {
        // A PublicMessage keeps its group id and epoch inside its framed content, while a
        // PrivateMessage keeps them at its top level.
        if constexpr (std::is_same_v<std::decay_t<decltype(m)>, mls::PublicMessage>) return m.content.group_id;
        else return m.group_id;
      },
      message);
}

uint64_t ProtocolMessage::epoch() const {
  return std::visit(
      [](const auto& m) {
        if constexpr (std::is_same_v<std::decay_t<decltype(m)>, mls::PublicMessage>) return m.content.epoch;
        else return m.epoch;
      },
      message);
}

CoreError codec_input_error(const mls::CodecError& e) { return CoreError::invalid_input(e.text()); }

CoreResult<mls::MLSMessage> parse_mls_message(mls::ByteView bytes) {
  auto decoded = mls::decode<mls::MLSMessage>(bytes);
  if (!decoded) return Err{codec_input_error(decoded.error())};
  return std::move(decoded).value();
}

CoreError wrong_wire_format_error() { return CoreError::invalid_input("Wrong wire format"); }

CoreResult<ProtocolMessage> protocol_message(mls::MLSMessage message) {
  if (auto* p = std::get_if<mls::PublicMessage>(&message.body)) return ProtocolMessage{std::move(*p)};
  if (auto* p = std::get_if<mls::PrivateMessage>(&message.body)) return ProtocolMessage{std::move(*p)};
  return Err{wrong_wire_format_error()};
}

CoreResult<const mls::Bytes*> protocol_group_id(const mls::MLSMessage& message) {
  // The pointer points into `message`, so it stays usable only while the caller's message lives.
  if (const auto* p = std::get_if<mls::PublicMessage>(&message.body)) return &p->content.group_id;
  if (const auto* p = std::get_if<mls::PrivateMessage>(&message.body)) return &p->group_id;
  return Err{wrong_wire_format_error()};
}

CoreResult<mls::Bytes> mls_message_bytes(mls::MLSMessage message) {
  // `message` is this function's own copy and goes with it.
  mls::Bytes out;
  out.reserve(mls::encoded_size(message));
  mls::Writer w(out);
  mls::tls_write(w, message);
  if (!w.ok()) return Err{CoreError::mls(w.error()->text())};
  // If the writer's count and the buffer's size disagree, the result is an encoding error instead
  // of a buffer whose length differs from what was counted.
  if (w.written() != out.size())
    return Err{CoreError::mls(
        mls::CodecError::encoding_error(fmt::format("Expected that {} bytes were written but the output holds {} bytes",
                                                    w.written(), out.size()))
            .text())};
  return out;
}

}  // namespace quorin::core
