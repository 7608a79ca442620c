// The core_ commands on an open device: groups, commits, processing and
// joining, and the chat history. Each reads its arguments (failing with the
// argument error before any lock), makes the checks that need no device,
// then runs one device-core operation under the registry's lock and writes
// its result as JSON once the lock is released.
#pragma once

#include <string_view>

#include "ipc/desktop_error.h"
#include "ipc/invoke.h"

namespace quorin::bridge {

// Group commands.
ipc::Outcome core_create_group(ipc::Invocation& inv);
ipc::Outcome core_key_package(ipc::Invocation& inv);
ipc::Outcome core_encrypt(ipc::Invocation& inv);
ipc::Outcome core_epoch(ipc::Invocation& inv);
ipc::Outcome core_is_active(ipc::Invocation& inv);
ipc::Outcome core_members(ipc::Invocation& inv);
ipc::Outcome core_member_keys(ipc::Invocation& inv);
ipc::Outcome core_export_secret(ipc::Invocation& inv);
ipc::Outcome core_export_pending_secret(ipc::Invocation& inv);

// The one exporter label the web side may use: "quorin delivery token v1",
// compared byte for byte. Failure: InvalidInput "this exporter label is not
// allowed".
Result<Unit, ipc::DesktopError> check_exporter_label(std::string_view label);

// Commit commands.
ipc::Outcome core_add_members(ipc::Invocation& inv);
ipc::Outcome core_remove_members(ipc::Invocation& inv);
ipc::Outcome core_commit_change(ipc::Invocation& inv);
ipc::Outcome core_merge_pending_commit(ipc::Invocation& inv);
ipc::Outcome core_discard_pending_commit(ipc::Invocation& inv);

// Process and join commands.
ipc::Outcome core_process(ipc::Invocation& inv);
ipc::Outcome core_join(ipc::Invocation& inv);
ipc::Outcome core_join_chat(ipc::Invocation& inv);
ipc::Outcome core_rejoin_chat(ipc::Invocation& inv);

// Chat history commands.
ipc::Outcome core_receive(ipc::Invocation& inv);
ipc::Outcome core_commit_accepted(ipc::Invocation& inv);
ipc::Outcome core_record_sent(ipc::Invocation& inv);
ipc::Outcome core_record(ipc::Invocation& inv);
ipc::Outcome core_history(ipc::Invocation& inv);
ipc::Outcome core_handled_through(ipc::Invocation& inv);

// Registers every command above.
void register_core_commands(ipc::CommandTable& table);

}  // namespace quorin::bridge
