// Texts of chosen shapes and sizes for the JSON reader's tests and its
// benchmark: wide and deep arrays and objects, repeated keys, and repeated
// keys deep under long keys (where copying the path for each object would
// cost the square of the text).
#pragma once

#include <cstddef>
#include <string>
#include <vector>

namespace quorin::ipc::testing {

// `depth` arrays inside each other around `inner`.
inline std::string nested_arrays(size_t depth, const std::string& inner = "0") {
  return std::string(depth, '[') + inner + std::string(depth, ']');
}

// `depth` objects inside each other, each under the key `key`.
inline std::string nested_objects(size_t depth, const std::string& key = "a", const std::string& inner = "0") {
  std::string out;
  for (size_t i = 0; i < depth; ++i) out += "{\"" + key + "\":";
  out += inner;
  out += std::string(depth, '}');
  return out;
}

struct Shape {
  const char* name;
  std::string (*make)(size_t bytes);  // a text of about `bytes` bytes
};

inline std::string repeat_until(size_t bytes, const std::string& open, const std::string& item,
                                const std::string& close) {
  std::string out = open;
  for (size_t i = 0; out.size() < bytes; ++i) {
    if (i) out += ',';
    out += item;
  }
  return out + close;
}

inline const std::vector<Shape>& shapes() {
  static const std::vector<Shape> all = {
      {"wide array", [](size_t n) { return repeat_until(n, "[", "0", "]"); }},
      {"wide object",
       [](size_t n) {
         std::string out = "{";
         for (size_t i = 0; out.size() < n; ++i) out += (i ? ",\"k" : "\"k") + std::to_string(i) + "\":0";
         return out + "}";
       }},
      {"one key repeated", [](size_t n) { return repeat_until(n, "{", "\"a\":0", "}"); }},
      {"objects with repeats", [](size_t n) { return repeat_until(n, "[", "{\"a\":0,\"a\":1}", "]"); }},
      {"deepest arrays side by side",
       [](size_t n) { return repeat_until(n, "[", nested_arrays(127), "]"); }},
      {"repeats deep under long keys",
       [](size_t n) {
         const std::string inner = repeat_until(n / 2, "[", "{\"a\":0,\"a\":1}", "]");
         return nested_objects(126, std::string(n / 2 / 126, 'k'), inner);
       }},
      {"one long string", [](size_t n) { return "\"" + std::string(n, 'x') + "\""; }},
  };
  return all;
}

}  // namespace quorin::ipc::testing
