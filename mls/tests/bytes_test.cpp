#include <gtest/gtest.h>

#include "mls/bytes.h"

TEST(SecretBytes, ClearLeavesNothing) {
  mls::SecretBytes s(mls::as_bytes("key"));
  s.clear();
  EXPECT_TRUE(s.empty());
}
