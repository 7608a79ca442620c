// The published interoperability vectors of the group machinery: one loop per
// file, every entry a row, each failure naming the entry and the field.
#include <gtest/gtest.h>

#include <limits>
#include <string>

#include "mls/crypto.h"
#include "mls/hpke.h"
#include "mls/key_schedule.h"
#include "mls/message_protection.h"
#include "mls/mls_message.h"
#include "mls/psk.h"
#include "mls/ratchet_tree.h"
#include "mls/secret_tree.h"
#include "mls/tests/vectors.h"
#include "mls/transcript_hash.h"
#include "mls/treekem.h"

namespace mls {
namespace {

using test::hex;
using test::load_vectors;
using test::to_hex;

// Vectors check derivations, not the receiving limits.
constexpr RatchetLimits kNoLimits{5, std::numeric_limits<uint32_t>::max()};

// Records the failure with its context, then returns a default T so the test can continue and
// report further mismatches.
template <typename T>
T must(ProtocolResult<T> r, const std::string& what) {
  if (!r) ADD_FAILURE() << what << ": " << r.error().text;
  EXPECT_TRUE(r.ok());
  return r ? std::move(r).value() : T{};
}

// Returns a default T when decoding fails, after naming the field that failed.
template <typename T>
T decoded(ByteView bytes, const std::string& what) {
  auto r = decode<T>(bytes);
  if (!r) ADD_FAILURE() << what << " does not decode: " << r.error().text();
  return r ? std::move(r).value() : T{};
}

// Decodes the node list, then builds the tree from it, reporting the reason if the shape is
// refused.
RatchetTree tree_from(ByteView bytes) {
  auto nodes = decode<RatchetTreeNodes>(bytes);
  EXPECT_TRUE(nodes.ok());
  auto tree = RatchetTree::from_nodes(*nodes);
  EXPECT_TRUE(tree.ok()) << tree.error().text;
  return std::move(tree).value();
}

// Runs `check` on every entry of a vector file, naming the entry in failures.
template <typename F>
void for_each_entry(const std::string& path, F&& check) {
  auto file = load_vectors(path);
  // An empty or missing file fails the test rather than passing with no entries checked.
  ASSERT_FALSE(file.empty()) << path;
  for (size_t i = 0; i < file.size(); ++i) {
    SCOPED_TRACE(path + " entry " + std::to_string(i));
    check(file[i]);
  }
}

// Compares as hex strings so a failure prints both values readably, followed by the field name.
#define EXPECT_HEX(actual, entry, field) EXPECT_EQ(to_hex(actual), to_hex(hex(entry, field))) << field

TEST(EngineVectors, SecretTree) {
  for_each_entry("mls/secret-tree.cs1.json", [&](const nlohmann::json& v) {
    const auto& sd = v.at("sender_data");
    // The sender-data key is derived from the secret and a sample of the ciphertext.
    SenderDataKey sdk = must(sender_data_key(hex(sd, "sender_data_secret"), hex(sd, "ciphertext")), "sender data");
    EXPECT_HEX(sdk.key, sd, "key");
    EXPECT_HEX(sdk.nonce, sd, "nonce");

    const auto& leaves = v.at("leaves");
    // One tree per entry, with as many leaves as the entry lists.
    SecretTree tree(SecretBytes(hex(v, "encryption_secret")), static_cast<uint32_t>(leaves.size()));
    for (uint32_t leaf = 0; leaf < leaves.size(); ++leaf) {
      for (const auto& g : leaves[leaf]) {
        SCOPED_TRACE("leaf " + std::to_string(leaf) + " generation " + std::to_string(g.at("generation").get<int>()));
        uint32_t gen = g.at("generation");
        // The commit content type selects the handshake ratchet, so each generation is checked on
        // both ratchets.
        SenderRatchet* hs = must(tree.ratchet(leaf, ContentType::commit), "handshake ratchet");
        SenderRatchet* app = must(tree.ratchet(leaf, ContentType::application), "application ratchet");
        // The vectors may jump to distant generations, which the default limits could refuse;
        // kNoLimits lifts the forward bound.
        MessageKey h = must(hs->take(gen, kNoLimits), "handshake key");
        MessageKey a = must(app->take(gen, kNoLimits), "application key");
        EXPECT_HEX(h.key, g, "handshake_key");
        EXPECT_HEX(h.nonce, g, "handshake_nonce");
        EXPECT_HEX(a.key, g, "application_key");
        EXPECT_HEX(a.nonce, g, "application_nonce");
      }
    }
  });
}

TEST(EngineVectors, KeySchedule) {
  for_each_entry("mls/key-schedule.cs1.json", [&](const nlohmann::json& v) {
    Bytes init = hex(v, "initial_init_secret");
    const auto& epochs = v.at("epochs");
    for (size_t e = 0; e < epochs.size(); ++e) {
      const auto& ep = epochs[e];
      SCOPED_TRACE("epoch " + std::to_string(e));
      // The context fields are version, suite, group id, epoch e, tree hash and confirmed
      // transcript hash, with no extensions.
      GroupContext ctx{kMls10, kSuiteX25519Aes128GcmEd25519, hex(v, "group_id"),
                       e,      hex(ep, "tree_hash"),         hex(ep, "confirmed_transcript_hash"),
                       {}};
      // Checked first so that a context encoding mismatch is reported apart from the secrets
      // derived from it.
      EXPECT_HEX(*encode(ctx), ep, "group_context");
      EpochSecrets s = must(derive_epoch_secrets(init, hex(ep, "commit_secret"), hex(ep, "psk_secret"), ctx), "epoch");
      EXPECT_HEX(s.joiner_secret, ep, "joiner_secret");
      EXPECT_HEX(s.welcome_secret, ep, "welcome_secret");
      EXPECT_HEX(s.init_secret, ep, "init_secret");
      EXPECT_HEX(s.sender_data_secret, ep, "sender_data_secret");
      EXPECT_HEX(s.encryption_secret, ep, "encryption_secret");
      EXPECT_HEX(s.exporter_secret, ep, "exporter_secret");
      EXPECT_HEX(s.epoch_authenticator, ep, "epoch_authenticator");
      EXPECT_HEX(s.external_secret, ep, "external_secret");
      EXPECT_HEX(s.confirmation_key, ep, "confirmation_key");
      EXPECT_HEX(s.membership_key, ep, "membership_key");
      EXPECT_HEX(s.resumption_psk, ep, "resumption_psk");
      // Derived again on its own, this must agree with the value from the full epoch derivation.
      EXPECT_HEX(must(derive_welcome_secret(s.joiner_secret, hex(ep, "psk_secret")), "welcome"), ep, "welcome_secret");
      EXPECT_HEX(must(external_key_pair(s.external_secret), "external").public_key, ep, "external_pub");
      const auto& ex = ep.at("exporter");
      // The label is text, not hex.
      SecretBytes exported = must(mls_exporter(s.exporter_secret, ex.at("label").get<std::string>(), hex(ex, "context"),
                                               ex.at("length").get<uint16_t>()),
                                  "exporter");
      EXPECT_HEX(exported, ex, "secret");
      // Each epoch starts from the previous one's init secret, so an error in one epoch also shows
      // in all later ones.
      init = Bytes(s.init_secret.begin(), s.init_secret.end());
    }
  });
}

TEST(EngineVectors, PskSecret) {
  for_each_entry("mls/psk_secret.cs1.json", [&](const nlohmann::json& v) {
    std::vector<PskInput> psks;
    for (const auto& p : v.at("psks"))
      psks.push_back({PreSharedKeyID{ExternalPsk{hex(p, "psk_id")}, hex(p, "psk_nonce")}, SecretBytes(hex(p, "psk"))});
    EXPECT_HEX(must(derive_psk_secret(psks), "psk secret"), v, "psk_secret");
  });
}

TEST(EngineVectors, TranscriptHashes) {
  for_each_entry("mls/transcript-hashes.cs1.json", [&](const nlohmann::json& v) {
    auto ac = decoded<AuthenticatedContent>(hex(v, "authenticated_content"), "authenticated_content");
    // Only a commit carries a confirmation tag, and the interim hash cannot be computed without
    // one.
    ASSERT_TRUE(ac.auth.confirmation_tag);
    // The confirmed hash is built from the interim hash before the commit; the tag is then checked
    // over it, and the next interim hash is built from both.
    Bytes confirmed = must(confirmed_transcript_hash(hex(v, "interim_transcript_hash_before"), ac.wire_format,
                                                     ac.content, ac.auth.signature),
                           "confirmed");
    EXPECT_HEX(confirmed, v, "confirmed_transcript_hash_after");
    EXPECT_TRUE(verify_confirmation_tag(hex(v, "confirmation_key"), confirmed, *ac.auth.confirmation_tag).ok());
    EXPECT_HEX(must(interim_transcript_hash(confirmed, *ac.auth.confirmation_tag), "interim"), v,
               "interim_transcript_hash_after");
  });
}

TEST(EngineVectors, TreeValidation) {
  for_each_entry("mls/tree-validation.cs1.json", [&](const nlohmann::json& v) {
    RatchetTree tree = tree_from(hex(v, "tree"));
    const auto& hashes = v.at("tree_hashes");
    const auto& resolutions = v.at("resolutions");
    // One expected hash per node; a width mismatch would make the per-node comparisons misaligned.
    ASSERT_EQ(hashes.size(), tree.node_width());
    for (uint32_t n = 0; n < tree.node_width(); ++n) {
      EXPECT_EQ(to_hex(must(tree.node_hash(n), "node hash")), hashes[n].get<std::string>()) << "tree_hashes " << n;
      EXPECT_EQ(tree.resolution(n), resolutions[n].get<std::vector<uint32_t>>()) << "resolutions " << n;
    }
    // Uses epoch 0 and the tree's own hash, so validation tests the tree itself rather than the
    // context comparison.
    GroupContext ctx{kMls10, kSuiteX25519Aes128GcmEd25519, hex(v, "group_id"), 0, must(tree.tree_hash(), "hash"), {},
                     {}};
    auto valid = tree.validate(ctx, std::nullopt);
    EXPECT_TRUE(valid.ok()) << valid.error().text;
  });
}

TEST(EngineVectors, TreeOperations) {
  for_each_entry("mls/tree-operations.json", [&](const nlohmann::json& v) {
    RatchetTree tree = tree_from(hex(v, "tree_before"));
    EXPECT_HEX(must(tree.tree_hash(), "hash before"), v, "tree_hash_before");
    auto proposal = decoded<Proposal>(hex(v, "proposal"), "proposal");
    // The sender index matters only for an Update, which replaces that sender's leaf.
    uint32_t sender = v.at("proposal_sender");
    if (const auto* add = std::get_if<Add>(&proposal.content)) {
      tree.add_leaf(add->key_package.leaf_node);
    } else if (const auto* update = std::get_if<Update>(&proposal.content)) {
      tree.update_leaf(sender, update->leaf_node);
    } else if (const auto* remove = std::get_if<Remove>(&proposal.content)) {
      tree.remove_leaf(remove->removed);
    } else {
      ADD_FAILURE() << "unexpected proposal type " << proposal.proposal_type();
    }
    // Compares the serialized node list, so blanking and truncation must match byte for byte.
    EXPECT_HEX(*encode(tree.to_nodes()), v, "tree_after");
    EXPECT_HEX(must(tree.tree_hash(), "hash after"), v, "tree_hash_after");
  });
}

TEST(EngineVectors, TreeKem) {
  for_each_entry("mls/treekem.cs1.json", [&](const nlohmann::json& v) {
    const RatchetTree tree = tree_from(hex(v, "ratchet_tree"));
    // The tree hash is left empty; applying a path fills it in, and that result is checked against
    // tree_hash_after.
    const GroupContext base{kMls10,
                            kSuiteX25519Aes128GcmEd25519,
                            hex(v, "group_id"),
                            v.at("epoch").get<uint64_t>(),
                            {},
                            hex(v, "confirmed_transcript_hash"),
                            {}};

    // Each member's private state: its leaf key and the keys of the path
    // secrets it holds.
    std::map<uint32_t, TreePrivateKeys> members;
    std::map<uint32_t, SignatureKeyPair> signers;
    for (const auto& lp : v.at("leaves_private")) {
      uint32_t leaf = lp.at("index");
      TreePrivateKeys keys{leaf, {}};
      // The leaf's private key belongs at node 2 * leaf.
      keys.keys.emplace(2 * leaf, SecretBytes(hex(lp, "encryption_priv")));
      for (const auto& ps : lp.at("path_secrets")) {
        HpkeKeyPair kp = must(node_key_pair(hex(ps, "path_secret")), "node key");
        uint32_t node = ps.at("node");
        // A key derived from a path secret must equal the tree's public key at that node, which
        // confirms the private state before any path is applied.
        EXPECT_EQ(to_hex(kp.public_key), to_hex(tree.encryption_key(node))) << "path secret of node " << node;
        keys.keys.emplace(node, std::move(kp.private_key));
      }
      members.emplace(leaf, std::move(keys));
      signers.emplace(leaf, SignatureKeyPair::from_seed(hex(lp, "signature_priv")).value());
    }

    for (const auto& up : v.at("update_paths")) {
      uint32_t sender = up.at("sender");
      SCOPED_TRACE("update path from leaf " + std::to_string(sender));
      auto path = decoded<UpdatePath>(hex(up, "update_path"), "update_path");
      const auto& expected = up.at("path_secrets");
      // Every member except the sender applies the path to its own copy of the tree and context.
      for (const auto& [leaf, keys] : members) {
        if (leaf == sender) continue;
        SCOPED_TRACE("receiver leaf " + std::to_string(leaf));
        RatchetTree t = tree;
        GroupContext ctx = base;
        auto applied = apply_update_path(t, sender, path, keys, ctx, {});
        ASSERT_TRUE(applied.ok()) << applied.error().text;
        // The expected path secrets are indexed by the receiver's leaf index.
        EXPECT_EQ(to_hex(applied->path_secret), expected[leaf].get<std::string>()) << "path_secrets";
        EXPECT_HEX(applied->commit_secret, up, "commit_secret");
        EXPECT_HEX(ctx.tree_hash, up, "tree_hash_after");
      }

      // A path of our own from the same sender: every other member must
      // reach the same commit secret and tree.
      auto signer = signers.find(sender);
      // Without the sender's signature key, no path of our own can be created from that leaf.
      if (signer == signers.end()) continue;
      RatchetTree t = tree;
      GroupContext ctx = base;
      // Creation updates t and ctx, giving the tree hash every receiver must reach.
      auto created = create_update_path(t, sender, *tree.leaf(sender), signer->second, ctx, {});
      ASSERT_TRUE(created.ok()) << created.error().text;
      for (const auto& [leaf, keys] : members) {
        if (leaf == sender) continue;
        RatchetTree theirs = tree;
        GroupContext their_ctx = base;
        auto applied = apply_update_path(theirs, sender, created->path, keys, their_ctx, {});
        ASSERT_TRUE(applied.ok()) << "own path at leaf " << leaf << ": " << applied.error().text;
        EXPECT_EQ(applied->commit_secret, created->commit_secret) << "own path at leaf " << leaf;
        EXPECT_EQ(their_ctx.tree_hash, ctx.tree_hash) << "own path at leaf " << leaf;
      }
    }
  });
}

TEST(EngineVectors, MessageProtection) {
  for_each_entry("mls/message-protection.cs1.json", [&](const nlohmann::json& v) {
    const GroupContext ctx{kMls10,
                           kSuiteX25519Aes128GcmEd25519,
                           hex(v, "group_id"),
                           v.at("epoch").get<uint64_t>(),
                           hex(v, "tree_hash"),
                           hex(v, "confirmed_transcript_hash"),
                           {}};
    const Bytes sig_pub = hex(v, "signature_pub");
    const SignatureKeyPair sig_priv = SignatureKeyPair::from_seed(hex(v, "signature_priv")).value();
    const SecretBytes encryption_secret(hex(v, "encryption_secret"));
    const Bytes sender_data_secret = hex(v, "sender_data_secret");
    const Bytes membership_key = hex(v, "membership_key");
    SignatureKeyLookup signer = [&](const Sender& s) -> ProtocolResult<Bytes> {
      // Only member leaf 1 is known, matching the sender the messages were protected as.
      if (s.as_member() && s.as_member()->leaf_index == 1) return sig_pub;
      return protocol_error("unknown sender");
    };

    struct Case {
      const char* name;
      MessageContent content;
    };
    std::vector<Case> cases = {
        {"proposal", decoded<Proposal>(hex(v, "proposal"), "proposal")},
        {"commit", decoded<Commit>(hex(v, "commit"), "commit")},
        {"application", ApplicationData{hex(v, "application")}},
    };
    for (const Case& c : cases) {
      SCOPED_TRACE(c.name);
      const std::string name = c.name;
      const bool application = name == "application";

      // The given messages.
      auto unprotect_given_private = [&]() {
        auto msg = decoded<MLSMessage>(hex(v, (name + "_priv").c_str()), name + "_priv");
        // A fresh two-leaf tree per message, so the given message's generation is read from its
        // sender data.
        SecretTree tree(encryption_secret, 2);
        auto ac =
            unprotect_private(std::get<PrivateMessage>(msg.body), ctx, tree, sender_data_secret, kNoLimits, signer);
        ASSERT_TRUE(ac.ok()) << ac.error().text;
        EXPECT_EQ(ac->content.content, c.content);
      };
      unprotect_given_private();
      // Application data exists only as a private message, so there is no public message to check.
      if (!application) {
        auto msg = decoded<MLSMessage>(hex(v, (name + "_pub").c_str()), name + "_pub");
        auto ac = unprotect_public(std::get<PublicMessage>(msg.body), ctx, membership_key, signer);
        ASSERT_TRUE(ac.ok()) << ac.error().text;
        EXPECT_EQ(ac->content.content, c.content);
      }

      // Our own, both ways.
      FramedContent fc{ctx.group_id, ctx.epoch, Sender::member(1), {}, c.content};
      auto signed_priv = must(sign_content(WireFormat::mls_private_message, fc, ctx, sig_priv), "sign");
      if (c.content.index() == 2) signed_priv.auth.confirmation_tag = Bytes(32, 7);
      // Separate sender and receiver trees both start at generation 0, as two members would.
      SecretTree sender_tree(encryption_secret, 2);
      PrivateMessage priv = must(protect_private(signed_priv, ctx, sender_tree, sender_data_secret), "protect private");
      SecretTree receiver_tree(encryption_secret, 2);
      auto opened = unprotect_private(priv, ctx, receiver_tree, sender_data_secret, kNoLimits, signer);
      ASSERT_TRUE(opened.ok()) << opened.error().text;
      EXPECT_EQ(opened->content, fc);

      auto signed_pub = must(sign_content(WireFormat::mls_public_message, fc, ctx, sig_priv), "sign");
      if (c.content.index() == 2) signed_pub.auth.confirmation_tag = Bytes(32, 7);
      auto pub = protect_public(signed_pub, ctx, membership_key);
      // Application data must be refused as a public message; the public round trip is skipped for
      // it.
      if (application) {
        ASSERT_FALSE(pub.ok());
        EXPECT_EQ(pub.error().text, "application data cannot be sent as a public message");
        continue;
      }
      ASSERT_TRUE(pub.ok()) << pub.error().text;
      auto back = unprotect_public(*pub, ctx, membership_key, signer);
      ASSERT_TRUE(back.ok()) << back.error().text;
      EXPECT_EQ(back->content, fc);
    }
  });
}

TEST(EngineVectors, Welcome) {
  for_each_entry("mls/welcome.cs1.json", [&](const nlohmann::json& v) {
    auto kp_msg = decoded<MLSMessage>(hex(v, "key_package"), "key_package");
    auto w_msg = decoded<MLSMessage>(hex(v, "welcome"), "welcome");
    const auto& kp = std::get<KeyPackage>(kp_msg.body);
    const auto& welcome = std::get<Welcome>(w_msg.body);

    // The reference is computed over the encoded key package and picks this member's entry among
    // the Welcome's secrets.
    Bytes ref = *make_key_package_ref(*encode(kp));
    auto entry = std::find_if(welcome.secrets.begin(), welcome.secrets.end(),
                              [&](const EncryptedGroupSecrets& s) { return s.new_member == ref; });
    ASSERT_NE(entry, welcome.secrets.end()) << "no secrets for the key package";
    // The group secrets are sealed to the key package's init key under the "Welcome" label, with
    // the encrypted group info as context.
    auto plain = decrypt_with_label(hex(v, "init_priv"), "Welcome", welcome.encrypted_group_info,
                                    entry->encrypted_group_secrets);
    ASSERT_TRUE(plain.ok()) << plain.error().text();
    auto secrets = decoded<GroupSecrets>(*plain, "group secrets");
    // With no PSKs listed, the PSK secret is derived from an empty list below.
    ASSERT_TRUE(secrets.psks.empty());

    SecretBytes psk = must(derive_psk_secret({}), "psk");
    SecretBytes welcome_secret = must(derive_welcome_secret(secrets.joiner_secret, psk), "welcome secret");
    AeadKeyNonce kn = must(welcome_key_nonce(welcome_secret), "welcome key");
    // The group info is sealed with an empty AAD under the key and nonce derived from the welcome
    // secret.
    auto info_bytes = aead_open(kn.key, kn.nonce, {}, welcome.encrypted_group_info);
    ASSERT_TRUE(info_bytes.ok()) << "group info does not decrypt";
    auto info = decoded<GroupInfo>(*info_bytes, "group info");
    EXPECT_TRUE(verify_with_label(hex(v, "signer_pub"), "GroupInfoTBS", *encode(GroupInfoTBS{info}), info.signature))
        << "group info signature";

    // The epoch secrets come from the joiner secret, PSK secret and group context that the group
    // info carries.
    EpochSecrets epoch = must(derive_epoch_secrets(secrets.joiner_secret, psk, info.group_context), "epoch");
    // The confirmation tag must verify over the confirmed transcript hash, which ties the joiner's
    // derived secrets to the group's state.
    auto tag = verify_confirmation_tag(epoch.confirmation_key, info.group_context.confirmed_transcript_hash,
                                       info.confirmation_tag);
    EXPECT_TRUE(tag.ok()) << tag.error().text;
  });
}

}  // namespace
}  // namespace mls
