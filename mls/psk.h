// The PSK secret of an epoch: the pre-shared keys a commit (or a Welcome's
// group secrets) names, chained in their order into one secret. Finding the
// value of each PSK (an external key the application holds, or the
// resumption PSK of an earlier epoch) is the caller's.
#pragma once

#include <vector>

#include "mls/bytes.h"
#include "mls/proposal.h"
#include "mls/protocol_error.h"

namespace mls {

struct PskInput {
  PreSharedKeyID id;
  SecretBytes psk;
};

// psk_secret_[i] = Extract(ExpandWithLabel(Extract(0, psk_[i-1]), "derived psk",
//                          PSKLabel{id, index, count}, Nh), psk_secret_[i-1]),
// starting from 32 zero bytes; with no PSKs the result is 32 zero bytes.
ProtocolResult<SecretBytes> derive_psk_secret(const std::vector<PskInput>& psks);

}  // namespace mls
