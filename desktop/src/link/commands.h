// The four link_ commands over the managed Linker. Arguments are read first;
// an argument error stops before the Linker is touched, so a pending link
// survives a malformed call.
#pragma once

#include "ipc/invoke.h"

namespace quorin::link {

// () -> the new public key, base64url JSON string.
ipc::Outcome link_begin(ipc::Invocation& inv);
// {linkId} -> the link code URL, JSON string.
ipc::Outcome link_code_url(ipc::Invocation& inv);
// {linkId, userId, sealed} -> {userId, transferKey}.
ipc::Outcome link_complete(ipc::Invocation& inv);
// () -> null.
ipc::Outcome link_cancel(ipc::Invocation& inv);

}  // namespace quorin::link
