// Joining a group from a Welcome: a plain join, and the chat joins that also
// raise the chat's watermark in the same transaction. The core's own rules
// on top of the MLS library's checks: the Welcome is not for a group this
// device is still in, the new group holds no device twice, and a rejoin
// agrees with the service's view (epoch, members) and with the signature keys
// this device already knew.
#pragma once

#include "core/client.h"
#include "core/server_view.h"

namespace quorin::core {

// Joins the group of a Welcome and returns its id. With a view it is a
// rejoin of a group this device was removed from; the old group's state is
// replaced. Without a transaction of the caller, a Welcome refused after
// staging has used up its key package.
CoreResult<mls::Bytes> join_from_welcome(Client& client, mls::ByteView welcome, const ServerView* view);

}  // namespace quorin::core
