/*
 * Adapts the four link_ commands to the process's Linker: each fetches the managed Linker from the
 * invocation's state, reads its named arguments, calls one Linker method and turns the result into
 * a JSON answer or an error.
 */
#include "link/commands.h"

#include <fmt/format.h>

#include "ipc/base64url.h"
#include "link/linker.h"

namespace quorin::link {
namespace {

// The managed link state; start-up always registers it, so its absence is a
// wiring fault reported like a parameter that cannot be resolved.
Result<Linker*, ipc::ArgError> linker_of(const ipc::Invocation& inv) {
  if (!inv.state.linker)
    return Err{ipc::ArgError{fmt::format("state not managed for field `linker` on command `{}`", inv.command)}};
  return inv.state.linker.get();
}

}  // namespace

ipc::Outcome link_begin(ipc::Invocation& inv) {
  Linker* linker = QTRY(linker_of(inv));
  mls::Bytes public_key = QTRY(linker->begin());
  return ipc::b64_response(public_key);
}

ipc::Outcome link_code_url(ipc::Invocation& inv) {
  Linker* linker = QTRY(linker_of(inv));
  // The id is only read here; code_url checks its form itself, before it looks at the pending
  // slot.
  std::string link_id = QTRY(inv.args.text("linkId"));
  return ipc::to_json_text(QTRY(linker->code_url(link_id)));
}

ipc::Outcome link_complete(ipc::Invocation& inv) {
  Linker* linker = QTRY(linker_of(inv));
  std::string link_id = QTRY(inv.args.text("linkId"));
  std::string user_id = QTRY(inv.args.text("userId"));
  mls::Bytes sealed = QTRY(inv.args.bytes("sealed"));
  LinkedAccount account = QTRY(linker->complete(link_id, user_id, sealed));
  // ordered_json keeps insertion order, so the answer always lists userId before transferKey, the
  // key going out as base64url text.
  nlohmann::ordered_json answer = {{"userId", account.user_id},
                                   {"transferKey", ipc::b64url_encode(account.transfer_key)}};
  return ipc::to_json_text(answer);
}

ipc::Outcome link_cancel(ipc::Invocation& inv) {
  Linker* linker = QTRY(linker_of(inv));
  linker->cancel();
  return ipc::null_answer();
}

}  // namespace quorin::link
