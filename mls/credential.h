// Credentials: who a leaf belongs to. Basic credentials carry identity bytes
// whose meaning is the application's; x509 chains are decoded but not checked
// here; credential types this library does not know keep their body as it came.
#pragma once

#include <variant>
#include <vector>

#include "mls/codec.h"
#include "mls/wire_types.h"

namespace mls {

// struct {
//     opaque cert_data<V>;
// } Certificate;
struct Certificate {
  Bytes cert_data;
  MLS_TLS_FIELDS(cert_data)
  friend bool operator==(const Certificate&, const Certificate&) = default;
};

struct BasicCredential {
  Bytes identity;
  MLS_TLS_FIELDS(identity)
  friend bool operator==(const BasicCredential&, const BasicCredential&) = default;
};

struct X509Credential {
  std::vector<Certificate> certificates;
  MLS_TLS_FIELDS(certificates)
  friend bool operator==(const X509Credential&, const X509Credential&) = default;
};

// Any other credential type: its body as opaque<V>.
using UnknownCredential = UnknownSelect<CredentialType>;

// struct {
//     CredentialType credential_type;
//     select (Credential.credential_type) {
//         case basic:
//             opaque identity<V>;
//         case x509:
//             Certificate certificates<V>;
//     };
// } Credential;
struct Credential {
  std::variant<BasicCredential, X509Credential, UnknownCredential> content;

  CredentialType credential_type() const {
    switch (content.index()) {
      case 0: return credential_type::basic;
      case 1: return credential_type::x509;
      default: return std::get<2>(content).type;
    }
  }
  static Credential basic(Bytes identity) { return {BasicCredential{std::move(identity)}}; }

  MLS_TLS_FIELDS((select<credential_type::basic, credential_type::x509>(content)))
  friend bool operator==(const Credential&, const Credential&) = default;
};

}  // namespace mls
