/*
 * Builds the bytes a leaf node's signature covers. Size and write walk the same fields in the same
 * order, and both add the group id and leaf index only for update and commit leaves, so a
 * key-package leaf's signature holds wherever the leaf is later added.
 */
#include "mls/leaf_node.h"

namespace mls {

namespace {

// Update and commit leaves are bound to their group and place.
bool binds_group(const LeafNode& leaf) {
  return leaf.leaf_node_source() != LeafNodeSource::key_package;
}

}  // namespace

size_t Codec<LeafNodeTBS>::size(const LeafNodeTBS& v) {
  const LeafNode& n = v.leaf;
  size_t s = tls_size(n.encryption_key) + tls_size(n.signature_key) + tls_size(n.credential) +
             tls_size(n.capabilities) +
             tls_size(select<LeafNodeSource::key_package, LeafNodeSource::update, LeafNodeSource::commit>(
                 n.source)) +
             tls_size(n.extensions);
  // This condition must match the one in write, or the computed size disagrees with the bytes
  // written.
  if (binds_group(n)) s += tls_size(v.group_id) + tls_size(v.leaf_index);
  return s;
}

void Codec<LeafNodeTBS>::write(Writer& w, const LeafNodeTBS& v) {
  const LeafNode& n = v.leaf;
  tls_write(w, n.encryption_key);
  tls_write(w, n.signature_key);
  tls_write(w, n.credential);
  tls_write(w, n.capabilities);
  tls_write(w, select<LeafNodeSource::key_package, LeafNodeSource::update, LeafNodeSource::commit>(n.source));
  tls_write(w, n.extensions);
  if (binds_group(n)) {
    tls_write(w, v.group_id);
    tls_write(w, v.leaf_index);
  }
}

}  // namespace mls
