/*
 * Derives one epoch's secrets in the MLS key schedule. The init and commit secrets give the joiner
 * secret under the encoded GroupContext. Extract(joiner, psk) then gives an intermediate secret,
 * from which come the welcome secret and the epoch secret. Every other epoch secret is derived
 * from the epoch secret by label. The Welcome key and nonce, exporter output, external key pair
 * and confirmation tag are further derivations, and each failure is labelled with what was being
 * derived.
 */
#include "mls/key_schedule.h"

#include <openssl/crypto.h>

#include "mls/crypto.h"

namespace mls {

namespace {

// The encoded GroupContext is the HKDF context for both the joiner and the epoch expansions.
ProtocolResult<Bytes> encode_context(const GroupContext& context) {
  return QTRY_MAP(encode(context), failed("group context"));
}

}  // namespace

// Works on a copy, so the caller's EpochSecrets keeps every field. stage_welcome passes false
// right after building the secret tree from the encryption secret.
EpochSecrets still_needed(const EpochSecrets& secrets, bool keep_encryption_secret) {
  EpochSecrets kept = secrets;
  kept.joiner_secret.clear();
  kept.welcome_secret.clear();
  if (!keep_encryption_secret) kept.encryption_secret.clear();
  return kept;
}

ProtocolResult<SecretBytes> derive_joiner_secret(ByteView init_secret, ByteView commit_secret,
                                                 const GroupContext& context) {
  Bytes ctx = QTRY(encode_context(context));
  SecretBytes prk = QTRY_MAP(hkdf_extract(init_secret, commit_secret), failed("joiner secret"));
  return QTRY_MAP(expand_with_label(prk, "joiner", ctx, kHashSize), failed("joiner secret"));
}

ProtocolResult<SecretBytes> derive_welcome_secret(ByteView joiner_secret, ByteView psk_secret) {
  SecretBytes member = QTRY_MAP(hkdf_extract(joiner_secret, psk_secret), failed("welcome secret"));
  return QTRY_MAP(derive_secret(member, "welcome"), failed("welcome secret"));
}

ProtocolResult<EpochSecrets> derive_epoch_secrets(const SecretBytes& joiner_secret, ByteView psk_secret,
                                                  const GroupContext& context) {
  Bytes ctx = QTRY(encode_context(context));
  // This is the same intermediate that derive_welcome_secret computes. So the welcome_secret below
  // matches what a joiner derived before it knew the context.
  SecretBytes member = QTRY_MAP(hkdf_extract(joiner_secret, psk_secret), failed("epoch secret"));
  // Only this secret depends on the context. It stays in a local and is not stored in
  // EpochSecrets; each label below gives an independent secret from it.
  SecretBytes epoch = QTRY_MAP(expand_with_label(member, "epoch", ctx, kHashSize), failed("epoch secret"));
  auto derive = [&epoch](const char* label) -> ProtocolResult<SecretBytes> {
    return QTRY_MAP(derive_secret(epoch, label), failed(std::string("epoch secret ") + label));
  };
  EpochSecrets s;
  s.joiner_secret = joiner_secret;
  s.welcome_secret = QTRY_MAP(derive_secret(member, "welcome"), failed("welcome secret"));
  s.sender_data_secret = QTRY(derive("sender data"));
  s.encryption_secret = QTRY(derive("encryption"));
  s.exporter_secret = QTRY(derive("exporter"));
  s.epoch_authenticator = QTRY(derive("authentication"));
  s.external_secret = QTRY(derive("external"));
  s.confirmation_key = QTRY(derive("confirm"));
  s.membership_key = QTRY(derive("membership"));
  s.resumption_psk = QTRY(derive("resumption"));
  s.init_secret = QTRY(derive("init"));
  return s;
}

ProtocolResult<EpochSecrets> derive_epoch_secrets(ByteView init_secret, ByteView commit_secret, ByteView psk_secret,
                                                  const GroupContext& context) {
  SecretBytes joiner = QTRY(derive_joiner_secret(init_secret, commit_secret, context));
  return derive_epoch_secrets(joiner, psk_secret, context);
}

ProtocolResult<AeadKeyNonce> welcome_key_nonce(ByteView welcome_secret) {
  AeadKeyNonce out;
  out.key = QTRY_MAP(expand_with_label(welcome_secret, "key", {}, kAeadKeySize), failed("welcome key"));
  out.nonce = QTRY_MAP(expand_with_label(welcome_secret, "nonce", {}, kAeadNonceSize), failed("welcome nonce"));
  return out;
}

ProtocolResult<SecretBytes> mls_exporter(ByteView exporter_secret, std::string_view label, ByteView context,
                                         uint16_t length) {
  // The label is first derived from exporter_secret. The context is then hashed with SHA-256, so a
  // context of any length becomes a fixed-size expansion input, and length is the output size.
  SecretBytes labelled = QTRY_MAP(derive_secret(exporter_secret, label), failed("exporter"));
  Bytes context_hash = QTRY_MAP(sha256(context), failed("exporter"));
  return QTRY_MAP(expand_with_label(labelled, "exported", context_hash, length), failed("exporter"));
}

ProtocolResult<HpkeKeyPair> external_key_pair(ByteView external_secret) {
  return QTRY_MAP(hpke_derive_key_pair(external_secret), failed("external key pair"));
}

ProtocolResult<Bytes> confirmation_tag(ByteView confirmation_key, ByteView confirmed_transcript_hash) {
  return QTRY_MAP(hmac_sha256(confirmation_key, confirmed_transcript_hash), failed("confirmation tag"));
}

ProtocolResult<quorin::Unit> verify_confirmation_tag(ByteView confirmation_key, ByteView confirmed_transcript_hash,
                                                     ByteView tag) {
  Bytes want = QTRY(confirmation_tag(confirmation_key, confirmed_transcript_hash));
  // The length check comes first so CRYPTO_memcmp compares equal-sized buffers. Its time does not
  // depend on where the bytes differ.
  if (want.size() != tag.size() || CRYPTO_memcmp(want.data(), tag.data(), want.size()) != 0)
    return protocol_error("confirmation tag does not match");
  return quorin::Unit{};
}

}  // namespace mls
