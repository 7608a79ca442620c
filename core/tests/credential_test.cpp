// The device identity inside a basic credential, both ways, and every way a
// member's credential can fail to name a device.
#include <gtest/gtest.h>

#include "core/credential.h"
#include "mls/tests/vectors.h"

namespace quorin::core {
namespace {

using mls::Bytes;
using mls::test::from_hex;

// Wraps the given hex bytes as a basic credential's identity, so each failure case below is
// written as the raw encoded identity.
mls::Credential basic(const char* hex) { return mls::Credential::basic(from_hex(hex)); }

TEST(CredentialIdentity, EncodesBothIdsWithShortestPrefixes) {
  const struct {
    std::string user, device;
    // The width of the length prefix in front of the user id, and also in front of the device id.
    size_t prefix_bytes;  // of each id
  } cases[] = {
      {"alice", "d1", 1},
      {std::string(63, 'u'), std::string(63, 'd'), 1},
      {std::string(64, 'u'), std::string(64, 'd'), 2},
      {std::string(16384, 'u'), std::string(16384, 'd'), 4},
  };
  // The cases show the prefix is 1 byte up to a length of 63, 2 bytes from 64, and 4 bytes at
  // 16384.
  for (const auto& c : cases) {
    DeviceRef d = *DeviceRef::make(c.user, c.device);
    auto identity = credential_identity(d);
    ASSERT_TRUE(identity.ok());
    // For "alice" and "d1" this is 2 * 1 + 5 + 2 = 9 bytes. The user id's length is streamed so a
    // failing case can be told apart.
    EXPECT_EQ(identity->size(), 2 * c.prefix_bytes + c.user.size() + c.device.size()) << c.user.size();
    // Decoding the identity must give back a DeviceRef equal to the one it was made from.
    auto back = device_ref_from_credential(mls::Credential::basic(*identity));
    ASSERT_TRUE(back.ok());
    EXPECT_EQ(*back, d);
  }
  // Pins the exact bytes for one pair: the length 05 before the user id, then 02 before the device
  // id.
  EXPECT_EQ(*credential_identity(*DeviceRef::make("alice", "d1")), from_hex("05616c69636502" "6431"));
}

TEST(DeviceRefFromCredential, Failures) {
  const struct {
    const char* what;
    mls::Credential credential;
    const char* text;
  } cases[] = {
      {"one byte more", basic("05616c6963650264" "3100"), "TrailingData"},
      {"first byte alone", basic("05"), "EndOfStream"},
      {"device id missing", basic("05616c696365"), "EndOfStream"},
      {"non-minimal length", basic("4005616c696365" "026431"), "InvalidVectorLength"},
      {"prefix with top bits 11", basic("c0"), "InvalidVectorLength"},
      {"user id not utf-8", basic("01ff" "0164"), "invalid utf-8 sequence of 1 bytes from index 0"},
      {"device id cut utf-8", basic("0161" "0261c3"), "incomplete utf-8 byte sequence from index 1"},
      {"two empty ids", basic("0000"), "user and device ids must not be empty"},
      {"x509 credential", {mls::X509Credential{}}, "Wrong credential type."},
      // The type is checked before any byte is read.
      {"unknown credential type", {mls::UnknownCredential{0x0a0a, from_hex("ff")}},
       "Wrong credential type."},
  };
  // Every case must fail with invalid_input, and its text must match exactly. The `what` label
  // names the failing case.
  for (const auto& c : cases) {
    auto r = device_ref_from_credential(c.credential);
    ASSERT_FALSE(r.ok()) << c.what;
    EXPECT_EQ(r.error(), CoreError::invalid_input(c.text)) << c.what;
  }
}

}  // namespace
}  // namespace quorin::core
