// Client: one open device, on which every other device-core operation works.
// It owns the device's signer and credential, its cache of loaded MLS groups,
// and one of the two holds on the device's database connection (the other is
// the MLS storage's, inside `provider`).
//
// A Client is used by one thread at a time: the device registry's lock is
// held around every use. Releasing it wipes the signer's private key, drops
// the group cache and lets go of the connection.
#pragma once

#include <map>
#include <memory>
#include <optional>
#include <string_view>
#include <vector>

#include "core/commit_bundle.h"
#include "core/device_ref.h"
#include "core/error.h"
#include "core/history_entry.h"
#include "core/member_key.h"
#include "core/server_view.h"
#include "mls/bytes.h"
#include "mls/connection.h"
#include "mls/credential.h"
#include "mls/group.h"
#include "mls/crypto.h"
#include "mls/storage.h"

namespace quorin::core {

// The MLS library's side of a device: its storage on the shared connection.
// Its cryptography is the library's plain functions (mls/crypto.h), whose
// random generator is OpenSSL's, seeded from the system random source.
struct Provider {
  mls::Storage storage;
};

// The device's basic credential, whose identity is credential_identity of
// the device, with the signer's public key.
struct CredentialWithKey {
  mls::Credential credential;
  mls::Bytes signature_key;
};

struct Client {
  DeviceRef device;
  // The group cache: loaded MLS groups by group id, filled on demand
  // (group_for), emptied as a whole by every rollback, never bounded.
  std::map<mls::Bytes, mls::Group> groups;
  Provider provider;
  // The Ed25519 key pair (signature scheme 0x0807, the only one the device
  // signs with); its private key is wiped with the Client.
  mls::SignatureKeyPair signer;
  CredentialWithKey credential;
  std::shared_ptr<mls::Connection> connection;

  // Groups (group.cpp). Group ids are byte strings.
  CoreResult<Unit> create_group(mls::ByteView group_id);
  CoreResult<mls::Bytes> key_package();
  mls::Bytes signature_key() const;
  CoreResult<mls::Bytes> encrypt(mls::ByteView group_id, mls::ByteView plaintext);
  CoreResult<uint64_t> epoch(mls::ByteView group_id);
  CoreResult<bool> is_active(mls::ByteView group_id);
  CoreResult<std::vector<DeviceRef>> members(mls::ByteView group_id);
  CoreResult<std::vector<MemberKey>> member_keys(mls::ByteView group_id);
  CoreResult<mls::SecretBytes> export_secret(mls::ByteView group_id, std::string_view label, mls::ByteView context,
                                             uint32_t length);
  CoreResult<mls::SecretBytes> export_pending_secret(mls::ByteView group_id, std::string_view label,
                                                     mls::ByteView context, uint32_t length);

  // Commits (commit.cpp).
  CoreResult<CommitBundle> add_members(mls::ByteView group_id, const std::vector<mls::Bytes>& key_packages);
  CoreResult<CommitBundle> remove_members(mls::ByteView group_id, const std::vector<DeviceRef>& devices);
  CoreResult<CommitBundle> commit_change(mls::ByteView group_id, const std::vector<mls::Bytes>& key_packages,
                                         const std::vector<DeviceRef>& removed, mls::ByteView change);
  // The pending commit merged as an operation of its own, on the disk
  // before it answers.
  CoreResult<CommitSummary> merge_pending_commit(mls::ByteView group_id);
  CoreResult<Unit> discard_pending_commit(mls::ByteView group_id);

  // Joining a group from a Welcome (join.cpp), in one transaction: a Welcome
  // refused after staging leaves its key package. Returns the group id.
  CoreResult<mls::Bytes> join(mls::ByteView welcome);
  // Joining a chat's group from a Welcome (join.cpp); each in one transaction
  // with the watermark, which becomes at least `through`.
  CoreResult<Unit> join_chat(std::string_view chat_id, mls::ByteView welcome, uint64_t through);
  CoreResult<Unit> rejoin_chat(std::string_view chat_id, mls::ByteView welcome, uint64_t through,
                               const ServerView& view);

  // The chat history (history.cpp).
  // The stored entry, or nullopt when the message was handled before.
  CoreResult<std::optional<HistoryEntry>> receive(std::string_view chat_id, uint64_t seq, int64_t sent_at_ms,
                                                  mls::ByteView message, bool sealed);
  CoreResult<HistoryEntry> commit_accepted(std::string_view chat_id, uint64_t seq, int64_t sent_at_ms);
  CoreResult<bool> record_sent(std::string_view chat_id, uint64_t seq, int64_t sent_at_ms, mls::ByteView body);
  CoreResult<bool> record(std::string_view chat_id, uint64_t seq, EntryKind kind,
                          std::optional<std::string> sender_user_id, std::optional<std::string> sender_device_id,
                          int64_t sent_at_ms, mls::ByteView body);
  // Newest first, strictly below `before` (none: from the newest), skipped
  // entries left out, at most `limit`.
  CoreResult<std::vector<HistoryEntry>> history(std::string_view chat_id, std::optional<uint64_t> before,
                                                uint32_t limit);
};

}  // namespace quorin::core
