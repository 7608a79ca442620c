/*
 * Signs framed content and carries it as public or private messages, and opens such messages
 * again. sign_content and verify_content_signature both sign over the content bound to the group
 * context. The public path adds or checks a membership tag for member senders. The private path
 * seals the content under the sender's next ratchet key with a reuse guard mixed into the nonce,
 * then seals the sender data under a key derived from that ciphertext. Opening reverses these
 * steps on a copy of the ratchet and keeps the copy only after the signature verifies.
 */
#include "mls/message_protection.h"

#include <openssl/crypto.h>

#include <string>

#include "mls/crypto.h"

namespace mls {

namespace {

// A wrong group or epoch refuses the message before any key is derived or any ratchet is touched.
ProtocolResult<quorin::Unit> check_group_and_epoch(ByteView group_id, uint64_t epoch, const GroupContext& context) {
  if (group_id.size() != context.group_id.size() ||
      !std::equal(group_id.begin(), group_id.end(), context.group_id.begin()))
    return protocol_error("message is for another group");
  if (epoch != context.epoch) return protocol_error("message is from another epoch");
  return quorin::Unit{};
}

// Once the lengths match, the comparison takes the same time wherever the bytes differ, so timing
// does not show how much of a tag was right.
bool same_secret(ByteView a, ByteView b) {
  return a.size() == b.size() && CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

// Only the first four nonce bytes are XORed with the guard, so the nonce must be at least four
// bytes long. For example, a nonce starting 10 20 30 40 with guard 01 02 03 04 starts 11 22 33 44,
// and the rest is unchanged.
SecretBytes guarded_nonce(const SecretBytes& nonce, const std::array<uint8_t, 4>& guard) {
  SecretBytes out = nonce;
  for (size_t i = 0; i < guard.size(); ++i) out[i] ^= guard[i];
  return out;
}

}  // namespace

ProtocolResult<AuthenticatedContent> sign_content(WireFormat wire_format, FramedContent content,
                                                  const GroupContext& context, const SignatureKeyPair& signer) {
  AuthenticatedContent out;
  out.wire_format = wire_format;
  out.content = std::move(content);
  // The signed bytes include the wire format and the group context, so the signature verifies only
  // under the same format, group and epoch.
  Bytes tbs = QTRY_MAP(encode(FramedContentTBS{wire_format, out.content, &context}), failed("signed content"));
  out.auth.signature =
      QTRY_MAP(sign_with_label(signer, "FramedContentTBS", tbs), failed("content signature"));
  // For a commit, the auth data gets an empty confirmation tag here, so it already has the
  // optional field a commit needs.
  if (out.content.content_type() == ContentType::commit) out.auth.confirmation_tag.emplace();
  return out;
}

ProtocolResult<quorin::Unit> verify_content_signature(const AuthenticatedContent& content, const GroupContext& context,
                                                      ByteView signature_public_key) {
  Bytes tbs =
      QTRY_MAP(encode(FramedContentTBS{content.wire_format, content.content, &context}), failed("signed content"));
  if (!verify_with_label(signature_public_key, "FramedContentTBS", tbs, content.auth.signature))
    return protocol_error("message signature does not verify");
  return quorin::Unit{};
}

ProtocolResult<Bytes> membership_tag(ByteView membership_key, const AuthenticatedContent& content,
                                     const GroupContext& context) {
  FramedContentTBS tbs{content.wire_format, content.content, &context};
  // The tag covers the signed content and the auth data, signature included, so neither can be
  // swapped without the membership key.
  Bytes tbm = QTRY_MAP(encode(AuthenticatedContentTBM{tbs, content.auth}), failed("membership tag"));
  return QTRY_MAP(hmac_sha256(membership_key, tbm), failed("membership tag"));
}

ProtocolResult<PublicMessage> protect_public(const AuthenticatedContent& content, const GroupContext& context,
                                             ByteView membership_key) {
  if (content.content.content_type() == ContentType::application)
    return protocol_error("application data cannot be sent as a public message");
  // unprotect_public rebuilds the signed bytes with the public wire format, so content signed for
  // any other format would never verify there.
  if (content.wire_format != WireFormat::mls_public_message)
    return protocol_error("content was signed for another wire format");
  QTRY(check_group_and_epoch(content.content.group_id, content.content.epoch, context));
  PublicMessage out{content.content, content.auth, std::nullopt};
  // Only member senders carry a tag, and unprotect_public asks for one only from members.
  if (content.content.sender.sender_type() == SenderType::member)
    out.membership_tag = QTRY(membership_tag(membership_key, content, context));
  return out;
}

ProtocolResult<AuthenticatedContent> unprotect_public(const PublicMessage& message, const GroupContext& context,
                                                      ByteView membership_key, const SignatureKeyLookup& signer) {
  QTRY(check_group_and_epoch(message.content.group_id, message.content.epoch, context));
  if (message.content.content_type() == ContentType::application)
    return protocol_error("application data arrived as a public message");
  AuthenticatedContent out{WireFormat::mls_public_message, message.content, message.auth};
  // The tag is checked before any sender key is looked up or any signature verified.
  if (message.content.sender.sender_type() == SenderType::member) {
    if (!message.membership_tag) return protocol_error("membership tag is missing");
    Bytes want = QTRY(membership_tag(membership_key, out, context));
    if (!same_secret(want, *message.membership_tag)) return protocol_error("membership tag does not match");
  }
  Bytes key = QTRY(signer(message.content.sender));
  QTRY(verify_content_signature(out, context, key));
  return out;
}

ProtocolResult<PrivateMessage> protect_private(const AuthenticatedContent& content, const GroupContext& context,
                                               SecretTree& tree, ByteView sender_data_secret,
                                               const PrivateProtectOptions& options) {
  const FramedContent& fc = content.content;
  const MemberSender* member = fc.sender.as_member();
  if (!member) return protocol_error("only members send private messages");
  if (content.wire_format != WireFormat::mls_private_message)
    return protocol_error("content was signed for another wire format");
  QTRY(check_group_and_epoch(fc.group_id, fc.epoch, context));

  const ContentType type = fc.content_type();
  SenderRatchet* ratchet = QTRY(tree.ratchet(member->leaf_index, type));
  MessageKey key = QTRY(ratchet->next());

  std::array<uint8_t, 4> guard{};
  // With no guard given, four fresh random bytes change the nonce of every message.
  if (options.reuse_guard) {
    guard = *options.reuse_guard;
  } else {
    Bytes r = QTRY_MAP(random_bytes(guard.size()), failed("reuse guard"));
    std::copy(r.begin(), r.end(), guard.begin());
  }

  PrivateMessage out;
  out.group_id = fc.group_id;
  out.epoch = fc.epoch;
  out.content_type = type;
  out.authenticated_data = fc.authenticated_data;

  // The padding sits inside the encrypted plaintext, so it lengthens the ciphertext without being
  // visible.
  Bytes plaintext =
      QTRY_MAP(encode_private_message_content(PrivateMessageContent{fc.content, content.auth, options.padding}),
               failed("message content"));
  // The AAD binds group, epoch, content type and the clear authenticated data, so changing any of
  // them makes decryption fail.
  Bytes aad = QTRY_MAP(encode(PrivateContentAAD{out.group_id, out.epoch, type, out.authenticated_data}),
                       failed("message content"));
  out.ciphertext = QTRY_MAP(aead_seal(key.key, guarded_nonce(key.nonce, guard), aad, plaintext),
                            failed("message content encryption"));

  Bytes sender_data = QTRY_MAP(encode(SenderData{member->leaf_index, key.generation, guard}), failed("sender data"));
  // The sender data key comes from the sealed ciphertext, so this step must follow the content
  // encryption, as it does for the receiver.
  SenderDataKey sdk = QTRY(sender_data_key(sender_data_secret, out.ciphertext));
  Bytes sd_aad = QTRY_MAP(encode(SenderDataAAD{out.group_id, out.epoch, type}), failed("sender data"));
  out.encrypted_sender_data =
      QTRY_MAP(aead_seal(sdk.key, sdk.nonce, sd_aad, sender_data), failed("sender data encryption"));
  return out;
}

ProtocolResult<AuthenticatedContent> unprotect_private(const PrivateMessage& message, const GroupContext& context,
                                                       SecretTree& tree, ByteView sender_data_secret,
                                                       const RatchetLimits& limits, const SignatureKeyLookup& signer) {
  QTRY(check_group_and_epoch(message.group_id, message.epoch, context));
  const ContentType type = message.content_type;

  // The sender data must open first, because it names the leaf, generation and guard needed to
  // find the content key.
  SenderDataKey sdk = QTRY(sender_data_key(sender_data_secret, message.ciphertext));
  Bytes sd_aad = QTRY_MAP(encode(SenderDataAAD{message.group_id, message.epoch, type}), failed("sender data"));
  auto sd_plain = aead_open(sdk.key, sdk.nonce, sd_aad, message.encrypted_sender_data);
  if (!sd_plain) return protocol_error("sender data does not decrypt");
  SenderData sender = QTRY_MAP(decode<SenderData>(*sd_plain), failed("sender data"));
  // Valid indices run from 0 to leaf_count - 1. With four leaves, index 4 is refused here, before
  // any lookup.
  if (sender.leaf_index >= tree.leaf_count())
    return protocol_error("sender leaf " + std::to_string(sender.leaf_index) + " is outside the tree");
  // The sender must be a member (a non-blank leaf) before its ratchet is
  // touched.
  const Sender from = Sender::member(sender.leaf_index);
  Bytes signature_key = QTRY(signer(from));

  // Work on a copy of the ratchet; it replaces the real one only once the
  // message has opened and its signature verified.
  SenderRatchet* ratchet = QTRY(tree.ratchet(sender.leaf_index, type));
  SenderRatchet trial = *ratchet;
  // The key is drawn for the generation named in the sender data, within the given limits.
  MessageKey key = QTRY(trial.take(sender.generation, limits));

  Bytes aad = QTRY_MAP(encode(PrivateContentAAD{message.group_id, message.epoch, type, message.authenticated_data}),
                       failed("message content"));
  auto plain = aead_open(key.key, guarded_nonce(key.nonce, sender.reuse_guard), aad, message.ciphertext);
  if (!plain) return protocol_error("message content does not decrypt");
  // The content type comes from the clear header, because decoding needs it to parse the
  // plaintext.
  PrivateMessageContent pmc = QTRY_MAP(decode_private_message_content(*plain, type), failed("message content"));

  AuthenticatedContent out;
  out.wire_format = WireFormat::mls_private_message;
  // The content is rebuilt from the clear header, the sender data and the decrypted body, so the
  // signature is checked over exactly what was received.
  out.content.group_id = message.group_id;
  out.content.epoch = message.epoch;
  out.content.sender = from;
  out.content.authenticated_data = message.authenticated_data;
  out.content.content = std::move(pmc.content);
  out.auth = std::move(pmc.auth);

  QTRY(verify_content_signature(out, context, signature_key));
  *ratchet = std::move(trial);
  return out;
}

}  // namespace mls
