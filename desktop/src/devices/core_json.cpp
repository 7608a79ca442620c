/*
 * Builds the ordered_json forms of the device core's results, so members come out in the order
 * they are assigned here. Byte fields pass through b64url_encode. Optional fields are written as
 * null, so every key is present. process_outcome_json picks its members by the variant alternative
 * the outcome holds.
 */
#include "devices/core_json.h"

#include "ipc/base64url.h"

namespace quorin::bridge {

namespace {

// An empty optional becomes JSON null and a present one becomes its value. The key is kept either
// way.
template <typename T>
Json opt_json(const std::optional<T>& v) {
  return v ? Json(*v) : Json(nullptr);
}

}  // namespace

Json device_list_json(const std::vector<core::DeviceRef>& devices) {
  Json out = Json::array();
  for (const auto& d : devices) out.push_back(d.to_json());
  return out;
}

Json member_key_json(const core::MemberKey& key) {
  Json j;
  j["device"] = key.device.to_json();
  j["signatureKey"] = ipc::b64url_encode(key.signature_key);
  return j;
}

Json commit_bundle_json(const core::CommitBundle& bundle) {
  Json j;
  j["commit"] = ipc::b64url_encode(bundle.commit);
  // A bundle without a welcome still gets the "welcome" key, set to null, so readers can rely on
  // both keys.
  j["welcome"] = bundle.welcome ? Json(ipc::b64url_encode(*bundle.welcome)) : Json(nullptr);
  return j;
}

Json process_outcome_json(const core::ProcessOutcome& outcome) {
  using O = core::ProcessOutcome;
  Json j;
  j["kind"] = outcome.kind_text();
  // Each variant alternative chooses its members at compile time. Application writes sender,
  // signature key and plaintext. Commit writes sender, epoch, added and removed. Removed and
  // Proposal write only sender. Any other alternative leaves the object with "kind" alone.
  std::visit(
      [&](const auto& o) {
        using T = std::decay_t<decltype(o)>;
        if constexpr (std::is_same_v<T, O::Application>) {
          j["sender"] = o.sender.to_json();
          j["senderSignatureKey"] = ipc::b64url_encode(o.sender_signature_key);
          j["plaintext"] = ipc::b64url_encode(o.plaintext);
        } else if constexpr (std::is_same_v<T, O::Commit>) {
          j["sender"] = o.sender.to_json();
          j["epoch"] = o.epoch;
          j["added"] = device_list_json(o.added);
          j["removed"] = device_list_json(o.removed);
        } else if constexpr (std::is_same_v<T, O::Removed> || std::is_same_v<T, O::Proposal>) {
          j["sender"] = o.sender.to_json();
        }
      },
      outcome.value);
  return j;
}

Json history_entry_json(const core::HistoryEntry& e) {
  Json j;
  j["chatId"] = e.chat_id;
  j["seq"] = e.seq;
  j["kind"] = core::entry_kind_text(e.kind);
  j["senderUserId"] = opt_json(e.sender_user_id);
  j["senderDeviceId"] = opt_json(e.sender_device_id);
  j["sentAtMs"] = e.sent_at_ms;
  j["body"] = ipc::b64url_encode(e.body);
  // The optional signature key is base64url-encoded when present and null otherwise. This mirrors
  // what opt_json does for plain values.
  j["senderSignatureKey"] = e.sender_signature_key ? Json(ipc::b64url_encode(*e.sender_signature_key)) : Json(nullptr);
  j["sealed"] = e.sealed;
  return j;
}

}  // namespace quorin::bridge
