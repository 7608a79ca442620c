// Extensions: a type and opaque data. Lists keep every extension as it came,
// unknown and GREASE types included; the typed contents below are read from
// `extension_data` by whoever needs them.
#pragma once

#include <optional>
#include <vector>

#include "mls/codec.h"
#include "mls/credential.h"
#include "mls/wire_types.h"

namespace mls {

// struct {
//     ExtensionType extension_type;
//     opaque extension_data<V>;
// } Extension;
struct Extension {
  ExtensionType extension_type = 0;
  Bytes extension_data;
  MLS_TLS_FIELDS(extension_type, extension_data)
  friend bool operator==(const Extension&, const Extension&) = default;
};

using ExtensionList = std::vector<Extension>;

// The first extension of the type, or null.
inline const Extension* find_extension(const ExtensionList& list, ExtensionType type) {
  for (const Extension& e : list)
    if (e.extension_type == type) return &e;
  return nullptr;
}

// struct {
//     ExtensionType extension_types<V>;
//     ProposalType proposal_types<V>;
//     CredentialType credential_types<V>;
// } RequiredCapabilities;
struct RequiredCapabilities {
  std::vector<ExtensionType> extension_types;
  std::vector<ProposalType> proposal_types;
  std::vector<CredentialType> credential_types;
  MLS_TLS_FIELDS(extension_types, proposal_types, credential_types)
  friend bool operator==(const RequiredCapabilities&, const RequiredCapabilities&) = default;
};

// struct {
//     HPKEPublicKey external_pub;
// } ExternalPub;
struct ExternalPub {
  Bytes external_pub;
  MLS_TLS_FIELDS(external_pub)
  friend bool operator==(const ExternalPub&, const ExternalPub&) = default;
};

// struct {
//   SignaturePublicKey signature_key;
//   Credential credential;
// } ExternalSender;
struct ExternalSender {
  Bytes signature_key;
  Credential credential;
  MLS_TLS_FIELDS(signature_key, credential)
  friend bool operator==(const ExternalSender&, const ExternalSender&) = default;
};

}  // namespace mls
