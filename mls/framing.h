// Message framing: the content of a handshake or application message, its
// authentication data, and the two ways it travels (PublicMessage signed and
// MACed in the clear, PrivateMessage encrypted). Also the borrowed views that
// are signed, MACed, hashed or used as AEAD data over these structures.
//
// Parts of the authentication data exist only for some content (a commit's
// confirmation tag) or some senders (a member's membership tag); those
// structures have hand-written codecs in framing.cpp and refuse to encode a
// tag that is missing or one that must not be there.
#pragma once

#include <array>
#include <optional>
#include <variant>

#include "mls/codec.h"
#include "mls/group_context.h"
#include "mls/proposal.h"
#include "mls/wire_types.h"

namespace mls {

struct MemberSender {
  uint32_t leaf_index = 0;
  MLS_TLS_FIELDS(leaf_index)
  friend bool operator==(const MemberSender&, const MemberSender&) = default;
};
struct ExternalSenderIndex {
  uint32_t sender_index = 0;
  MLS_TLS_FIELDS(sender_index)
  friend bool operator==(const ExternalSenderIndex&, const ExternalSenderIndex&) = default;
};
struct NewMemberProposalSender {
  MLS_TLS_FIELDS()
  friend bool operator==(const NewMemberProposalSender&, const NewMemberProposalSender&) = default;
};
struct NewMemberCommitSender {
  MLS_TLS_FIELDS()
  friend bool operator==(const NewMemberCommitSender&, const NewMemberCommitSender&) = default;
};

// struct {
//     SenderType sender_type;
//     select (Sender.sender_type) {
//         case member:
//             uint32 leaf_index;
//         case external:
//             uint32 sender_index;
//         case new_member_commit:
//         case new_member_proposal:
//             struct{};
//     };
// } Sender;
struct Sender {
  std::variant<MemberSender, ExternalSenderIndex, NewMemberProposalSender, NewMemberCommitSender> content;

  static Sender member(uint32_t leaf_index) { return {MemberSender{leaf_index}}; }
  SenderType sender_type() const { return static_cast<SenderType>(content.index() + 1); }
  const MemberSender* as_member() const { return std::get_if<MemberSender>(&content); }

  MLS_TLS_FIELDS((select<SenderType::member, SenderType::external, SenderType::new_member_proposal,
                         SenderType::new_member_commit>(content)))
  friend bool operator==(const Sender&, const Sender&) = default;
};

struct ApplicationData {
  Bytes application_data;
  MLS_TLS_FIELDS(application_data)
  friend bool operator==(const ApplicationData&, const ApplicationData&) = default;
};

// The content of a message, by content type.
using MessageContent = std::variant<ApplicationData, Proposal, Commit>;

inline ContentType content_type_of(const MessageContent& c) { return static_cast<ContentType>(c.index() + 1); }

// struct {
//     opaque group_id<V>;
//     uint64 epoch;
//     Sender sender;
//     opaque authenticated_data<V>;
//
//     ContentType content_type;
//     select (FramedContent.content_type) {
//         case application:
//           opaque application_data<V>;
//         case proposal:
//           Proposal proposal;
//         case commit:
//           Commit commit;
//     };
// } FramedContent;
struct FramedContent {
  Bytes group_id;
  uint64_t epoch = 0;
  Sender sender;
  Bytes authenticated_data;
  MessageContent content;

  ContentType content_type() const { return content_type_of(content); }

