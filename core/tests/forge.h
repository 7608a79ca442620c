// Messages that a hostile or foreign member could send but this device's own
// engine never makes, built from a member's stored group state: the tests
// hold every member's keys, so they sign and encrypt as that member would.
// Used by the device-core tests only; the library's inner state is read and
// written through its storage functions.
#pragma once

#include <gtest/gtest.h>

#include <functional>
#include <memory>

#include "core/client.h"
#include "core/credential.h"
#include "core/group.h"
#include "core/mls_message.h"
#include "mls/group_state.h"
#include "mls/hpke.h"
#include "mls/message_protection.h"

namespace quorin::core::test {

inline mls::Credential credential_of(const DeviceRef &device) {
  return mls::Credential::basic(*credential_identity(device));
}

// The device's group as the library stores it.
inline std::unique_ptr<mls::detail::GroupState> stored_state(Client &device, mls::ByteView group_id) {
  auto read = mls::detail::read_group(*device.connection, group_id);
  EXPECT_TRUE(read.ok() && read->has_value()) << (read.ok() ? "no such group" : read.error().text);
  return read.ok() && read->has_value() ? std::move(**read) : nullptr;
}

// Stores `state` as the device's group; the device's cached copy goes, so
// that its next operation starts from the stored one.
inline void store_state(Client &device, const mls::detail::GroupState &state) {
  auto written = mls::detail::write_group(*device.connection, state);
  EXPECT_TRUE(written.ok()) << (written.ok() ? "" : written.error().text);
  device.groups.clear();
}

// `content` signed by the device's leaf and encrypted with its next sending
// key of the current epoch. The device's stored ratchet moves on, so none of
// its later messages reuses that key.
inline mls::Bytes send_as(Client &device, mls::ByteView group_id, mls::MessageContent content) {
  auto s = stored_state(device, group_id);
  if (!s) return {};
  const mls::GroupContext &ctx = s->epoch.context;
  mls::FramedContent fc{ctx.group_id, ctx.epoch, mls::Sender::member(s->epoch.own_leaf), {}, std::move(content)};
  auto ac = mls::sign_content(mls::WireFormat::mls_private_message, std::move(fc), ctx, device.signer);
  EXPECT_TRUE(ac.ok());
  auto ratchets = std::make_shared<mls::SecretTree>(*s->secret_tree);
  auto pm = mls::protect_private(*ac, ctx, *ratchets, s->epoch.secrets->sender_data_secret);
  EXPECT_TRUE(pm.ok());
  s->secret_tree = std::move(ratchets);
  store_state(device, *s);
  auto bytes = mls_message_bytes(mls::MLSMessage{mls::kMls10, std::move(*pm)});
  EXPECT_TRUE(bytes.ok());
  return bytes.ok() ? *bytes : mls::Bytes{};
}

// The device's leaf as an Update would replace it: a new encryption key and
// `credential`, signed with the device's own key for its leaf in the group.
inline mls::LeafNode updated_leaf(Client &device, mls::ByteView group_id, const mls::Credential &credential) {
  auto s = stored_state(device, group_id);
  if (!s) return {};
  const uint32_t own = s->epoch.own_leaf;
  mls::LeafNode leaf = *s->epoch.tree->leaf(own);
  leaf.encryption_key = mls::hpke_generate_key_pair()->public_key;
  leaf.credential = credential;
  leaf.source = mls::LeafNodeUpdate{};
  leaf.signature = *mls::sign_with_label(device.signer.private_key, "LeafNodeTBS",
                                         *mls::encode(mls::LeafNodeTBS{leaf, s->epoch.context.group_id, own}));
  return leaf;
}

// What `make` returns when run on the device's group while the device's own
// leaf carries `credential`; a commit with an update path then carries it
// too. The leaf is given back afterwards; the rest of what `make` did (a
// pending commit, a sending ratchet moved on) stays.
template <typename F>
auto with_own_credential(Client &device, mls::ByteView group_id, const mls::Credential &credential, F make) {
  auto s = stored_state(device, group_id);
  const uint32_t own = s->epoch.own_leaf;
  const mls::LeafNode genuine = *s->epoch.tree->leaf(own);
  auto swap_leaf = [&](mls::detail::GroupState &state, mls::LeafNode leaf) {
    auto tree = std::make_shared<mls::RatchetTree>(*state.epoch.tree);
    tree->set_leaf(own, std::move(leaf));
    state.epoch.tree = std::move(tree);
    store_state(device, state);
  };
  mls::LeafNode other = genuine;
  other.credential = credential;
  swap_leaf(*s, std::move(other));
  auto made = make(**group_for(device, group_id));
  auto after = stored_state(device, group_id);
  swap_leaf(*after, genuine);
  return made;
}

}  // namespace quorin::core::test
