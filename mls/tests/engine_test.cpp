// What the published vectors do not cover: the receiving limits of the sender
// ratchets, refused messages leaving no trace, padding, tampered trees and
// update paths, commits that add members, and the hash cache.
#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "mls/crypto.h"
#include "mls/message_protection.h"
#include "mls/secret_tree.h"
#include "mls/tests/engine_fixture.h"
#include "mls/tree_math.h"
#include "mls/treekem.h"

namespace mls {
namespace {

using test::make_group;
using test::test_context;

// Every ratchet and secret tree here starts from this one secret, so a sender and a receiver built
// apart derive the same keys without exchanging anything.
const Bytes kSecretBytes(32, 0x42);
const SecretBytes kSecret{ByteView(kSecretBytes)};

// Copies the characters byte for byte, with no terminator, so the result compares equal to
// decrypted application data.
Bytes text(const std::string& s) { return Bytes(s.begin(), s.end()); }

// With default limits a ratchet opens up to 1000 generations past its next one. Starting from 10
// (after taking 9), 1010 is exactly 1000 ahead and opens, while 1011 is one past and is refused.
// The largest uint32 generation is refused as well.
TEST(SenderRatchet, RefusesFarGenerationsBeforeDeriving) {
  struct Case {
    uint32_t start;  // generations received before
    // The generation requested after the start has been reached.
    uint32_t asked;
    bool opens;
  } cases[] = {
      {0, 1001, false}, {0, 1000, true}, {10, 1011, false}, {10, 1010, true}, {0, 0xffffffff, false},
  };
  // Each case gets a fresh ratchet so no earlier case's consumed or kept keys affect it.
  for (const Case& c : cases) {
    SCOPED_TRACE("start " + std::to_string(c.start) + " asked " + std::to_string(c.asked));
    SenderRatchet r(kSecret);
    if (c.start) {
      // Taking start - 1 leaves the ratchet expecting start next, e.g. take(9) makes
      // next_generation() 10.
      ASSERT_TRUE(r.take(c.start - 1, RatchetLimits{}).ok());
    }
    // Counting derivations before and after shows the distance check runs before any key is
    // derived, and that a refusal does not move the ratchet.
    uint64_t before = r.derivations();
    auto key = r.take(c.asked, RatchetLimits{});
    EXPECT_EQ(key.ok(), c.opens);
    if (!c.opens) {
      EXPECT_EQ(key.error().text, "generation " + std::to_string(c.asked) + " is too far ahead");
      EXPECT_EQ(r.derivations(), before) << "a refused generation must cost nothing";
      EXPECT_EQ(r.next_generation(), c.start);
    }
  }
}

// A sender and a receiver of one epoch, sharing the secrets.
struct Channel {
  // Two members are enough for one sender (leaf 0) and one receiver sharing an epoch.
  test::TestGroup group = make_group(2, false);
  GroupContext ctx = test_context("channel", 3);
  // Sender and receiver hold separate trees built from the same secret over two leaves. Each
  // consumes its own keys, so the receiver's ratchet state changes only through what it receives.
  SecretTree sender_tree{kSecret, 2};
  SecretTree receiver_tree{kSecret, 2};
  // Shared by both sides to derive the key that hides who sent a message and at which generation.
  Bytes sender_data_secret = Bytes(32, 0x17);
  bool leaving = false;  // the sender's leaf reads as blank
  // Resolves a sender to its leaf's signature key. It fails with "sender is not a member" when the
  // sender is not a member, when leaving is set, or when the leaf is blank, so tests can make a
  // genuine sender vanish without touching the tree.
  SignatureKeyLookup signer = [this](const Sender& s) -> ProtocolResult<Bytes> {
    const LeafNode* leaf = s.as_member() && !leaving ? group.tree.leaf(s.as_member()->leaf_index) : nullptr;
    if (!leaf) return protocol_error("sender is not a member");
    return leaf->signature_key;
  };