  MLS_TLS_FIELDS(group_id, epoch, sender, authenticated_data,
                 (select<ContentType::application, ContentType::proposal, ContentType::commit>(content)))
  friend bool operator==(const FramedContent&, const FramedContent&) = default;
};

// struct {
//     /* SignWithLabel(., "FramedContentTBS", FramedContentTBS) */
//     opaque signature<V>;
//     select (FramedContent.content_type) {
//         case commit:
//             MAC confirmation_tag;
//         case application:
//         case proposal:
//             struct{};
//     };
// } FramedContentAuthData;
//
// `confirmation_tag` is present exactly for commits.
struct FramedContentAuthData {
  Bytes signature;
  std::optional<Bytes> confirmation_tag;
  friend bool operator==(const FramedContentAuthData&, const FramedContentAuthData&) = default;
};

size_t auth_data_size(const FramedContentAuthData& auth, ContentType type);
void write_auth_data(Writer& w, const FramedContentAuthData& auth, ContentType type);
void read_auth_data(Reader& r, FramedContentAuthData& auth, ContentType type);

// struct {
//     WireFormat wire_format;
//     FramedContent content;
//     FramedContentAuthData auth;
// } AuthenticatedContent;
struct AuthenticatedContent {
  WireFormat wire_format = WireFormat::mls_public_message;
  FramedContent content;
  FramedContentAuthData auth;
  friend bool operator==(const AuthenticatedContent&, const AuthenticatedContent&) = default;
};
template <>
struct Codec<AuthenticatedContent> {
  static size_t size(const AuthenticatedContent& v);
  static void write(Writer& w, const AuthenticatedContent& v);
  static void read(Reader& r, AuthenticatedContent& v);
};

// struct {
//     FramedContent content;
//     FramedContentAuthData auth;
//     select (PublicMessage.content.sender.sender_type) {
//         case member:
//             MAC membership_tag;
//         case external:
//         case new_member_commit:
//         case new_member_proposal:
//             struct{};
//     };
// } PublicMessage;
//
// `membership_tag` is present exactly for member senders.
struct PublicMessage {
  FramedContent content;
  FramedContentAuthData auth;
  std::optional<Bytes> membership_tag;
  friend bool operator==(const PublicMessage&, const PublicMessage&) = default;
};
template <>
struct Codec<PublicMessage> {
  static size_t size(const PublicMessage& v);
  static void write(Writer& w, const PublicMessage& v);
  static void read(Reader& r, PublicMessage& v);
};

// struct {
//     opaque group_id<V>;
//     uint64 epoch;
//     ContentType content_type;
//     opaque authenticated_data<V>;
//     opaque encrypted_sender_data<V>;
//     opaque ciphertext<V>;
// } PrivateMessage;
struct PrivateMessage {
  Bytes group_id;
  uint64_t epoch = 0;
  ContentType content_type = ContentType::application;
  Bytes authenticated_data;
  Bytes encrypted_sender_data;
  Bytes ciphertext;
  MLS_TLS_FIELDS(group_id, epoch, content_type, authenticated_data, encrypted_sender_data, ciphertext)
  friend bool operator==(const PrivateMessage&, const PrivateMessage&) = default;
};

// struct {
//     ProtocolVersion version = mls10;
//     WireFormat wire_format;
//     FramedContent content;
//     select (FramedContentTBS.content.sender.sender_type) {
//         case member:
//         case new_member_commit:
//             GroupContext context;
//         case external:
//         case new_member_proposal:
//             struct{};
//     };
// } FramedContentTBS;
//
// `context` is required for member and new-member-commit senders and left
// out for the others.
struct FramedContentTBS {
  WireFormat wire_format = WireFormat::mls_public_message;
  const FramedContent& content;
  const GroupContext* context = nullptr;
};
template <>
struct Codec<FramedContentTBS> {
  static size_t size(const FramedContentTBS& v);
  static void write(Writer& w, const FramedContentTBS& v);
};

// struct {
//   FramedContentTBS content_tbs;
//   FramedContentAuthData auth;
// } AuthenticatedContentTBM;
struct AuthenticatedContentTBM {
  const FramedContentTBS& content_tbs;
  const FramedContentAuthData& auth;
};
template <>
struct Codec<AuthenticatedContentTBM> {
  static size_t size(const AuthenticatedContentTBM& v);
  static void write(Writer& w, const AuthenticatedContentTBM& v);
};

// struct {
//     select (PrivateMessage.content_type) {
//         case application:
//           opaque application_data<V>;
//         case proposal:
//           Proposal proposal;
//         case commit:
//           Commit commit;
//     };
//
//     FramedContentAuthData auth;
//     opaque padding[length_of_padding];
// } PrivateMessageContent;
//
// The content type is not in the plaintext; it comes from the PrivateMessage.
struct PrivateMessageContent {
  MessageContent content;
  FramedContentAuthData auth;
  size_t padding = 0;  // zero bytes after the auth data
  friend bool operator==(const PrivateMessageContent&, const PrivateMessageContent&) = default;
};
CodecResult<Bytes> encode_private_message_content(const PrivateMessageContent& v);
// Reads the content of the given type; every byte after the auth data must be
// zero (padding), else DecodingError.
CodecResult<PrivateMessageContent> decode_private_message_content(ByteView plaintext, ContentType type);

// struct {
//     opaque group_id<V>;
//     uint64 epoch;
//     ContentType content_type;
//     opaque authenticated_data<V>;
// } PrivateContentAAD;
struct PrivateContentAAD {
  ByteView group_id;
  uint64_t epoch = 0;
  ContentType content_type = ContentType::application;
  ByteView authenticated_data;
  MLS_TLS_CONST_FIELDS(group_id, epoch, content_type, authenticated_data)
};

// struct {
//     uint32 leaf_index;
//     uint32 generation;
//     opaque reuse_guard[4];
// } SenderData;
struct SenderData {
  uint32_t leaf_index = 0;
  uint32_t generation = 0;
  std::array<uint8_t, 4> reuse_guard{};
  MLS_TLS_FIELDS(leaf_index, generation, reuse_guard)
  friend bool operator==(const SenderData&, const SenderData&) = default;
};

// struct {
//     opaque group_id<V>;
//     uint64 epoch;
//     ContentType content_type;
// } SenderDataAAD;
struct SenderDataAAD {
  ByteView group_id;
  uint64_t epoch = 0;
  ContentType content_type = ContentType::application;
  MLS_TLS_CONST_FIELDS(group_id, epoch, content_type)
};

// struct {
//     WireFormat wire_format;
//     FramedContent content; /* with content_type == commit */
//     opaque signature<V>;
// } ConfirmedTranscriptHashInput;
struct ConfirmedTranscriptHashInput {
  WireFormat wire_format = WireFormat::mls_public_message;
  const FramedContent& content;
  ByteView signature;
  MLS_TLS_CONST_FIELDS(wire_format, content, signature)
};

// struct {
//     MAC confirmation_tag;
// } InterimTranscriptHashInput;
struct InterimTranscriptHashInput {
  ByteView confirmation_tag;
  MLS_TLS_CONST_FIELDS(confirmation_tag)
};

}  // namespace mls
