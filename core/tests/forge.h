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
#include "mls/key_schedule.h"
#include "mls/message_protection.h"
#include "mls/transcript_hash.h"
#include "mls/treekem.h"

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
  auto written = mls::detail::write_group(*device.connection, nullptr, state);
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

// Signs `leaf` again with the device's key after it was changed; `group_id`
// and `leaf_index` are ignored for a key-package leaf.
inline void sign_leaf(const Client &device, mls::LeafNode &leaf, mls::ByteView group_id = {}, uint32_t leaf_index = 0) {
  leaf.signature = *mls::sign_with_label(device.signer.private_key, "LeafNodeTBS",
                                         *mls::encode(mls::LeafNodeTBS{leaf, group_id, leaf_index}));
}

// A key package of the device, changed by `change` and signed again (leaf
// and package) with the device's key, as its owner could publish it.
template <typename F>
mls::KeyPackage changed_key_package(Client &device, F change) {
  auto message = parse_mls_message(*device.key_package());
  mls::KeyPackage kp = std::get<mls::KeyPackage>(message->body);
  change(kp);
  sign_leaf(device, kp.leaf_node);
  kp.signature = *mls::sign_with_label(device.signer, "KeyPackageTBS", *mls::encode(mls::KeyPackageTBS{kp}));
  return kp;
}

// A commit of the device carrying `proposals` inline and, when `with_path`,
// an update path whose leaf `leaf_change` may alter first and whose made
// path `path_change` may alter afterwards; framed, signed, confirmed and
// encrypted as the device's engine would, but with none of its checks. The
// device's stored ratchet moves on; its group does not.
inline mls::Bytes forged_commit(Client &device, mls::ByteView group_id, std::vector<mls::Proposal> proposals,
                                bool with_path, const std::function<void(mls::LeafNode &)> &leaf_change = {},
                                const std::function<void(mls::UpdatePath &)> &path_change = {}) {
  auto s = stored_state(device, group_id);
  if (!s) return {};
  const uint32_t own = s->epoch.own_leaf;
  const mls::GroupContext &old = s->epoch.context;
  mls::GroupContext ctx = old;
  mls::RatchetTree tree = *s->epoch.tree;
  std::vector<uint32_t> added;
  for (const auto &p : proposals)
    if (const auto *g = std::get_if<mls::GroupContextExtensions>(&p.content)) ctx.extensions = g->extensions;
  for (const auto &p : proposals)
    if (const auto *r = std::get_if<mls::Remove>(&p.content)) tree.remove_leaf(r->removed);
  for (const auto &p : proposals)
    if (const auto *a = std::get_if<mls::Add>(&p.content)) added.push_back(tree.add_leaf(a->key_package.leaf_node));
  ctx.epoch += 1;

  mls::Commit commit;
  for (auto &p : proposals) commit.proposals.push_back(mls::ProposalOrRef{std::move(p)});
  mls::SecretBytes commit_secret{mls::Bytes(mls::kHashSize, 0)};
  if (with_path) {
    mls::LeafNode leaf = *s->epoch.tree->leaf(own);
    if (leaf_change) leaf_change(leaf);
    auto made = mls::create_update_path(tree, own, std::move(leaf), device.signer, ctx, added);
    EXPECT_TRUE(made.ok()) << (made.ok() ? "" : made.error().text);
    if (!made.ok()) return {};
    commit_secret = made->commit_secret;
    commit.path = made->path;
    if (path_change) path_change(*commit.path);
  } else {
    ctx.tree_hash = *tree.tree_hash();
  }

  mls::FramedContent fc{old.group_id, old.epoch, mls::Sender::member(own), {}, std::move(commit)};
  auto ac = *mls::sign_content(mls::WireFormat::mls_private_message, std::move(fc), old, device.signer);
  ctx.confirmed_transcript_hash =
      *mls::confirmed_transcript_hash(s->epoch.interim_transcript_hash, ac.wire_format, ac.content, ac.auth.signature);
  const mls::Bytes no_psk(mls::kHashSize, 0);
  auto secrets = *mls::derive_epoch_secrets(s->epoch.secrets->init_secret, commit_secret, no_psk, ctx);
  ac.auth.confirmation_tag = *mls::confirmation_tag(secrets.confirmation_key, ctx.confirmed_transcript_hash);
  auto ratchets = std::make_shared<mls::SecretTree>(*s->secret_tree);
  auto pm = mls::protect_private(ac, old, *ratchets, s->epoch.secrets->sender_data_secret);
  EXPECT_TRUE(pm.ok());
  s->secret_tree = std::move(ratchets);
  store_state(device, *s);
  return *mls_message_bytes(mls::MLSMessage{mls::kMls10, std::move(*pm)});
}

// An application message that the device encrypts in the name of the member
// at `leaf`, with that member's next key as the device derives it (any
// member can), signed with the device's own key.
inline mls::Bytes sent_in_the_name_of(Client &device, mls::ByteView group_id, uint32_t leaf, std::string_view text) {
  auto s = stored_state(device, group_id);
  if (!s) return {};
  const mls::GroupContext &ctx = s->epoch.context;
  mls::FramedContent fc{ctx.group_id,
                        ctx.epoch,
                        mls::Sender::member(leaf),
                        {},
                        mls::ApplicationData{mls::Bytes(text.begin(), text.end())}};
  auto ac = mls::sign_content(mls::WireFormat::mls_private_message, std::move(fc), ctx, device.signer);
  mls::SecretTree ratchets = *s->secret_tree;
  auto pm = mls::protect_private(*ac, ctx, ratchets, s->epoch.secrets->sender_data_secret);
  EXPECT_TRUE(pm.ok());
  return *mls_message_bytes(mls::MLSMessage{mls::kMls10, std::move(*pm)});
}

// A proposal from outside the group as a PublicMessage of the group's
// current epoch (read from `member`), signed by `outsider`.
inline mls::Bytes proposal_from_outside(Client &member, mls::ByteView group_id, const Client &outsider,
                                        mls::Sender sender, mls::Proposal proposal) {
  auto s = stored_state(member, group_id);
  if (!s) return {};
  const mls::GroupContext &ctx = s->epoch.context;
  mls::FramedContent fc{ctx.group_id, ctx.epoch, std::move(sender), {}, std::move(proposal)};
  auto ac = *mls::sign_content(mls::WireFormat::mls_public_message, std::move(fc), ctx, outsider.signer);
  return *mls_message_bytes(mls::MLSMessage{mls::kMls10, *mls::protect_public(ac, ctx, {})});
}

}  // namespace quorin::core::test
