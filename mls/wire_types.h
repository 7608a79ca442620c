// The code points of MLS wire structures. Registries that grow over time
// (versions, cipher suites, extension, proposal and credential types) are
// plain 16-bit numbers, so values this library does not know pass through;
// the enumerations below are closed and refuse unknown values when read.
#pragma once

#include <cstdint>

namespace mls {

using ProtocolVersion = uint16_t;
using CipherSuite = uint16_t;
using ExtensionType = uint16_t;
using ProposalType = uint16_t;
using CredentialType = uint16_t;

inline constexpr ProtocolVersion kMls10 = 1;
// MLS_128_DHKEMX25519_AES128GCM_SHA256_Ed25519, the one suite this library
// computes with.
inline constexpr CipherSuite kSuiteX25519Aes128GcmEd25519 = 0x0001;

namespace extension_type {
inline constexpr ExtensionType application_id = 1;
inline constexpr ExtensionType ratchet_tree = 2;
inline constexpr ExtensionType required_capabilities = 3;
inline constexpr ExtensionType external_pub = 4;
inline constexpr ExtensionType external_senders = 5;
}  // namespace extension_type

namespace proposal_type {
inline constexpr ProposalType add = 1;
inline constexpr ProposalType update = 2;
inline constexpr ProposalType remove = 3;
inline constexpr ProposalType psk = 4;
inline constexpr ProposalType reinit = 5;
inline constexpr ProposalType external_init = 6;
inline constexpr ProposalType group_context_extensions = 7;
}  // namespace proposal_type

namespace credential_type {
inline constexpr CredentialType basic = 1;
inline constexpr CredentialType x509 = 2;
}  // namespace credential_type

// Which of the five message kinds an MLSMessage carries.
enum class WireFormat : uint16_t {
  mls_public_message = 1,
  mls_private_message = 2,
  mls_welcome = 3,
  mls_group_info = 4,
  mls_key_package = 5,
};
constexpr bool tls_known(WireFormat v) {
  return static_cast<uint16_t>(v) >= 1 && static_cast<uint16_t>(v) <= 5;
}

enum class ContentType : uint8_t { application = 1, proposal = 2, commit = 3 };
constexpr bool tls_known(ContentType v) {
  return static_cast<uint8_t>(v) >= 1 && static_cast<uint8_t>(v) <= 3;
}

enum class SenderType : uint8_t { member = 1, external = 2, new_member_proposal = 3, new_member_commit = 4 };

enum class LeafNodeSource : uint8_t { key_package = 1, update = 2, commit = 3 };

enum class NodeType : uint8_t { leaf = 1, parent = 2 };

enum class PSKType : uint8_t { external = 1, resumption = 2 };

enum class ResumptionPSKUsage : uint8_t { application = 1, reinit = 2, branch = 3 };
constexpr bool tls_known(ResumptionPSKUsage v) {
  return static_cast<uint8_t>(v) >= 1 && static_cast<uint8_t>(v) <= 3;
}

enum class ProposalOrRefType : uint8_t { proposal = 1, reference = 2 };

}  // namespace mls
