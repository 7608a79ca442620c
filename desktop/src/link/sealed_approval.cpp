#include "link/sealed_approval.h"

namespace quorin::link {
namespace {

// One opaque<V>: a 1-, 2- or 4-byte length prefix (its two top bits give its
// size) and that many bytes. Advances `in` past it.
Result<mls::ByteView, Unit> read_vector(mls::ByteView& in) {
  if (in.empty()) return Err{Unit{}};
  const size_t prefix = size_t{1} << (in[0] >> 6);
  if (prefix == 8 || in.size() < prefix) return Err{Unit{}};
  size_t n = in[0] & 0x3f;
  for (size_t i = 1; i < prefix; ++i) n = (n << 8) | in[i];
  // A length that would fit a shorter prefix is refused.
  const size_t least = prefix == 1 ? 0 : prefix == 2 ? 64 : 16384;
  if (n < least) return Err{Unit{}};
  in = in.subspan(prefix);
  if (in.size() < n) return Err{Unit{}};
  mls::ByteView v = in.first(n);
  in = in.subspan(n);
  return v;
}

}  // namespace

Result<SealedApproval, Unit> read_sealed_approval(mls::ByteView bytes) {
  SealedApproval s;
  s.kem_output = QTRY(read_vector(bytes));
  s.ciphertext = QTRY(read_vector(bytes));
  if (!bytes.empty()) return Err{Unit{}};
  return s;
}

}  // namespace quorin::link
