/*
 * Reads the nineteen menu and tray texts from a command argument and builds the tray tooltip from
 * them. `kLabelKeys` pairs each JSON key with its `Labels` member, and `read_labels` walks that
 * table for both accepted shapes. So the table's order is the order of the array form, and its
 * keys are the required fields of the object form.
 */
#include "shell/labels.h"

#include <fmt/format.h>

namespace quorin::shell {

const std::array<LabelKey, 19> kLabelKeys{{
    {"appName", &Labels::app_name},       {"about", &Labels::about},
    {"settings", &Labels::settings},      {"hide", &Labels::hide},
    {"quit", &Labels::quit},              {"edit", &Labels::edit},
    {"undo", &Labels::undo},              {"redo", &Labels::redo},
    {"cut", &Labels::cut},                {"copy", &Labels::copy},
    {"paste", &Labels::paste},            {"selectAll", &Labels::select_all},
    {"chats", &Labels::chats},            {"newChat", &Labels::new_chat},
    {"closeWindow", &Labels::close_window}, {"window", &Labels::window},
    {"minimize", &Labels::minimize},      {"show", &Labels::show},
    {"unread", &Labels::unread},
}};

Result<Labels, ipc::ArgError> read_labels(const ipc::Args& args, std::string_view key) {
  const nlohmann::ordered_json* v = QTRY(args.value(key));
  Labels labels;
  if (v->is_array()) {
    // For example, an array of 18 entries fails with "invalid length 18, expected struct Labels
    // with 19 elements".
    if (v->size() != kLabelKeys.size()) {
      return Err{args.fail(key, fmt::format("invalid length {}, expected struct Labels with 19 elements",
                                            v->size()))};
    }
    for (size_t i = 0; i < kLabelKeys.size(); ++i) {
      const auto& e = (*v)[i];
      if (!e.is_string()) {
        return Err{args.fail(key, fmt::format("invalid type: {}, expected a string",
                                              ipc::describe_json_value(e)))};
      }
      labels.*kLabelKeys[i].member = e.get<std::string>();
    }
    return labels;
  }
  if (!v->is_object()) {
    return Err{args.fail(key, fmt::format("invalid type: {}, expected struct Labels",
                                          ipc::describe_json_value(*v)))};
  }
  // nlohmann keeps only the last of a repeated key; the body records it.
  if (const auto* body = std::get_if<ipc::JsonBody>(&args.body())) {
    for (const std::string& dup : body->repeated_in(ipc::pointer_child("", key))) {
      for (const auto& k : kLabelKeys) {
        if (k.key == dup) return Err{args.fail(key, fmt::format("duplicate field `{}`", dup))};
      }
    }
  }
  // Fields are checked in table order, so when several keys are missing, the first one in that
  // order is the one reported.
  for (const auto& k : kLabelKeys) {
    auto it = v->find(k.key);
    if (it == v->end()) return Err{args.fail(key, fmt::format("missing field `{}`", k.key))};
    if (!it->is_string()) {
      return Err{args.fail(key, fmt::format("invalid type: {}, expected a string",
                                            ipc::describe_json_value(*it)))};
    }
    labels.*k.member = it->get<std::string>();
  }
  return labels;
}

std::string tray_tooltip(const Labels& labels, uint32_t unread) {
  if (unread == 0) return labels.app_name;
  const std::string n = std::to_string(unread);
  std::string pattern = labels.unread;
  std::string part;
  // Each "{n}" is replaced and every other character is copied one by one, so a trailing "{n"
  // stays as it is. With the default "{n} unread" and a count of 3, part is "3 unread" and the
  // result is "Quorin · 3 unread".
  for (size_t i = 0; i < pattern.size();) {
    if (pattern.compare(i, 3, "{n}") == 0) {
      part += n;
      i += 3;
    } else {
      part += pattern[i++];
    }
  }
  return labels.app_name + " \u00b7 " + part;
}

}  // namespace quorin::shell
