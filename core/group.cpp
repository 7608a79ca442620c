#include "core/group.h"

#include "core/credential.h"
#include "core/mls_message.h"
#include "core/transaction.h"

namespace quorin::core {

namespace {

CoreError export_length_error() { return CoreError::invalid_input("exported secrets are 1 to 64 bytes"); }

}  // namespace

mls::GroupConfig group_config() {
  mls::GroupConfig c;
  c.wire_format_policy = {mls::WireFormatPolicy::Outgoing::private_message,
                          mls::WireFormatPolicy::Incoming::private_only};
  c.padding_size = 0;
  c.max_past_epochs = 5;
  c.resumption_psks_kept = 0;
  c.sender_ratchet = mls::RatchetLimits{5, 1000};
  c.ratchet_tree_in_welcome = true;
  return c;
}

mls::LeafSettings leaf_settings() {
  mls::LeafSettings s;
  s.capabilities = mls::default_capabilities();
  s.extensions = {};
  s.lifetime_before = 3600;
  s.lifetime_after = 7'257'600;  // 84 days
  return s;
}

CoreError mls_error(mls::GroupError e) { return CoreError::mls(std::move(e.text)); }

CoreResult<mls::Group*> group_for(Client& client, mls::ByteView group_id) {
  mls::Bytes id(group_id.begin(), group_id.end());
  if (auto it = client.groups.find(id); it != client.groups.end()) return &it->second;
  auto loaded = mls::Group::load(client.connection, group_id);
  if (!loaded.ok()) return Err{CoreError::storage(std::move(loaded).error().text)};
  if (!loaded->has_value()) return Err{CoreError::unknown_group()};
  auto [it, inserted] = client.groups.emplace(std::move(id), std::move(**loaded));
  return &it->second;
}

CoreResult<std::vector<DeviceRef>> member_devices(const mls::Group& group) {
  std::vector<DeviceRef> out;
  for (const mls::Member& m : group.members()) out.push_back(QTRY(device_ref_from_credential(m.credential)));
  return out;
}

CoreResult<std::vector<MemberKey>> member_key_entries(const mls::Group& group) {
  std::vector<MemberKey> out;
  for (mls::Member& m : group.members())
    out.push_back(MemberKey{QTRY(device_ref_from_credential(m.credential)), std::move(m.signature_key)});
  return out;
}

CoreResult<Unit> Client::create_group(mls::ByteView group_id) {
  const CoreError exists = CoreError::invalid_input("a group with this id already exists");
  if (group_id.empty()) return Err{CoreError::invalid_input("group id must not be empty")};
  mls::Bytes id(group_id.begin(), group_id.end());
  bool stored = groups.contains(id);
  if (!stored) {
    auto found = mls::Group::exists(*connection, group_id);
    if (!found.ok()) return Err{CoreError::storage(std::move(found).error().text)};
    stored = *found;
  }
  if (stored) {
    // An earlier call may have created it and failed at its sync: the
    // answer that it exists must be on the disk too.
    QTRY(settle(*connection));
    return Err{exists};
  }
  // Nobody else holds a group at its first epoch: lost with a power cut,
  // it could not be had back from anyone, while the service may list this
  // device in its chat.
  return in_transaction(*this, Durability::synced, [&]() -> CoreResult<Unit> {
    auto group =
        mls::Group::create(connection, group_id, group_config(), signer, credential.credential, leaf_settings());
    if (!group.ok()) return Err{mls_error(std::move(group).error())};
    groups.emplace(std::move(id), std::move(group).value());
    return Unit{};
  });
}

CoreResult<mls::Bytes> Client::key_package() {
  // One use each: no last_resort extension, so joining consumes it.
  mls::KeyPackageOptions options{leaf_settings(), {}, false};
  // The key package is uploaded: its private keys are on the disk first.
  return in_transaction(*this, Durability::synced, [&]() -> CoreResult<mls::Bytes> {
    auto kp = mls::create_key_package(*connection, signer, credential.credential, options);
    if (!kp.ok()) return Err{mls_error(std::move(kp).error())};
    return mls_message_bytes(mls::MLSMessage{mls::kMls10, std::move(kp).value()});
  });
}

mls::Bytes Client::signature_key() const { return signer.public_key; }

CoreResult<mls::Bytes> Client::encrypt(mls::ByteView group_id, mls::ByteView plaintext) {
  // The ratchet step is on the disk before the message leaves: a generation
  // is never used twice, and the message's digest is there to tell it as
  // this device's own when the service hands it back.
  return in_transaction(*this, Durability::synced, [&]() -> CoreResult<mls::Bytes> {
    mls::Group* group = QTRY(group_for(*this, group_id));
    // The library refuses an inactive group and one with proposals waiting.
    auto message = group->encrypt(signer, plaintext);
    if (!message.ok()) return Err{mls_error(std::move(message).error())};
    return mls_message_bytes(std::move(message).value());
  });
}

CoreResult<uint64_t> Client::epoch(mls::ByteView group_id) { return QTRY(group_for(*this, group_id))->epoch(); }

CoreResult<bool> Client::is_active(mls::ByteView group_id) { return QTRY(group_for(*this, group_id))->is_active(); }

CoreResult<std::vector<DeviceRef>> Client::members(mls::ByteView group_id) {
  return member_devices(*QTRY(group_for(*this, group_id)));
}

CoreResult<std::vector<MemberKey>> Client::member_keys(mls::ByteView group_id) {
  return member_key_entries(*QTRY(group_for(*this, group_id)));
}

CoreResult<mls::SecretBytes> Client::export_secret(mls::ByteView group_id, std::string_view label,
                                                   mls::ByteView context, uint32_t length) {
  if (length < 1 || length > 64) return Err{export_length_error()};
  mls::Group* group = QTRY(group_for(*this, group_id));
  auto secret = group->export_secret(label, context, length);
  if (!secret.ok()) return Err{mls_error(std::move(secret).error())};
  return std::move(secret).value();
}

CoreResult<mls::SecretBytes> Client::export_pending_secret(mls::ByteView group_id, std::string_view label,
                                                           mls::ByteView context, uint32_t length) {
  if (length < 1 || length > 64) return Err{export_length_error()};
  mls::Group* group = QTRY(group_for(*this, group_id));
  if (!group->has_pending_commit()) return Err{CoreError::invalid_input("there is no pending commit")};
  auto secret = group->export_pending_secret(label, context, length);
  if (!secret.ok()) return Err{mls_error(std::move(secret).error())};
  return std::move(secret).value();
}

}  // namespace quorin::core
