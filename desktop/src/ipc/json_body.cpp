#include "ipc/json_body.h"

#include <fmt/format.h>

#include <cstring>

namespace quorin::ipc {
namespace {

using Json = nlohmann::ordered_json;

// Builds the document like nlohmann's own DOM parser, and also notes every
// key repeated inside an object.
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
    auto [at, fresh] = f.members.try_emplace(k, f.members.size());
    f.repeat = !fresh;
    f.at = at->second;
    if (!fresh) {
      RepeatedKeys& here = noted(stack_.size() - 1);
      here.here.push_back(k);
      here.below.erase(k);  // the earlier value, and what was noted in it, is replaced
    }
    f.key = std::move(k);
    return true;
  }
  bool end_object() override { return close(); }
  bool start_array(std::size_t) override { return open(Json::array()); }
  bool end_array() override { return close(); }

  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception& ex) override {
    error_ = ex.what();
    return false;
  }
  const std::string& error() const { return error_; }

 private:
  struct Frame {
    Json* value = nullptr;
    std::string step;  // this container's member key or index in its parent
    RepeatedKeys* repeated = nullptr;  // made when something below is noted
    // Objects only: each key read so far -> its member's place, so that a
    // key is found without searching the members.
    std::map<std::string, size_t, std::less<>> members;
    std::string key;     // the member being read
    bool repeat = false;  // ... and whether it was read before
    size_t at = 0;        // ... and its place
  };

  // The record of the container at stack level `level`, made (with those
  // above it) when first needed.
  RepeatedKeys& noted(size_t level) {
    Frame& f = stack_[level];
    if (!f.repeated) f.repeated = level == 0 ? &out_.repeated : &noted(level - 1).below[f.step];
    return *f.repeated;
  }

  // Places a value at the current position and returns where it lives;
  // `step`, when given, receives its member key or index. Only the open
  // containers are held by address, and a container's earlier members are
  // complete by the time it grows.
  Json* place(Json v, std::string* step) {
    if (stack_.empty()) {
      out_.value = std::move(v);
      return &out_.value;
    }
    Frame& f = stack_.back();
    if (f.value->is_object()) {
      auto& members = f.value->get_ref<Json::object_t&>();
      if (step) *step = f.key;
      if (f.repeat) {
        auto& member = members.Container::operator[](f.at);
        member.second = std::move(v);
        return &member.second;
      }
      // Appended directly: ordered_map's own insert would search every member.
      members.Container::emplace_back(f.key, std::move(v));
      return &members.back().second;
    }
    auto& elements = f.value->get_ref<Json::array_t&>();
    if (step) *step = std::to_string(elements.size());
    elements.push_back(std::move(v));
    return &elements.back();
  }
  bool put(Json v) {
    place(std::move(v), nullptr);
    return true;
  }
  bool open(Json v) {
    if (stack_.size() >= kMaxJsonDepth) {
      error_ = too_deep_error();
      return false;
    }
    std::string step;
    Json* where = place(std::move(v), &step);
    Frame& f = stack_.emplace_back();
    f.value = where;
    f.step = std::move(step);
    return true;
  }
  bool close() {
    stack_.pop_back();
    return true;
  }

  JsonBody& out_;
  std::vector<Frame> stack_;
  std::string error_;
};

// Splits a JSON pointer into its unescaped steps; false when it is not one.
bool pointer_steps(std::string_view pointer, std::vector<std::string>& steps) {
  if (pointer.empty()) return true;
  if (pointer[0] != '/') return false;
  std::string step;
  for (size_t i = 1; i <= pointer.size(); ++i) {
    if (i == pointer.size() || pointer[i] == '/') {
      steps.push_back(std::move(step));
      step.clear();
    } else if (pointer[i] == '~' && i + 1 < pointer.size() && (pointer[i + 1] == '0' || pointer[i + 1] == '1')) {
      step.push_back(pointer[++i] == '0' ? '~' : '/');
    } else {
      step.push_back(pointer[i]);
    }
  }
  return true;
}

}  // namespace

std::string too_deep_error() { return fmt::format("JSON nested more than {} levels deep", kMaxJsonDepth); }
std::string too_long_error() { return fmt::format("JSON text longer than {} bytes", kMaxJsonText); }
std::string nul_byte_error(size_t offset) { return fmt::format("JSON text with a NUL byte at offset {}", offset); }

JsonBody::~JsonBody() { release_json(value); }

void release_json(Json& root) {
  // The containers being emptied, outermost first: as many as the value is
  // deep, never as many as it is wide.
  std::vector<Json*> open;
  open.push_back(&root);
  while (!open.empty()) {
    Json& v = *open.back();
    Json* last = nullptr;
    if (v.is_array() && !v.empty()) last = &v.get_ref<Json::array_t&>().back();
    if (v.is_object() && !v.empty()) last = &v.get_ref<Json::object_t&>().back().second;
    if (!last) {
      open.pop_back();
      continue;
    }
    if (last->is_structured() && !last->empty()) {
      open.push_back(last);
      continue;
    }
    // An empty container or a scalar: freeing it allocates nothing.
    if (v.is_array()) v.get_ref<Json::array_t&>().pop_back();
    else v.get_ref<Json::object_t&>().Container::pop_back();
  }
  root = nullptr;
}

const std::vector<std::string>& JsonBody::repeated_in(std::string_view pointer) const {
  static const std::vector<std::string> none;
  std::vector<std::string> steps;
  if (!pointer_steps(pointer, steps)) return none;
  const RepeatedKeys* node = &repeated;
  for (const auto& step : steps) {
    auto it = node->below.find(step);
    if (it == node->below.end()) return none;
    node = &it->second;
  }
  return node->here;
}

JsonBody JsonBody::take_member(const std::string& key) {
  JsonBody out;
  if (value.is_object()) {
    if (auto it = value.find(key); it != value.end()) out.value = std::move(*it);
  }
  if (auto it = repeated.below.find(key); it != repeated.below.end()) {
    out.repeated = std::move(it->second);
    repeated.below.erase(it);
  }
  return out;
}

Result<JsonBody, std::string> parse_json_body(std::string_view text) {
  if (text.size() > kMaxJsonText) return Err{too_long_error()};
  // nlohmann ends the text at a NUL byte, so "{}\0..." would read as "{}".
  if (const void* nul = std::memchr(text.data(), 0, text.size()))
    return Err{nul_byte_error(static_cast<size_t>(static_cast<const char*>(nul) - text.data()))};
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
