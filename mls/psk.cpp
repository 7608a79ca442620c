/*
 * Chains each named pre-shared key into one secret, with each step labelled by that key's id, its
 * position and the total count.
 */
#include "mls/psk.h"

#include "mls/crypto.h"

namespace mls {

namespace {

// struct {
//     PreSharedKeyID id;
//     uint16 index;
//     uint16 count;
// } PSKLabel;
struct PskLabel {
  const PreSharedKeyID& id;
  uint16_t index = 0;
  uint16_t count = 0;
  MLS_TLS_CONST_FIELDS(id, index, count)
};

}  // namespace

ProtocolResult<SecretBytes> derive_psk_secret(const std::vector<PskInput>& psks) {
  if (psks.size() > 0xffff) return protocol_error("too many pre-shared keys");
  const Bytes zero(kHashSize, 0);
  SecretBytes secret{ByteView(zero)};
  // The check above makes the count fit in a uint16; with an empty list the loop never runs and
  // the starting value is returned.
  const auto count = static_cast<uint16_t>(psks.size());
  for (uint16_t i = 0; i < count; ++i) {
    Bytes label = QTRY_MAP(encode(PskLabel{psks[i].id, i, count}), failed("psk label"));
    SecretBytes extracted = QTRY_MAP(hkdf_extract(zero, psks[i].psk), failed("psk secret"));
    SecretBytes input = QTRY_MAP(expand_with_label(extracted, "derived psk", label, kHashSize), failed("psk secret"));
    // Each step feeds the previous secret back in, so reordering the list changes the result.
    secret = QTRY_MAP(hkdf_extract(input, secret), failed("psk secret"));
  }
  return secret;
}

}  // namespace mls
