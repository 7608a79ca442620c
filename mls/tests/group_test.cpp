// Round trips between members that the published vectors do not cover:
// handshakes as PrivateMessages in a changing group, this member's own
// commits coming back, refusals that must change nothing, storage and
// reloading, removal and joining again.
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <string>

#include "mls/group.h"
#include "mls/storage.h"

namespace mls {
namespace {

// Wraps a string's characters as Bytes, so group ids, credential names and message texts can be
// written as plain strings.
Bytes text(const std::string& s) { return Bytes(s.begin(), s.end()); }

// One device: its database, signer and credential.
struct Device {
  // Each device gets its own in-memory SQLite database. Every Group it creates, joins or loads
  // shares this one connection, so a reload and the raw SQL in the tests read the same rows.
  std::shared_ptr<Connection> conn;
  SignatureKeyPair signer;
  Credential credential;
  GroupConfig config;
  // Copied into each key package and into the leaf of a group this device creates; a test changes
  // it before pair() to advertise extra proposal types.
  Capabilities capabilities = default_capabilities();
  // Empty until create or join succeeds; join and reload reset it and build a new Group over the
  // same connection.
  std::optional<Group> group;

  explicit Device(const std::string& name, GroupConfig cfg = {}) : config(cfg) {
    sqlite3* db = nullptr;
    // Uses EXPECT because googletest's fatal ASSERT macros cannot be used in a constructor.
    // migrate() must run before any key package or group is written, since it creates the tables
    // they go into.
    EXPECT_EQ(sqlite3_open_v2(":memory:", &db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE, nullptr), SQLITE_OK);
    conn = std::make_shared<Connection>(db);
    EXPECT_TRUE(Storage(conn).migrate().ok());
    signer = *SignatureKeyPair::generate();
    credential = Credential::basic(text(name));
  }

  KeyPackage key_package(bool last_resort = false) {
    KeyPackageOptions o;
    o.leaf.capabilities = capabilities;
    o.last_resort = last_resort;
    // Writes the package into this device's database; has_key_package looks for it there, and a
    // join through a Welcome uses it from there.
    auto kp = create_key_package(*conn, signer, credential, o);
    EXPECT_TRUE(kp.ok()) << kp.error().text;
    return *kp;
  }

  void create(const std::string& id) {
    LeafSettings leaf;
    leaf.capabilities = capabilities;
    auto g = Group::create(conn, text(id), config, signer, credential, leaf);
    // ASSERT returns from this void function on failure, leaving group empty, so later
    // dereferences in the test fail loudly.
    ASSERT_TRUE(g.ok()) << g.error().text;
    group.emplace(std::move(*g));
  }

  // Returns the error instead of asserting, so tests can check refusals. Staging comes first: when
  // stage_welcome refuses, the function returns before the current Group is reset. An example is
  // an existing group id when replace is false.
  GroupResult<quorin::Unit> join(const MLSMessage& welcome, bool replace = false) {
    // std::get throws std::bad_variant_access if the message body is not a Welcome.
    auto staged = QTRY(stage_welcome(conn, std::get<Welcome>(welcome.body), config, std::nullopt, replace));
    // The old Group is destroyed before the joined one is built, so the two never exist at once
    // over the same connection.
    group.reset();
    group.emplace(QTRY(Group::join(conn, std::move(staged))));
    return quorin::Unit{};
  }

  // Processes another member's commit and merges it.
  void apply(const MLSMessage& commit) {
    // Asserts each stage: the message must process, must be classed as a commit, and the staged
    // commit must merge. Any other result stops the test.
    auto p = group->process_message(commit);
    ASSERT_TRUE(p.ok()) << p.error().text;
    ASSERT_EQ(p->kind, MessageKind::staged_commit);
    ASSERT_TRUE(group->merge_staged_commit(std::move(*p->staged_commit)).ok());
  }

