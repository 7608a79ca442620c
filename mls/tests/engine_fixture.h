// Members made up for tests and benchmarks: a signature key pair, an HPKE
// key pair and a signed key-package leaf node, and trees of them.
#pragma once

#include <cstdint>
#include <limits>
#include <string>
#include <vector>

#include "mls/crypto.h"
#include "mls/hpke.h"
#include "mls/ratchet_tree.h"
#include "mls/treekem.h"

namespace mls::test {

struct TestMember {
  SignatureKeyPair signer;
  HpkeKeyPair encryption;
  LeafNode leaf;
};

inline TestMember make_member(uint32_t id) {
  TestMember m{*SignatureKeyPair::generate(), *hpke_generate_key_pair(), {}};
  LeafNode& leaf = m.leaf;
  leaf.encryption_key = m.encryption.public_key;
  leaf.signature_key = m.signer.public_key;
  std::string name = "member " + std::to_string(id);
  leaf.credential = Credential::basic(Bytes(name.begin(), name.end()));
  leaf.capabilities = Capabilities{{kMls10}, {kSuiteX25519Aes128GcmEd25519}, {}, {}, {credential_type::basic}};
  leaf.source = Lifetime{0, std::numeric_limits<uint64_t>::max()};
  leaf.signature = *sign_with_label(m.signer.private_key, "LeafNodeTBS", *encode(LeafNodeTBS{leaf, {}, 0}));
  return m;
}

// A group of n members, leaf i held by members[i].
struct TestGroup {
  std::vector<TestMember> members;
  RatchetTree tree;
  // Every private key of the tree, by node index.
  std::map<uint32_t, SecretBytes> private_keys;

  // What member `leaf` holds: its leaf key and the keys on its direct path.
  TreePrivateKeys keys_of(uint32_t leaf) const {
    TreePrivateKeys k{leaf, {}};
    for (const auto& [node, key] : private_keys)
      if (node == 2 * leaf || (node % 2 == 1 && tree.parent(node) && under(2 * leaf, node))) k.keys.emplace(node, key);
    return k;
  }
  bool under(uint32_t x, uint32_t ancestor) const {
    uint32_t level = 0;
    while (((ancestor >> level) & 1) == 1) ++level;
    uint32_t span = (uint32_t{1} << level) - 1;
    return x + span >= ancestor && x <= ancestor + span;
  }
};

// n members; with `full`, every parent node holds a fresh key, as after
// enough commits.
inline TestGroup make_group(uint32_t n, bool full) {
  std::vector<TestMember> members;
  for (uint32_t i = 0; i < n; ++i) members.push_back(make_member(i));
  RatchetTree tree(members[0].leaf);
  for (uint32_t i = 1; i < n; ++i) tree.add_leaf(members[i].leaf);
  TestGroup g{std::move(members), std::move(tree), {}};
  for (uint32_t i = 0; i < n; ++i) g.private_keys.emplace(2 * i, g.members[i].encryption.private_key);
  if (full)
    for (uint32_t x = 1; x < g.tree.node_width(); x += 2) {
      HpkeKeyPair kp = *hpke_generate_key_pair();
      g.tree.set_parent(x, ParentNode{kp.public_key, {}, {}});
      g.private_keys.emplace(x, std::move(kp.private_key));
    }
  return g;
}

inline GroupContext test_context(const std::string& group_id, uint64_t epoch) {
  return GroupContext{kMls10, kSuiteX25519Aes128GcmEd25519, Bytes(group_id.begin(), group_id.end()), epoch, {}, {}, {}};
}

}  // namespace mls::test
