// SecretBytes, the buffer every secret of the library lives in.
#include <gtest/gtest.h>

#include "mls/bytes.h"

TEST(SecretBytes, ClearLeavesNothing) {
  mls::SecretBytes s(mls::as_bytes("key"));
  s.clear();
  EXPECT_TRUE(s.empty());
}
