// The JSON forms in which the device core's results cross the bridge. Byte
// strings are base64url without padding; members are written in the order
// given, and the answers are compact.
#pragma once

#include <nlohmann/json.hpp>
#include <vector>

#include "core/commit_bundle.h"
#include "core/history_entry.h"
#include "core/member_key.h"
#include "core/process_outcome.h"

namespace quorin::bridge {

using Json = nlohmann::ordered_json;

// [{"userId","deviceId"}, ...]
Json device_list_json(const std::vector<core::DeviceRef>& devices);
// {"device":{"userId","deviceId"},"signatureKey":b64}
Json member_key_json(const core::MemberKey& key);
// {"commit":b64,"welcome":b64 or null}
Json commit_bundle_json(const core::CommitBundle& bundle);
// {"kind":..., then the variant's members}; a commit's change is not written.
Json process_outcome_json(const core::ProcessOutcome& outcome);
// The nine members of an entry, null ones included.
Json history_entry_json(const core::HistoryEntry& entry);

}  // namespace quorin::bridge
