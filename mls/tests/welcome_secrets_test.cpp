// The first steps of opening a published Welcome, which tie three pieces
// together: the key package's reference names one secrets entry (the
// reference label and hash), that entry opens with the init key under the
// "Welcome" label (EncryptWithLabel's context), and its plaintext decodes as
// GroupSecrets that re-encode to the same bytes.
#include <gtest/gtest.h>

#include <algorithm>

#include "mls/crypto.h"
#include "mls/hpke.h"
#include "mls/mls_message.h"
#include "mls/tests/vectors.h"

namespace mls {
namespace {

TEST(WelcomeVectors, KeyPackageRefFindsAndOpensGroupSecrets) {
  const auto vectors = test::load_vectors("mls/welcome.cs1.json");
  ASSERT_FALSE(vectors.empty());
  for (size_t i = 0; i < vectors.size(); ++i) {
    SCOPED_TRACE("entry " + std::to_string(i));
    const auto& v = vectors[i];
    auto kp_message = decode<MLSMessage>(test::hex(v, "key_package"));
    auto welcome_message = decode<MLSMessage>(test::hex(v, "welcome"));
    ASSERT_TRUE(kp_message.ok() && welcome_message.ok());
    const auto& kp = std::get<KeyPackage>(kp_message->body);
    const auto& welcome = std::get<Welcome>(welcome_message->body);

    auto ref = make_key_package_ref(*encode(kp));
    ASSERT_TRUE(ref.ok());
    auto entry = std::find_if(welcome.secrets.begin(), welcome.secrets.end(),
                              [&](const EncryptedGroupSecrets& s) { return s.new_member == *ref; });
    ASSERT_NE(entry, welcome.secrets.end()) << "no secrets entry for the key package's reference";

    auto plaintext = decrypt_with_label(test::hex(v, "init_priv"), "Welcome", welcome.encrypted_group_info,
                                        entry->encrypted_group_secrets);
    ASSERT_TRUE(plaintext.ok()) << plaintext.error().text();
    auto secrets = decode<GroupSecrets>(*plaintext);
    ASSERT_TRUE(secrets.ok()) << secrets.error().text();
    EXPECT_EQ(secrets->joiner_secret.size(), kHashSize);
    EXPECT_EQ(*encode(*secrets), *plaintext);
  }
}

}  // namespace
}  // namespace mls
