#include "core/join.h"

#include <fmt/format.h>

#include "core/commit.h"
#include "core/credential.h"
#include "core/group.h"
#include "core/history.h"
#include "core/mls_message.h"
#include "core/transaction.h"

namespace quorin::core {

namespace {

bool listed(const std::vector<DeviceRef>& list, const DeviceRef& d) { return std::ranges::find(list, d) != list.end(); }

// The checks against the service's view, in this order: the epoch, every
// member of the Welcome listed by the service, and no known device with a
// new signature key.
CoreResult<Unit> check_server_view(const ServerView& view, uint64_t welcome_epoch,
                                   const std::vector<MemberKey>& welcome_members, const std::vector<MemberKey>& known) {
  if (welcome_epoch != view.epoch)
    return Err{CoreError::invalid_input(
        fmt::format("a welcome to epoch {} of a group the server has at epoch {}", welcome_epoch, view.epoch))};
  for (const MemberKey& m : welcome_members)
    if (!listed(view.members, m.device))
      return Err{CoreError::invalid_input(
          fmt::format("a welcome to a group with {} in it, which the server does not list", m.device.display()))};
  for (const MemberKey& m : welcome_members)
    for (const MemberKey& k : known)
      if (k.device == m.device && k.signature_key != m.signature_key)
        return Err{CoreError::invalid_input(
            fmt::format("a welcome to a group where {} signs with another key", m.device.display()))};
  return Unit{};
}

// A chat join or rejoin inside one transaction with the watermark; any
// failure rolls everything back (the key package that staging used is back
// in the store with the rest) and empties the group cache.
CoreResult<Unit> join_chat_in_transaction(Client& client, std::string_view chat_id, mls::ByteView welcome,
                                          uint64_t through, const ServerView* view) {
  // The Welcome stays with the service: a join lost with a power cut is
  // made again from it.
  auto tx = QTRY(WriteTransaction::begin(client, Durability::normal));
  const mls::Bytes group_id = QTRY(join_from_welcome(client, welcome, view));
  if (!std::ranges::equal(group_id, mls::as_bytes(chat_id)))
    return Err{CoreError::invalid_input("the welcome is for another chat")};
  if (through > kMaxSeq) return Err{CoreError::invalid_input("sequence number out of range")};
  QTRY(raise_handled_through(client, chat_id, through));
  QTRY(advance_handled_through(client, chat_id));
  return tx.commit();
}

}  // namespace

CoreResult<mls::Bytes> join_from_welcome(Client& client, mls::ByteView bytes, const ServerView* view) {
  mls::MLSMessage message = QTRY(parse_mls_message(bytes));
  const auto* welcome = std::get_if<mls::Welcome>(&message.body);
  if (!welcome) return Err{CoreError::invalid_input("expected a welcome message")};

  // No tree from outside: it must come with the Welcome.
  auto staged_result = mls::stage_welcome(client.connection, *welcome, group_config(), std::nullopt, view != nullptr);
  if (!staged_result.ok()) return Err{mls_error(std::move(staged_result).error())};
  mls::StagedWelcome staged = std::move(staged_result).value();
  const mls::Bytes group_id = staged.group_id();

  auto stored_result = mls::Group::load(client.connection, group_id);
  if (!stored_result.ok()) return Err{CoreError::storage(std::move(stored_result).error().text)};
  std::optional<mls::Group> stored = std::move(stored_result).value();
  if (!stored && view) return Err{CoreError::invalid_input("a welcome to join again a group this device was never in")};
  if (stored && stored->is_active())
    return Err{CoreError::invalid_input("a welcome for a group this device is already in")};

  for (uint32_t i = 0; i < staged.tree().leaf_count(); ++i)
    if (const mls::LeafNode* leaf = staged.tree().leaf(i)) QTRY(check_leaf_lifetime(*leaf));

  std::vector<MemberKey> members;
  for (mls::Member& m : staged.members()) {
    DeviceRef d = QTRY(device_ref_from_credential(m.credential));
    if (std::ranges::any_of(members, [&](const MemberKey& k) { return k.device == d; }))
      return Err{CoreError::invalid_input(fmt::format("a welcome to a group that has {} in it twice", d.display()))};
    members.push_back(MemberKey{std::move(d), std::move(m.signature_key)});
  }

  if (view) QTRY(check_server_view(*view, staged.epoch(), members, QTRY(member_key_entries(*stored))));

  if (stored) {
    client.groups.erase(group_id);
    if (auto deleted = mls::Group::delete_stored(*client.connection, group_id); !deleted.ok())
      return Err{CoreError::storage(std::move(deleted).error().text)};
  }
  auto group = mls::Group::join(client.connection, std::move(staged));
  if (!group.ok()) return Err{mls_error(std::move(group).error())};
  client.groups.insert_or_assign(group_id, std::move(group).value());
  return group_id;
}

CoreResult<mls::Bytes> Client::join(mls::ByteView welcome) {
  // The Welcome stays with the service, as for a chat join.
  return in_transaction(*this, Durability::normal, [&] { return join_from_welcome(*this, welcome, nullptr); });
}

CoreResult<Unit> Client::join_chat(std::string_view chat_id, mls::ByteView welcome, uint64_t through) {
  return join_chat_in_transaction(*this, chat_id, welcome, through, nullptr);
}

CoreResult<Unit> Client::rejoin_chat(std::string_view chat_id, mls::ByteView welcome, uint64_t through,
                                     const ServerView& view) {
  return join_chat_in_transaction(*this, chat_id, welcome, through, &view);
}

}  // namespace quorin::core
