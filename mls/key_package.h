// Key packages: a client's published offer to be added to a group, signed
// with the key of its leaf.
#pragma once

#include "mls/codec.h"
#include "mls/extension.h"
#include "mls/leaf_node.h"
#include "mls/wire_types.h"

namespace mls {

// struct {
//     ProtocolVersion version;
//     CipherSuite cipher_suite;
//     HPKEPublicKey init_key;
//     LeafNode leaf_node;
//     Extension extensions<V>;
//     /* SignWithLabel(., "KeyPackageTBS", KeyPackageTBS) */
//     opaque signature<V>;
// } KeyPackage;
struct KeyPackage {
  ProtocolVersion version = kMls10;
  CipherSuite cipher_suite = 0;
  Bytes init_key;
  LeafNode leaf_node;
  ExtensionList extensions;
  Bytes signature;
  MLS_TLS_FIELDS(version, cipher_suite, init_key, leaf_node, extensions, signature)
  friend bool operator==(const KeyPackage&, const KeyPackage&) = default;
};

// struct {
//     ProtocolVersion version;
//     CipherSuite cipher_suite;
//     HPKEPublicKey init_key;
//     LeafNode leaf_node;
//     Extension extensions<V>;
// } KeyPackageTBS;
struct KeyPackageTBS {
  const KeyPackage& kp;
  MLS_TLS_CONST_FIELDS(kp.version, kp.cipher_suite, kp.init_key, kp.leaf_node, kp.extensions)
};

}  // namespace mls
