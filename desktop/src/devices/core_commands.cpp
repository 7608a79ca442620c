/*
 * Binds twenty-four core_ command names to their handlers in the given CommandTable, each name
 * matching its function. The device commands such as core_open_device are not bound here;
 * register_device_commands binds them.
 */
#include "devices/core_commands.h"

namespace quorin::bridge {

void register_core_commands(ipc::CommandTable& table) {
  table.add("core_create_group", core_create_group);
  table.add("core_key_package", core_key_package);
  table.add("core_encrypt", core_encrypt);
  table.add("core_epoch", core_epoch);
  table.add("core_is_active", core_is_active);
  table.add("core_members", core_members);
  table.add("core_member_keys", core_member_keys);
  table.add("core_export_secret", core_export_secret);
  table.add("core_export_pending_secret", core_export_pending_secret);
  table.add("core_add_members", core_add_members);
  table.add("core_remove_members", core_remove_members);
  table.add("core_commit_change", core_commit_change);
  table.add("core_merge_pending_commit", core_merge_pending_commit);
  table.add("core_discard_pending_commit", core_discard_pending_commit);
  table.add("core_process", core_process);
  table.add("core_join", core_join);
  table.add("core_join_chat", core_join_chat);
  table.add("core_rejoin_chat", core_rejoin_chat);
  table.add("core_receive", core_receive);
  table.add("core_commit_accepted", core_commit_accepted);
  table.add("core_record_sent", core_record_sent);
  table.add("core_record", core_record);
  table.add("core_history", core_history);
  table.add("core_handled_through", core_handled_through);
}

}  // namespace quorin::bridge
