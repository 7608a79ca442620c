/*
 * Reads a link approval from JSON text. The text may be an object with the members v, userId,
 * linkId and transferKey, or an array of exactly those four values in that order. Both forms
 * gather pointers to the four values. read_values then checks them in order, stops at the first
 * failure and returns its text. The transfer key is base64url-decoded into secret bytes, and the
 * decoded buffer is wiped.
 */
#include "link/approval.h"

#include <array>

#include <fmt/format.h>
#include <openssl/crypto.h>

#include "ipc/base64url.h"
#include "ipc/json_body.h"

namespace quorin::link {
namespace {

using Json = nlohmann::ordered_json;

constexpr std::array<std::string_view, 4> kMembers = {"v", "userId", "linkId", "transferKey"};

Result<uint8_t, std::string> read_version(const Json& v) {
  if (v.is_number_unsigned()) {
    // v must be an unsigned integer from 0 to 255. For example, 256 gives "v 256 is above 255", -1
    // parses as signed and gives "v -1 is below 0", and 1.5 or "1" give "v is not an integer".
    if (v.get<uint64_t>() > 255) return Err{fmt::format("v {} is above 255", v.get<uint64_t>())};
    return static_cast<uint8_t>(v.get<uint64_t>());
  }
  if (v.is_number_integer()) return Err{fmt::format("v {} is below 0", v.get<int64_t>())};
  return Err{std::string("v is not an integer")};
}

Result<std::string, std::string> read_text(const Json& v, std::string_view name) {
  if (!v.is_string()) return Err{fmt::format("{} is not a string", name)};
  return v.get<std::string>();
}

Result<mls::SecretBytes, std::string> read_key(const Json& v) {
  if (!v.is_string()) return Err{std::string("transferKey is not a string")};
  auto decoded = ipc::b64url_decode(v.get_ref<const std::string&>());
  if (!decoded.ok()) return Err{"transferKey: " + decoded.error()};
  mls::SecretBytes key(*decoded);
  // The decoded buffer is wiped once it has been copied into SecretBytes, so the only remaining
  // copy of the key is the secret one.
  OPENSSL_cleanse(decoded->data(), decoded->size());
  return key;
}

// The four values in the order of kMembers.
Result<Approval, std::string> read_values(const std::array<const Json*, 4>& values) {
  Approval a;
  a.v = QTRY(read_version(*values[0]));
  a.user_id = QTRY(read_text(*values[1], kMembers[1]));
  a.link_id = QTRY(read_text(*values[2], kMembers[2]));
  a.transfer_key = QTRY(read_key(*values[3]));
  return a;
}

}  // namespace

Result<Approval, std::string> read_approval(std::string_view json) {
  // The parser refuses anything but white space after the value.
  auto parsed = ipc::parse_json_body(json);
  if (!parsed.ok()) return Err{std::move(parsed).error()};
  const Json& root = parsed->value;
  std::array<const Json*, 4> values{};
  if (root.is_object()) {
    // repeated_in("") names the top-level keys that occur more than once. A repeat of any of the
    // four members is refused, while repeats of other members pass.
    for (const std::string& key : parsed->repeated_in(""))
      for (std::string_view m : kMembers)
        if (key == m) return Err{fmt::format("duplicate member {}", m)};
    // Members other than these four are ignored in the object form; only absence is an error.
    for (size_t i = 0; i < kMembers.size(); ++i) {
      auto it = root.find(std::string(kMembers[i]));
      if (it == root.end()) return Err{fmt::format("missing member {}", kMembers[i])};
      values[i] = &*it;
    }
  } else if (root.is_array()) {
    // The array form needs exactly four values: three values give "an array of 3 values, not 4".
    if (root.size() != kMembers.size())
      return Err{fmt::format("an array of {} values, not 4", root.size())};
    for (size_t i = 0; i < kMembers.size(); ++i) values[i] = &root[i];
  } else {
    return Err{std::string("neither an object nor an array")};
  }
  return read_values(values);
}

}  // namespace quorin::link
