// TreeKEM: how a committer refreshes the keys on its direct path and hands
// the new path secrets to the rest of the group (an UpdatePath), and how a
// member takes one in.
//
// The member's private keys live in `TreePrivateKeys`, beside the public
// RatchetTree they belong to. Both functions below merge the path into the
// tree they are given (and set the context's tree hash) in place, and may
// stop part-way through when they fail: pass copies, and keep them only on
// success. The private keys come back as a new value; the old ones are not
// touched.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <vector>

#include "mls/bytes.h"
#include "mls/group_context.h"
#include "mls/hpke.h"
#include "mls/protocol_error.h"
#include "mls/ratchet_tree.h"
#include "mls/update_path.h"

namespace mls {

// The HPKE private keys one member holds: its leaf's and those of the parents
// above it whose path secrets it learnt. Keyed by node index.
struct TreePrivateKeys {
  uint32_t leaf_index = 0;
  std::map<uint32_t, SecretBytes> keys;

  const SecretBytes* find(uint32_t node) const {
    auto it = keys.find(node);
    return it == keys.end() ? nullptr : &it->second;
  }
  // Private keys derived from path secrets: the key of each node from its
  // secret, and of each node above it from the chained secrets, up the
  // leaf's filtered direct path from `from_node` (as a joiner does with the
  // path secret of a Welcome).
  ProtocolResult<quorin::Unit> add_path_from(const RatchetTree& tree, uint32_t from_node, SecretBytes path_secret);
  // That these keys are all the tree says their member holds: the key of
  // every non-blank node on its direct path that does not list its leaf as
  // unmerged. The error names the first node without one.
  ProtocolResult<quorin::Unit> check_covers(const RatchetTree& tree) const;
};

// node_secret = DeriveSecret(path_secret, "node"); DeriveKeyPair(node_secret).
ProtocolResult<HpkeKeyPair> node_key_pair(ByteView path_secret);
// The next path secret up: DeriveSecret(path_secret, "path").
ProtocolResult<SecretBytes> next_path_secret(ByteView path_secret);

struct CreatedPath {
  UpdatePath path;
  SecretBytes commit_secret;
  TreePrivateKeys keys;  // the committer's keys after the commit
  // The path secret of each node of the committer's filtered direct path, to
  // hand to members added by the same commit (each gets the one of the lowest
  // node above both leaves).
  std::map<uint32_t, SecretBytes> path_secrets;
};

// Makes the committer's update path and merges it into `tree`.
// `new_leaf` is the committer's leaf as it should read (credential,
// capabilities, extensions, signature key); its encryption key, source and
// signature are set here. `context` is the provisional group context of the
// new epoch; its tree hash is replaced by the hash after the merge and the
// path secrets are encrypted under it. `excluded` are the leaves added by the
// same commit, which get their secrets through the Welcome instead.
// `leaf_secret` fixes the randomness (for tests); fresh when absent.
ProtocolResult<CreatedPath> create_update_path(RatchetTree& tree, uint32_t leaf_index, LeafNode new_leaf,
                                               const SignatureKeyPair& signer, GroupContext& context,
                                               const std::vector<uint32_t>& excluded,
                                               std::optional<SecretBytes> leaf_secret = std::nullopt);

struct AppliedPath {
  SecretBytes commit_secret;
  TreePrivateKeys keys;     // the receiver's keys after the commit
  SecretBytes path_secret;  // the one this member decrypted
};

// Checks a received update path from `sender` and merges it into `tree`:
// the new leaf (source, signature, capabilities, credential type, keys),
// that the path has one node per step of the sender's filtered direct path
// with one ciphertext per member of each copath resolution, that its public
// keys are usable and not already in the tree, and the leaf's parent hash.
// Everything that needs no private key: a member that the commit removes
// checks this much. `context` gets the tree hash after the merge.
ProtocolResult<quorin::Unit> merge_update_path(RatchetTree& tree, uint32_t sender, const UpdatePath& path,
                                               GroupContext& context, const std::vector<uint32_t>& excluded);

// Merges a received update path as `merge_update_path` does and decrypts the
// path secret meant for `mine.leaf_index`, checking that the keys derived
// from it match the path's. `context` is the provisional group context of
// the new epoch; its tree hash is replaced by the hash after the merge.
ProtocolResult<AppliedPath> apply_update_path(RatchetTree& tree, uint32_t sender, const UpdatePath& path,
                                              const TreePrivateKeys& mine, GroupContext& context,
                                              const std::vector<uint32_t>& excluded);

}  // namespace mls
