/*
 * Creates, checks and applies commit update paths over a RatchetTree. Path secrets form a chain:
 * each filtered direct-path step gets a key pair from its secret, the next secret comes from the
 * "path" derivation, and the secret after the last step is the commit secret. Creating and merging
 * write new parent keys, parent hashes and the leaf in the same order, then refresh the context's
 * tree hash, whose encoding is the HPKE context of every path secret. Applying merges first, then
 * decrypts one secret and rederives upward, checking each public key.
 */
#include "mls/treekem.h"

#include <openssl/crypto.h>

#include <algorithm>
#include <set>
#include <string>

#include "mls/crypto.h"
#include "mls/hpke.h"
#include "mls/leaf_checks.h"
#include "mls/tree_math.h"

namespace mls {

namespace tm = tree_math;

namespace {

std::string node_name(uint32_t node) { return "node " + std::to_string(node); }

// Whether `node` is `ancestor` or lies below it.
bool under(uint32_t node, uint32_t ancestor, uint32_t leaf_count) {
  // A node counts as under itself, so a member whose own leaf is the copath child matches.
  if (node == ancestor) return true;
  std::vector<uint32_t> path = tm::direct_path(node, leaf_count);
  return std::find(path.begin(), path.end(), ancestor) != path.end();
}

// The HPKE plaintext is a path secret: it goes into wiping storage at once.
ProtocolResult<SecretBytes> decrypt_path_secret(ByteView private_key, ByteView context, const HPKECiphertext& ct) {
  auto plain = decrypt_with_label(private_key, "UpdatePathNode", context, ct);
  if (!plain) return protocol_error("path secret does not decrypt: " + plain.error().text());
  SecretBytes secret{ByteView(*plain)};
  OPENSSL_cleanse(plain->data(), plain->size());
  return secret;
}

}  // namespace

ProtocolResult<HpkeKeyPair> node_key_pair(ByteView path_secret) {
  // The key pair comes from a "node" secret, a derivation separate from the "path" one
  // next_path_secret uses.
  SecretBytes node_secret = QTRY_MAP(derive_secret(path_secret, "node"), failed("node secret"));
  return QTRY_MAP(hpke_derive_key_pair(node_secret), failed("node key pair"));
}

ProtocolResult<SecretBytes> next_path_secret(ByteView path_secret) {
  return QTRY_MAP(derive_secret(path_secret, "path"), failed("path secret"));
}

ProtocolResult<quorin::Unit> TreePrivateKeys::add_path_from(const RatchetTree& tree, uint32_t from_node,
                                                            SecretBytes path_secret) {
  // Starts at from_node on the member's filtered direct path with that node's secret and steps
  // upward; each derived public key must equal the tree's key at that node, which must not be
  // blank.
  std::vector<PathStep> path = tree.filtered_direct_path(leaf_index);
  auto it = std::find_if(path.begin(), path.end(), [&](const PathStep& s) { return s.node == from_node; });
  if (it == path.end()) return protocol_error(node_name(from_node) + " is not on this member's path");
  for (; it != path.end(); ++it) {
    HpkeKeyPair kp = QTRY(node_key_pair(path_secret));
    if (tree.blank(it->node) || tree.encryption_key(it->node) != kp.public_key)
      return protocol_error("key derived for " + node_name(it->node) + " does not match the tree");
    keys[it->node] = std::move(kp.private_key);
    path_secret = QTRY(next_path_secret(path_secret));
  }
  return quorin::Unit{};
}

ProtocolResult<quorin::Unit> TreePrivateKeys::check_covers(const RatchetTree& tree) const {
  // Walks the unfiltered direct path: a node with no parent node, or whose key is held, needs
  // nothing; otherwise the member must be listed among that node's unmerged leaves.
  for (uint32_t node : tm::direct_path(tm::leaf_to_node(leaf_index), tree.leaf_count())) {
    const ParentNode* p = tree.parent(node);
    if (!p || find(node)) continue;
    const auto& unmerged = p->unmerged_leaves;
    if (std::find(unmerged.begin(), unmerged.end(), leaf_index) == unmerged.end())
      return protocol_error("no key for " + node_name(node) + ", which the tree says this member holds");
  }
  return quorin::Unit{};
}

ProtocolResult<CreatedPath> create_update_path(RatchetTree& tree, uint32_t leaf_index, LeafNode new_leaf,
                                               const SignatureKeyPair& signer, GroupContext& context,
                                               const std::vector<uint32_t>& excluded,
                                               std::optional<SecretBytes> leaf_secret) {
  if (!tree.leaf(leaf_index)) return protocol_error("committer's leaf is blank");
  // Without a given leaf secret a random one of kHashSize bytes is drawn; passing one makes the
  // whole path reproducible.
  if (!leaf_secret) leaf_secret = QTRY_MAP(random_secret(kHashSize), failed("leaf secret"));

  CreatedPath out;
  out.keys.leaf_index = leaf_index;
  HpkeKeyPair leaf_keys = QTRY(node_key_pair(*leaf_secret));

  std::vector<PathStep> path = tree.filtered_direct_path(leaf_index);
  std::vector<HpkeKeyPair> node_keys;
  // With two steps: s1 = path(leaf_secret) for step 0, s2 = path(s1) for step 1, and commit_secret
  // = path(s2); the leaf key pair comes from leaf_secret itself.
  SecretBytes secret = QTRY(next_path_secret(*leaf_secret));
  for (const PathStep& step : path) {
    node_keys.push_back(QTRY(node_key_pair(secret)));
    SecretBytes next = QTRY(next_path_secret(secret));
    out.path_secrets.emplace(step.node, std::move(secret));
    secret = std::move(next);
  }
  out.commit_secret = std::move(secret);

  // Merge: new keys along the path, the parent-hash chain, the signed leaf.
  tree.blank_direct_path(leaf_index);
  for (size_t i = 0; i < path.size(); ++i) tree.set_parent(path[i].node, ParentNode{node_keys[i].public_key, {}, {}});
  Bytes leaf_parent_hash = QTRY(tree.set_path_parent_hashes(leaf_index));
  new_leaf.encryption_key = leaf_keys.public_key;
  new_leaf.source = LeafNodeCommit{std::move(leaf_parent_hash)};
  // Signed only after the encryption key and parent hash are set, since both are in LeafNodeTBS
  // along with group id and leaf index.
  Bytes tbs = QTRY_MAP(encode(LeafNodeTBS{new_leaf, context.group_id, leaf_index}), failed("leaf node"));
  new_leaf.signature =
      QTRY_MAP(sign_with_label(signer, "LeafNodeTBS", tbs), failed("leaf node signature"));
  tree.set_leaf(leaf_index, new_leaf);

  // Taken after the new leaf is in place; merge_update_path updates the tree the same way before
  // apply_update_path encodes, so both sides use the same HPKE context.
  context.tree_hash = QTRY(tree.tree_hash());
  Bytes ctx = QTRY_MAP(encode(context), failed("group context"));

  out.path.leaf_node = std::move(new_leaf);
  for (size_t i = 0; i < path.size(); ++i) {
    UpdatePathNode node;
    node.encryption_key = node_keys[i].public_key;
    // One ciphertext per node of the copath child's resolution minus excluded, in resolution
    // order: the receiver picks its ciphertext by the same index, and merge_update_path requires
    // the same count.
    for (uint32_t r : tree.resolution(path[i].copath_child, excluded))
      node.encrypted_path_secret.push_back(
          QTRY_MAP(encrypt_with_label(tree.encryption_key(r), "UpdatePathNode", ctx, out.path_secrets[path[i].node]),
                   failed("path secret encryption")));
    out.path.nodes.push_back(std::move(node));
    out.keys.keys.emplace(path[i].node, std::move(node_keys[i].private_key));
  }
  out.keys.keys.emplace(tm::leaf_to_node(leaf_index), std::move(leaf_keys.private_key));
  return out;
}

ProtocolResult<quorin::Unit> merge_update_path(RatchetTree& tree, uint32_t sender, const UpdatePath& update,
                                               GroupContext& context, const std::vector<uint32_t>& excluded) {
  const LeafNode* old_leaf = tree.leaf(sender);
  if (!old_leaf) return protocol_error("committer's leaf is blank");
  const uint32_t sender_node = tm::leaf_to_node(sender);

  std::vector<PathStep> path = tree.filtered_direct_path(sender);
  // Exactly one node per filtered step is required, and the path is taken from the tree before any
  // change.
  if (update.nodes.size() != path.size())
    return protocol_error("update path has " + std::to_string(update.nodes.size()) + " nodes where " +
                          std::to_string(path.size()) + " are needed");
  // The new leaf must pass the leaf checks for a commit source under this group id, sender and
  // context extensions, and must change its encryption key.
  LeafCheck check{context.group_id, sender, &context.extensions, std::nullopt, LeafNodeSource::commit};
  QTRY(validate_leaf_node(update.leaf_node, check));
  if (update.leaf_node.encryption_key == old_leaf->encryption_key)
    return protocol_error("update path leaf keeps its old encryption key");
  QTRY(check_credential_support(tree, sender, update.leaf_node, "leaf " + std::to_string(sender)));
  for (size_t i = 0; i < path.size(); ++i) {
    if (update.nodes[i].encrypted_path_secret.size() != tree.resolution(path[i].copath_child, excluded).size())
      return protocol_error("update path node for " + node_name(path[i].node) +
                            " has the wrong number of encrypted path secrets");
    if (!usable_hpke_public_key(update.nodes[i].encryption_key))
      return protocol_error("update path key for " + node_name(path[i].node) + " is not a usable X25519 public key");
  }

  // The new keys must not be in the tree already (nor twice in the path).
  std::set<Bytes> fresh{update.leaf_node.encryption_key};
  // fresh starts with the leaf key; an insert that adds nothing means two keys of the path are
  // equal.
  for (const UpdatePathNode& n : update.nodes)
    if (!fresh.insert(n.encryption_key).second) return protocol_error("update path repeats an encryption key");
  std::vector<uint32_t> replaced = tm::direct_path(sender_node, tree.leaf_count());
  // The sender's leaf and its whole unfiltered direct path are skipped, since the merge blanks or
  // overwrites them.
  replaced.push_back(sender_node);
  for (uint32_t x = 0; x < tree.node_width(); ++x) {
    if (tree.blank(x) || std::find(replaced.begin(), replaced.end(), x) != replaced.end()) continue;
    if (fresh.count(tree.encryption_key(x)))
      return protocol_error("update path key is already used at " + node_name(x));
    // Only even x are leaves; another leaf with the same signature key is refused.
    if (const LeafNode* l = tree.leaf(x / 2); l && x % 2 == 0 && l->signature_key == update.leaf_node.signature_key)
      return protocol_error("update path leaf's signature key is already used at " + node_name(x));
  }

  // Merge.
  tree.blank_direct_path(sender);
  for (size_t i = 0; i < path.size(); ++i)
    tree.set_parent(path[i].node, ParentNode{update.nodes[i].encryption_key, {}, {}});
  Bytes leaf_parent_hash = QTRY(tree.set_path_parent_hashes(sender));
  // Checked after the new parents are written, because the expected hash is computed from the
  // merged path.
  if (*update.leaf_node.parent_hash() != leaf_parent_hash)
    return protocol_error("parent hash of the committer's leaf does not match");
  tree.set_leaf(sender, update.leaf_node);
  context.tree_hash = QTRY(tree.tree_hash());
  return quorin::Unit{};
}

ProtocolResult<AppliedPath> apply_update_path(RatchetTree& tree, uint32_t sender, const UpdatePath& update,
                                              const TreePrivateKeys& mine, GroupContext& context,
                                              const std::vector<uint32_t>& excluded) {
  if (!tree.leaf(sender)) return protocol_error("committer's leaf is blank");
  if (sender == mine.leaf_index) return protocol_error("update path is this member's own");
  const uint32_t my_node = tm::leaf_to_node(mine.leaf_index);
  // The path's steps as they were before the merge (a merge changes no
  // copath subtree, so neither the steps nor their resolutions).
  std::vector<PathStep> path = tree.filtered_direct_path(sender);
  // Nodes whose old keys the merge replaces; they are left out of the keys returned below.
  std::vector<uint32_t> replaced = tm::direct_path(tm::leaf_to_node(sender), tree.leaf_count());
  replaced.push_back(tm::leaf_to_node(sender));

  // The merge validates the path and refreshes context.tree_hash, so ctx equals the one the
  // committer encrypted under.
  QTRY(merge_update_path(tree, sender, update, context, excluded));
  Bytes ctx = QTRY_MAP(encode(context), failed("group context"));

  // Decrypt at the lowest step whose copath subtree holds this member.
  auto step = std::find_if(path.begin(), path.end(),
                           [&](const PathStep& s) { return under(my_node, s.copath_child, tree.leaf_count()); });
  if (step == path.end()) return protocol_error("no step of the update path covers this member");
  size_t i = static_cast<size_t>(step - path.begin());
  std::vector<uint32_t> res = tree.resolution(step->copath_child, excluded);
  size_t j = 0;
  while (j < res.size() && !mine.find(res[j])) ++j;
  if (j == res.size()) return protocol_error("this member holds no key the update path is encrypted to");

  AppliedPath out;
  out.path_secret = QTRY(decrypt_path_secret(*mine.find(res[j]), ctx, update.nodes[i].encrypted_path_secret[j]));
  out.keys.leaf_index = mine.leaf_index;
  // Keys off the sender's path are kept, this member's leaf key among them since the sender's leaf
  // differs from it.
  for (const auto& [node, key] : mine.keys)
    if (std::find(replaced.begin(), replaced.end(), node) == replaced.end()) out.keys.keys.emplace(node, key);

  SecretBytes secret = out.path_secret;
  // Only steps from i upward are derived; each derived public key must match the one the path
  // carries.
  for (; i < path.size(); ++i) {
    HpkeKeyPair kp = QTRY(node_key_pair(secret));
    if (kp.public_key != update.nodes[i].encryption_key)
      return protocol_error("key derived for " + node_name(path[i].node) + " does not match the update path");
    out.keys.keys[path[i].node] = std::move(kp.private_key);
    secret = QTRY(next_path_secret(secret));
  }
  // The secret after the last step, the same value create_update_path returns as commit_secret.
  out.commit_secret = std::move(secret);
  return out;
}

}  // namespace mls