  // Flattens the outcome into one string: the plaintext, "not application", or the error text
  // prefixed with "error: ". Tests can then compare whole strings or check a prefix with
  // rfind(..., 0).
  std::string read(const MLSMessage& m) {
    auto p = group->process_message(m);
    if (!p) return "error: " + p.error().text;
    if (p->kind != MessageKind::application) return "not application";
    return std::string(p->application_data.begin(), p->application_data.end());
  }

  MLSMessage send(const std::string& s) {
    auto m = group->encrypt(signer, text(s));
    EXPECT_TRUE(m.ok()) << m.error().text;
    return *m;
  }

  // Rebuilds the Group only from stored rows, so whatever the test checks afterwards must have
  // been written to the database. The assert also requires that a stored group was found, not just
  // that the load ran without error.
  void reload() {
    Bytes id = group->group_id();
    group.reset();
    auto g = Group::load(conn, id);
    ASSERT_TRUE(g.ok() && *g);
    group.emplace(std::move(**g));
  }
};

// Outgoing handshakes become PublicMessages and only public ones are accepted. Tests use this
// where they need to reach the PublicMessage auth fields or trigger the policy refusal.
GroupConfig public_handshakes() {
  GroupConfig c;
  c.wire_format_policy = {WireFormatPolicy::Outgoing::public_message, WireFormatPolicy::Incoming::public_only};
  return c;
}

// a creates the group and adds b; both are at epoch 1.
void pair(Device& a, Device& b) {
  // Leaves a at leaf 0 and b at leaf 1; later tests rely on those indices.
  a.create("chat");
  auto out = a.group->add_members(a.signer, {b.key_package()});
  ASSERT_TRUE(out.ok()) << out.error().text;
  ASSERT_TRUE(out->welcome);
  // Merging moves a to epoch 1. b reaches the same epoch from the Welcome alone and never
  // processes the commit.
  ASSERT_TRUE(a.group->merge_pending_commit().ok());
  auto j = b.join(*out->welcome);
  ASSERT_TRUE(j.ok()) << j.error().text;
}

TEST(Group, PrivateHandshakesInAChangingGroup) {
  Device a("a"), b("b"), c("c");
  pair(a, b);
  // Equal epoch authenticators are the check, here and below, that two members derived the same
  // epoch secrets.
  ASSERT_EQ(a.group->epoch_authenticator(), b.group->epoch_authenticator());
  EXPECT_EQ(b.read(a.send("hello")), "hello");

  // a adds c; the commit reaches b as a PrivateMessage.
  auto add = a.group->add_members(a.signer, {c.key_package()});
  ASSERT_TRUE(add.ok()) << add.error().text;
  // The default config sends handshakes as PrivateMessages, so b must decrypt this commit with
  // epoch 1 keys.
  EXPECT_EQ(add->commit.wire_format(), WireFormat::mls_private_message);
  b.apply(add->commit);
  ASSERT_TRUE(a.group->merge_pending_commit().ok());
  // c learns the new epoch only from the Welcome.
  ASSERT_TRUE(c.join(*add->welcome).ok());
  EXPECT_EQ(b.group->epoch_authenticator(), c.group->epoch_authenticator());
  EXPECT_EQ(a.group->epoch_authenticator(), c.group->epoch_authenticator());

  // c proposes removing a (private, by reference); b commits it.
  auto prop = c.group->propose(c.signer, Proposal{Remove{a.group->own_leaf_index()}});
  ASSERT_TRUE(prop.ok()) << prop.error().text;
  // a and b each store the proposal so a commit that refers to it can be resolved. c, the
  // proposer, is left out of this loop.
  for (Device* d : {&a, &b}) {
    auto p = d->group->process_message(*prop);
    ASSERT_TRUE(p.ok()) << p.error().text;
    ASSERT_EQ(p->kind, MessageKind::proposal);
    ASSERT_TRUE(d->group->store_pending_proposal(*p->proposal).ok());
  }
  // Application messages wait while proposals are pending.
  EXPECT_FALSE(b.group->encrypt(b.signer, text("x")).ok());
  // Empty options still take in the stored proposal by reference. The removed leaves are {0},
  // which is a's index from pair().
  auto commit = b.group->commit(b.signer, CommitOptions{});
  ASSERT_TRUE(commit.ok()) << commit.error().text;
  ASSERT_EQ(b.group->pending_commit()->removed_leaves(), std::vector<uint32_t>{0});
  ASSERT_TRUE(b.group->merge_pending_commit().ok());
  c.apply(commit->commit);

  // Processing a commit that removes this member still succeeds; the staged commit reports
  // removes_self.
  auto removed = a.group->process_message(commit->commit);
  ASSERT_TRUE(removed.ok()) << removed.error().text;
  ASSERT_EQ(removed->kind, MessageKind::staged_commit);
  EXPECT_TRUE(removed->staged_commit->removes_self());
  ASSERT_TRUE(a.group->merge_staged_commit(std::move(*removed->staged_commit)).ok());
  // After merging its own removal, a refuses both encryption and secret export.
  EXPECT_FALSE(a.group->is_active());
  EXPECT_FALSE(a.group->encrypt(a.signer, text("x")).ok());
  EXPECT_FALSE(a.group->export_secret("l", {}, 32).ok());

  EXPECT_EQ(b.group->epoch_authenticator(), c.group->epoch_authenticator());
  EXPECT_EQ(c.read(b.send("without a")), "without a");
  EXPECT_EQ(b.read(c.send("indeed")), "indeed");
  EXPECT_EQ(b.group->members().size(), 2u);

  // Inactive survives a reload.
  a.reload();
  EXPECT_FALSE(a.group->is_active());
}

// Each block starts from fresh devices because the two blocks use different wire-format policies.
TEST(Group, OwnCommitsComingBack) {
  // Sent privately, an own commit is recognised by its bytes: the pending
  // one merges, a replaced one is only an own message, and so is an own
  // application message.
  {
    Device a("a"), b("b");
    pair(a, b);
    auto first = a.group->commit(a.signer, CommitOptions{});
    ASSERT_TRUE(first.ok());
    // A second commit replaces the first as the pending one; the first message is then stale.
    auto c = a.group->commit(a.signer, CommitOptions{});  // replaces the first
    ASSERT_TRUE(c.ok());
    auto stale = a.group->process_message(first->commit);
    ASSERT_TRUE(stale.ok()) << stale.error().text;
    EXPECT_EQ(stale->kind, MessageKind::own_message);
    auto p = a.group->process_message(c->commit);
    ASSERT_TRUE(p.ok()) << p.error().text;
    EXPECT_EQ(p->kind, MessageKind::own_pending_commit);
    // Recognising the own pending commit does not move the epoch; only merge_pending_commit does.
    EXPECT_EQ(a.group->epoch(), 1u) << "recognised, not yet merged";
    ASSERT_TRUE(a.group->merge_pending_commit().ok());
    b.apply(c->commit);
    EXPECT_EQ(a.group->epoch_authenticator(), b.group->epoch_authenticator());
    auto app = a.send("mine");
    auto own_app = a.group->process_message(app);
    ASSERT_TRUE(own_app.ok());
    EXPECT_EQ(own_app->kind, MessageKind::own_message);
    // The same bytes that a classes as its own still decrypt for b.
    EXPECT_EQ(b.read(app), "mine");
  }
  // Sent publicly, it is recognised as the pending commit; another commit of
  // this member is refused.
  {
    Device a("a", public_handshakes()), b("b", public_handshakes());
    pair(a, b);
    auto first = a.group->commit(a.signer, CommitOptions{});
    ASSERT_TRUE(first.ok());
    auto second = a.group->commit(a.signer, CommitOptions{});  // replaces the first
    ASSERT_TRUE(second.ok());
    auto stale = a.group->process_message(first->commit);
    // With public framing, the stale own commit is an error rather than an own message.
    ASSERT_FALSE(stale.ok());
    EXPECT_EQ(stale.error().text, "commit from this member does not match its pending commit");
    auto p = a.group->process_message(second->commit);
    ASSERT_TRUE(p.ok()) << p.error().text;
    EXPECT_EQ(p->kind, MessageKind::own_pending_commit);
    ASSERT_TRUE(a.group->merge_pending_commit().ok());
    b.apply(second->commit);
    EXPECT_EQ(a.group->epoch_authenticator(), b.group->epoch_authenticator());
  }
}

// A commit that changes the group's extensions is checked against the ones
// it sets (RFC 9420 sections 12.1.7 and 12.3): its Adds must support them,
// and so must every member it keeps, but not one it removes.
TEST(Group, CommitsAreCheckedAgainstTheExtensionsTheySet) {
  // 2570 in the expected error text is this value written in decimal.
  constexpr ProposalType kPrivate = 0x0a0a;
  Device a("a"), b("b"), c("c");
  // Only a and b advertise the type; c keeps the default capabilities, so c's leaf is always the
  // one that lacks it.
  a.capabilities.proposals = b.capabilities.proposals = {kPrivate};
  pair(a, b);
  // require=false still sets a required_capabilities extension, but with no proposal types, which
  // lifts the requirement.
  auto requiring = [](bool require) {
    RequiredCapabilities r;
    if (require) r.proposal_types = {kPrivate};
    return ExtensionList{Extension{extension_type::required_capabilities, *encode(r)}};
  };
  // Returns "taken" or the refusal text. On success a merges and b applies, so each row starts
  // from the group the previous row left. std::nullopt leaves the group context extensions
  // unchanged. A refused commit merges nothing.
  auto commit = [&](std::vector<KeyPackage> adds, std::vector<uint32_t> removes, std::optional<bool> require) {
    CommitOptions o;
    o.adds = std::move(adds);
    o.removes = std::move(removes);
    if (require) o.group_context_extensions = requiring(*require);
    auto out = a.group->commit(a.signer, o);
    if (!out) return out.error().text;
    EXPECT_TRUE(a.group->merge_pending_commit().ok());
    b.apply(out->commit);
    EXPECT_EQ(a.group->epoch_authenticator(), b.group->epoch_authenticator());
    return std::string("taken");
  };
  // c's leaf, whether c is being added or is a member.
  const std::string lacks = "leaf 2: capabilities lack required proposal 2570";
  // Traced row by row: the requirement is set; adding c under it is refused; setting it again with
  // the add is still refused. Clearing it while adding c is taken, because the check uses the
  // extensions the commit sets. Requiring again with c kept is refused; requiring it while
  // removing leaf 2 is taken.
  EXPECT_EQ(commit({}, {}, true), "taken");
  EXPECT_EQ(commit({c.key_package()}, {}, std::nullopt), lacks);
  EXPECT_EQ(commit({c.key_package()}, {}, true), lacks);
  EXPECT_EQ(commit({c.key_package()}, {}, false), "taken");  // c joins as the requirement goes
  EXPECT_EQ(commit({}, {}, true), lacks);
  EXPECT_EQ(commit({}, {2}, true), "taken");  // c leaves as it comes back
}

// A message in this member's name is its own when the records of its epoch
// say it was sent, however many were sent, in every epoch the group still
// reads and across a reload; the records go with their epoch.
TEST(Group, OwnMessagesAreTheOnesItRecordedSending) {
  GroupConfig one_past;
  // With one past epoch kept, only the epoch just before the current one stays readable.
  one_past.max_past_epochs = 1;
  Device a("a", one_past), b("b", one_past);
  pair(a, b);
  // Epochs 1 to 3 end with a commit; epoch 4 is current.
  std::vector<std::vector<MLSMessage>> sent(4);
  for (auto& epoch : sent) {
    for (int i = 0; i < 70; ++i) epoch.push_back(a.send("m" + std::to_string(i)));
    if (&epoch == &sent.back()) break;
    auto c = a.group->commit(a.signer, CommitOptions{});
    ASSERT_TRUE(c.ok()) << c.error().text;
    epoch.push_back(c->commit);
    ASSERT_TRUE(a.group->merge_pending_commit().ok());
  }
  // Reloading first means recognition must come from stored send records, not from memory.
  a.reload();
  for (size_t e = 0; e < sent.size(); ++e) {
    for (size_t i = 0; i < sent[e].size(); ++i) {
      auto p = a.group->process_message(sent[e][i]);
      // Index 70 is always a commit. Its error comes first even in epochs no longer kept, so slots
      // 0 and 1 never reach the next branch for it.
      if (i == 70) {
        EXPECT_EQ(p.ok() ? "" : p.error().text, "handshake message from a past epoch");
      } else if (e < 2) {
        EXPECT_EQ(p.ok() ? "" : p.error().text, "message is from an epoch no longer kept") << e << "/" << i;
      } else {
        ASSERT_TRUE(p.ok()) << e << "/" << i << ": " << p.error().text;
        EXPECT_EQ(p->kind, MessageKind::own_message);
      }
    }
  }
  // Runs a query and returns the first column of its first row.
  auto rows = [&](const char* sql) {
    auto st = a.conn->prepare(sql);
    EXPECT_TRUE(st.ok() && *st->step());
    return st->column_int64(0);
  };
  EXPECT_EQ(rows("SELECT count(*) FROM mls_sent_messages WHERE epoch < 3"), 0)
      << "the records of epochs no longer kept are gone";
  // Epochs 3 and 4 each recorded 70 application sends. The bound is above one epoch's count, so it
  // holds only if both kept epochs still have their records.
  EXPECT_GT(rows("SELECT count(*) FROM mls_sent_messages WHERE epoch >= 3"), 100);
}

TEST(Group, WireFormatPolicyRefusesTheOtherFraming) {
  Device a("a", public_handshakes()), b("b");  // b accepts private handshakes only
  a.create("chat");
  auto out = a.group->add_members(a.signer, {b.key_package()});
  ASSERT_TRUE(a.group->merge_pending_commit().ok());
  ASSERT_TRUE(b.join(*out->welcome).ok());
  auto c = a.group->commit(a.signer, CommitOptions{});
  // b was configured for private handshakes only, so the public commit is refused before anything
  // is staged.
  auto p = b.group->process_message(c->commit);
  ASSERT_FALSE(p.ok());
  EXPECT_EQ(p.error().text, "the group's policy does not accept public handshake messages");
  EXPECT_EQ(b.group->epoch(), 1u);
}

TEST(Group, RefusalsChangeNothing) {
  Device a("a"), b("b");
  pair(a, b);
  const uint32_t own = a.group->own_leaf_index();

  // Removing oneself is refused without leaving a pending commit behind.
  auto self = a.group->remove_members(a.signer, {own});
  ASSERT_FALSE(self.ok());
  EXPECT_EQ(self.error().text, "a member cannot remove itself by commit");
  EXPECT_FALSE(a.group->has_pending_commit());

  // A tampered application message is refused and uses no key: the intact
  // one still opens afterwards, once.
  MLSMessage m = a.send("intact");
  MLSMessage bad = m;
  // Flipping the last byte makes authenticated decryption fail.
  std::get<PrivateMessage>(bad.body).ciphertext.back() ^= 1;
  EXPECT_EQ(b.read(bad), "error: message content does not decrypt");
  EXPECT_EQ(b.read(m), "intact");
  // The intact message opened once after the tampered one, so the failure used up no key. A second
  // open is refused as a reused generation 0 key, checked by prefix.
  EXPECT_EQ(b.read(m).rfind("error: key of generation 0 was used", 0), 0u);

  // A commit whose confirmation tag is wrong is refused whole.
  Device pa("pa", public_handshakes()), pb("pb", public_handshakes());
  pair(pa, pb);
  auto c = pa.group->commit(pa.signer, CommitOptions{});
  MLSMessage forged = c->commit;
  // The membership tag covers the content and its auth data, confirmation tag included. Editing
  // the tag therefore fails the membership check first.
  std::get<PublicMessage>(forged.body).auth.confirmation_tag->at(0) ^= 1;
  auto before = pb.group->epoch_authenticator();
  auto r = pb.group->process_message(forged);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().text, "membership tag does not match");
  // The genuine commit still applies, so the refusal staged nothing.
  pb.apply(c->commit);
  ASSERT_TRUE(pa.group->merge_pending_commit().ok());
  EXPECT_NE(pb.group->epoch_authenticator(), before);
  EXPECT_EQ(pa.group->epoch_authenticator(), pb.group->epoch_authenticator());

