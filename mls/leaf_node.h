// Leaf nodes: a member's keys, credential, capabilities and how the leaf came
// to be (key package, update or commit), signed by the member.
#pragma once

#include <variant>
#include <vector>

#include "mls/codec.h"
#include "mls/credential.h"
#include "mls/extension.h"
#include "mls/wire_types.h"

namespace mls {

// struct {
//     ProtocolVersion versions<V>;
//     CipherSuite cipher_suites<V>;
//     ExtensionType extensions<V>;
//     ProposalType proposals<V>;
//     CredentialType credentials<V>;
// } Capabilities;
struct Capabilities {
  std::vector<ProtocolVersion> versions;
  std::vector<CipherSuite> cipher_suites;
  std::vector<ExtensionType> extensions;
  std::vector<ProposalType> proposals;
  std::vector<CredentialType> credentials;
  MLS_TLS_FIELDS(versions, cipher_suites, extensions, proposals, credentials)
  friend bool operator==(const Capabilities&, const Capabilities&) = default;
};

// struct {
//     uint64 not_before;
//     uint64 not_after;
// } Lifetime;
struct Lifetime {
  uint64_t not_before = 0;
  uint64_t not_after = 0;
  MLS_TLS_FIELDS(not_before, not_after)
  friend bool operator==(const Lifetime&, const Lifetime&) = default;
};

// The update case of a leaf node's source carries nothing.
struct LeafNodeUpdate {
  MLS_TLS_FIELDS()
  friend bool operator==(const LeafNodeUpdate&, const LeafNodeUpdate&) = default;
};

// The commit case carries the parent hash.
struct LeafNodeCommit {
  Bytes parent_hash;
  MLS_TLS_FIELDS(parent_hash)
  friend bool operator==(const LeafNodeCommit&, const LeafNodeCommit&) = default;
};

// struct {
//     HPKEPublicKey encryption_key;
//     SignaturePublicKey signature_key;
//     Credential credential;
//     Capabilities capabilities;
//
//     LeafNodeSource leaf_node_source;
//     select (LeafNode.leaf_node_source) {
//         case key_package:
//             Lifetime lifetime;
//         case update:
//             struct{};
//         case commit:
//             opaque parent_hash<V>;
//     };
//
//     Extension extensions<V>;
//     /* SignWithLabel(., "LeafNodeTBS", LeafNodeTBS) */
//     opaque signature<V>;
// } LeafNode;
struct LeafNode {
  Bytes encryption_key;
  Bytes signature_key;
  Credential credential;
  Capabilities capabilities;
  std::variant<Lifetime, LeafNodeUpdate, LeafNodeCommit> source;
  ExtensionList extensions;
  Bytes signature;

  LeafNodeSource leaf_node_source() const { return static_cast<LeafNodeSource>(source.index() + 1); }
  const Lifetime* lifetime() const { return std::get_if<Lifetime>(&source); }
  const Bytes* parent_hash() const {
    const auto* c = std::get_if<LeafNodeCommit>(&source);
    return c ? &c->parent_hash : nullptr;
  }

  MLS_TLS_FIELDS(encryption_key, signature_key, credential, capabilities,
                 (select<LeafNodeSource::key_package, LeafNodeSource::update, LeafNodeSource::commit>(source)),
                 extensions, signature)
  friend bool operator==(const LeafNode&, const LeafNode&) = default;
};

// What a leaf node's signature covers. For update and commit leaves the group
// id and leaf index are part of it; a key-package leaf ignores both.
//
// struct {
//     HPKEPublicKey encryption_key;
//     SignaturePublicKey signature_key;
//     Credential credential;
//     Capabilities capabilities;
//     LeafNodeSource leaf_node_source;
//     select (LeafNodeTBS.leaf_node_source) { ... as in LeafNode ... };
//     Extension extensions<V>;
//     select (LeafNodeTBS.leaf_node_source) {
//         case key_package:
//             struct{};
//         case update:
//             opaque group_id<V>;
//             uint32 leaf_index;
//         case commit:
//             opaque group_id<V>;
//             uint32 leaf_index;
//     };
// } LeafNodeTBS;
struct LeafNodeTBS {
  const LeafNode& leaf;
  ByteView group_id;
  uint32_t leaf_index = 0;
};

template <>
struct Codec<LeafNodeTBS> {
  static size_t size(const LeafNodeTBS& v);
  static void write(Writer& w, const LeafNodeTBS& v);
};

}  // namespace mls
