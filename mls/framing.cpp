/*
 * Hand-written TLS codecs for framing structures whose authentication data or trailing tag depends
 * on the content type or the sender type, plus the encoding of the plaintext inside a
 * PrivateMessage. The three auth-data helpers are shared by every codec here and take the content
 * type as an argument, so only a commit carries a confirmation tag. Writers fail the Writer when
 * an optional tag disagrees with its type. Readers instead set or clear the optional from the
 * type, so a decoded value always matches its type. The TBS and TBM views only encode; they have
 * no readers.
 */
#include "mls/framing.h"

namespace mls {

namespace {

// Member and new-member-commit senders sign over the group context; external and
// new-member-proposal senders do not.
bool sender_has_context(const Sender& s) {
  SenderType t = s.sender_type();
  return t == SenderType::member || t == SenderType::new_member_commit;
}

}  // namespace

// Size never fails, so a tag that is present on a non-commit is simply not counted;
// write_auth_data is where that mismatch becomes an error.
size_t auth_data_size(const FramedContentAuthData& auth, ContentType type) {
  size_t n = tls_size(auth.signature);
  if (type == ContentType::commit && auth.confirmation_tag) n += tls_size(*auth.confirmation_tag);
  return n;
}

void write_auth_data(Writer& w, const FramedContentAuthData& auth, ContentType type) {
  tls_write(w, auth.signature);
  const bool commit = type == ContentType::commit;
  // The signature is already written when this check runs; on a mismatch the writer is failed and
  // nothing more is appended.
  if (commit != auth.confirmation_tag.has_value()) {
    w.fail(CodecError::encoding_error(commit ? "a commit needs a confirmation tag"
                                             : "only a commit carries a confirmation tag"));
    return;
  }
  if (commit) tls_write(w, *auth.confirmation_tag);
}

void read_auth_data(Reader& r, FramedContentAuthData& auth, ContentType type) {
  tls_read(r, auth.signature);
  // Presence follows the type alone, so a decoded commit always gets a tag, and a stale tag left
  // in a reused `auth` is cleared for other types.
  if (type == ContentType::commit) {
    auth.confirmation_tag.emplace();
    tls_read(r, *auth.confirmation_tag);
  } else {
    auth.confirmation_tag.reset();
  }
}

size_t Codec<AuthenticatedContent>::size(const AuthenticatedContent& v) {
  return tls_size(v.wire_format) + tls_size(v.content) + auth_data_size(v.auth, v.content.content_type());
}
void Codec<AuthenticatedContent>::write(Writer& w, const AuthenticatedContent& v) {
  tls_write(w, v.wire_format);
  tls_write(w, v.content);
  write_auth_data(w, v.auth, v.content.content_type());
}
// Content must be decoded before the auth data, because its content type selects whether a
// confirmation tag follows.
void Codec<AuthenticatedContent>::read(Reader& r, AuthenticatedContent& v) {
  tls_read(r, v.wire_format);
  tls_read(r, v.content);
  read_auth_data(r, v.auth, v.content.content_type());
}

size_t Codec<PublicMessage>::size(const PublicMessage& v) {
  size_t n = tls_size(v.content) + auth_data_size(v.auth, v.content.content_type());
  // The membership tag is counted only for a member sender that has one; write rejects the other
  // mismatches.
  if (v.content.sender.sender_type() == SenderType::member && v.membership_tag) n += tls_size(*v.membership_tag);
  return n;
}
void Codec<PublicMessage>::write(Writer& w, const PublicMessage& v) {
  tls_write(w, v.content);
  write_auth_data(w, v.auth, v.content.content_type());
  const bool member = v.content.sender.sender_type() == SenderType::member;
  if (member != v.membership_tag.has_value()) {
    w.fail(CodecError::encoding_error(member ? "a member's message needs a membership tag"
                                             : "only a member's message carries a membership tag"));
    return;
  }
  if (member) tls_write(w, *v.membership_tag);
}
// As with auth data, the sender type read from the content decides whether a membership tag
// follows.
void Codec<PublicMessage>::read(Reader& r, PublicMessage& v) {
  tls_read(r, v.content);
  read_auth_data(r, v.auth, v.content.content_type());
  if (v.content.sender.sender_type() == SenderType::member) {
    v.membership_tag.emplace();
    tls_read(r, *v.membership_tag);
  } else {
    v.membership_tag.reset();
  }
}

size_t Codec<FramedContentTBS>::size(const FramedContentTBS& v) {
  // The protocol version is always written first, ahead of the wire format, whatever the content
  // holds.
  size_t n = tls_size(kMls10) + tls_size(v.wire_format) + tls_size(v.content);
  if (sender_has_context(v.content.sender) && v.context) n += tls_size(*v.context);
  return n;
}
void Codec<FramedContentTBS>::write(Writer& w, const FramedContentTBS& v) {
  tls_write(w, kMls10);
  tls_write(w, v.wire_format);
  tls_write(w, v.content);
  // A null context is an encoding error for these senders; for the others any given context is
  // ignored rather than written.
  if (sender_has_context(v.content.sender)) {
    if (!v.context) {
      w.fail(CodecError::encoding_error("this sender's signed content needs the group context"));
      return;
    }
    tls_write(w, *v.context);
  }
}

size_t Codec<AuthenticatedContentTBM>::size(const AuthenticatedContentTBM& v) {
  return tls_size(v.content_tbs) + auth_data_size(v.auth, v.content_tbs.content.content_type());
}
void Codec<AuthenticatedContentTBM>::write(Writer& w, const AuthenticatedContentTBM& v) {
  tls_write(w, v.content_tbs);
  write_auth_data(w, v.auth, v.content_tbs.content.content_type());
}

// Writes the content alternative, then the auth data, then `padding` zero bytes. The content type
// itself is not encoded, so the reader must be given it separately.
CodecResult<Bytes> encode_private_message_content(const PrivateMessageContent& v) {
  const ContentType type = content_type_of(v.content);
  // The content type travels outside the plaintext: the alternative alone.
  const size_t body = std::visit([](const auto& c) { return tls_size(c); }, v.content);
  Bytes out;
  // Reserves space for the whole output up front, padding included.
  out.reserve(body + auth_data_size(v.auth, type) + v.padding);
  Writer w(out);
  std::visit([&w](const auto& c) { tls_write(w, c); }, v.content);
  write_auth_data(w, v.auth, type);
  // Padding is appended only after a successful write, so a failed encode returns just the error.
  if (!w.ok()) return quorin::Err{*w.error()};
  // For example, 10 body bytes with padding 16 gives 26 bytes, the last 16 all zero.
  out.resize(out.size() + v.padding, 0);
  return out;
}

CodecResult<PrivateMessageContent> decode_private_message_content(ByteView plaintext, ContentType type) {
  Reader r(plaintext);
  PrivateMessageContent v;
  switch (type) {
    case ContentType::application: tls_read(r, v.content.emplace<ApplicationData>()); break;
    case ContentType::proposal: tls_read(r, v.content.emplace<Proposal>()); break;
    case ContentType::commit: tls_read(r, v.content.emplace<Commit>()); break;
    // Any type other than the three content types is refused, with its raw byte value reported.
    default: return quorin::Err{CodecError::unknown_value(static_cast<uint8_t>(type))};
  }
  read_auth_data(r, v.auth, type);
  // Stops here if the content or auth data was truncated or malformed, before anything is read as
  // padding.
  if (!r.ok()) return quorin::Err{*r.error()};
  size_t rest = r.remaining();
  const uint8_t* pad = r.take(rest);
  // Each trailing byte must be zero; one nonzero byte anywhere in the padding rejects the whole
  // plaintext.
  for (size_t i = 0; i < rest; ++i)
    if (pad[i] != 0) return quorin::Err{CodecError::decoding_error("padding is not all zero")};
  // The padding length is recorded, so re-encoding the result reproduces the same plaintext
  // length.
  v.padding = rest;
  return v;
}

}  // namespace mls