  // Messages for another group or a future epoch.
  MLSMessage other = a.send("x");
  std::get<PrivateMessage>(other.body).group_id = text("other");
  EXPECT_EQ(b.read(other), "error: message is for another group");
  MLSMessage future = a.send("y");
  // Bumping the plaintext epoch field alone triggers the future-epoch refusal.
  std::get<PrivateMessage>(future.body).epoch += 1;
  EXPECT_EQ(b.read(future), "error: message is from a future epoch");
}

TEST(Group, PendingCommitSurvivesReload) {
  Device a("a"), b("b"), c("c");
  pair(a, b);
  auto out = a.group->add_members(a.signer, {c.key_package()});
  ASSERT_TRUE(out.ok());
  // The secret the pending commit's epoch will export. It must equal the real export after the
  // merge, even across a reload.
  auto pending_export = a.group->export_pending_secret("quorin delivery token v1", text("chat"), 32);
  ASSERT_TRUE(pending_export.ok());
  // A second add is refused while one is pending.
  EXPECT_FALSE(a.group->add_members(a.signer, {c.key_package()}).ok());

  a.reload();
  ASSERT_TRUE(a.group->has_pending_commit());
  EXPECT_EQ(a.group->pending_commit()->added_key_packages().size(), 1u);
  ASSERT_TRUE(a.group->merge_pending_commit().ok());
  EXPECT_EQ(*a.group->export_secret("quorin delivery token v1", text("chat"), 32), *pending_export);
  b.apply(out->commit);
  ASSERT_TRUE(c.join(*out->welcome).ok());
  EXPECT_EQ(a.group->epoch_authenticator(), b.group->epoch_authenticator());
  EXPECT_EQ(a.group->epoch_authenticator(), c.group->epoch_authenticator());

  // Clearing a pending commit is stored as well.
  ASSERT_TRUE(a.group->commit(a.signer, CommitOptions{}).ok());
  ASSERT_TRUE(a.group->clear_pending_commit().ok());
  a.reload();
  EXPECT_FALSE(a.group->has_pending_commit());
}

TEST(Group, ReloadedGroupKeepsItsRatchetsAndPastEpochs) {
  Device a("a"), b("b");
  pair(a, b);
  MLSMessage first = a.send("one");
  MLSMessage second = a.send("two");
  // Reading generation 1 first leaves generation 0 kept as skipped.
  EXPECT_EQ(b.read(second), "two");
  b.reload();
  EXPECT_EQ(b.read(second).rfind("error: key of generation 1 was used", 0), 0u);
  EXPECT_EQ(b.read(first), "one");  // kept as skipped, across the reload

  // Late application messages of the five most recent epochs still open.
  std::vector<MLSMessage> late;
  for (int i = 0; i < 6; ++i) {
    late.push_back(a.send("epoch " + std::to_string(a.group->epoch())));
    auto c = a.group->commit(a.signer, CommitOptions{});
    ASSERT_TRUE(c.ok());
    ASSERT_TRUE(a.group->merge_pending_commit().ok());
    b.apply(c->commit);
  }
  b.reload();
  // Epoch 1 is beyond the kept past epochs; epochs 2 to 6 still open after the reload.
  EXPECT_EQ(b.read(late[0]), "error: message is from an epoch no longer kept");
  for (size_t i = 1; i < late.size(); ++i) EXPECT_EQ(b.read(late[i]), "epoch " + std::to_string(i + 1));
}

TEST(Group, RejoinReplacesTheInactiveGroup) {
  Device a("a"), b("b");
  pair(a, b);
  auto rm = a.group->remove_members(a.signer, {b.group->own_leaf_index()});
  ASSERT_TRUE(rm.ok());
  ASSERT_TRUE(a.group->merge_pending_commit().ok());
  auto p = b.group->process_message(rm->commit);
  ASSERT_TRUE(p.ok());
  ASSERT_TRUE(b.group->merge_staged_commit(std::move(*p->staged_commit)).ok());
  ASSERT_FALSE(b.group->is_active());

  KeyPackage kp = b.key_package();
  auto ref = key_package_ref(kp);
  auto add = a.group->add_members(a.signer, {kp});
  ASSERT_TRUE(a.group->merge_pending_commit().ok());
  // Without replace, b's inactive group with the same id blocks the join.
  auto refused = b.join(*add->welcome);
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().text, "a group with this id already exists");
  // The refused join leaves the key package stored, so the same Welcome can be retried.
  EXPECT_TRUE(*has_key_package(*b.conn, *ref)) << "a refused welcome consumes nothing";