  // Signs with member 0's key under the private-message wire format; the dereference assumes
  // signing succeeds.
  AuthenticatedContent signed_application(const std::string& text) {
    FramedContent fc{ctx.group_id, ctx.epoch, Sender::member(0), {}, ApplicationData{Bytes(text.begin(), text.end())}};
    return *sign_content(WireFormat::mls_private_message, fc, ctx, group.members[0].signer);
  }
  // Each call takes the next application generation of leaf 0 from the sender tree, so the i-th
  // message sent is generation i.
  PrivateMessage send(const std::string& text) {
    return *protect_private(signed_application(text), ctx, sender_tree, sender_data_secret);
  }
  // Uses default limits, so the tolerance of kept skipped keys is the one under test.
  ProtocolResult<AuthenticatedContent> receive(const PrivateMessage& m) {
    return unprotect_private(m, ctx, receiver_tree, sender_data_secret, RatchetLimits{}, signer);
  }
};

TEST(PrivateMessages, SkippedGenerationsOpenOnceWithinTolerance) {
  Channel ch;
  std::vector<PrivateMessage> sent;
  // sent[i] is generation i, which lets the steps below pick a message by its generation.
  for (int i = 0; i < 12; ++i) sent.push_back(ch.send("message " + std::to_string(i)));
  // Receiving generation 9 first keeps the keys of 4..8 (the five newest
  // skipped); older ones are gone.
  struct Step {
    uint32_t generation;
    const char* refusal;  // null when it opens
  } steps[] = {
      {9, nullptr},  {3, "key of generation 3 was used or is too old"},
      {4, nullptr},  {4, "key of generation 4 was used or is too old"},
      {8, nullptr},  {9, "key of generation 9 was used or is too old"},
      {10, nullptr}, {6, nullptr},
  };
  // Steps run in order on one channel, so each outcome depends on earlier ones. The second 4 and
  // the second 9 fail only because they were already taken, and 6 still opens at the end because
  // taking 4, 8 and 10 did not drop it.
  for (const Step& s : steps) {
    SCOPED_TRACE("generation " + std::to_string(s.generation));
    // Relies on index and generation being equal, as set up when sending.
    auto r = ch.receive(sent[s.generation]);
    if (s.refusal) {
      ASSERT_FALSE(r.ok());
      EXPECT_EQ(r.error().text, s.refusal);
    } else {
      ASSERT_TRUE(r.ok()) << r.error().text;
      // Matching text proves the key of that exact generation was used, not merely some key that
      // decrypted.
      EXPECT_EQ(std::get<ApplicationData>(r->content.content).application_data,
                text("message " + std::to_string(s.generation)));
    }
  }
}

TEST(PrivateMessages, RefusedMessageLeavesTheRatchetAlone) {
  struct Case {
    const char* name;
    // Edits the copy of the message or the channel; a case that changes the channel makes the
    // genuine message fail to look up too until it is reset.
    std::function<void(PrivateMessage&, Channel&)> tamper;
    const char* error;
  } cases[] = {
      {"content", [](PrivateMessage& m, Channel&) { m.ciphertext[40] ^= 1; }, "message content does not decrypt"},
      {"sender data", [](PrivateMessage& m, Channel&) { m.encrypted_sender_data[0] ^= 1; },
       "sender data does not decrypt"},
      {"authenticated data", [](PrivateMessage& m, Channel&) { m.authenticated_data.push_back(1); },
       "message content does not decrypt"},
      {"epoch", [](PrivateMessage& m, Channel&) { m.epoch += 1; }, "message is from another epoch"},
      {"group", [](PrivateMessage& m, Channel&) { m.group_id.push_back('x'); }, "message is for another group"},
      {"sender gone", [](PrivateMessage&, Channel& ch) { ch.leaving = true; }, "sender is not a member"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh channel per case keeps each refusal from affecting the next.
    Channel ch;
    PrivateMessage genuine = ch.send("hello");
    // The forgery is a copy, so the untouched message stays available to test the ratchet
    // afterwards.
    PrivateMessage forged = genuine;
    c.tamper(forged, ch);
    auto r = ch.receive(forged);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().text, c.error);
    // Restores the sender so that the genuine message is refused only if the forgery consumed its
    // key.
    ch.leaving = false;
    // Both messages carry generation 0. Had the refused forgery consumed that key, this would fail
    // as "used or too old".
    EXPECT_TRUE(ch.receive(genuine).ok()) << "the genuine message must still open";
  }
}

TEST(PrivateMessages, ForgedSignatureRefused) {
  Channel ch;
  AuthenticatedContent ac = ch.signed_application("hello");
  // The signature is broken before encryption, so decryption and sender data succeed and only the
  // signature check can refuse.
  ac.auth.signature[3] ^= 1;
  PrivateMessage m = *protect_private(ac, ch.ctx, ch.sender_tree, ch.sender_data_secret);
  auto r = ch.receive(m);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().text, "message signature does not verify");
}

// Encrypts a plaintext as member 0 would, whatever its padding holds.
PrivateMessage seal_plaintext(Channel& ch, const Bytes& plaintext) {
  // Advances leaf 0's application ratchet of the sender tree, keeping its generation in step with
  // what the receiver expects next.
  MessageKey key = *(*ch.sender_tree.ratchet(0, ContentType::application))->next();
  // Authenticated data is left empty; ciphertext and encrypted sender data are filled below.
  PrivateMessage m{ch.ctx.group_id, ch.ctx.epoch, ContentType::application, {}, {}, {}};
  // As the MLS reuse guard does, the first four nonce bytes are XORed with the guard, and the
  // guard travels in the sender data so the receiver can undo it.
  const std::array<uint8_t, 4> guard{9, 8, 7, 6};
  SecretBytes nonce = key.nonce;
  for (int i = 0; i < 4; ++i) nonce[i] ^= guard[i];
  m.ciphertext =
      *aead_seal(key.key, nonce, *encode(PrivateContentAAD{m.group_id, m.epoch, m.content_type, {}}), plaintext);
  // The sender-data key is derived from the content ciphertext, so the content has to be sealed
  // first.
  SenderDataKey sdk = *sender_data_key(ch.sender_data_secret, m.ciphertext);
  m.encrypted_sender_data = *aead_seal(sdk.key, sdk.nonce, *encode(SenderDataAAD{m.group_id, m.epoch, m.content_type}),
                                       *encode(SenderData{0, key.generation, guard}));
  return m;
}

TEST(PrivateMessages, PaddingMustBeZero) {
  struct Case {
    Bytes padding;
    bool opens;
  } cases[] = {
      {{}, true},
      {{0, 0, 0, 0}, true},
      {{0, 0, 1}, false},
      {{0x80}, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE("padding of " + std::to_string(c.padding.size()) + " bytes");
    Channel ch;
    AuthenticatedContent ac = ch.signed_application("padded");
    // Encodes the content normally, then appends the case's bytes directly, bypassing the encoder
    // so nonzero padding can be produced.
    Bytes plaintext = *encode_private_message_content(PrivateMessageContent{ac.content.content, ac.auth, 0});
    plaintext.insert(plaintext.end(), c.padding.begin(), c.padding.end());
    // Sealing through the channel's own sender tree gives generation 0, the one the fresh receiver
    // expects.
    auto r = ch.receive(seal_plaintext(ch, plaintext));
    EXPECT_EQ(r.ok(), c.opens);
    if (!c.opens) {
      // Only part of the text is checked, since the receiver may wrap the padding error in a
      // longer message.
      EXPECT_NE(r.error().text.find("padding is not all zero"), std::string::npos) << r.error().text;
    }
  }
}

TEST(PastEpochs, KeepsTheFiveNewest) {
  PastEpochs past;
  // Pushes epochs 0 through 6. Keeping five means epochs 0 and 1 are evicted and 2 through 6
  // remain findable.
  for (uint64_t e = 0; e < 7; ++e)
    past.push(EpochMessageSecrets{test_context("g", e), SecretBytes(kSecret), SecretTree(kSecret, 1), {}});
  EXPECT_EQ(past.size(), 5u);
  for (uint64_t e = 0; e < 7; ++e) EXPECT_EQ(past.find(e) != nullptr, e >= 2) << "epoch " << e;
}

// A group of eight whose parents were set by real commits, so parent hashes
// chain, with the last member added after them (unmerged at nodes 11 and 7).
struct CommittedGroup {
  // Seven members at first; the eighth is added after the commits so it is unmerged.
  test::TestGroup g = make_group(7, false);
  GroupContext ctx = test_context("committed", 0);

  CommittedGroup() {
    // Each commit sets the parent nodes along that leaf's direct path, so later parent hashes
    // chain over earlier ones.
    for (uint32_t committer : {0u, 5u, 3u}) {
      auto created = create_update_path(g.tree, committer, *g.tree.leaf(committer),
                                        g.members[committer].signer, ctx, {});
      EXPECT_TRUE(created.ok()) << created.error().text;
      // Each commit is made in a new epoch, as real commits would be.
      ctx.epoch += 1;
    }
    g.members.push_back(test::make_member(7));
    // Leaves 0 to 6 are taken, so the new leaf lands at 7 (node 14). Of its ancestors, node 13 is
    // blank because no commit passed through it, while nodes 11 and 7 were set by the commits of
    // leaves 5 and 3. That is why only those two list it as unmerged.
    EXPECT_EQ(g.tree.add_leaf(g.members.back().leaf), 7u);
    EXPECT_EQ(g.tree.parent(11)->unmerged_leaves, std::vector<uint32_t>{7});
    EXPECT_EQ(g.tree.parent(7)->unmerged_leaves, std::vector<uint32_t>{7});
    // The add changed the tree, so the context's hash is refreshed for tests that validate against
    // it.
    ctx.tree_hash = *g.tree.tree_hash();
  }
};

TEST(TreeValidation, RefusesTamperedTrees) {
  struct Case {
    const char* name;
    std::function<void(RatchetTreeNodes&)> tamper;
    const char* error;  // the start of the expected text; null for a valid tree
  } cases[] = {
      {"untouched", [](RatchetTreeNodes&) {}, nullptr},
      {"parent hash", [](RatchetTreeNodes& n) { std::get<ParentNode>(n[1]->content).parent_hash[0] ^= 1; },
       "parent hash of node"},
      {"parent key", [](RatchetTreeNodes& n) { std::get<ParentNode>(n[11]->content).encryption_key[0] ^= 1; },
       "parent hash of node"},
      {"leaf signature", [](RatchetTreeNodes& n) { std::get<LeafNode>(n[10]->content).signature[5] ^= 1; },
       "leaf 5: leaf node signature does not verify"},
      {"unmerged leaf list",
       [](RatchetTreeNodes& n) { std::get<ParentNode>(n[7]->content).unmerged_leaves.push_back(6); },
       "parent hash of node"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    CommittedGroup cg;
    RatchetTreeNodes nodes = cg.g.tree.to_nodes();
    c.tamper(nodes);
    // These edits keep the node list well formed, so building the tree succeeds and only
    // validation can refuse.
    RatchetTree tree = *RatchetTree::from_nodes(nodes);
    GroupContext ctx = cg.ctx;
    ctx.tree_hash = *tree.tree_hash();  // so that the check under test is the one that fails
    auto r = tree.validate(ctx, std::nullopt);
    if (!c.error) {
      EXPECT_TRUE(r.ok()) << r.error().text;
      continue;
    }
    ASSERT_FALSE(r.ok());
    // A prefix check, because parent-hash errors go on to name the node.
    EXPECT_EQ(r.error().text.rfind(c.error, 0), 0u) << r.error().text;
  }
}

// A tree large enough for its leaf signatures to be verified on several
// threads names the same leaf as a check in leaf order.
TEST(TreeValidation, NamesTheFirstBadLeafOfALargeTree) {
  const test::TestGroup g = test::make_group(64, false);
  // Leaf i sits at node 2i in the flat node list.
  auto leaf = [](RatchetTreeNodes& n, uint32_t i) -> LeafNode& { return std::get<LeafNode>(n[2 * i]->content); };
  auto break_signature = [&](RatchetTreeNodes& n, uint32_t i) { leaf(n, i).signature[7] ^= 1; };
  struct Case {
    const char* name;
    std::function<void(RatchetTreeNodes&)> tamper;
    const char* error;  // null for a valid tree
  } cases[] = {
      {"untouched", [](RatchetTreeNodes&) {}, nullptr},
      {"one bad signature", [&](RatchetTreeNodes& n) { break_signature(n, 41); },
       "leaf 41: leaf node signature does not verify"},
      {"two bad signatures",
       [&](RatchetTreeNodes& n) {
         // Broken in descending order, yet the expected error names leaf 22, the lower index, so
         // the report follows leaf order rather than the order of edits.
         break_signature(n, 57);
         break_signature(n, 22);
       },
       "leaf 22: leaf node signature does not verify"},
      {"a signed leaf with another fault before a bad signature",
       [&](RatchetTreeNodes& n) {
         LeafNode& l = leaf(n, 10);
         // A list without the group's cipher suite fails the capability check.
         l.capabilities.cipher_suites = {0x0002};
         // Re-signing after the change makes leaf 10's signature valid, so its only fault is a
         // different kind of check. It must still be reported ahead of leaf 11's bad signature.
         l.signature = *sign_with_label(g.members[10].signer, "LeafNodeTBS", *encode(LeafNodeTBS{l, {}, 0}));
         break_signature(n, 11);
       },
       "leaf 10: capabilities do not list the group's cipher suite"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RatchetTreeNodes nodes = g.tree.to_nodes();
    c.tamper(nodes);
    RatchetTree tree = *RatchetTree::from_nodes(nodes);
    GroupContext ctx = test_context("large", 0);
    ctx.tree_hash = *tree.tree_hash();
    auto r = tree.validate(ctx, std::nullopt);
    if (!c.error) {
      EXPECT_TRUE(r.ok()) << r.error().text;
      continue;
    }
    ASSERT_FALSE(r.ok());
    // Exact match, since these texts carry no variable tail.
    EXPECT_EQ(r.error().text, c.error);
  }
}

// Shape errors of a received node list, refused before anything walks the
// tree (an unmerged leaf that is not a member would make resolutions point at
// nothing).
TEST(RatchetTree, RefusesMalformedNodeLists) {
  struct Case {
    const char* name;
    std::function<void(RatchetTreeNodes&)> tamper;
    const char* error;
  } cases[] = {
      {"trailing blank",
       [](RatchetTreeNodes& n) {
         // Two blanks keep the length odd, so the trailing-blank check fires rather than the
         // even-length one.
         n.emplace_back();
         n.emplace_back();
       },
       "ratchet tree ends with a blank node"},
      {"even length", [](RatchetTreeNodes& n) { n.push_back(n[1]); }, "ratchet tree has an even number of nodes"},
      {"empty", [](RatchetTreeNodes& n) { n.clear(); }, "ratchet tree is empty"},
      {"parent at a leaf", [](RatchetTreeNodes& n) { n[2] = n[1]; }, "node 2 has the wrong node type for its position"},
      {"unmerged beyond the tree",
       [](RatchetTreeNodes& n) {
         // Leaf 7 is valid, but 0x80000000 lies far beyond the tree; the error prints it in
         // decimal.
         std::get<ParentNode>(n[7]->content).unmerged_leaves = {7, 0x80000000u};
       },
       "unmerged leaf 2147483648 of node 7 is not a member below it"},
      {"unmerged not below", [](RatchetTreeNodes& n) { std::get<ParentNode>(n[11]->content).unmerged_leaves = {2}; },
       "unmerged leaf 2 of node 11 is not a member below it"},
      {"unmerged blank",
       [](RatchetTreeNodes& n) {
         // Blanking node 12 empties leaf 6, which is below node 11 but no longer a member.
         n[12].reset();
         std::get<ParentNode>(n[11]->content).unmerged_leaves = {6, 7};
       },
       "unmerged leaf 6 of node 11 is not a member below it"},
  };
  // Built once, since each case edits only its own copy of the node list.
  CommittedGroup cg;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RatchetTreeNodes nodes = cg.g.tree.to_nodes();
    c.tamper(nodes);
    auto tree = RatchetTree::from_nodes(nodes);
    ASSERT_FALSE(tree.ok());
    EXPECT_EQ(tree.error().text, c.error);
  }
}

TEST(TreeValidation, TreeHashMustMatchTheContext) {
  CommittedGroup cg;
  GroupContext ctx = cg.ctx;
  // Flipping one byte of the expected hash leaves the tree valid, isolating the comparison with
  // the context.
  ctx.tree_hash[0] ^= 1;
  auto r = cg.g.tree.validate(ctx, std::nullopt);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().text, "tree hash does not match the group context");
}

TEST(TreeValidation, LeafLifetime) {
  test::TestMember m = test::make_member(1);
  // Changing the lifetime invalidates the old signature, so the leaf is re-signed and only the
  // lifetime can fail.
  std::get<Lifetime>(m.leaf.source) = Lifetime{1000, 2000};
  m.leaf.signature = *sign_with_label(m.signer.private_key, "LeafNodeTBS", *encode(LeafNodeTBS{m.leaf, {}, 0}));
  struct Case {
    std::optional<uint64_t> now;
    const char* error;
  } cases[] = {{std::nullopt, nullptr},
               {1500, nullptr},
               {999, "leaf 0: leaf node lifetime has not begun"},
               {2001, "leaf 0: leaf node lifetime has ended"}};
  for (const Case& c : cases) {
    // c.now is the time checked against the lifetime. With no time given, the lifetime is not
    // checked at all, so the first case passes.
    auto r = validate_leaf_node(m.leaf, LeafCheck{{}, 0, nullptr, c.now, LeafNodeSource::key_package});
    // Empty text stands for success, letting one comparison cover both outcomes.
    EXPECT_EQ(r.ok() ? std::string() : r.error().text, c.error ? c.error : "");
  }
}

TEST(TreeKem, CommitThatAddsAMember) {
  test::TestGroup g = make_group(5, true);
  test::TestMember joiner = test::make_member(5);
  // Leaves 0 to 4 exist, so the joiner takes leaf 5.
  uint32_t added = g.tree.add_leaf(joiner.leaf);
  ASSERT_EQ(added, 5u);
  // Receivers start from the tree with the joiner added but before the commit's path.
  RatchetTree receiver_tree = g.tree;

  GroupContext ctx = test_context("adds", 1);
  // The added leaf is passed to creation and, below, to every receiver; both sides must agree on
  // it for the same resolutions to be used.
  auto created = create_update_path(g.tree, 0, *g.tree.leaf(0), g.members[0].signer, ctx, {added});
  ASSERT_TRUE(created.ok()) << created.error().text;
  // The added leaf gets nothing in the path: its secret comes with the Welcome.
  size_t ciphertexts = 0;
  // Totals the encryptions over all path nodes, so one addressed to the new leaf would raise the
  // count above three.
  for (const UpdatePathNode& n : created->path.nodes) ciphertexts += n.encrypted_path_secret.size();
  EXPECT_EQ(ciphertexts, 3u) << "leaf 1, node 5 and node 11, not the new leaf 5";

  // One member under each copath subtree: leaf 1, leaves 2 to 3 under node 5, and leaf 4 under
  // node 11.
  for (uint32_t member : {1u, 2u, 4u}) {
    SCOPED_TRACE("member " + std::to_string(member));
    RatchetTree t = receiver_tree;
    GroupContext their = test_context("adds", 1);
    auto applied = apply_update_path(t, 0, created->path, g.keys_of(member), their, {added});
    ASSERT_TRUE(applied.ok()) << applied.error().text;
    EXPECT_EQ(applied->commit_secret, created->commit_secret);
    // Applying the path updates the receiver's context hash, which must match the committer's.
    EXPECT_EQ(their.tree_hash, ctx.tree_hash);
  }

  // The joiner takes the path secret of the lowest node above both leaves.
  TreePrivateKeys mine{added, {}};
  // The joiner's only key at first is its leaf key, at node 2 * 5 = 10.
  mine.keys.emplace(2 * added, joiner.encryption.private_key);
  // The lowest common ancestor of node 0 and node 10 is node 7, the root. From that path secret
  // the joiner derives every key above it.
  uint32_t common = tree_math::common_ancestor(0, 2 * added);
  ASSERT_TRUE(created->path_secrets.count(common));
  auto joined = mine.add_path_from(g.tree, common, created->path_secrets.at(common));
  EXPECT_TRUE(joined.ok()) << joined.error().text;
  // Succeeds only if the derivation reached the root.
  EXPECT_TRUE(mine.find(g.tree.root()));
}

TEST(TreeKem, RefusesTamperedPaths) {
  struct Case {
    const char* name;
    std::function<void(UpdatePath&, GroupContext&)> tamper;
    const char* error;
  } cases[] = {
      {"untouched", [](UpdatePath&, GroupContext&) {}, nullptr},
      {"missing node", [](UpdatePath& p, GroupContext&) { p.nodes.pop_back(); },
       "update path has 2 nodes where 3 are needed"},
      {"extra ciphertext",
       [](UpdatePath& p, GroupContext&) {
         // Duplicates the first ciphertext of node 1, so the count no longer matches that node's
         // copath resolution.
         p.nodes[0].encrypted_path_secret.push_back(p.nodes[0].encrypted_path_secret[0]);
       },
       "update path node for node 1 has the wrong number of encrypted path secrets"},
      {"node key", [](UpdatePath& p, GroupContext&) { p.nodes[2].encryption_key[0] ^= 1; },
       "parent hash of the committer's leaf does not match"},
      {"leaf signature", [](UpdatePath& p, GroupContext&) { p.leaf_node.signature[0] ^= 1; },
       "leaf 0: leaf node signature does not verify"},
      {"other context", [](UpdatePath&, GroupContext& c) { c.epoch += 1; }, "path secret does not decrypt"},
  };
  test::TestGroup g = make_group(8, true);
  GroupContext ctx = test_context("paths", 4);
  // The commit is made on a copy, leaving g.tree in its pre-commit state for the receivers.
  RatchetTree sender_tree = g.tree;
  auto created = create_update_path(sender_tree, 0, *g.tree.leaf(0), g.members[0].signer, ctx, {});
  ASSERT_TRUE(created.ok()) << created.error().text;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    UpdatePath path = created->path;
    // Each case gets its own context and tree, so a tamper cannot carry into the next case.
    GroupContext theirs = test_context("paths", 4);
    c.tamper(path, theirs);
    RatchetTree t = g.tree;
    // Leaf 6 decrypts the ciphertext sent to copath node 11, which is in the path entry for node
    // 7.
    auto applied = apply_update_path(t, 0, path, g.keys_of(6), theirs, {});
    if (!c.error) {
      ASSERT_TRUE(applied.ok()) << applied.error().text;
      EXPECT_EQ(applied->commit_secret, created->commit_secret);
      continue;
    }
    ASSERT_FALSE(applied.ok());
    // Prefix check, as some texts continue with details.
    EXPECT_EQ(applied.error().text.rfind(c.error, 0), 0u) << applied.error().text;
  }
}

// The cached hashes must always equal those of the same tree hashed afresh.
TEST(RatchetTree, CachedHashesMatchAFreshTree) {
  test::TestGroup g = make_group(6, false);
  GroupContext ctx = test_context("cache", 0);
  // Steps mutate g.tree in place through the captured reference, so each later step builds on the
  // ones before it.
  std::vector<std::function<void()>> steps = {
      [&] {
        ASSERT_TRUE(create_update_path(g.tree, 2, *g.tree.leaf(2), g.members[2].signer, ctx, {}).ok());
      },
      [&] { g.tree.add_leaf(test::make_member(6).leaf); },
      [&] { g.tree.add_leaf(test::make_member(7).leaf); },
      [&] { g.tree.add_leaf(test::make_member(8).leaf); },  // grows to 16 leaves
      [&] {
        ASSERT_TRUE(create_update_path(g.tree, 7, *g.tree.leaf(7), g.members[0].signer, ctx, {}).ok());
      },
      [&] { g.tree.update_leaf(1, test::make_member(9).leaf); },
      [&] { g.tree.remove_leaf(8); },  // truncates back to 8
      [&] { g.tree.remove_leaf(3); },
  };
  for (size_t i = 0; i < steps.size(); ++i) {
    SCOPED_TRACE("after step " + std::to_string(i));
    steps[i]();
    // Rebuilt from the serialized nodes, the fresh tree has no cache and computes every hash from
    // scratch.
    RatchetTree fresh = *RatchetTree::from_nodes(g.tree.to_nodes());
    // Compares every node, blanks included, so stale entries left by growth or truncation would
    // also show.
    for (uint32_t n = 0; n < fresh.node_width(); ++n)
      ASSERT_EQ(*g.tree.node_hash(n), *fresh.node_hash(n)) << "node " << n;
  }
}

}  // namespace
}  // namespace mls
