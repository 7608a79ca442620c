// Fuzz target for the reader of every JSON text that reaches the program.
// Any input must either be refused with an error value or read; nlohmann's
// own parser serves as the reference: the reader refuses what it refuses,
// what holds a NUL byte, what is too long and what nests too deep, and reads
// everything else to the same value. A value read is written out and read
// again unchanged, and the argument readers take it without failing hard.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string_view>
#include <utility>
#include <vector>

#include "ipc/args.h"
#include "ipc/json_body.h"

namespace {

using Json = nlohmann::ordered_json;

// How deep arrays and objects nest in `v`, counted without recursion (the
// reference parser takes any depth).
size_t depth_of(const Json& v) {
  size_t deepest = 0;
  std::vector<std::pair<const Json*, size_t>> open{{&v, 1}};
  while (!open.empty()) {
    auto [j, d] = open.back();
    open.pop_back();
    if (!j->is_structured()) continue;
    deepest = std::max(deepest, d);
    for (const auto& child : *j) open.emplace_back(&child, d + 1);
  }
  return deepest;
}

void check(bool ok) {
  if (!ok) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace quorin::ipc;
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  auto ours = parse_json_body(text);
  if (size > kMaxJsonText) {
    check(!ours.ok() && ours.error() == too_long_error());
    return 0;
  }
  if (const void* nul = std::memchr(data, 0, size)) {
    check(!ours.ok() && ours.error() == nul_byte_error(static_cast<const uint8_t*>(nul) - data));
    return 0;
  }
  const Json theirs = Json::parse(text, nullptr, false);
  if (theirs.is_discarded()) {
    check(!ours.ok());
    return 0;
  }
  if (!ours.ok()) {
    check(ours.error() == too_deep_error() && depth_of(theirs) > kMaxJsonDepth);
    return 0;
  }
  check(ours->value == theirs);
  auto again = parse_json_body(ours->value.dump());
  check(again.ok() && again->value.dump() == ours->value.dump());

  // The argument readers, on whatever the member "k" holds.
  const Body body = std::move(ours).value();
  const Args args("cmd", body);
  (void)args.text("k");
  (void)args.bytes("k");
  (void)args.u64("k");
  (void)args.i64("k");
  (void)args.opt_u32("k");
  (void)args.byte_list("k");
  (void)args.device_list("k");
  return 0;
}
