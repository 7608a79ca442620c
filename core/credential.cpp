/*
 * Turns a DeviceRef into the identity bytes of a basic credential and back. Encoding writes the
 * user id and then the device id, each with its length prefix. Decoding reads exactly those two
 * strings and checks them as UTF-8. It builds the result through DeviceRef::make, so empty ids are
 * refused last.
 */
#include "core/credential.h"

#include "core/mls_message.h"
#include "mls/codec.h"

namespace quorin::core {

CoreResult<mls::Bytes> credential_identity(const DeviceRef& device) {
  const mls::ByteView user = mls::as_bytes(device.user_id);
  const mls::ByteView dev = mls::as_bytes(device.device_id);
  mls::Bytes out;
  // Sized before any allocation, so an id too long to encode is refused
  // without building anything.
  if (user.size() > mls::kMaxVarint || dev.size() > mls::kMaxVarint)
    return Err{codec_input_error(mls::CodecError::invalid_vector_length())};
  // tls_size counts each id's length prefix as well as its bytes, so the buffer is reserved once
  // at its full size.
  out.reserve(mls::tls_size(user) + mls::tls_size(dev));
  mls::Writer w(out);
  mls::tls_write(w, user);
  mls::tls_write(w, dev);
  if (!w.ok()) return Err{codec_input_error(*w.error())};
  return out;
}

CoreResult<DeviceRef> device_ref_from_credential(const mls::Credential& credential) {
  const auto* basic = std::get_if<mls::BasicCredential>(&credential.content);
  if (!basic) return Err{CoreError::invalid_input("Wrong credential type.")};

  mls::Reader r(basic->identity);
  mls::Bytes user, device;
  mls::tls_read(r, user);
  mls::tls_read(r, device);
  if (!r.ok()) return Err{codec_input_error(*r.error())};
  // Extra bytes after the device id are refused, so each device has only one identity encoding.
  if (!r.at_end()) return Err{codec_input_error(mls::CodecError::trailing_data())};

  auto text = [](const mls::Bytes& b) {
    return utf8_text(std::string_view(reinterpret_cast<const char*>(b.data()), b.size()));
  };
  std::string user_id = QTRY(text(user));
  std::string device_id = QTRY(text(device));
  return DeviceRef::make(std::move(user_id), std::move(device_id));
}

}  // namespace quorin::core