  // With replace, the join succeeds, the inactive group gives way, and the non-last-resort key
  // package is consumed.
  ASSERT_TRUE(b.join(*add->welcome, true).ok());
  EXPECT_TRUE(b.group->is_active());
  EXPECT_EQ(b.group->epoch(), a.group->epoch());
  EXPECT_FALSE(*has_key_package(*b.conn, *ref));
  EXPECT_EQ(b.read(a.send("welcome back")), "welcome back");
}

TEST(Group, LastResortKeyPackageStays) {
  Device a("a"), b("b");
  a.create("chat");
  KeyPackage kp = b.key_package(true);
  auto add = a.group->add_members(a.signer, {kp});
  ASSERT_TRUE(add.ok());
  ASSERT_TRUE(b.join(*add->welcome).ok());
  // A last-resort package stays stored after the join uses it.
  EXPECT_TRUE(*has_key_package(*b.conn, *key_package_ref(kp)));
}

TEST(Group, RollbackOfTheCallersTransactionUndoesTheChange) {
  Device a("a"), b("b");
  pair(a, b);
  // The caller's own transaction wraps commit and merge; rolling it back must undo every row they
  // wrote.
  ASSERT_TRUE(a.conn->exec("BEGIN IMMEDIATE").ok());
  ASSERT_TRUE(a.group->commit(a.signer, CommitOptions{}).ok());
  ASSERT_TRUE(a.group->merge_pending_commit().ok());
  ASSERT_TRUE(a.conn->exec("ROLLBACK").ok());
  // In memory a was at epoch 2; only the reload shows what the rollback left.
  a.reload();
  EXPECT_EQ(a.group->epoch(), 1u);
  EXPECT_FALSE(a.group->has_pending_commit());
}

