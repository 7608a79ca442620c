// The chat history: the watermark, recording, pages, receiving delivered
// messages, accepted own commits, and what a failure or a killed process
// leaves behind (an MLS change and its entry together or not at all).
#include "core/history.h"

#include <sys/wait.h>

#include <functional>

#include "core/commit.h"
#include "core/mls_message.h"
#include "core/tests/device_fixture.h"

namespace quorin::core {
namespace {

using namespace test;

// Fixture with one client, alice's device d1, opened on store "d"; the tests below write to and
// page the chat "c" through it.
class HistoryTest : public DeviceTest {
 protected:
  // ASSERT_TRUE inside SetUp ends the test before its body runs, so every test body may use c_
  // unchecked.
  void SetUp() override {
    DeviceTest::SetUp();
    c_ = open("d", dev("alice", "d1"));
    ASSERT_TRUE(c_);
  }
  // Records one entry in chat "c" with fixed sender "u"/"d", sent time 0 and body "n"; the tests
  // read the returned bool as whether a new row was stored.
  CoreResult<bool> note(uint64_t seq, EntryKind kind = EntryKind::Notice, std::string_view body = "n") {
    return c_->record("c", seq, kind, std::string("u"), std::string("d"), 0, mls::as_bytes(body));
  }
  // Dereferences the result directly; a chat with no row reads as 0, as the "other" check below
  // shows.
  uint64_t watermark(std::string_view chat = "c") { return *handled_through(*c_, chat); }
  // Returns the seq numbers of one page in the order history gives them, newest first; an error is
  // reported as a non-fatal failure and yields an empty vector.
  std::vector<uint64_t> page(std::optional<uint64_t> before, uint32_t limit) {
    std::vector<uint64_t> out;
    auto p = c_->history("c", before, limit);
    EXPECT_TRUE(p.ok()) << error_of(p);
    if (p.ok())
      for (const auto& e : *p) out.push_back(e.seq);
    return out;
  }
  std::unique_ptr<Client> c_;
};

// Trace: the watermark is raised to 5, then 6, 7 and 9 are recorded; it stops at 7 because 8 is
// missing, jumps to 9 once 8 closes the gap, and a later raise to 3 leaves it at 9.
TEST_F(HistoryTest, WatermarkFollowsTheRunAfterIt) {
  EXPECT_EQ(watermark(), 0u);
  ASSERT_TRUE(raise_handled_through(*c_, "c", 5).ok());
  for (uint64_t s : {6, 7, 9}) ASSERT_TRUE(*note(s));
  EXPECT_EQ(watermark(), 7u) << "entries above a gap wait for it";
  ASSERT_TRUE(*note(8));
  EXPECT_EQ(watermark(), 9u);
  ASSERT_TRUE(raise_handled_through(*c_, "c", 3).ok());
  EXPECT_EQ(watermark(), 9u) << "the watermark only goes up";
  EXPECT_EQ(watermark("other"), 0u);
}

// A join can set the watermark far ahead; an older entry at 50 is still stored and paged, but the
// watermark stays at 100.
TEST_F(HistoryTest, EntriesBelowAJoinWatermarkAreStoredWithoutMovingIt) {
  ASSERT_TRUE(raise_handled_through(*c_, "c", 100).ok());
  EXPECT_TRUE(*note(50));
  EXPECT_EQ(watermark(), 100u);
  EXPECT_EQ(page(std::nullopt, 10), std::vector<uint64_t>{50});
}

TEST_F(HistoryTest, RecordRules) {
  // The mls::Bytes{1} field is a signing key, which record_entry refuses from any caller other
  // than the MLS path.
  HistoryEntry signed_entry{"c", 1, EntryKind::Message, "u", "d", 0, {}, mls::Bytes{1}, false};
  EXPECT_EQ(error_of(record_entry(*c_, signed_entry, Durability::normal)), "invalid input: only MLS records a signing key");
  // Kinds a caller may record directly, with the empty error, and kinds reserved to MLS
  // processing, with the refusal text.
  const struct {
    EntryKind kind;
    std::string error;
  } cases[] = {
      {EntryKind::Message, ""},
      {EntryKind::Notice, ""},
      {EntryKind::Skipped, ""},
      {EntryKind::Undecryptable, "invalid input: undecryptable entries come only from MLS"},
      {EntryKind::Commit, "invalid input: commit entries come only from MLS"},
      {EntryKind::Removed, "invalid input: removed entries come only from MLS"},
  };
  // seq advances only after a success, so the three accepted kinds land at 1, 2 and 3 with no gap;
  // this gives 3 rows and a watermark of 3.
  uint64_t seq = 1;
  for (const auto& k : cases) {
    auto r = note(seq, k.kind);
    EXPECT_EQ(error_of(r), k.error) << entry_kind_text(k.kind);
    if (k.error.empty()) ++seq;
  }
  EXPECT_EQ(count(*c_, "SELECT count(*) FROM quorin_history"), 3);
  EXPECT_EQ(watermark(), 3u);
}

// record_sent stores a Message under the client's own user and device (alice, d1); a second call
// at the same seq returns false and leaves the first body and time in place.
TEST_F(HistoryTest, RecordingTwiceKeepsTheFirst) {
  EXPECT_TRUE(*c_->record_sent("c", 4, 10, mls::as_bytes("first")));
  EXPECT_FALSE(*c_->record_sent("c", 4, 11, mls::as_bytes("second")));
  auto p = *c_->history("c", std::nullopt, 10);
  ASSERT_EQ(p.size(), 1u);
  EXPECT_EQ(p[0], (HistoryEntry{"c", 4, EntryKind::Message, "alice", "d1", 10, bytes("first"), std::nullopt, false}));
}

// Sender fields are kept exactly: nullopt stays nullopt, an empty string stays an empty string,
// and a negative sent time is kept. p[0] is seq 2 because pages run newest first.
TEST_F(HistoryTest, SendersAreStoredAsGiven) {
  ASSERT_TRUE(*c_->record("c", 1, EntryKind::Notice, std::nullopt, std::nullopt, -5, {}));
  ASSERT_TRUE(*c_->record("c", 2, EntryKind::Message, std::string(""), std::nullopt, 0, {}));
  auto p = *c_->history("c", std::nullopt, 10);
  ASSERT_EQ(p.size(), 2u);
  EXPECT_EQ(p[0].sender_user_id, std::optional<std::string>(""));
  EXPECT_EQ(p[0].sender_device_id, std::nullopt);
  EXPECT_EQ(p[1].sender_user_id, std::nullopt);
  EXPECT_EQ(p[1].sent_at_ms, -5);
  EXPECT_EQ(p[1].body, mls::Bytes{}) << "an empty body reads back empty, not as a failure";
}

// Entries 1 to 6 are stored with 3 Skipped. A page with no bound starts at 6; before 5 is
// exclusive and passes over 3, giving 4 and 2; before 2 gives only 1; limit 0 gives nothing.
TEST_F(HistoryTest, Pages) {
  for (uint64_t s = 1; s <= 6; ++s) ASSERT_TRUE(*note(s, s == 3 ? EntryKind::Skipped : EntryKind::Notice));
  EXPECT_EQ(page(std::nullopt, 2), (std::vector<uint64_t>{6, 5}));
  EXPECT_EQ(page(5, 2), (std::vector<uint64_t>{4, 2})) << "skipped entries are left out";
  EXPECT_EQ(page(2, 2), (std::vector<uint64_t>{1}));
  EXPECT_EQ(page(std::nullopt, 0), (std::vector<uint64_t>{}));
  // A bound above kMaxSeq is refused instead of being clamped.
  EXPECT_EQ(error_of(c_->history("c", kMaxSeq + 1, 1)), "invalid input: sequence number out of range");

  // The largest number is stored but no bound reaches it.
  EXPECT_TRUE(*note(kMaxSeq));
  // With kMaxSeq stored, an unbounded page still starts at 6 and before kMaxSeq excludes it, so no
  // page ever returns that entry.
  EXPECT_EQ(page(std::nullopt, 1), (std::vector<uint64_t>{6}));
  EXPECT_EQ(page(kMaxSeq, 1), (std::vector<uint64_t>{6}));
  EXPECT_EQ(error_of(note(kMaxSeq + 1)), "invalid input: sequence number out of range");
  // receive applies the same range check before it looks at the message.
  EXPECT_EQ(error_of(c_->receive("c", kMaxSeq + 1, 0, {}, false)), "invalid input: sequence number out of range");
}

// Rows written directly with SQL that do not decode fail the whole page with a typed error instead
// of being skipped. The kind text is matched exactly, so 'Message' is unknown while 'notice'
// reads.
TEST_F(HistoryTest, RowsThatDoNotReadFailThePage) {
  const struct {
    const char* values;
    const char* error;
  } cases[] = {
      {"(1, 'Message', NULL, NULL, 0, x'', NULL, 0)", "invalid input: unknown entry kind Message"},
      {"(1.5, 'notice', NULL, NULL, 0, x'', NULL, 0)",
       "storage: column seq holds a real where an integer was expected"},
      {"(1, 'notice', NULL, NULL, 0, 'body', NULL, 0)", "storage: column body holds text where a blob was expected"},
      {"(1, 'notice', x'00', NULL, 0, x'', NULL, 0)",
       "storage: column sender_user_id holds a blob where text was expected"},
  };
  for (const auto& k : cases) {
    exec(*c_, "DELETE FROM quorin_history");
    // chat_id is last in the column list, so ", 'c'" is spliced in just before each tuple's
    // closing parenthesis.
    exec(*c_, std::string("INSERT INTO quorin_history (seq, kind, sender_user_id, sender_device_id, sent_at_ms, body, "
                          "sender_signature_key, sealed, chat_id) VALUES ") +
                  std::string(k.values).insert(std::string(k.values).size() - 1, ", 'c'"));
    // Each case first empties the table, so each error comes from that case's single row.
    EXPECT_EQ(error_of(c_->history("c", std::nullopt, 5)), k.error) << k.values;
  }
}

// The body is JSON with the epoch and the added and removed devices. The change appears, with its
// quotes escaped, only when it is given; the bytes 0xff 0x00 are left out just as an empty change
// is.
TEST(CommitEntryBody, Forms) {
  const std::vector<DeviceRef> added{dev("bob", "d1")}, none;
  const struct {
    std::vector<uint8_t> change;
    const char* body;
  } cases[] = {
      {{}, R"({"epoch":3,"added":[{"userId":"bob","deviceId":"d1"}],"removed":[]})"},
      {bytes("renamed \"x\""),
       R"({"epoch":3,"added":[{"userId":"bob","deviceId":"d1"}],"removed":[],"change":"renamed \"x\""})"},
      {{0xff, 0x00}, R"({"epoch":3,"added":[{"userId":"bob","deviceId":"d1"}],"removed":[]})"},
  };
  for (const auto& k : cases) EXPECT_EQ(text(commit_entry_body(3, added, none, k.change)), k.body);
}

// --- Receiving, with two devices in a chat.

class ReceiveTest : public ChatTest {
 protected:
  // The sent time is 2000 plus seq, which is why expected entries carry 2002 for seq 2 and 2003
  // for seq 3.
  CoreResult<std::optional<HistoryEntry>> deliver(Client& to, uint64_t seq, mls::ByteView message,
                                                  std::string_view chat = kChat, bool sealed = false) {
    return to.receive(chat, seq, 2000 + static_cast<int64_t>(seq), message, sealed);
  }
  // The entry a delivery stored; fails the test when it stored none.
  HistoryEntry stored(CoreResult<std::optional<HistoryEntry>> r) {
    EXPECT_TRUE(r.ok()) << error_of(r);
    EXPECT_TRUE(r.ok() && r->has_value());
    // A default entry keeps the test running so that the following comparisons report the
    // mismatch.
    return r.ok() && r->has_value() ? **r : HistoryEntry{};
  }
};

// Each malformed or misdirected message is still stored, as an Undecryptable entry whose body is
// the refusal text and whose sealed flag is kept, so the watermark can move past it.
TEST_F(ReceiveTest, MessagesThatAreNotTakenBecomeUndecryptableEntries) {
  const mls::Bytes hello = message_from(*alice_, "hello");
  mls::Bytes welcome_like;
  {
    auto carol = open("carol", dev("carol", "d1"));
    welcome_like = *alice_->add_members(chat_group(), {*carol->key_package()})->welcome;
    ASSERT_TRUE(alice_->discard_pending_commit(chat_group()).ok());
  }
  // The same message with one extra byte appended is refused as trailing data.
  mls::Bytes trailing = hello;
  trailing.push_back(0);
  const struct {
    const char* what;
    mls::Bytes message;
    std::string_view chat;
    const char* body;
  } cases[] = {
      {"empty", {}, kChat, "invalid input: EndOfStream"},
      {"extra byte", trailing, kChat, "invalid input: TrailingData"},
      {"welcome", welcome_like, kChat, "invalid input: Wrong wire format"},
      {"other chat's group", hello, "chat-2", "invalid input: the message belongs to another chat"},
  };
  // Starts at 2 because the join already handled seq 1.
  uint64_t seq = 2;
  for (const auto& k : cases) {
    HistoryEntry e = stored(deliver(*bob_, seq, k.message, k.chat, true));
    EXPECT_EQ(e, (HistoryEntry{std::string(k.chat), seq, EntryKind::Undecryptable, std::nullopt, std::nullopt,
                               2000 + static_cast<int64_t>(seq), bytes(k.body), std::nullopt, true}))
        << k.what;
    // Only kChat's watermark is checked; the foreign chat's entry is stored under "chat-2".
    if (k.chat == kChat) EXPECT_EQ(*handled_through(*bob_, kChat), seq) << "the watermark moves past it";
    ++seq;
  }
  // The message itself is still readable after the refusals.
  EXPECT_EQ(stored(deliver(*bob_, seq, hello)).body, bytes("hello"));
}

// Seq 0 is at or below the watermark, so nothing is stored and the result holds no entry.
TEST_F(ReceiveTest, ApplicationMessage) {
  const mls::Bytes m = message_from(*alice_, "hi bob");
  EXPECT_FALSE(deliver(*bob_, 0, m)->has_value()) << "at the watermark";
  // A taken message keeps the sender's signature key and the sealed flag given to receive.
  EXPECT_EQ(stored(deliver(*bob_, 2, m, kChat, true)),
            (HistoryEntry{std::string(kChat), 2, EntryKind::Message, "alice", "d1", 2002, bytes("hi bob"),
                          alice_->signature_key(), true}));
  // A second delivery at the same seq returns no entry, and the watermark stays at 2.
  EXPECT_FALSE(deliver(*bob_, 2, m)->has_value()) << "handled before";
  EXPECT_EQ(*handled_through(*bob_, kChat), 2u);

  // Above the watermark and stored already: nothing is looked at.
  ASSERT_TRUE(*bob_->record_sent(kChat, 5, 0, mls::as_bytes("mine")));
  // An empty message at seq 5 returns no entry without an error, because the stored row at 5 is
  // found first.
  EXPECT_FALSE(deliver(*bob_, 5, {})->has_value());
}

// The sender cannot decrypt its own message, so it is stored as Undecryptable with
// kOwnMessageNotice as its body, and the epoch does not move.
TEST_F(ReceiveTest, OwnMessageHandedBack) {
  const mls::Bytes m = message_from(*alice_, "mine");
  const uint64_t epoch = *alice_->epoch(chat_group());
  EXPECT_EQ(stored(deliver(*alice_, 2, m)),
            (HistoryEntry{std::string(kChat), 2, EntryKind::Undecryptable, std::nullopt, std::nullopt, 2002,
                          bytes(kOwnMessageNotice), std::nullopt, false}));
  EXPECT_EQ(*alice_->epoch(chat_group()), epoch);
}

TEST_F(ReceiveTest, AtTheWatermarkNothingIsLookedAt) {
  // Sequence number 0 of a chat without a row, and the number a join went
  // through: neither has an entry, and neither is taken.
  const mls::Bytes unreadable{1, 2, 3};
  // Seq 0 of a chat without a row is at its watermark of 0, so the bytes are never parsed and no
  // chat row is created.
  EXPECT_FALSE(CORE_OK(deliver(*bob_, 0, unreadable, "chat-new")).has_value());
  EXPECT_FALSE(CORE_OK(deliver(*bob_, 1, unreadable)).has_value());
  EXPECT_EQ(count(*bob_, "SELECT count(*) FROM quorin_history"), 0);
  EXPECT_EQ(*handled_through(*bob_, kChat), 1u);
  EXPECT_EQ(count(*bob_, "SELECT count(*) FROM quorin_chat WHERE chat_id = 'chat-new'"), 0);
}

// The "ghost" group exists only in alice's store; bob gets the "unknown group" error, and no
// entry, chat row or watermark is written.
TEST_F(ReceiveTest, UnknownGroupStoresNothing) {
  ASSERT_TRUE(alice_->create_group(mls::as_bytes("ghost")).ok());
  auto m = *alice_->encrypt(mls::as_bytes("ghost"), mls::as_bytes("boo"));
  auto r = deliver(*bob_, 1, m, "ghost");
  EXPECT_EQ(error_of(r), "unknown group");
  EXPECT_EQ(*handled_through(*bob_, "ghost"), 0u);
  EXPECT_EQ(count(*bob_, "SELECT count(*) FROM quorin_history WHERE chat_id = 'ghost'"), 0);
  EXPECT_EQ(count(*bob_, "SELECT count(*) FROM quorin_chat WHERE chat_id = 'ghost'"), 0);
}

// A standalone proposal becomes a Skipped entry with an empty body. Paging omits it, bob's epoch
// stays at 1, and encrypting then fails with an mls error; rfind with position 0 checks the
// prefix.
TEST_F(ReceiveTest, ProposalIsSkippedAndNeverPaged) {
  mls::Group* g = *group_for(*alice_, chat_group());
  auto carol = open("carol", dev("carol", "d1"));
  auto kp = *parse_key_package(*carol->key_package());
  auto proposal = g->propose(alice_->signer, mls::Proposal{mls::Add{kp}});
  ASSERT_TRUE(proposal.ok()) << proposal.error().text;
  auto bytes_out = *mls_message_bytes(std::move(proposal).value());
  EXPECT_EQ(stored(deliver(*bob_, 2, bytes_out)),
            (HistoryEntry{std::string(kChat), 2, EntryKind::Skipped, "alice", "d1", 2002, {}, std::nullopt, false}));
  EXPECT_EQ(*handled_through(*bob_, kChat), 2u);
  EXPECT_TRUE(bob_->history(kChat, std::nullopt, 10)->empty());
  EXPECT_EQ(*bob_->epoch(chat_group()), 1u) << "stored, not committed";
  EXPECT_EQ(error_of(bob_->encrypt(chat_group(), mls::as_bytes("x"))).rfind("mls: ", 0), 0u)
      << "no application message while a proposal waits";
}

// A change-only commit has no Welcome, since nobody is added; bob's entry body describes epoch 2
// and carries the change text.
TEST_F(ReceiveTest, CommitsAndRemoval) {
  // A change commit by alice: bob's entry carries the change.
  auto change = alice_->commit_change(chat_group(), {}, {}, mls::as_bytes("topic: lunch"));
  ASSERT_TRUE(change.ok()) << error_of(change);
  EXPECT_FALSE(change->welcome);
  HistoryEntry e = stored(deliver(*bob_, 2, change->commit));
  EXPECT_EQ(e.kind, EntryKind::Commit);
  EXPECT_EQ(e.sender_user_id, "alice");
  EXPECT_EQ(text(e.body), R"({"epoch":2,"added":[],"removed":[],"change":"topic: lunch"})");
  // Alice's own commit, handed back before its acceptance was recorded, is
  // merged and recorded as the acceptance would record it.
  EXPECT_EQ(stored(deliver(*alice_, 2, change->commit)),
            (HistoryEntry{std::string(kChat), 2, EntryKind::Commit, "alice", "d1", 2002, e.body, std::nullopt, false}));
  EXPECT_EQ(*alice_->epoch(chat_group()), 2u);
  EXPECT_EQ(error_of(alice_->commit_accepted(kChat, 2, 9)), "invalid input: there is no pending commit");

  // Alice removes bob; its acceptance recorded first, the commit handed back
  // after it is handled once.
  auto removal = alice_->remove_members(chat_group(), {dev("bob", "d1")});
  ASSERT_TRUE(removal.ok()) << error_of(removal);
  EXPECT_FALSE(removal->welcome);
  // This time the acceptance comes first at seq 3, so the handed-back commit at seq 3 returns no
  // entry and alice's epoch stays at 3.
  CORE_OK(alice_->commit_accepted(kChat, 3, 9));
  EXPECT_FALSE(CORE_OK(deliver(*alice_, 3, removal->commit)).has_value());
  EXPECT_EQ(*alice_->epoch(chat_group()), 3u);
  // The removed member records a Removed entry with an empty body and its group becomes inactive.
  EXPECT_EQ(stored(deliver(*bob_, 3, removal->commit)),
            (HistoryEntry{std::string(kChat), 3, EntryKind::Removed, "alice", "d1", 2003, {}, std::nullopt, false}));
  EXPECT_FALSE(*bob_->is_active(chat_group()));
}

// Seq 2 is already taken by a sent message, so accepting the commit there fails in storage and
// rolls back.
TEST_F(ReceiveTest, CommitAcceptedOnAStoredNumberKeepsTheCommitPending) {
  CORE_OK(alice_->commit_change(chat_group(), {}, {}, mls::as_bytes("c")));
  ASSERT_TRUE(*alice_->record_sent(kChat, 2, 0, mls::as_bytes("x")));
  auto r = alice_->commit_accepted(kChat, 2, 0);
  EXPECT_EQ(core_error_code(r.error()), "storage");
  // The rollback clears the group cache and the pending commit survives, so accepting at the free
  // seq 3 then merges it at epoch 2.
  EXPECT_TRUE(alice_->groups.empty()) << "the rollback empties the cache";
  EXPECT_EQ(*alice_->epoch(chat_group()), 1u);
  EXPECT_TRUE((*group_for(*alice_, chat_group()))->has_pending_commit());
  EXPECT_EQ(text(CORE_OK(alice_->commit_accepted(kChat, 3, 0)).body),
            R"({"epoch":2,"added":[],"removed":[],"change":"c"})");
}

// --- Failures at chosen points: a failing statement after the MLS write, a
// failing COMMIT, and a process killed inside COMMIT. Each must leave the
// MLS state and the history as they were, so the message can be taken again.

class FaultTest : public ReceiveTest {
 protected:
  // Every fault test begins with bob at epoch 1 and watermark 1, so any row at seq 2 or above
  // would be left over from the failed attempt.
  void expect_untouched(Client& c, uint64_t epoch, uint64_t watermark) {
    EXPECT_EQ(*c.epoch(chat_group()), epoch);
    EXPECT_EQ(*handled_through(c, kChat), watermark);
    EXPECT_EQ(count(c, "SELECT count(*) FROM quorin_history WHERE seq >= 2"), 0);
  }
};

// The temporary trigger aborts the history insert that follows the merge; the group cache is
// emptied, epoch and watermark stay at 1, and the same commit is taken once the trigger is
// dropped.
TEST_F(FaultTest, FailedInsertAfterTheMergeUndoesTheMerge) {
  auto commit = alice_->commit_change(chat_group(), {}, {}, {})->commit;
  exec(*bob_,
       "CREATE TEMP TRIGGER fail_insert BEFORE INSERT ON quorin_history BEGIN SELECT RAISE(ABORT, 'injected'); END");
  auto r = deliver(*bob_, 2, commit);
  EXPECT_EQ(error_of(r), "storage: injected");
  EXPECT_TRUE(bob_->groups.empty());
  expect_untouched(*bob_, 1, 1);
  exec(*bob_, "DROP TRIGGER fail_insert");
  EXPECT_EQ(stored(deliver(*bob_, 2, commit)).kind, EntryKind::Commit);
  EXPECT_EQ(*bob_->epoch(chat_group()), 2u);
}

// The trigger fails the group-state update that processing performs, the ratchet step for a
// message and the merge for a commit.
TEST_F(FaultTest, StorageFailureInsideProcessingOffersTheMessageAgain) {
  // The group's own write while processing fails: for a message the ratchet
  // step, for a commit the merge.
  const struct {
    const char* what;
    std::function<mls::Bytes()> send;
    EntryKind kind;
  } cases[] = {
      {"application message", [&] { return message_from(*alice_, "later"); }, EntryKind::Message},
      {"commit", [&] { return alice_->commit_change(chat_group(), {}, {}, {})->commit; }, EntryKind::Commit},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.what);
    const mls::Bytes m = k.send();
    exec(*bob_,
         "CREATE TEMP TRIGGER fail_group BEFORE UPDATE ON mls_groups BEGIN SELECT RAISE(ABORT, 'injected'); END");
    EXPECT_EQ(error_of(deliver(*bob_, 2, m)), "storage: injected");
    expect_untouched(*bob_, 1, 1);
    exec(*bob_, "DROP TRIGGER fail_group");
    EXPECT_EQ(stored(deliver(*bob_, 2, m)).kind, k.kind) << "offered again, taken";
    // The commit is the last case and it has advanced bob's epoch, so the reset below runs only
    // after the message case.
    if (k.kind == EntryKind::Commit) return;
    // Bob takes a fresh start at seq 2 for the next case.
    exec(*bob_, "DELETE FROM quorin_history WHERE seq = 2; UPDATE quorin_chat SET handled_through = 1");
  }
}

