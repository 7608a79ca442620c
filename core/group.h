// An open device's MLS groups: the group cache and its lookup, the fixed group
// configuration and key-package settings, and what the device does with one
// group apart from changing its membership (create, key packages, queries,
// encrypt, export).
//
// Every change the MLS library makes to a cached group is written to its
// storage in the device database by the same operation, so a group dropped
// from the cache can always be loaded again. Everything here runs under the
// device registry's lock.
#pragma once

#include <vector>

#include "core/client.h"
#include "core/member_key.h"
#include "mls/group.h"

namespace quorin::core {

// The configuration every group of this device is created or joined with:
// ciphertext only both ways, no padding, five past epochs, no resumption
// PSKs, the ratchet tree in Welcomes, sender ratchets tolerating 5
// generations out of order and 1000 ahead.
mls::GroupConfig group_config();
// The leaf this device writes into new groups and key packages: the default
// capabilities, no extensions, a lifetime from an hour ago to 84 days ahead.
mls::LeafSettings leaf_settings();

// The cached group with this id, loaded into the cache first on a miss.
// Fails with UnknownGroup when none is stored, Storage when loading fails.
CoreResult<mls::Group*> group_for(Client& client, mls::ByteView group_id);

// The members of a group in leaf order, blank leaves skipped; the first
// credential that does not name a device fails the whole walk.
CoreResult<std::vector<DeviceRef>> member_devices(const mls::Group& group);
CoreResult<std::vector<MemberKey>> member_key_entries(const mls::Group& group);

// A GroupError of the library as the device core reports it: Mls with the
// library's text.
CoreError mls_error(mls::GroupError e);

}  // namespace quorin::core