TEST(Group, CreateRefusesTakenAndEmptyIds) {
  Device a("a");
  a.create("chat");
  LeafSettings leaf;
  leaf.capabilities = default_capabilities();
  auto again = Group::create(a.conn, text("chat"), {}, a.signer, a.credential, leaf);
  ASSERT_FALSE(again.ok());
  EXPECT_EQ(again.error().text, "a group with this id already exists");
  // An empty group id is refused too.
  EXPECT_FALSE(Group::create(a.conn, {}, {}, a.signer, a.credential, leaf).ok());
  ASSERT_TRUE(Group::delete_stored(*a.conn, text("chat")).ok());
  EXPECT_FALSE(*Group::exists(*a.conn, text("chat")));
}

TEST(Group, DamagedStoredStateIsAnErrorNotACrash) {
  // Each statement damages one stored part: a truncated or altered group state, bad ratchet data,
  // bad or missing tree nodes, an extra node, or a truncated past epoch. Each must make the load
  // return an error.
  for (const char* sql : {"UPDATE mls_groups SET state = substr(state, 1, length(state) / 2)",
                          "UPDATE mls_groups SET state = x'09' || substr(state, 2)",
                          "UPDATE mls_groups SET ratchets = x'03ffffffff'",
                          "UPDATE mls_groups SET ratchets = x'0300000001' || substr(ratchets, 6)",
                          "UPDATE mls_tree_nodes SET data = x'01'",
                          "DELETE FROM mls_tree_nodes WHERE node = 2",
                          "INSERT INTO mls_tree_nodes SELECT group_id, 99, data FROM mls_tree_nodes LIMIT 1",
                          "UPDATE mls_past_epochs SET data = substr(data, 1, 40)"}) {
    // A fresh pair for each statement, so each damage is tested alone.
    Device c("c"), b("b");
    pair(c, b);
    ASSERT_TRUE(c.conn->exec(sql).ok());
    auto g = Group::load(c.conn, text("chat"));
    EXPECT_FALSE(g.ok()) << sql;
  }
}

