// Approval: what the phone seals for this computer once the person has said
// yes. Its JSON is either an object with the members `v`, `userId`, `linkId`
// and `transferKey` in any order (other members ignored), or an array of those
// four values in that order. Anything doubtful makes it unreadable: a member
// given twice, a missing one, a wrong JSON type, `v` outside 0 to 255, a
// transfer key that is not strict base64url, text after the value.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "base/result.h"
#include "mls/bytes.h"

namespace quorin::link {

struct Approval {
  uint8_t v = 0;            // the approval format's version
  std::string user_id;      // the account, as the phone knows it
  std::string link_id;      // the link the phone approved
  mls::SecretBytes transfer_key;  // any length here; the caller checks it
};

// Reads the JSON text of an approval. The error says what was wrong, for
// logs and tests; the link commands answer one fixed reason instead.
Result<Approval, std::string> read_approval(std::string_view json);

}  // namespace quorin::link
