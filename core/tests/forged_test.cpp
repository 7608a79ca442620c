// The core's identity rules against messages that this device's own engine
// never makes but a hostile or foreign member could: a leaf handed to another
// device, a device added twice, a message from a leaf that was blank in its
// epoch, a Welcome holding one device twice. Each is built with the members' own keys
// (forge.h) and taken by a device through the paths the app uses.
#include <functional>

#include "core/commit.h"
#include "core/history.h"
#include "core/join.h"
#include "core/process.h"
#include "core/tests/device_fixture.h"
#include "core/tests/forge.h"
#include "core/tests/three_members.h"

namespace quorin::core {
namespace {

using namespace test;

const std::string kOtherDevice = "invalid input: a commit that gives a leaf to another device";
const std::string kNotInGroup = "invalid input: an update to a leaf that is not in the group";

std::string already_in(const char *device) {
  return fmt::format("invalid input: a commit that adds {}, which is already in the group", device);
}

class ForgedTest : public ThreeMemberChat {
 public:
  // Hands a proposal to a device's engine alone, as a device without the
  // core's checks would take it, into its proposal store.
  void engine_keeps(Client &c, const mls::Bytes &proposal) {
    auto processed = engine(c).process_message(*parse_mls_message(proposal));
    ASSERT_TRUE(processed.ok()) << processed.error().text;
    ASSERT_TRUE(processed->proposal);
    ASSERT_TRUE(engine(c).store_pending_proposal(*processed->proposal).ok());
  }

  // Carol's engine commits what its proposal store holds and `options`,
  // without the core's checks.
  mls::Bytes carol_commits(const mls::CommitOptions &options = {}) {
    auto out = engine(*carol_).commit(carol_->signer, options);
    EXPECT_TRUE(out.ok()) << (out.ok() ? "" : out.error().text);
    return out.ok() ? *mls_message_bytes(std::move(out->commit)) : mls::Bytes{};
  }

  // Bob's Update proposal naming `device` for his leaf, kept by carol's and
  // alice's engines, and carol's commit of it.
  mls::Bytes bob_update_as(const DeviceRef &device) {
    const mls::Bytes proposal = send_as(
        *bob_, chat_group(), mls::Proposal{mls::Update{updated_leaf(*bob_, chat_group(), credential_of(device))}});
    engine_keeps(*carol_, proposal);
    engine_keeps(*alice_, proposal);
    return carol_commits();
  }

  // Carol's commit whose update path names `device` for her leaf.
  mls::Bytes carol_path_as(const DeviceRef &device) {
    return with_own_credential(*carol_, chat_group(), credential_of(device), [&](mls::Group &g) {
      mls::CommitOptions options;
      options.force_path = true;
      auto out = g.commit(carol_->signer, options);
      EXPECT_TRUE(out.ok()) << (out.ok() ? "" : out.error().text);
      return out.ok() ? *mls_message_bytes(std::move(out->commit)) : mls::Bytes{};
    });
  }

  // Carol's commit adding these key packages and removing these leaves.
  mls::Bytes carol_changes(std::vector<mls::KeyPackage> adds, std::vector<uint32_t> removes = {}) {
    mls::CommitOptions options;
    options.adds = std::move(adds);
    options.removes = std::move(removes);
    return carol_commits(options);
  }