TEST(Group, AFailedWriteLeavesTheStoredGroupWhole) {
  // A merge writes the group row, tree nodes and a past epoch; the last
  // fails, with no transaction of the caller's around them.
  Device c("c"), b("b");
  pair(c, b);
  auto commit = c.group->commit(c.signer, CommitOptions{});
  ASSERT_TRUE(commit.ok());
  // A TEMP trigger exists only on this connection. Inserting the past epoch is the last write of
  // the merge, so the group row and tree nodes were already written when it aborts.
  ASSERT_TRUE(c.conn->exec("CREATE TEMP TRIGGER fail_past BEFORE INSERT ON mls_past_epochs "
                           "BEGIN SELECT RAISE(ABORT, 'injected'); END").ok());
  auto merged = c.group->merge_pending_commit();
  ASSERT_FALSE(merged.ok());
  EXPECT_EQ(merged.error().text, "injected");
  // Neither the in-memory group nor the stored one moved past epoch 1, and the pending commit is
  // still stored.
  EXPECT_EQ(c.group->epoch(), 1u);
  auto stored = Group::load(c.conn, text("chat"));
  ASSERT_TRUE(stored.ok() && *stored);
  EXPECT_EQ((*stored)->epoch(), 1u);
  EXPECT_TRUE((*stored)->has_pending_commit());
  // A recomputed tree hash equal to the stored context's shows no tree node rows were left partly
  // rewritten.
  EXPECT_EQ((*stored)->tree().tree_hash().value(), (*stored)->context().tree_hash) << "the old tree, whole";

  ASSERT_TRUE(c.conn->exec("DROP TRIGGER fail_past").ok());
  // With the trigger gone, the same pending commit merges and matches b.
  ASSERT_TRUE(c.group->merge_pending_commit().ok());
  b.apply(commit->commit);
  EXPECT_EQ(c.group->epoch_authenticator(), b.group->epoch_authenticator());
}

TEST(KeyPackages, ValidationCatchesTampering) {
  Device d("d");
  KeyPackage kp = d.key_package();
  EXPECT_TRUE(validate_key_package(kp, unix_now()).ok());
  struct Case {
    const char* name;
    std::function<void(KeyPackage&)> change;
    const char* error;
  } cases[] = {
      {"signature", [](KeyPackage& k) { k.signature[0] ^= 1; }, "key package signature does not verify"},
      {"init key", [](KeyPackage& k) { k.init_key[0] ^= 1; }, "key package signature does not verify"},
      {"version", [](KeyPackage& k) { k.version = 2; }, "key package is not for mls 1.0"},
  };
  for (const Case& c : cases) {
    KeyPackage k = kp;
    c.change(k);
    auto r = validate_key_package(k, unix_now());
    ASSERT_FALSE(r.ok()) << c.name;
    EXPECT_EQ(r.error().text, c.error) << c.name;
  }
  // Checking at a time 100 days ahead is refused, so the created package's lifetime has ended by
  // then.
  EXPECT_FALSE(validate_key_package(kp, unix_now() + 100 * 86400).ok()) << "expired";
}

}  // namespace
}  // namespace mls
