/*
 * Reads the typed arguments of an IPC command from its JSON body, and words each failure as an
 * ArgError naming the key and the command. find locates a key; the file-local readers check a
 * value's type or range and return only a detail text; the ARG_READ and OPT_ARG_READ macros join
 * the two and wrap the detail through fail. read_device_ref accepts a device as an object or as a
 * two-element array, and asks the body which keys were repeated, since the parsed object keeps
 * only one value per key. describe_json_value gives the value wording that type errors use.
 */
#include "ipc/args.h"

#include <cmath>
#include <limits>

#include <fmt/format.h>

#include "ipc/base64url.h"

namespace quorin::ipc {
namespace {

using Json = nlohmann::ordered_json;

std::string invalid_type(const Json& v, std::string_view expected) {
  return fmt::format("invalid type: {}, expected {}", describe_json_value(v), expected);
}

// Reads an integer of type T with serde's texts: a fraction or an exponent is
// a float (wrong type), a value out of T's range an invalid value.
template <typename T>
Result<T, std::string> read_integer(const Json& v, std::string_view name) {
  // Unsigned storage is checked against T's maximum: 4294967296 read as u32 is above 4294967295
  // and gives "invalid value: integer `4294967296`, expected u32".
  if (v.is_number_unsigned()) {
    uint64_t u = v.get<uint64_t>();
    if (u > static_cast<uint64_t>(std::numeric_limits<T>::max()))
      return Err{fmt::format("invalid value: integer `{}`, expected {}", u, name)};
    return static_cast<T>(u);
  }
  if (v.is_number_integer()) {  // signed storage: negative when parsed from text
    int64_t i = v.get<int64_t>();
    // A signed T takes any int64 as it stands, so the range check cannot fire for i64. An unsigned
    // T refuses a negative: -1 read as u32 gives "invalid value: integer `-1`, expected u32".
    if (std::numeric_limits<T>::is_signed || i >= 0) {
      if (i >= 0 && static_cast<uint64_t>(i) > static_cast<uint64_t>(std::numeric_limits<T>::max()))
        return Err{fmt::format("invalid value: integer `{}`, expected {}", i, name)};
      return static_cast<T>(i);
    }
    return Err{fmt::format("invalid value: integer `{}`, expected {}", i, name)};
  }
  // Floats and non-numbers are a type error, so 1.5 read as u64 gives "invalid type: floating
  // point `1.5`, expected u64".
  return Err{invalid_type(v, name)};
}

Result<std::string, std::string> read_text(const Json& v) {
  if (!v.is_string()) return Err{invalid_type(v, "a string")};
  return v.get<std::string>();
}

Result<mls::Bytes, std::string> read_b64(const Json& v) {
  if (!v.is_string()) return Err{invalid_type(v, "a string")};
  // The decoder's own error text becomes the detail, for example "Invalid padding".
  return b64url_decode(v.get_ref<const std::string&>());
}

}  // namespace

std::string describe_json_value(const Json& v) {
  switch (v.type()) {
    case Json::value_t::null: return "null";
    case Json::value_t::boolean: return fmt::format("boolean `{}`", v.get<bool>());
    case Json::value_t::number_unsigned: return fmt::format("integer `{}`", v.get<uint64_t>());
    case Json::value_t::number_integer: return fmt::format("integer `{}`", v.get<int64_t>());
    case Json::value_t::number_float: {
      std::string s = fmt::format("{}", v.get<double>());
      // A finite float with no '.' or 'e' in its text gets ".0", so 2.0 reads "2.0" rather than
      // "2"; infinities are left as printed.
      if (std::isfinite(v.get<double>()) && s.find_first_of(".e") == std::string::npos) s += ".0";
      return fmt::format("floating point `{}`", s);
    }
    // Strings are dumped, so they appear quoted and escaped: string "QQ".
    case Json::value_t::string: return "string " + Json(v.get<std::string>()).dump();
    case Json::value_t::array: return "sequence";
    case Json::value_t::object: return "map";
    // The only kinds not handled above fall here and are called "byte array".
    default: return "byte array";
  }
}

ArgError Args::fail(std::string_view key, std::string_view detail) const {
  return ArgError{fmt::format("invalid args `{}` for command `{}`: {}", key, command_, detail)};
}

// A bytes payload fails for every key. A body that is not an object counts as having no keys. For
// an optional key, absence gives nullptr, but a key that is present with null gives a pointer to
// that null.
Result<const Json*, ArgError> Args::find(std::string_view key, bool optional) const {
  const auto* json = std::get_if<JsonBody>(&body_);
  if (!json)
    return Err{fail(key, fmt::format("command {} expected a value for key {} but the IPC call used a bytes payload",
                                     command_, key))};
  const Json& obj = json->value;
  if (obj.is_object()) {
    auto it = obj.find(std::string(key));
    if (it != obj.end()) return &*it;
  }
  if (optional) return static_cast<const Json*>(nullptr);
  return Err{fail(key, fmt::format("command {} missing required key {}", command_, key))};
}

Result<const Json*, ArgError> Args::value(std::string_view key) const { return find(key, false); }

// Each reader: find the key, then read the value; a reader's failure text is
// the detail of the argument error.
#define ARG_READ(reader)                                   \
  const Json* v = QTRY(find(key, false));                  \
  auto r = reader;                                         \
  if (!r.ok()) return Err{fail(key, r.error())};           \
  return std::move(r).value();

// A key that is absent or null gives nullopt; any other value must read as the required form
// would.
#define OPT_ARG_READ(reader)                                              \
  const Json* v = QTRY(find(key, true));                                  \
  if (!v || v->is_null()) return std::nullopt;                            \
  auto r = reader;                                                        \
  if (!r.ok()) return Err{fail(key, r.error())};                          \
  return std::make_optional(std::move(r).value());

Result<std::string, ArgError> Args::text(std::string_view key) const { ARG_READ(read_text(*v)) }
Result<mls::Bytes, ArgError> Args::bytes(std::string_view key) const { ARG_READ(read_b64(*v)) }
Result<uint32_t, ArgError> Args::u32(std::string_view key) const { ARG_READ(read_integer<uint32_t>(*v, "u32")) }
Result<uint64_t, ArgError> Args::u64(std::string_view key) const { ARG_READ(read_integer<uint64_t>(*v, "u64")) }
Result<int64_t, ArgError> Args::i64(std::string_view key) const { ARG_READ(read_integer<int64_t>(*v, "i64")) }

// Only JSON true and false pass, so the integer 1 is refused with a type error.
Result<bool, ArgError> Args::boolean(std::string_view key) const {
  const Json* v = QTRY(find(key, false));
  if (!v->is_boolean()) return Err{fail(key, invalid_type(*v, "a boolean"))};
  return v->get<bool>();
}

Result<std::optional<std::string>, ArgError> Args::opt_text(std::string_view key) const { OPT_ARG_READ(read_text(*v)) }
Result<std::optional<mls::Bytes>, ArgError> Args::opt_bytes(std::string_view key) const { OPT_ARG_READ(read_b64(*v)) }
Result<std::optional<uint32_t>, ArgError> Args::opt_u32(std::string_view key) const {
  OPT_ARG_READ(read_integer<uint32_t>(*v, "u32"))
}
Result<std::optional<uint64_t>, ArgError> Args::opt_u64(std::string_view key) const {
  OPT_ARG_READ(read_integer<uint64_t>(*v, "u64"))
}
Result<std::optional<int64_t>, ArgError> Args::opt_i64(std::string_view key) const {
  OPT_ARG_READ(read_integer<int64_t>(*v, "i64"))
}

// The first element that fails ends the whole list, and the detail gives no index.
Result<std::vector<mls::Bytes>, ArgError> Args::byte_list(std::string_view key) const {
  const Json* v = QTRY(find(key, false));
  if (!v->is_array()) return Err{fail(key, invalid_type(*v, "a sequence"))};
  std::vector<mls::Bytes> out;
  out.reserve(v->size());
  for (const Json& e : *v) {
    auto r = read_b64(e);
    if (!r.ok()) return Err{fail(key, r.error())};
    out.push_back(std::move(r).value());
  }
  return out;
}

Result<std::vector<DeviceRefArg>, ArgError> Args::device_list(std::string_view key) const {
  const Json* v = QTRY(find(key, false));
  if (!v->is_array()) return Err{fail(key, invalid_type(*v, "a sequence"))};
  const auto& body = std::get<JsonBody>(body_);
  // Each element's pointer is built from the key and the index, so read_device_ref can ask the
  // body which keys were repeated inside that element.
  const std::string list_pointer = pointer_child("", key);
  std::vector<DeviceRefArg> out;
  out.reserve(v->size());
  for (size_t i = 0; i < v->size(); ++i) {
    auto r = read_device_ref(body, (*v)[i], pointer_child(list_pointer, i));
    if (!r.ok()) return Err{fail(key, r.error())};
    out.push_back(std::move(r).value());
  }
  return out;
}

Result<DeviceRefArg, ArgError> Args::device(std::string_view key) const {
  const Json* v = QTRY(find(key, false));
  auto r = read_device_ref(std::get<JsonBody>(body_), *v, pointer_child("", key));
  if (!r.ok()) return Err{fail(key, r.error())};
  return std::move(r).value();
}

Result<DeviceRefArg, std::string> read_device_ref(const JsonBody& body, const Json& v,
                                                  const std::string& pointer) {
  constexpr std::string_view kFields[2] = {"userId", "deviceId"};
  std::string texts[2];
  if (v.is_object()) {
    // Only a repeat of userId or deviceId is refused; other repeated keys are ignored.
    for (const std::string& k : body.repeated_in(pointer))
      if (k == kFields[0] || k == kFields[1]) return Err{fmt::format("duplicate field `{}`", k)};
    bool seen[2] = {false, false};
    // Keys other than the two fields are ignored. A field that is not a string is refused at once,
    // and a field never seen gives "missing field".
    for (const auto& [k, member] : v.items()) {
      for (int f = 0; f < 2; ++f) {
        if (k != kFields[f]) continue;
        if (!member.is_string()) return Err{invalid_type(member, "a string")};
        texts[f] = member.get<std::string>();
        seen[f] = true;
      }
    }
    for (int f = 0; f < 2; ++f)
      if (!seen[f]) return Err{fmt::format("missing field `{}`", kFields[f])};
  } else if (v.is_array()) {
    // The first two elements are checked before the length: ["a"] gives "invalid length 1,
    // expected struct DeviceRef with 2 elements", while ["a","b","c"] passes both and then fails
    // as "invalid length 3, expected fewer elements in array".
    for (size_t f = 0; f < 2; ++f) {
      if (f >= v.size())
        return Err{fmt::format("invalid length {}, expected struct DeviceRef with 2 elements", v.size())};
      if (!v[f].is_string()) return Err{invalid_type(v[f], "a string")};
      texts[f] = v[f].get<std::string>();
    }
    if (v.size() > 2) return Err{fmt::format("invalid length {}, expected fewer elements in array", v.size())};
  } else {
    return Err{invalid_type(v, "struct DeviceRef")};
  }
  return DeviceRefArg{std::move(texts[0]), std::move(texts[1])};
}

}  // namespace quorin::ipc
