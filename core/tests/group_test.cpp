// Groups, commits, processing and joining on open devices: the core's own
// checks and texts around the MLS library, and the state each operation
// leaves.
#include "core/commit.h"
#include "core/history.h"
#include "core/join.h"
#include "core/mls_message.h"
#include "core/process.h"
#include "core/tests/device_fixture.h"
#include "mls/crypto.h"

namespace quorin::core {
namespace {

using namespace test;

// Group id for the GroupTest cases; the commit, process and join tests use chat_group() instead.
const mls::Bytes kGroup = bytes("g");
// Fixed label passed to every export here; results are only ever compared with exports made under
// this same label.
constexpr std::string_view kLabel = "quorin delivery token v1";

// One device, alice/d1, opened from the store named "a". A test can reopen it under the same name
// to get a new Client over the same storage, which CreateRefusals relies on.
class GroupTest : public DeviceTest {
 protected:
  // If the ASSERT_TRUE fails, the test stops before any body dereferences a null a_.
  void SetUp() override {
    DeviceTest::SetUp();
    a_ = open("a", dev("alice", "d1"));
    ASSERT_TRUE(a_);
  }
  // Owned by the fixture; assigning a fresh open() result destroys the old Client, which is how
  // these tests simulate a reopen.
  std::unique_ptr<Client> a_;
};

// A new group starts at epoch 0 and is active. Its only member is the creating device, and the key
// listed for that member is the client's own signature key.
TEST_F(GroupTest, FreshGroup) {
  CORE_OK(a_->create_group(kGroup));
  EXPECT_EQ(*a_->epoch(kGroup), 0u);
  EXPECT_TRUE(*a_->is_active(kGroup));
  EXPECT_EQ(*a_->members(kGroup), std::vector<DeviceRef>{dev("alice", "d1")});
  EXPECT_EQ(*a_->member_keys(kGroup), (std::vector<MemberKey>{{dev("alice", "d1"), a_->signature_key()}}));
  EXPECT_EQ(a_->signature_key().size(), 32u);
}

// The empty id is refused before anything is stored. The duplicate check must also consult
// storage: after the reopen the in-memory map is empty, yet the id is still refused.
TEST_F(GroupTest, CreateRefusals) {
  EXPECT_EQ(error_of(a_->create_group({})), "invalid input: group id must not be empty");
  // A refused create leaves no entry in the in-memory map.
  EXPECT_TRUE(a_->groups.empty());
  CORE_OK(a_->create_group(kGroup));
  EXPECT_EQ(error_of(a_->create_group(kGroup)), "invalid input: a group with this id already exists");
  a_ = open("a", dev("alice", "d1"));
  EXPECT_EQ(error_of(a_->create_group(kGroup)), "invalid input: a group with this id already exists")
      << "found in storage after a reopen";
  // Refusing the duplicate after the reopen does not load the stored group into memory either.
  EXPECT_TRUE(a_->groups.empty());
}

// Every call here is made on an id that was never created. The results are captured while the
// array is built, before the loop checks them.
TEST_F(GroupTest, UnknownGroup) {
  const mls::Bytes ghost = bytes("ghost");
  const struct {
    const char* what;
    std::string error;
  } cases[] = {
      {"epoch", error_of(a_->epoch(ghost))},
      {"is_active", error_of(a_->is_active(ghost))},
      {"members", error_of(a_->members(ghost))},
      {"member_keys", error_of(a_->member_keys(ghost))},
      {"encrypt", error_of(a_->encrypt(ghost, {}))},
      {"export", error_of(a_->export_secret(ghost, kLabel, {}, 32))},
      {"export pending", error_of(a_->export_pending_secret(ghost, kLabel, {}, 32))},
      {"remove", error_of(a_->remove_members(ghost, {dev("b", "d")}))},
      {"commit", error_of(a_->commit_change(ghost, {}, {}, {}))},
      {"merge", error_of(merge_pending_commit(*a_, ghost))},
      {"discard", error_of(a_->discard_pending_commit(ghost))},
  };
  // The what field names the call in the failure message, so a failing case can be told apart from
  // the others.
  for (const auto& k : cases) EXPECT_EQ(k.error, "unknown group") << k.what;
  // The length is checked before the group.
  EXPECT_EQ(error_of(a_->export_secret(ghost, kLabel, {}, 0)), "invalid input: exported secrets are 1 to 64 bytes");
  // Lookups of an unknown id add no entries to the map.
  EXPECT_TRUE(a_->groups.empty());
}

// Lengths from 1 to 64 are accepted. The same label, context and length give the same bytes within
// an epoch, and another context gives different bytes.
TEST_F(GroupTest, Exports) {
  CORE_OK(a_->create_group(kGroup));
  const mls::Bytes ctx = bytes("chat-1");
  // 0 and 65 are the values just outside the accepted range of 1 to 64.
  for (uint32_t bad : {0u, 65u})
    EXPECT_EQ(error_of(a_->export_secret(kGroup, kLabel, ctx, bad)),
              "invalid input: exported secrets are 1 to 64 bytes");
  EXPECT_EQ(a_->export_secret(kGroup, kLabel, ctx, 64)->size(), 64u);
  // This export is compared with a second export of the same inputs; equal bytes show that an
  // export is repeatable within one epoch.
  const mls::SecretBytes one = CORE_OK(a_->export_secret(kGroup, kLabel, ctx, 32));
  EXPECT_TRUE(one.view().size() == 32 &&
              std::ranges::equal(one.view(), a_->export_secret(kGroup, kLabel, ctx, 32)->view()));
  EXPECT_FALSE(std::ranges::equal(one.view(), a_->export_secret(kGroup, kLabel, bytes("other"), 32)->view()));

  // A pending export needs a pending commit. Once one exists, it yields the secret the merged
  // epoch will have, while export_secret keeps giving the current epoch's secret until the merge.
  EXPECT_EQ(error_of(a_->export_pending_secret(kGroup, kLabel, ctx, 32)), "invalid input: there is no pending commit");
  CORE_OK(a_->commit_change(kGroup, {}, {}, {}));
  const mls::SecretBytes pending = CORE_OK(a_->export_pending_secret(kGroup, kLabel, ctx, 32));
  EXPECT_TRUE(std::ranges::equal(one.view(), a_->export_secret(kGroup, kLabel, ctx, 32)->view()))
      << "the group stays in its epoch";
  CORE_OK(merge_pending_commit(*a_, kGroup));
  // After the merge the group is in the new epoch, and its plain export equals the pending export
  // taken before the merge.
  EXPECT_TRUE(std::ranges::equal(pending.view(), a_->export_secret(kGroup, kLabel, ctx, 32)->view()));
}

// Each call builds a different package (k1 != k2) and stores it, so its reference is found in the
// client's database.
TEST_F(GroupTest, KeyPackagesAreFreshAndForOneUse) {
  const mls::Bytes k1 = CORE_OK(a_->key_package()), k2 = CORE_OK(a_->key_package());
  EXPECT_NE(k1, k2);
  for (const auto& k : {k1, k2}) {
    auto msg = *parse_mls_message(k);
    const auto& kp = std::get<mls::KeyPackage>(msg.body);
    // Pins the suite that other_suite_key_package later changes away from.
    EXPECT_EQ(kp.cipher_suite, 0x0001);
    // Extensions are empty, so neither package carries the last_resort marker.
    EXPECT_TRUE(kp.extensions.empty()) << "no last_resort";
    const mls::Lifetime* life = kp.leaf_node.lifetime();
    ASSERT_TRUE(life);
    // The span between not_before and not_after must equal this exact sum, so a change to either
    // term breaks the test; where not_before lies is not checked.
    EXPECT_EQ(life->not_after - life->not_before, 3600u + 7'257'600u);
    EXPECT_EQ(kp.leaf_node.credential, a_->credential.credential);
    // The reference is computed from the parsed package and then looked up through the client's
    // own connection.
    EXPECT_TRUE(*mls::has_key_package(*a_->connection, *mls::key_package_ref(kp)));
  }
}

// --- Commits, with alice and bob in the chat's group at epoch 1.

class CommitTest : public ChatTest {
 protected:
  // ChatTest provides alice_, bob_ and the chat group. Carol is opened but not added, so her key
  // packages are valid to add.
  void SetUp() override {
    ChatTest::SetUp();
    carol_ = open("carol", dev("carol", "d1"));
    ASSERT_TRUE(carol_);
  }
  // Reads whether alice's loaded chat group holds a pending commit; it dereferences group_for's
  // result without checking it.
  bool pending() { return (*group_for(*alice_, chat_group()))->has_pending_commit(); }
  std::unique_ptr<Client> carol_;
};

// A key package of another suite that still validates: carol's, re-signed.
mls::Bytes other_suite_key_package(Client& owner) {
  // Changing only cipher_suite would break the package signature. So the TBS is re-encoded and
  // re-signed with the owner's signer, which leaves the suite as the only reason the package can
  // be refused.
  auto msg = *parse_mls_message(*owner.key_package());
  auto& kp = std::get<mls::KeyPackage>(msg.body);
  // Any value other than the 0x0001 that these key packages carry would serve here.
  kp.cipher_suite = 0x0003;
  kp.signature = *mls::sign_with_label(owner.signer, "KeyPackageTBS", *mls::encode(mls::KeyPackageTBS{kp}));
  return *mls_message_bytes(std::move(msg));
}

// Every case is refused and none leaves a pending commit. Duplicates are caught both within the
// list and against current members, this device included. Parse errors come back with the parser's
// own text.
TEST_F(CommitTest, AddRefusalsChangeNothing) {
  const mls::Bytes carol_kp = *carol_->key_package();
  const mls::Bytes bob_kp = *bob_->key_package();
  // Two bytes run out before a whole message is read, hence EndOfStream.
  mls::Bytes garbage{1, 2};
  const struct {
    const char* what;
    std::vector<mls::Bytes> kps;
    const char* error;
  } cases[] = {
      {"none", {}, "invalid input: no key packages to add"},
      {"twice", {carol_kp, carol_kp}, "invalid input: a commit that adds carol/d1, which is already in the group"},
      {"a member", {bob_kp}, "invalid input: a commit that adds bob/d1, which is already in the group"},
      {"this device",
       {*alice_->key_package()},
       "invalid input: a commit that adds alice/d1, which is already in the group"},
      {"not a message", {garbage}, "invalid input: EndOfStream"},
      {"a group message", {message_from(*alice_, "x")}, "invalid input: expected a key package"},
      {"other suite", {other_suite_key_package(*carol_)}, "invalid input: key package uses another ciphersuite"},
  };
  for (const auto& k : cases) {
    EXPECT_EQ(error_of(alice_->add_members(chat_group(), k.kps)), k.error) << k.what;
    EXPECT_FALSE(pending()) << k.what;
  }
  // In one combined commit a device the same commit removes may come back.
  auto readd = alice_->commit_change(chat_group(), {bob_kp}, {dev("bob", "d1")}, {});
  EXPECT_TRUE(readd.ok()) << error_of(readd);
  EXPECT_TRUE(readd.ok() && readd->welcome);
}

// A second add while a commit is pending is refused with the protocol code. By contrast,
// commit_change replaces a pending commit, as ChangeCommitsAndTheirChange shows.
TEST_F(CommitTest, AddThenAddAgainBeforeTheMerge) {
  auto added = CORE_OK(alice_->add_members(chat_group(), {*carol_->key_package()}));
  EXPECT_TRUE(added.welcome);
  EXPECT_TRUE(pending());
  // Dave's Client is a temporary destroyed at the end of the statement; only its key package bytes
  // are used.
  auto again = alice_->add_members(chat_group(), {*open("dave", dev("dave", "d1"))->key_package()});
  EXPECT_EQ(core_error_code(again.error()), "protocol");
}

// Every device must be a member, so in the two-device call bob/d1 passes and bob/d2 is the one
// named. Removing one's own device gets the protocol code, and no refusal leaves a pending commit.
TEST_F(CommitTest, RemoveRefusals) {
  EXPECT_EQ(error_of(alice_->remove_members(chat_group(), {})), "invalid input: no devices to remove");
  EXPECT_EQ(error_of(alice_->remove_members(chat_group(), {dev("carol", "d1")})),
            "invalid input: carol/d1 is not in the group");
  EXPECT_EQ(error_of(alice_->remove_members(chat_group(), {dev("bob", "d1"), dev("bob", "d2")})),
            "invalid input: bob/d2 is not in the group");
  EXPECT_EQ(core_error_code(alice_->remove_members(chat_group(), {dev("alice", "d1")}).error()), "protocol");
  EXPECT_FALSE(pending());
}

TEST_F(CommitTest, ChangeCommitsAndTheirChange) {
  auto empty = CORE_OK(alice_->commit_change(chat_group(), {}, {}, mls::as_bytes("first")));
  // A commit with no adds has no welcome, even when it carries a change.
  EXPECT_FALSE(empty.welcome);
  // A new commit replaces the pending one and its change.
  CORE_OK(alice_->commit_change(chat_group(), {}, {}, mls::as_bytes("second")));
  // The summary describes the commit that was pending when merge ran: its change is "second", its
  // sender is this device, and the epoch moves from 1 to 2.
  CommitSummary s = CORE_OK(merge_pending_commit(*alice_, chat_group()));
  EXPECT_EQ(text(s.change), "second");
  EXPECT_EQ(s.sender, dev("alice", "d1"));
  EXPECT_EQ(s.epoch, 2u);
  EXPECT_EQ(error_of(merge_pending_commit(*alice_, chat_group())), "invalid input: there is no pending commit");

  // A later commit without a change reports none: each merge reports what
  // its own commit carried.
  auto kp = CORE_OK(carol_->key_package());
  CORE_OK(alice_->add_members(chat_group(), {kp}));
  // The add carried no change, so the summary's change is empty bytes rather than the earlier
  // "second".
  EXPECT_EQ(CORE_OK(merge_pending_commit(*alice_, chat_group())).change, mls::Bytes{});

  // The change is kept with the pending commit, so it survives a reopen.
  CORE_OK(alice_->commit_change(chat_group(), {}, {dev("bob", "d1")}, mls::as_bytes("third")));
  // The reopen drops the in-memory group. The merge still finds the stored pending commit with its
  // change, and reports the removal.
  alice_ = open("alice", dev("alice", "d1"));
  s = CORE_OK(merge_pending_commit(*alice_, chat_group()));
  EXPECT_EQ(text(s.change), "third");
  EXPECT_EQ(s.removed, std::vector<DeviceRef>{dev("bob", "d1")});
  EXPECT_EQ(*alice_->members(chat_group()), (std::vector<DeviceRef>{dev("alice", "d1"), dev("carol", "d1")}));
}

// Discarding with nothing pending succeeds. Discarding a real commit clears it, and the epoch
// stays at 1.
TEST_F(CommitTest, Discard) {
  CORE_OK(alice_->discard_pending_commit(chat_group()));
  CORE_OK(alice_->commit_change(chat_group(), {}, {}, mls::as_bytes("d")));
  CORE_OK(alice_->discard_pending_commit(chat_group()));
  EXPECT_FALSE(pending());
  EXPECT_EQ(*alice_->epoch(chat_group()), 1u);
}

// Trace: alice is leaf 0, bob leaf 1 and carol leaf 2. Removing bob frees leaf 1, and dave takes
// it, so members lists dave before carol.
TEST_F(CommitTest, MembersFollowLeafOrder) {
  auto add = CORE_OK(alice_->add_members(chat_group(), {*carol_->key_package()}));
  CORE_OK(merge_pending_commit(*alice_, chat_group()));
  CORE_OK(alice_->remove_members(chat_group(), {dev("bob", "d1")}));
  CORE_OK(merge_pending_commit(*alice_, chat_group()));
  CORE_OK(alice_->add_members(chat_group(), {*open("dave", dev("dave", "d1"))->key_package()}));
  CORE_OK(merge_pending_commit(*alice_, chat_group()));
  EXPECT_EQ(*alice_->members(chat_group()),
            (std::vector<DeviceRef>{dev("alice", "d1"), dev("dave", "d1"), dev("carol", "d1")}));
}

// --- Processing

class ProcessTest : public CommitTest {};

// Bob is fed each bad message, then still decrypts hello. This shows the failures left his state
// as it was.
TEST_F(ProcessTest, MessagesThatDoNotProcessChangeNothing) {
  const mls::Bytes hello = message_from(*alice_, "hello");
  mls::Bytes trailing = hello, wire6 = hello;
  trailing.push_back(0);
  wire6[3] = 6;  // version (2 bytes), then the wire format (2 bytes)
  // Alice's add stays pending and unmerged, so her group, and the epoch hello was sent in, do not
  // move.
  const mls::Bytes welcome = *CORE_OK(alice_->add_members(chat_group(), {*carol_->key_package()})).welcome;
  // Only alice has this group, so bob, processing a message from it, reports an unknown group.
  CORE_OK(alice_->create_group(bytes("ghost")));
  const mls::Bytes ghost = *alice_->encrypt(bytes("ghost"), {});
  const struct {
    const char* what;
    mls::Bytes message;
    const char* error;
  } cases[] = {
      {"empty", {}, "invalid input: EndOfStream"},
      {"extra byte", trailing, "invalid input: TrailingData"},
      {"wire format 6", wire6, "invalid input: UnknownValue(6)"},
      {"welcome", welcome, "invalid input: Wrong wire format"},
      {"unknown group", ghost, "unknown group"},
  };
  // The error text shows which stage refused the message: reading, wire format, or group lookup.
  for (const auto& k : cases) EXPECT_EQ(error_of(process_message(*bob_, k.message)), k.error) << k.what;
  auto out = CORE_OK(process_message(*bob_, hello));
  ASSERT_TRUE(std::holds_alternative<ProcessOutcome::Application>(out.value));
  EXPECT_EQ(std::get<ProcessOutcome::Application>(out.value).plaintext, bytes("hello"));
}

// A client's own application message comes back with the kind "own". Its own pending commit,
// handed back, is merged and reported as a commit, and pending is then cleared.
TEST_F(ProcessTest, OwnMessagesComeBack) {
  auto out = CORE_OK(process_message(*alice_, message_from(*alice_, "me")));
  EXPECT_EQ(out.kind_text(), "own");
  // The pending commit handed back is merged, with what it carried.
  const mls::Bytes commit = CORE_OK(alice_->commit_change(chat_group(), {}, {dev("bob", "d1")}, mls::as_bytes("x"))).commit;
  // Processing the commit advances alice from epoch 1 to 2.
  out = CORE_OK(process_message(*alice_, commit));
  const auto* c = std::get_if<ProcessOutcome::Commit>(&out.value);
  ASSERT_TRUE(c);
  EXPECT_EQ(c->sender, dev("alice", "d1"));
  EXPECT_EQ(c->removed, std::vector<DeviceRef>{dev("bob", "d1")});
  EXPECT_EQ(text(c->change), "x");
  EXPECT_EQ(c->epoch, 2u);
  EXPECT_FALSE(pending());
  // Handed back again, it is of an epoch gone by.
  EXPECT_EQ(error_of(process_message(*alice_, commit)), "mls: handshake message from a past epoch");
}

// Bob learns of carol's add only from alice's commit. Alice merged it before bob processed it;
// both then stand at epoch 2.
TEST_F(ProcessTest, CommitsFromAnotherMember) {
  auto add = CORE_OK(alice_->add_members(chat_group(), {*carol_->key_package()}));
  CORE_OK(merge_pending_commit(*alice_, chat_group()));
  auto out = CORE_OK(process_message(*bob_, add.commit));
  const auto* c = std::get_if<ProcessOutcome::Commit>(&out.value);
  ASSERT_TRUE(c);
  EXPECT_EQ(c->sender, dev("alice", "d1"));
  EXPECT_EQ(c->added, std::vector<DeviceRef>{dev("carol", "d1")});
  EXPECT_TRUE(c->removed.empty());
  EXPECT_TRUE(c->change.empty());
  EXPECT_EQ(c->epoch, 2u);

  // Carol joins; bob removes alice; carol sees the removal.
  ASSERT_EQ(error_of(join_from_welcome(*carol_, *add.welcome, nullptr)), "");
  // Bob merges his removal of alice so that he, like carol, moves past epoch 2.
  const mls::Bytes removal = CORE_OK(bob_->remove_members(chat_group(), {dev("alice", "d1")})).commit;
  CORE_OK(merge_pending_commit(*bob_, chat_group()));
  out = CORE_OK(process_message(*carol_, removal));
  c = std::get_if<ProcessOutcome::Commit>(&out.value);
  ASSERT_TRUE(c);
  EXPECT_EQ(c->removed, std::vector<DeviceRef>{dev("alice", "d1")});

  // Alice is told she was removed; her group stays, inactive.
  out = CORE_OK(process_message(*alice_, removal));
  ASSERT_TRUE(std::holds_alternative<ProcessOutcome::Removed>(out.value));
  EXPECT_EQ(std::get<ProcessOutcome::Removed>(out.value).sender, dev("bob", "d1"));
  EXPECT_FALSE(*alice_->is_active(chat_group()));
  EXPECT_EQ(core_error_code(alice_->encrypt(chat_group(), {}).error()), "protocol");
  EXPECT_EQ(core_error_code(alice_->export_secret(chat_group(), kLabel, {}, 32).error()), "protocol");
}

// --- Joining

class JoinTest : public CommitTest {
 protected:
  // Bob is removed by alice, who then adds a new key package of `device`;
  // the Welcome of that commit. Alice's epoch is then 3.
  mls::Bytes remove_bob_and_welcome(Client& device) {
    // The results are dereferenced without checks; the EXPECTs record failures and go on. Epoch
    // trace: 1, then 2 after the removal, then 3 after the add. An empty welcome is returned if
    // the add fails.
    const mls::Bytes removal = alice_->remove_members(chat_group(), {dev("bob", "d1")})->commit;
    EXPECT_TRUE(merge_pending_commit(*alice_, chat_group()).ok());
    // Bob processes his removal, so his group becomes inactive, which a rejoin requires.
    EXPECT_EQ(process_message(*bob_, removal)->kind_text(), "removed");
    auto add = alice_->add_members(chat_group(), {*device.key_package()});
    EXPECT_TRUE(merge_pending_commit(*alice_, chat_group()).ok());
    return add.ok() ? *add->welcome : mls::Bytes{};
  }
  // Builds a server view at the given epoch that lists alice/d1 and bob/d1.
  ServerView view(uint64_t epoch) { return {epoch, {dev("alice", "d1"), dev("bob", "d1")}}; }
};

// A key package in place of a welcome is refused. A successful join returns the chat's id, and a
// second join with the same welcome is refused with the protocol code.
TEST_F(JoinTest, PlainJoinRefusals) {
  EXPECT_EQ(error_of(join_from_welcome(*carol_, *carol_->key_package(), nullptr)),
            "invalid input: expected a welcome message");
  const mls::Bytes welcome = *CORE_OK(alice_->add_members(chat_group(), {*carol_->key_package()})).welcome;
  EXPECT_EQ(text(CORE_OK(join_from_welcome(*carol_, welcome, nullptr))), std::string(kChat));
  EXPECT_EQ(core_error_code(join_from_welcome(*carol_, welcome, nullptr).error()), "protocol");
  // Carol's member list includes herself from the welcome, although alice never merged the add.
  EXPECT_EQ(*carol_->members(chat_group()),
            (std::vector<DeviceRef>{dev("alice", "d1"), dev("bob", "d1"), dev("carol", "d1")}));
}

TEST_F(JoinTest, RejoinChecks) {
  // Never in the group; still active in it.
  const mls::Bytes to_carol = *CORE_OK(alice_->add_members(chat_group(), {*carol_->key_package()})).welcome;
  // The view matches the epoch and lists carol, so only the never-in-the-group check can refuse.
  ServerView v{2, {dev("alice", "d1"), dev("bob", "d1"), dev("carol", "d1")}};
  EXPECT_EQ(error_of(carol_->rejoin_chat(kChat, to_carol, 2, v)),
            "invalid input: a welcome to join again a group this device was never in");
  // Discarding returns alice to a state without a pending commit at epoch 1, ready for the next
  // attempt.
  CORE_OK(alice_->discard_pending_commit(chat_group()));
  // Removed and added back in one commit that bob has not seen: still active.
  const mls::Bytes while_active =
      *CORE_OK(alice_->commit_change(chat_group(), {*bob_->key_package()}, {dev("bob", "d1")}, {})).welcome;
  EXPECT_EQ(error_of(bob_->rejoin_chat(kChat, while_active, 2, view(2))),
            "invalid input: a welcome for a group this device is already in");
  CORE_OK(alice_->discard_pending_commit(chat_group()));

  const mls::Bytes welcome = remove_bob_and_welcome(*bob_);
  const struct {
    const char* what;
    ServerView view;
    const char* error;
  } cases[] = {
      {"epoch", view(4), "invalid input: a welcome to epoch 3 of a group the server has at epoch 4"},
      {"unlisted",
       {3, {dev("alice", "d1")}},
       "invalid input: a welcome to a group with bob/d1 in it, which the server does not list"},
      {"no members",
       {3, {}},
       "invalid input: a welcome to a group with alice/d1 in it, which the server does not list"},
  };
  for (const auto& k : cases) {
    // Refused rejoins leave bob with no loaded group, still inactive, and his handled_through
    // still at 1 despite the 9 passed.
    EXPECT_EQ(error_of(bob_->rejoin_chat(kChat, welcome, 9, k.view)), k.error) << k.what;
    EXPECT_TRUE(bob_->groups.empty()) << k.what;
    EXPECT_FALSE(*bob_->is_active(chat_group())) << k.what;
    EXPECT_EQ(*handled_through(*bob_, kChat), 1u) << k.what;
  }
  // Server members the welcome does not contain, such as zed, are allowed.
  ServerView extra = view(3);
  extra.members.push_back(dev("zed", "d1"));
  CORE_OK(bob_->rejoin_chat(kChat, welcome, 9, extra));
  EXPECT_TRUE(*bob_->is_active(chat_group()));
  EXPECT_EQ(*bob_->epoch(chat_group()), 3u);
  // A successful rejoin raises handled_through from 1 to the 9 passed in.
  EXPECT_EQ(*handled_through(*bob_, kChat), 9u);
  // rfind with position 0 checks only for the "mls: " prefix; the second use of the welcome fails
  // inside the MLS layer.
  EXPECT_EQ(error_of(bob_->rejoin_chat(kChat, welcome, 9, view(3))).rfind("mls: ", 0), 0u)
      << "its key package is used up";
}

// Bob keeps the signing key he learned for carol/d1. When carol/d1 comes back with a new key,
// bob's rejoin is refused, while the new device itself may join.
TEST_F(JoinTest, RejoinWithAnotherSigningKey) {
  // Carol joins and bob learns her key; then bob is removed.
  auto add = CORE_OK(alice_->add_members(chat_group(), {*carol_->key_package()}));
  CORE_OK(merge_pending_commit(*alice_, chat_group()));
  ASSERT_EQ(process_message(*bob_, add.commit)->kind_text(), "commit");
  const mls::Bytes removal = CORE_OK(alice_->remove_members(chat_group(), {dev("bob", "d1")})).commit;
  CORE_OK(merge_pending_commit(*alice_, chat_group()));
  ASSERT_EQ(process_message(*bob_, removal)->kind_text(), "removed");
  // carol/d1 comes back from a new database, with a new signing key, in the
  // commit that welcomes bob back.
  auto carol_again = open("carol-new", dev("carol", "d1"));
  const mls::Bytes welcome =
      *CORE_OK(alice_->commit_change(chat_group(), {*carol_again->key_package(), *bob_->key_package()},
                                     {dev("carol", "d1")}, {}))
           .welcome;
  CORE_OK(merge_pending_commit(*alice_, chat_group()));
  // Epoch trace: 1, then 2 after carol's add, 3 after bob's removal, and 4 after the combined
  // commit.
  const ServerView v{4, {dev("alice", "d1"), dev("bob", "d1"), dev("carol", "d1")}};
  EXPECT_EQ(error_of(bob_->rejoin_chat(kChat, welcome, 5, v)),
            "invalid input: a welcome to a group where carol/d1 signs with another key");
  EXPECT_FALSE(*bob_->is_active(chat_group()));
  // A device new to the group may have any key: carol's new database joins.
  CORE_OK(carol_again->join_chat(kChat, welcome, 5));
}

// Each refused join_chat puts the consumed key package back and leaves no group, either stored or
// loaded. The kMaxSeq + 1 case shows the sequence bound is enforced.
TEST_F(JoinTest, ChatJoinRefusalsRollBack) {
  const mls::Bytes kp = *carol_->key_package();
  const mls::KeyPackage parsed = *parse_key_package(kp);
  // The reference comes from the parsed package, so the test can check storage directly.
  const mls::Bytes ref = *mls::key_package_ref(parsed);
  const mls::Bytes welcome = *CORE_OK(alice_->add_members(chat_group(), {kp})).welcome;
  const struct {
    std::string_view chat;
    uint64_t through;
    const char* error;
  } cases[] = {
      {"chat-2", 1, "invalid input: the welcome is for another chat"},
      {kChat, kMaxSeq + 1, "invalid input: sequence number out of range"},
  };
  for (const auto& k : cases) {
    EXPECT_EQ(error_of(carol_->join_chat(k.chat, welcome, k.through)), k.error);
    EXPECT_TRUE(*mls::has_key_package(*carol_->connection, ref)) << "the key package is back";
    EXPECT_FALSE(*mls::Group::exists(*carol_->connection, chat_group()));
    EXPECT_TRUE(carol_->groups.empty());
  }
  // Entries at 41 and 42 are recorded before the join, so the watermark can advance past the
  // through value.
  CORE_OK(carol_->record(kChat, 41, EntryKind::Notice, std::nullopt, std::nullopt, 0, {}));
  CORE_OK(carol_->record(kChat, 42, EntryKind::Notice, std::nullopt, std::nullopt, 0, {}));
  // Trace: the watermark is raised to 40, then moves over the recorded 41 and 42 and ends at 42. A
  // successful join removes the key package for good.
  CORE_OK(carol_->join_chat(kChat, welcome, 40));
  EXPECT_EQ(*handled_through(*carol_, kChat), 42u) << "raised to 40, then over 41 and 42";
  EXPECT_FALSE(*mls::has_key_package(*carol_->connection, ref));
}

// join_chat only raises the watermark: an earlier 55 stays when 40 is passed.
TEST_F(JoinTest, ChatJoinNeverLowersTheWatermark) {
  CORE_OK(raise_handled_through(*carol_, kChat, 55));
  const mls::Bytes welcome = *CORE_OK(alice_->add_members(chat_group(), {*carol_->key_package()})).welcome;
  CORE_OK(carol_->join_chat(kChat, welcome, 40));
  EXPECT_EQ(*handled_through(*carol_, kChat), 55u);
}

}  // namespace
}  // namespace quorin::core