  // An external commit of dave with an update path, as a PublicMessage.
  mls::Bytes external_commit_of_dave() {
    auto dave = open("dave", dev("dave", "d1"));
    const mls::KeyPackage kp = *parse_key_package(MUST(dave->key_package()));
    const mls::GroupContext ctx = engine(*alice_).context();
    mls::Commit commit;
    commit.proposals.push_back(mls::ProposalOrRef{mls::Proposal{mls::ExternalInit{mls::Bytes(32, 1)}}});
    commit.path = mls::UpdatePath{kp.leaf_node, {}};
    mls::FramedContent fc{ctx.group_id, ctx.epoch, mls::Sender{mls::NewMemberCommitSender{}}, {}, std::move(commit)};
    auto ac = *mls::sign_content(mls::WireFormat::mls_public_message, std::move(fc), ctx, dave->signer);
    ac.auth.confirmation_tag = mls::Bytes(32, 0);
    return *mls_message_bytes(mls::MLSMessage{mls::kMls10, *mls::protect_public(ac, ctx, {})});
  }
};

// --- One message to alice, refused or (for the genuine forms) taken.

struct Forgery {
  const char *name;
  std::function<mls::Bytes(ForgedTest &)> forge;
  std::string error;  // empty: a genuine message, which alice takes
  // Whether the message leaves bob in the group, at alice's epoch, to send
  // the genuine messages afterwards; carol sends them otherwise.
  bool bob_sends_after = true;
};

void PrintTo(const Forgery &f, std::ostream *os) { *os << f.name; }

class ForgedMessageTest : public ForgedTest, public ::testing::WithParamInterface<Forgery> {};

TEST_P(ForgedMessageTest, RefusedWithoutChangingTheGroup) {
  const Forgery &f = GetParam();
  const mls::Bytes message = f.forge(*this);
  ASSERT_FALSE(message.empty());
  if (f.error.empty()) {
    auto entry = CORE_OK(alice_->receive(kChat, next_seq_++, 7, message, false));
    ASSERT_TRUE(entry);
    EXPECT_NE(entry->kind, EntryKind::Undecryptable) << text(entry->body);
    if (engine(*carol_).has_pending_commit()) ASSERT_TRUE(engine(*carol_).merge_pending_commit().ok());
    EXPECT_EQ(*alice_->members(chat_group()), *carol_->members(chat_group()));
  } else {
    ASSERT_NO_FATAL_FAILURE(expect_refused(message, f.error));
  }
  if (f.bob_sends_after && !f.error.empty()) {
    expect_genuine_from(*bob_);
  } else {
    if (engine(*carol_).has_pending_commit()) ASSERT_TRUE(engine(*carol_).clear_pending_commit().ok());
    expect_genuine_from(*carol_);
  }
}

const Forgery kForgeries[] = {
    // An Update proposal committed by another member.
    {"UpdateToAnotherDeviceOfTheSameUser", [](ForgedTest &t) { return t.bob_update_as(dev("bob", "d2")); },
     kOtherDevice},
    {"UpdateToAnotherMembersDevice", [](ForgedTest &t) { return t.bob_update_as(dev("carol", "d1")); }, kOtherDevice},
    {"UpdateKeepingTheDevice", [](ForgedTest &t) { return t.bob_update_as(dev("bob", "d1")); }, ""},
    // The committer's own update path.
    {"PathToAnotherDeviceOfTheSameUser", [](ForgedTest &t) { return t.carol_path_as(dev("carol", "d2")); },
     kOtherDevice},
    {"PathToADeviceOutsideTheGroup", [](ForgedTest &t) { return t.carol_path_as(dev("dave", "d1")); }, kOtherDevice},
    {"PathKeepingTheDevice", [](ForgedTest &t) { return t.carol_path_as(dev("carol", "d1")); }, ""},
    // Adds of devices that are in the group, or added twice.
    {"AddOfAMemberFromANewDatabase",
     [](ForgedTest &t) { return t.carol_changes({t.key_package_of("bob-new", dev("bob", "d1"))}); },
     already_in("bob/d1")},
    {"AddOfTheReceivingDevice",
     [](ForgedTest &t) { return t.carol_changes({t.key_package_of("alice-new", dev("alice", "d1"))}); },
     already_in("alice/d1")},
    {"AddOfOneDeviceTwice",
     [](ForgedTest &t) {
       return t.carol_changes(
           {t.key_package_of("dave", dev("dave", "d1")), t.key_package_of("dave-new", dev("dave", "d1"))});
     },
     already_in("dave/d1")},
    {"RemoveAndAddAgain",
     [](ForgedTest &t) { return t.carol_changes({t.key_package_of("bob-new", dev("bob", "d1"))}, {1}); }, "", false},
    // A commit from outside the group: the engine takes no external commit,
    // so the core's own rule for it is checked below on a staged commit.
    {"ExternalCommitWithAPath", [](ForgedTest &t) { return t.external_commit_of_dave(); },
     "mls: external commits are not supported"},
};

INSTANTIATE_TEST_SUITE_P(Forged, ForgedMessageTest, ::testing::ValuesIn(kForgeries),
                         [](const ::testing::TestParamInfo<Forgery> &info) { return std::string(info.param.name); });

// --- A late message is read by the members of the epoch it was sent in:
// bob's last words, sent just before alice's commit removes him, whoever
// takes bob's leaf in that commit and in whatever order a device reads.

enum class Reading { ByTheRemover, AfterTheRemoval, InOrder };

struct LateMessage {
  const char *name;
  Reading reading;
  // A device the removal adds, into bob's leaf, from a database of its own.
  std::optional<std::pair<const char *, DeviceRef>> taking_the_leaf;
};

void PrintTo(const LateMessage &m, std::ostream *os) { *os << m.name; }

class LateMessageTest : public ForgedTest, public ::testing::WithParamInterface<LateMessage> {};

TEST_P(LateMessageTest, IsReadAsItsSenderSentIt) {
  const LateMessage &c = GetParam();
  const mls::Bytes last_words = message_from(*bob_, "last words");  // seq 3, epoch 2
  std::vector<mls::Bytes> adds;
  if (c.taking_the_leaf) adds.push_back(MUST(open(c.taking_the_leaf->first, c.taking_the_leaf->second)->key_package()));
  const mls::Bytes removal = CORE_OK(alice_->commit_change(chat_group(), adds, {dev("bob", "d1")}, {})).commit;
  CORE_OK(alice_->commit_accepted(kChat, 4, 0));  // made before alice fetched seq 3

  Client &reader = c.reading == Reading::ByTheRemover ? *alice_ : *carol_;
  if (c.reading == Reading::AfterTheRemoval) {
    EXPECT_EQ(CORE_OK(carol_->receive(kChat, 4, 0, removal, false))->kind, EntryKind::Commit);
  }
  EXPECT_EQ(CORE_OK(reader.receive(kChat, 3, 0, last_words, false)),
            (HistoryEntry{std::string(kChat), 3, EntryKind::Message, "bob", "d1", 0, bytes("last words"),
                          bob_->signature_key(), false}));
  if (c.reading == Reading::InOrder) {
    EXPECT_EQ(CORE_OK(carol_->receive(kChat, 4, 0, removal, false))->kind, EntryKind::Commit);
  }

  EXPECT_EQ(*handled_through(reader, kChat), 4u);
  EXPECT_EQ(seen(reader), seen(*alice_));
  std::vector<DeviceRef> members{dev("alice", "d1"), dev("carol", "d1")};
  if (c.taking_the_leaf) members.insert(members.begin() + 1, c.taking_the_leaf->second);
  EXPECT_EQ(seen(reader).members, members);
}

const LateMessage kLateMessages[] = {
    {"ByTheRemover", Reading::ByTheRemover, std::nullopt},
    {"ByAMemberThatTookTheRemovalFirst", Reading::AfterTheRemoval, std::nullopt},
    {"ByAMemberReadingInOrder", Reading::InOrder, std::nullopt},
    {"ByTheRemoverOnceAnotherDeviceHoldsTheLeaf", Reading::ByTheRemover, std::pair{"erin", dev("erin", "d1")}},
    {"ByAMemberOnceAnotherDeviceHoldsTheLeaf", Reading::AfterTheRemoval, std::pair{"erin", dev("erin", "d1")}},
    {"ByTheRemoverOnceTheSenderIsBackWithAnotherKey", Reading::ByTheRemover, std::pair{"bob-new", dev("bob", "d1")}},
};

INSTANTIATE_TEST_SUITE_P(Late, LateMessageTest, ::testing::ValuesIn(kLateMessages),
                         [](const ::testing::TestParamInfo<LateMessage> &info) { return std::string(info.param.name); });

// A message from a leaf that was blank in its own epoch has no key to be
// read with, now or once its epoch is past.
TEST_F(ForgedTest, ApplicationFromALeafBlankInItsEpoch) {
  auto carol_commits = [&](const std::vector<DeviceRef> &removed) {
    const mls::Bytes commit = CORE_OK(carol_->commit_change(chat_group(), {}, removed, {})).commit;
    CORE_OK(merge_pending_commit(*carol_, chat_group()));
    EXPECT_EQ(CORE_OK(alice_->receive(kChat, next_seq_++, 0, commit, false))->kind, EntryKind::Commit);
  };
  carol_commits({dev("bob", "d1")});
  const mls::Bytes from_blank = sent_in_the_name_of(*carol_, chat_group(), 1, "from nobody");  // epoch 3
  const std::string error = "mls: sender leaf 1 is not a member";
  ASSERT_NO_FATAL_FAILURE(expect_refused(from_blank, error));
  carol_commits({});
  ASSERT_NO_FATAL_FAILURE(expect_refused(from_blank, error));
  expect_genuine_from(*carol_);
}

// --- Proposals: every one that a member genuinely signed is kept, whatever
// else is held; a commit of alice's carries only those that keep it valid.

TEST_F(ForgedTest, HeldProposalsThatBreakTheRulesAreLeftOutOfOwnCommits) {
  auto update_as = [&](const DeviceRef &device) {
    return send_as(*bob_, chat_group(),
                   mls::Proposal{mls::Update{updated_leaf(*bob_, chat_group(), credential_of(device))}});
  };
  auto add_of = [&](const std::string &file, const DeviceRef &device) {
    auto m = engine(*bob_).propose(bob_->signer, mls::Proposal{mls::Add{key_package_of(file, device)}});
    EXPECT_TRUE(m.ok()) << (m.ok() ? "" : m.error().text);
    return *mls_message_bytes(std::move(*m));
  };
  auto remove_of_carol = [&] {
    auto m = engine(*bob_).propose(bob_->signer, mls::Proposal{mls::Remove{2}});
    EXPECT_TRUE(m.ok()) << (m.ok() ? "" : m.error().text);
    return *mls_message_bytes(std::move(*m));
  };
  const mls::Bytes held[] = {
      update_as(dev("bob", "d2")),            // hands bob's leaf to another device
      update_as(dev("bob", "d1")),            // keeps it
      add_of("bob-new", dev("bob", "d1")),    // a member
      add_of("dave", dev("dave", "d1")),      //
      add_of("dave-new", dev("dave", "d1")),  // a device added already
      remove_of_carol(),                      //
      add_of("carol-new", dev("carol", "d1")),  // a member whose removal is held
  };
  for (const mls::Bytes &m : held) EXPECT_EQ(CORE_OK(process_message(*alice_, m)).kind_text(), "proposal");
  EXPECT_EQ(engine(*alice_).pending_proposals().size(), std::size(held));

  auto added_by_pending = [&] {
    std::vector<DeviceRef> out;
    for (const mls::KeyPackage *kp : engine(*alice_).pending_commit()->added_key_packages())
      out.push_back(*device_ref_from_credential(kp->leaf_node.credential));
    return out;
  };
  // Her own add of a device that a held proposal adds too takes its place.
  const mls::Bytes dave_again = MUST(open("dave-again", dev("dave", "d1"))->key_package());
  for (bool combined : {false, true}) {
    CORE_OK(combined ? alice_->commit_change(chat_group(), {dave_again}, {}, {})
                     : alice_->add_members(chat_group(), {dave_again}));
    EXPECT_EQ(added_by_pending(), (std::vector<DeviceRef>{dev("carol", "d1"), dev("dave", "d1")}));
    CORE_OK(alice_->discard_pending_commit(chat_group()));
  }

  // Her next commit carries what she kept that is valid: bob's update, dave
  // in the leaf that carol's old database leaves, and carol's new one after him.
  CORE_OK(alice_->commit_change(chat_group(), {}, {}, {}));
  EXPECT_EQ(engine(*alice_).pending_commit()->proposals().size(), 4u);
  CORE_OK(merge_pending_commit(*alice_, chat_group()));
  EXPECT_EQ(*alice_->members(chat_group()),
            (std::vector<DeviceRef>{dev("alice", "d1"), dev("bob", "d1"), dev("dave", "d1"), dev("carol", "d1")}));
}

// --- Writes to leaves that are not a member's. The engine refuses every
// message that carries one (an Update from a blank leaf or a non-member, a
// commit from a new member), so the rule is checked on staged commits built
// here, against alice's tree after bob left (leaf 1 blank).

TEST_F(ForgedTest, WritesToLeavesOutsideTheGroup) {
  const mls::Bytes removal = CORE_OK(carol_->remove_members(chat_group(), {dev("bob", "d1")})).commit;
  CORE_OK(merge_pending_commit(*carol_, chat_group()));
  ASSERT_EQ(CORE_OK(process_message(*alice_, removal)).kind_text(), "commit");
  const mls::Group &group = engine(*alice_);
  const mls::LeafNode carols = *group.leaf(2);

  auto leaf_of = [&](const char *user, const char *device) {
    mls::LeafNode leaf = carols;
    leaf.credential = credential_of(dev(user, device));
    return leaf;
  };
  auto update = [&](mls::Sender sender, mls::LeafNode leaf) {
    return mls::QueuedProposal{mls::Proposal{mls::Update{std::move(leaf)}}, mls::Bytes(32, 9), sender, true};
  };
  const mls::Sender new_member{mls::NewMemberProposalSender{}};
  const struct {
    const char *what;
    std::vector<mls::QueuedProposal> proposals;
    std::optional<mls::LeafNode> path;
    bool sender_is_member;
    uint32_t sender_leaf;
    std::string error;
  } cases[] = {
      {"update from a blank leaf", {update(mls::Sender::member(1), leaf_of("bob", "d1"))}, {}, true, 2, kNotInGroup},
      {"update from beyond the tree", {update(mls::Sender::member(9), carols)}, {}, true, 2, kNotInGroup},
      {"update from a new member", {update(new_member, leaf_of("dave", "d1"))}, {}, true, 2, kNotInGroup},
      {"path of a new member", {}, leaf_of("dave", "d1"), false, 0, kNotInGroup},
      {"path of a new member naming a leaf", {}, carols, false, 2, kNotInGroup},
      {"path from a blank leaf", {}, carols, true, 1, kNotInGroup},
      {"path from beyond the tree", {}, carols, true, 4, kNotInGroup},
      {"path from its own leaf", {}, carols, true, 2, ""},
      {"updates come before the path",
       {update(mls::Sender::member(2), leaf_of("carol", "d2"))},
       carols,
       true,
       1,
       kOtherDevice},
  };
  for (const auto &k : cases) {
    auto next = std::make_shared<mls::detail::NextEpoch>();
    next->proposals = k.proposals;
    next->path_leaf = k.path;
    const mls::StagedCommit staged = mls::detail::staged_commit_of(next);
    EXPECT_EQ(error_of(check_commit_identities(group, staged, k.sender_is_member, k.sender_leaf)), k.error) << k.what;
  }
}

// --- Welcomes whose tree holds one device twice: carol's engine adds a
// device that the group already holds, or one device from two databases.

TEST_F(ForgedTest, WelcomeWithOneDeviceTwice) {
  const struct {
    const char *what;
    std::vector<std::pair<const char *, DeviceRef>> added;  // the joiner first
    std::string error;
  } cases[] = {
      {"a member from a new database",
       {{"bob-new", dev("bob", "d1")}},
       "invalid input: a welcome to a group that has bob/d1 in it twice"},
      {"the joiner from two databases",
       {{"dave", dev("dave", "d1")}, {"dave-new", dev("dave", "d1")}},
       "invalid input: a welcome to a group that has dave/d1 in it twice"},
  };
  for (const auto &k : cases) {
    auto joiner = open(k.added[0].first, k.added[0].second);
    std::vector<mls::KeyPackage> kps{*parse_key_package(CORE_OK(joiner->key_package()))};
    const mls::Bytes ref = *mls::key_package_ref(kps[0]);
    for (size_t i = 1; i < k.added.size(); ++i) kps.push_back(key_package_of(k.added[i].first, k.added[i].second));
    auto out = engine(*carol_).add_members(carol_->signer, kps);
    ASSERT_TRUE(out.ok() && out->welcome) << k.what;
    const mls::Bytes welcome = *mls_message_bytes(std::move(*out->welcome));
    ASSERT_TRUE(engine(*carol_).clear_pending_commit().ok());

    EXPECT_EQ(error_of(joiner->join_chat(kChat, welcome, 3)), k.error) << k.what;
    EXPECT_TRUE(*mls::has_key_package(*joiner->connection, ref)) << k.what << ": rolled back";
    EXPECT_EQ(*handled_through(*joiner, kChat), 0u) << k.what;
    EXPECT_EQ(error_of(join_from_welcome(*joiner, welcome, nullptr)), k.error) << k.what;
    EXPECT_FALSE(*mls::Group::exists(*joiner->connection, chat_group())) << k.what;
    EXPECT_TRUE(joiner->groups.empty()) << k.what;
  }
  expect_genuine_from(*carol_);
}

// --- Welcomes that leave the joiner without a key the tree says it holds:
// carol's engine adds a device and its group secrets are sealed again to the
// device's init key with another path secret, as a hostile committer could.

// `welcome` with the group secrets of `joiner`'s key package changed by
// `change`.
mls::Welcome resealed(Client &joiner, mls::Welcome welcome, const std::function<void(mls::GroupSecrets &)> &change) {
  mls::EncryptedGroupSecrets &mine = welcome.secrets.at(0);
  auto bundle = **mls::detail::read_key_package(*joiner.connection, mine.new_member);
  auto plain = *mls::decrypt_with_label(bundle.init_private_key, "Welcome", welcome.encrypted_group_info,
                                        mine.encrypted_group_secrets);
  auto secrets = *mls::decode<mls::GroupSecrets>(plain);
  change(secrets);
  mine.encrypted_group_secrets = *mls::encrypt_with_label(bundle.key_package.init_key, "Welcome",
                                                          welcome.encrypted_group_info, *mls::encode(secrets));
  return welcome;
}

TEST_F(ForgedTest, WelcomeWithoutAKeyTheJoinerHolds) {
  const struct {
    const char *what;
    bool with_path;  // carol's commit carries an update path
    std::function<void(mls::GroupSecrets &)> change;
    std::string error;  // empty: the device joins and reads carol
  } cases[] = {
      {"the path secret left out", true, [](mls::GroupSecrets &s) { s.path_secret.reset(); },
       "mls: no key for node 5, which the tree says this member holds"},
      {"the path secret of the node above", true,
       [](mls::GroupSecrets &s) { s.path_secret->path_secret = *mls::next_path_secret(s.path_secret->path_secret); },
       "mls: key derived for node 5 does not match the tree"},
      {"as carol made it", true, {}, ""},
      // The tree lists the joiner as unmerged where it holds no key.
      {"an add without a path", false, {}, ""},
  };
  int n = 0;
  for (const auto &k : cases) {
    const std::string id = fmt::format("d{}", ++n);
    const DeviceRef device = dev("dave", id.c_str());
    auto joiner = open(fmt::format("dave-{}", n), device);
    mls::CommitOptions options;
    options.adds = {*parse_key_package(CORE_OK(joiner->key_package()))};
    options.force_path = k.with_path;
    auto out = engine(*carol_).commit(carol_->signer, options);
    ASSERT_TRUE(out.ok() && out->welcome) << k.what;
    mls::Welcome w = std::get<mls::Welcome>(out->welcome->body);
    if (k.change) w = resealed(*joiner, std::move(w), k.change);
    const mls::Bytes welcome = *mls_message_bytes(mls::MLSMessage{mls::kMls10, std::move(w)});
    const mls::Bytes ref = *mls::key_package_ref(options.adds[0]);

    if (!k.error.empty()) {
      ASSERT_TRUE(engine(*carol_).clear_pending_commit().ok());
      EXPECT_EQ(error_of(joiner->join_chat(kChat, welcome, 3)), k.error) << k.what;
      EXPECT_TRUE(*mls::has_key_package(*joiner->connection, ref)) << k.what << ": rolled back";
      EXPECT_FALSE(*mls::Group::exists(*joiner->connection, chat_group())) << k.what;
      continue;
    }
    CORE_OK(merge_pending_commit(*carol_, chat_group()));
    CORE_OK(joiner->join_chat(kChat, welcome, 3));
    auto said = CORE_OK(process_message(*joiner, message_from(*carol_, "welcome")));
    const auto *app = std::get_if<ProcessOutcome::Application>(&said.value);
    ASSERT_TRUE(app) << k.what << ": " << said.kind_text();
    EXPECT_EQ(app->plaintext, bytes("welcome")) << k.what;
  }
}

}  // namespace
}  // namespace quorin::core
