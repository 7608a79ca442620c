/*
 * Encodes and decodes the MLSMessage envelope through its declared field walk, and adds version
 * checks after a read.
 */
#include "mls/mls_message.h"

namespace mls {

// The field walk is the one the structure declares; reading adds the checks.
size_t Codec<MLSMessage>::size(const MLSMessage& v) {
  return v.tls_fields([](const auto&... f) { return (size_t{0} + ... + tls_size(f)); });
}

void Codec<MLSMessage>::write(Writer& w, const MLSMessage& v) {
  v.tls_fields([&w](const auto&... f) { (tls_write(w, f), ...); });
}

void Codec<MLSMessage>::read(Reader& r, MLSMessage& v) {
  v.tls_fields([&r](auto&&... f) { (tls_read(r, f), ...); });
  // A read that already failed skips the checks, so the first error is the one kept.
  if (!r.ok()) return;
  if (v.version != kMls10) {
    r.fail(CodecError::decoding_error("MlsMessage protocol version is not 1.0"));
    return;
  }
  if (const auto* kp = std::get_if<KeyPackage>(&v.body); kp && kp->version != v.version)
    r.fail(CodecError::decoding_error("KeyPackage protocol version does not match MlsMessage version."));
}

}  // namespace mls
