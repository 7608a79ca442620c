// A device's MLS credential: a basic credential whose identity bytes are the
// user id and then the device id, each as a variable-length byte string, and
// nothing after them (alice/d1 is 05 61 6c 69 63 65 02 64 31).
#pragma once

#include "core/device_ref.h"
#include "core/error.h"
#include "mls/credential.h"

namespace quorin::core {

// The identity bytes of the device's basic credential. An id of 2^30 bytes or
// more cannot be written: InvalidInput "InvalidVectorLength".
CoreResult<mls::Bytes> credential_identity(const DeviceRef& device);

// The device a member's credential names. Fails, in this order, on a
// credential that is not basic ("Wrong credential type."), identity bytes that
// do not decode as two strings and nothing more (the codec error's text), ids
// that are not UTF-8, and empty ids.
CoreResult<DeviceRef> device_ref_from_credential(const mls::Credential& credential);

}  // namespace quorin::core
