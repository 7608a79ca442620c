// The signed and MACed views (KeyPackageTBS, LeafNodeTBS, GroupInfoTBS,
// FramedContentTBS, AuthenticatedContentTBM) against signatures and tags made
// by other implementations: a field out of order or a context left out makes
// a published signature fail here.
#include <gtest/gtest.h>

#include <algorithm>

#include "mls/crypto.h"
#include "mls/hpke.h"
#include "mls/mls_message.h"
#include "mls/tests/vectors.h"

namespace mls {
namespace {

// The published Welcome: its key package and leaf signatures; the key
// package's reference finds its secrets entry, which opens under the
// "Welcome" label; then the GroupInfo opens with the welcome key and its
// signature checks against the signer.
TEST(SignedViews, KeyPackageLeafAndGroupInfoFromTheWelcomeVector) {
  const auto vectors = test::load_vectors("mls/welcome.cs1.json");
  for (size_t i = 0; i < vectors.size(); ++i) {
    SCOPED_TRACE("entry " + std::to_string(i));
    const auto& v = vectors[i];
    const MLSMessage kp_message = *decode<MLSMessage>(test::hex(v, "key_package"));
    const MLSMessage welcome_message = *decode<MLSMessage>(test::hex(v, "welcome"));
    const auto& kp = std::get<KeyPackage>(kp_message.body);
    const auto& welcome = std::get<Welcome>(welcome_message.body);
    const Bytes& signature_key = kp.leaf_node.signature_key;

    EXPECT_TRUE(verify_with_label(signature_key, "KeyPackageTBS", *encode(KeyPackageTBS{kp}), kp.signature));
    // A key-package leaf ignores group id and leaf index.
    EXPECT_TRUE(verify_with_label(signature_key, "LeafNodeTBS", *encode(LeafNodeTBS{kp.leaf_node, Bytes{9}, 7}),
                                  kp.leaf_node.signature));

    const Bytes ref = *make_key_package_ref(*encode(kp));
    auto entry = std::find_if(welcome.secrets.begin(), welcome.secrets.end(),
                              [&](const EncryptedGroupSecrets& s) { return s.new_member == ref; });
    ASSERT_NE(entry, welcome.secrets.end());
    auto plaintext = decrypt_with_label(test::hex(v, "init_priv"), "Welcome", welcome.encrypted_group_info,
                                        entry->encrypted_group_secrets);
    ASSERT_TRUE(plaintext.ok()) << plaintext.error().text();
    auto decoded = decode<GroupSecrets>(*plaintext);
    ASSERT_TRUE(decoded.ok()) << decoded.error().text();
    const GroupSecrets& secrets = *decoded;
    EXPECT_EQ(*encode(secrets), *plaintext);
    ASSERT_TRUE(secrets.psks.empty());

    // welcome_secret = DeriveSecret(Extract(joiner_secret, 32 zero bytes), "welcome")
    const SecretBytes member = *hkdf_extract(secrets.joiner_secret, Bytes(kHashSize, 0));
    const SecretBytes welcome_secret = *derive_secret(member, "welcome");
    const SecretBytes key = *expand_with_label(welcome_secret, "key", {}, kAeadKeySize);
    const SecretBytes nonce = *expand_with_label(welcome_secret, "nonce", {}, kAeadNonceSize);
    auto group_info_bytes = aead_open(key, nonce, {}, welcome.encrypted_group_info);
    ASSERT_TRUE(group_info_bytes.ok()) << group_info_bytes.error().text();
    auto group_info = decode<GroupInfo>(*group_info_bytes);
    ASSERT_TRUE(group_info.ok()) << group_info.error().text();
    EXPECT_EQ(*encode(*group_info), *group_info_bytes);
    EXPECT_TRUE(verify_with_label(test::hex(v, "signer_pub"), "GroupInfoTBS", *encode(GroupInfoTBS{*group_info}),
                                  group_info->signature));
  }
}

// PublicMessages of the message-protection vector: the signature covers
// FramedContentTBS with the group context built from the vector's fields, and
// the membership tag covers AuthenticatedContentTBM.
TEST(SignedViews, PublicMessagesFromTheProtectionVector) {
  const auto vectors = test::load_vectors("mls/message-protection.cs1.json");
  for (size_t i = 0; i < vectors.size(); ++i) {
    SCOPED_TRACE("entry " + std::to_string(i));
    const auto& v = vectors[i];
    GroupContext context;
    context.cipher_suite = v.at("cipher_suite").get<uint16_t>();
    context.group_id = test::hex(v, "group_id");
    context.epoch = v.at("epoch").get<uint64_t>();
    context.tree_hash = test::hex(v, "tree_hash");
    context.confirmed_transcript_hash = test::hex(v, "confirmed_transcript_hash");

    for (const char* field : {"proposal_pub", "commit_pub"}) {
      SCOPED_TRACE(field);
      const MLSMessage message = *decode<MLSMessage>(test::hex(v, field));
      const auto& pub = std::get<PublicMessage>(message.body);
      const FramedContentTBS tbs{WireFormat::mls_public_message, pub.content, &context};
      EXPECT_TRUE(verify_with_label(test::hex(v, "signature_pub"), "FramedContentTBS", *encode(tbs),
                                    pub.auth.signature));
      ASSERT_TRUE(pub.membership_tag.has_value());
      EXPECT_EQ(*hmac_sha256(test::hex(v, "membership_key"), *encode(AuthenticatedContentTBM{tbs, pub.auth})),
                *pub.membership_tag);
      // A member's signed content cannot be written without the context.
      EXPECT_FALSE(encode(FramedContentTBS{WireFormat::mls_public_message, pub.content, nullptr}).ok());
    }
  }
}

}  // namespace
}  // namespace mls
