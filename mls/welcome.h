// What a new member receives: the GroupInfo (signed by the adder) and the
// Welcome that carries it encrypted, with the group secrets sealed to each new
// member's init key.
#pragma once

#include <optional>
#include <vector>

#include "mls/codec.h"
#include "mls/extension.h"
#include "mls/group_context.h"
#include "mls/proposal.h"
#include "mls/update_path.h"

namespace mls {

// struct {
//     GroupContext group_context;
//     Extension extensions<V>;
//     MAC confirmation_tag;
//     uint32 signer;
//     /* SignWithLabel(., "GroupInfoTBS", GroupInfoTBS) */
//     opaque signature<V>;
// } GroupInfo;
struct GroupInfo {
  GroupContext group_context;
  ExtensionList extensions;
  Bytes confirmation_tag;
  uint32_t signer = 0;
  Bytes signature;
  MLS_TLS_FIELDS(group_context, extensions, confirmation_tag, signer, signature)
  friend bool operator==(const GroupInfo&, const GroupInfo&) = default;
};

// struct {
//     GroupContext group_context;
//     Extension extensions<V>;
//     MAC confirmation_tag;
//     uint32 signer;
// } GroupInfoTBS;
struct GroupInfoTBS {
  const GroupInfo& info;
  MLS_TLS_CONST_FIELDS(info.group_context, info.extensions, info.confirmation_tag, info.signer)
};

// struct {
//   opaque path_secret<V>;
// } PathSecret;
struct PathSecret {
  SecretBytes path_secret;
  MLS_TLS_FIELDS(path_secret)
  friend bool operator==(const PathSecret&, const PathSecret&) = default;
};

// struct {
//   opaque joiner_secret<V>;
//   optional<PathSecret> path_secret;
//   PreSharedKeyID psks<V>;
// } GroupSecrets;
struct GroupSecrets {
  SecretBytes joiner_secret;
  std::optional<PathSecret> path_secret;
  std::vector<PreSharedKeyID> psks;
  MLS_TLS_FIELDS(joiner_secret, path_secret, psks)
  friend bool operator==(const GroupSecrets&, const GroupSecrets&) = default;
};

// HashReference KeyPackageRef;
using KeyPackageRef = Bytes;

// struct {
//   KeyPackageRef new_member;
//   HPKECiphertext encrypted_group_secrets;
// } EncryptedGroupSecrets;
struct EncryptedGroupSecrets {
  KeyPackageRef new_member;
  HPKECiphertext encrypted_group_secrets;
  MLS_TLS_FIELDS(new_member, encrypted_group_secrets)
  friend bool operator==(const EncryptedGroupSecrets&, const EncryptedGroupSecrets&) = default;
};

// struct {
//   CipherSuite cipher_suite;
//   EncryptedGroupSecrets secrets<V>;
//   opaque encrypted_group_info<V>;
// } Welcome;
struct Welcome {
  CipherSuite cipher_suite = 0;
  std::vector<EncryptedGroupSecrets> secrets;
  Bytes encrypted_group_info;
  MLS_TLS_FIELDS(cipher_suite, secrets, encrypted_group_info)
  friend bool operator==(const Welcome&, const Welcome&) = default;
};

}  // namespace mls
