// The key schedule of one epoch: from the previous epoch's init secret (or a
// joiner secret from a Welcome), the commit secret, the PSK secret and the
// new group context, every secret the epoch uses. Also the exporter, the
// Welcome's key and nonce, the external key pair and the confirmation tag.
//
// `EpochSecrets` owns its secrets; they wipe themselves when it goes. The
// epoch secret itself is not kept: everything is derived from it at once.
#pragma once

#include <cstdint>
#include <string_view>

#include "mls/bytes.h"
#include "mls/group_context.h"
#include "mls/hpke.h"
#include "mls/protocol_error.h"

namespace mls {

struct EpochSecrets {
  SecretBytes joiner_secret;  // what a Welcome of this epoch carries
  SecretBytes welcome_secret;
  SecretBytes sender_data_secret;
  SecretBytes encryption_secret;
  SecretBytes exporter_secret;
  SecretBytes epoch_authenticator;
  SecretBytes external_secret;
  SecretBytes confirmation_key;
  SecretBytes membership_key;
  SecretBytes resumption_psk;
  SecretBytes init_secret;  // the next epoch's starting point
};

// What a member keeps of an epoch's secrets once the epoch is under way
// (RFC 9420 section 9.2 deletes consumed secrets): the joiner and welcome
// secrets have gone into the Welcomes already made, and the encryption
// secret into the epoch's secret tree, so all three are left empty. A commit
// not yet merged keeps its encryption secret (`keep_encryption_secret`) until
// its secret tree is built.
EpochSecrets still_needed(const EpochSecrets& secrets, bool keep_encryption_secret);

// joiner_secret = ExpandWithLabel(Extract(init_secret, commit_secret),
//                                 "joiner", GroupContext, Nh)
ProtocolResult<SecretBytes> derive_joiner_secret(ByteView init_secret, ByteView commit_secret,
                                                 const GroupContext& context);

// Everything after the joiner secret. `psk_secret` is 32 zero bytes when no
// PSK is used.
ProtocolResult<EpochSecrets> derive_epoch_secrets(const SecretBytes& joiner_secret, ByteView psk_secret,
                                                  const GroupContext& context);

// The whole step from the previous epoch.
ProtocolResult<EpochSecrets> derive_epoch_secrets(ByteView init_secret, ByteView commit_secret, ByteView psk_secret,
                                                  const GroupContext& context);

// welcome_secret = DeriveSecret(Extract(joiner_secret, psk_secret), "welcome"),
// as a joiner computes it before it can read the group context.
ProtocolResult<SecretBytes> derive_welcome_secret(ByteView joiner_secret, ByteView psk_secret);

struct AeadKeyNonce {
  SecretBytes key;
  SecretBytes nonce;
};
// The key and nonce that seal a Welcome's GroupInfo.
ProtocolResult<AeadKeyNonce> welcome_key_nonce(ByteView welcome_secret);

// MLS-Exporter(label, context, length). The label is used as given.
ProtocolResult<SecretBytes> mls_exporter(ByteView exporter_secret, std::string_view label, ByteView context,
                                         uint16_t length);

// The group's external HPKE key pair, DeriveKeyPair(external_secret).
ProtocolResult<HpkeKeyPair> external_key_pair(ByteView external_secret);

// confirmation_tag = MAC(confirmation_key, confirmed_transcript_hash)
ProtocolResult<Bytes> confirmation_tag(ByteView confirmation_key, ByteView confirmed_transcript_hash);
// Constant-time comparison against a received tag.
ProtocolResult<quorin::Unit> verify_confirmation_tag(ByteView confirmation_key, ByteView confirmed_transcript_hash,
                                                     ByteView tag);

}  // namespace mls
