#include "ipc/json_body.h"

#include <set>

namespace quorin::ipc {
namespace {

using Json = nlohmann::ordered_json;

// Builds the document like nlohmann's own DOM parser, and also notes every
// key repeated inside an object, by the object's JSON pointer.
class Builder : public nlohmann::json_sax<Json> {
 public:
  explicit Builder(JsonBody& out) : out_(out) {}

  bool null() override { return put(Json(nullptr)); }
  bool boolean(bool v) override { return put(Json(v)); }
  bool number_integer(number_integer_t v) override { return put(Json(v)); }
  bool number_unsigned(number_unsigned_t v) override { return put(Json(v)); }
  bool number_float(number_float_t v, const string_t&) override { return put(Json(v)); }
  bool string(string_t& v) override { return put(Json(std::move(v))); }
  bool binary(binary_t& v) override { return put(Json::binary(std::move(v))); }

  bool start_object(std::size_t) override { return open(Json::object()); }
  bool key(string_t& k) override {
    Frame& f = stack_.back();
    if (!f.keys.insert(k).second) {
      out_.repeated_keys[f.pointer].push_back(k);
      forget_below(pointer_child(f.pointer, k));  // the earlier value is replaced
    }
    f.key = std::move(k);
    return true;
  }
  bool end_object() override { stack_.pop_back(); return true; }
  bool start_array(std::size_t) override { return open(Json::array()); }
  bool end_array() override { stack_.pop_back(); return true; }

  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception& ex) override {
    error_ = ex.what();
    return false;
  }
  const std::string& error() const { return error_; }

 private:
  struct Frame {
    Json* value;
    std::string pointer;
    std::set<std::string> keys;  // objects only
    std::string key;             // objects: the member being read
  };

  // Places a value at the current position; returns where it lives and its
  // pointer. Only the open containers are held by address, and an array's
  // earlier elements are complete by the time it grows.
  std::pair<Json*, std::string> place(Json v) {
    if (stack_.empty()) {
      out_.value = std::move(v);
      return {&out_.value, ""};
    }
    Frame& f = stack_.back();
    if (f.value->is_object()) {
      Json& slot = (*f.value)[f.key];
      slot = std::move(v);
      return {&slot, pointer_child(f.pointer, f.key)};
    }
    f.value->push_back(std::move(v));
    return {&f.value->back(), pointer_child(f.pointer, f.value->size() - 1)};
  }
  // Drops what was noted inside a value that a repeated key replaces.
  void forget_below(const std::string& pointer) {
    auto& m = out_.repeated_keys;
    for (auto it = m.lower_bound(pointer); it != m.end() && it->first.starts_with(pointer);) {
      const std::string& p = it->first;
      if (p.size() == pointer.size() || p[pointer.size()] == '/') it = m.erase(it);
      else ++it;
    }
  }
  bool put(Json v) { place(std::move(v)); return true; }
  bool open(Json v) {
    auto [where, pointer] = place(std::move(v));
    stack_.push_back(Frame{where, std::move(pointer), {}, {}});
    return true;
  }

  JsonBody& out_;
  std::vector<Frame> stack_;
  std::string error_;
};

}  // namespace

const std::vector<std::string>& JsonBody::repeated_in(const std::string& pointer) const {
  static const std::vector<std::string> none;
  auto it = repeated_keys.find(pointer);
  return it == repeated_keys.end() ? none : it->second;
}

Result<JsonBody, std::string> parse_json_body(std::string_view text) {
  JsonBody body;
  Builder builder(body);
  bool ok = false;
  try {
    ok = Json::sax_parse(text, &builder, nlohmann::detail::input_format_t::json, true);
  } catch (const std::exception& e) {
    return Err{std::string(e.what())};
  }
  if (!ok) return Err{builder.error().empty() ? std::string("invalid JSON") : builder.error()};
  return body;
}

std::string pointer_child(const std::string& parent, std::string_view key) {
  std::string p = parent;
  p.push_back('/');
  for (char c : key) {
    if (c == '~') p += "~0";
    else if (c == '/') p += "~1";
    else p.push_back(c);
  }
  return p;
}

std::string pointer_child(const std::string& parent, size_t index) {
  return parent + "/" + std::to_string(index);
}

}  // namespace quorin::ipc
