// HPKE ciphertexts and the update path of a commit: the committer's new leaf
// and, per node of its filtered direct path, a new public key and the path
// secret encrypted to the copath's resolution.
#pragma once

#include <vector>

#include "mls/codec.h"
#include "mls/leaf_node.h"

namespace mls {

// struct {
//     opaque kem_output<V>;
//     opaque ciphertext<V>;
// } HPKECiphertext;
struct HPKECiphertext {
  Bytes kem_output;
  Bytes ciphertext;
  MLS_TLS_FIELDS(kem_output, ciphertext)
  friend bool operator==(const HPKECiphertext&, const HPKECiphertext&) = default;
};

// struct {
//     HPKEPublicKey encryption_key;
//     HPKECiphertext encrypted_path_secret<V>;
// } UpdatePathNode;
struct UpdatePathNode {
  Bytes encryption_key;
  std::vector<HPKECiphertext> encrypted_path_secret;
  MLS_TLS_FIELDS(encryption_key, encrypted_path_secret)
  friend bool operator==(const UpdatePathNode&, const UpdatePathNode&) = default;
};

// struct {
//     LeafNode leaf_node;
//     UpdatePathNode nodes<V>;
// } UpdatePath;
struct UpdatePath {
  LeafNode leaf_node;
  std::vector<UpdatePathNode> nodes;
  MLS_TLS_FIELDS(leaf_node, nodes)
  friend bool operator==(const UpdatePath&, const UpdatePath&) = default;
};

}  // namespace mls
