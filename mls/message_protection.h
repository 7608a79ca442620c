// Protecting and unprotecting group messages: signing a FramedContent into
// an AuthenticatedContent, and carrying that as a PublicMessage (signed, with
// a membership tag for members) or a PrivateMessage (content encrypted with
// the sender's ratchet key and a reuse guard, sender data encrypted with a
// key drawn from a sample of the ciphertext).
//
// Unprotecting checks everything the message itself can prove: group and
// epoch, membership tag or decryption, padding, and the signature under the
// sender's key. A commit's confirmation tag needs the next epoch's key and is
// the caller's to check. Nothing is changed when a message is refused; the
// receiving ratchet moves only once a message has opened and verified.
#pragma once

#include <array>
#include <functional>
#include <optional>

#include "mls/bytes.h"
#include "mls/crypto.h"
#include "mls/framing.h"
#include "mls/group_context.h"
#include "mls/protocol_error.h"
#include "mls/secret_tree.h"

namespace mls {

// The signature key of a message's sender, or the reason there is none (a
// blank leaf, an unknown external sender).
using SignatureKeyLookup = std::function<ProtocolResult<Bytes>(const Sender&)>;

// Signs `content` for the given wire format. A commit's auth data gets its
// confirmation tag from the caller afterwards.
ProtocolResult<AuthenticatedContent> sign_content(WireFormat wire_format, FramedContent content,
                                                  const GroupContext& context, const SignatureKeyPair& signer);
ProtocolResult<quorin::Unit> verify_content_signature(const AuthenticatedContent& content, const GroupContext& context,
                                                      ByteView signature_public_key);

// MAC(membership_key, AuthenticatedContentTBM)
ProtocolResult<Bytes> membership_tag(ByteView membership_key, const AuthenticatedContent& content,
                                     const GroupContext& context);

// Proposals and commits only: application data always travels encrypted.
ProtocolResult<PublicMessage> protect_public(const AuthenticatedContent& content, const GroupContext& context,
                                             ByteView membership_key);
ProtocolResult<AuthenticatedContent> unprotect_public(const PublicMessage& message, const GroupContext& context,
                                                      ByteView membership_key, const SignatureKeyLookup& signer);

// What encrypting a message may be told; the defaults are for real use.
struct PrivateProtectOptions {
  size_t padding = 0;                                 // zero bytes after the content
  std::optional<std::array<uint8_t, 4>> reuse_guard;  // fresh when absent
};

// Encrypts a member's content with the next key of its ratchet in `tree`
// (which moves on even if a later step fails: a key is never used twice).
ProtocolResult<PrivateMessage> protect_private(const AuthenticatedContent& content, const GroupContext& context,
                                               SecretTree& tree, ByteView sender_data_secret,
                                               const PrivateProtectOptions& options = {});
ProtocolResult<AuthenticatedContent> unprotect_private(const PrivateMessage& message, const GroupContext& context,
                                                       SecretTree& tree, ByteView sender_data_secret,
                                                       const RatchetLimits& limits, const SignatureKeyLookup& signer);

}  // namespace mls
