// MemberKey: one member of a group with the signature key its leaf holds.
#pragma once

#include "core/device_ref.h"
#include "mls/bytes.h"

namespace quorin::core {

struct MemberKey {
  DeviceRef device;          // from the member's credential
  mls::Bytes signature_key;  // the leaf's signature public key, as the leaf holds it

  friend bool operator==(const MemberKey&, const MemberKey&) = default;
};

}  // namespace quorin::core
