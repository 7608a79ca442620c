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
#include "core/signer.h"
#include "mls/bytes.h"
#include "mls/connection.h"
#include "mls/storage.h"

namespace quorin::core {

// A loaded MLS group; the group code gives it its contents.
struct LoadedGroup {};

// The MLS library's side of a device: its storage on the shared connection.
// The crypto provider joins it when the MLS library provides one; until then
// randomness comes from OpenSSL's generator, which seeds itself from the
// system random source.
struct Provider {
  mls::Storage storage;
};

// The device's basic credential (credential type 1) with its signature key.
struct DeviceCredential {
  static constexpr uint16_t kBasic = 1;
  uint16_t credential_type = kBasic;
  mls::Bytes identity;       // the credential identity of the device
  mls::Bytes signature_key;  // the signer's public key
};

struct Client {
  DeviceRef device;
  std::map<mls::Bytes, LoadedGroup> groups;        // by group id; filled on demand
  std::map<mls::Bytes, mls::Bytes> kept_changes;   // by group id
  Provider provider;
  Signer signer;
  DeviceCredential credential;
  std::shared_ptr<mls::Connection> connection;
};

}  // namespace quorin::core
