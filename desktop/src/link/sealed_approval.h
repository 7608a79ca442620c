// The sealed approval as the phone returns it: an HPKECiphertext of the MLS
// wire format,
//   struct {
//       opaque kem_output<V>;
//       opaque ciphertext<V>;
//   } HPKECiphertext;
// read strictly: each length prefix in its shortest form and nothing after the
// second vector, so one approval has exactly one encoding.
#pragma once

#include "base/result.h"
#include "mls/bytes.h"

namespace quorin::link {

struct SealedApproval {
  mls::ByteView kem_output;  // views into the bytes that were read
  mls::ByteView ciphertext;
};

Result<SealedApproval, Unit> read_sealed_approval(mls::ByteView bytes);

}  // namespace quorin::link
