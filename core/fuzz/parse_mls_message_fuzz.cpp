// Fuzz target for the decoder of incoming MLS messages. Any input must either
// fail with an error value or decode; a decoded message must pass or fail the
// wire-format step cleanly and encode back to exactly the input, since the
// decoder accepts only one encoding of each value.
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "core/mls_message.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace quorin::core;
  auto parsed = parse_mls_message(mls::ByteView(data, size));
  if (!parsed) return 0;
  auto step = protocol_message(*parsed);
  if (step.ok()) (void)step->group_id();
  auto bytes = mls_message_bytes(std::move(parsed).value());
  if (!bytes || bytes->size() != size || (size && std::memcmp(bytes->data(), data, size) != 0)) std::abort();
  return 0;
}
