// Client: one open device, on which every other device-core operation works.
// It owns the device's signer and credential, its cache of loaded MLS groups,
// the change bytes kept per group for pending commits, and one of the two
// holds on the device's database connection (the other is the MLS storage's,
// inside `provider`).
//
// A Client is used by one thread at a time: the device registry's lock is
// held around every use. Releasing it wipes the signer's private key, drops
// both maps and lets go of the connection.
#pragma once

#include <map>
#include <memory>

#include "core/device_ref.h"
#include "mls/bytes.h"
#include "mls/connection.h"
#include "mls/credential.h"
#include "mls/crypto.h"
#include "mls/storage.h"

namespace quorin::core {

// A loaded MLS group; the group code gives it its contents.
struct LoadedGroup {};

// The MLS library's side of a device: its storage on the shared connection.
// Its cryptography is the library's plain functions (mls/crypto.h), whose
// random generator is OpenSSL's, seeded from the system random source.
struct Provider {
  mls::Storage storage;
};

// The device's basic credential, whose identity is credential_identity of
// the device, with the signer's public key.
struct CredentialWithKey {
  mls::Credential credential;
  mls::Bytes signature_key;
};

struct Client {
  DeviceRef device;
  std::map<mls::Bytes, LoadedGroup> groups;        // by group id; filled on demand
  std::map<mls::Bytes, mls::Bytes> kept_changes;   // by group id
  Provider provider;
  // The Ed25519 key pair (signature scheme 0x0807, the only one the device
  // signs with); its private key is wiped with the Client.
  mls::SignatureKeyPair signer;
  CredentialWithKey credential;
  std::shared_ptr<mls::Connection> connection;
};

}  // namespace quorin::core