// A commit hook that returns nonzero makes SQLite roll back instead of committing, so the error
// code is "storage".
TEST_F(FaultTest, FailedCommitUndoesTheRatchetStep) {
  const mls::Bytes m = message_from(*alice_, "once");
  // A commit hook that refuses turns COMMIT into a rollback.
  sqlite3_commit_hook(
      bob_->connection->handle(), [](void*) { return 1; }, nullptr);
  EXPECT_EQ(core_error_code(deliver(*bob_, 2, m).error()), "storage");
  // The hook is removed before the retry, and the retry decrypts only if the ratchet step was
  // undone.
  sqlite3_commit_hook(bob_->connection->handle(), nullptr, nullptr);
  EXPECT_TRUE(bob_->groups.empty());
  expect_untouched(*bob_, 1, 1);
  // Had the advanced receiving ratchet survived, this would fail to decrypt.
  EXPECT_EQ(stored(deliver(*bob_, 2, m)).body, bytes("once"));
}

// Alice accepts the commit at seq 2 and sends a message in the new epoch; bob's client is closed
// so that the child process is the only writer to his store.
TEST_F(FaultTest, ProcessKilledInsideCommitReopensConsistent) {
  const mls::Bytes commit = alice_->commit_change(chat_group(), {}, {}, mls::as_bytes("k"))->commit;
  CORE_OK(alice_->commit_accepted(kChat, 2, 0));
  const mls::Bytes later = message_from(*alice_, "after");
  bob_.reset();  // the child opens the file on its own

  // In the child, exit code 2 means the store did not open and 3 means receive returned without
  // reaching COMMIT; code 0 comes only from the hook, which exits inside COMMIT.
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    auto c = open_store(path("bob"), dev("bob", "d1"), mls::Bytes(32, 7));
    if (!c.ok()) ::_exit(2);
    // Killed at the moment the transaction would commit.
    sqlite3_commit_hook(
        c->connection->handle(), [](void*) -> int { ::_exit(0); }, nullptr);
    (void)c->receive(kChat, 2, 0, commit, false);
    ::_exit(3);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  ASSERT_EQ(WEXITSTATUS(status), 0) << "the child did not reach COMMIT";

  // Reopening must find epoch 1 and watermark 1, after which the commit and then the later message
  // are both taken.
  bob_ = open("bob", dev("bob", "d1"));
  ASSERT_TRUE(bob_);
  expect_untouched(*bob_, 1, 1);
  EXPECT_EQ(text(stored(deliver(*bob_, 2, commit)).body), R"({"epoch":2,"added":[],"removed":[],"change":"k"})");
  EXPECT_EQ(stored(deliver(*bob_, 3, later)).body, bytes("after"));
}

}  // namespace
}  // namespace quorin::core
