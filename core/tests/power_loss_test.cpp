// A device whose computer loses power: its files keep only what was synced
// (PowerCut). Each operation of the device starts from the same saved chat
// (alice and bob, a message each way, one of bob's not yet read by alice)
// and the power goes:
// - right after each answer the operation got, the disk keeping none of
//   what was not synced, or some of it;
// - the same when the first try of each call failed from its own sync on
//   (as a failing disk does) and the web side tried the call again;
// - at every write of the operation and of the web side's recovery after
//   it (a first run counts them), and once everything answered.
// After the cut the web side recovers as it does after any restart: it
// opens the device and discards a commit that it made (or asked for without
// an answer) and never posted. Then, in one of two orders, it either
// catches up (settling its own commit the service took where it comes) or
// first settles that commit and makes its next commit before catching up,
// as a web side does that has a change waiting: the service refuses a
// commit from an epoch it has left, and the web side then discards it,
// catches up and commits again. The device must keep everything it handed
// out:
// - it opens, its history has every number once up to the service's last;
// - it is in bob's epoch, and each reads the other's next message;
// - bob read every message it sent (a generation used twice is refused);
// - a message recorded as sent is there as sent;
// - every key package it handed out joins a chat, and every group it
//   created is there;
// - it can add a member, so it keeps no commit the web side let go of;
// - a new device keeps the signing key it handed out.
//
// QUORIN_POWER_LOSS_NO_SYNC=1 in the environment runs the same test with
// durable transactions unsynced, as if the device ran at synchronous NORMAL
// throughout: it must fail then.
#include <cstdlib>
#include <map>
#include <random>
#include <set>

#include "core/history.h"
#include "core/mls_message.h"
#include "core/process.h"
#include "core/tests/device_fixture.h"
#include "core/tests/power_cut_vfs.h"
#include "core/transaction.h"

namespace quorin::core {
namespace {

using namespace test;
using Kept = PowerCut::Kept;

struct Logged {
  bool from_alice = false;
  bool commit = false;
  mls::Bytes message;
};

// What the web side and the service know; a power cut of the device leaves
// it as it is.
struct Outside {
  std::vector<Logged> service;  // the chat at the service, sequence numbers from 1
  uint64_t epoch = 1;           // the chat's epoch at the service
  // Alice asked for a commit and has not posted it: it is discarded at the
  // next start, whether the command answered or not.
  bool commit_unposted = false;
  std::optional<uint64_t> posted_commit;     // alice's commit the service took, not yet settled
  std::set<uint64_t> merged_by_web;          // alice's commits the web side merged itself
  std::map<uint64_t, std::string> recorded;  // alice's messages recorded as sent
  std::vector<mls::Bytes> key_packages;      // alice's, handed out
  std::vector<std::string> groups;           // alice's new groups
  bool carol_started = false;                // a new device was being opened
  std::optional<mls::Bytes> carol_identity;  // its signing key, handed out
  std::vector<mls::Bytes> carol_key_packages;
};

// How the web side recovers after a restart.
enum class Order { catch_up_first, commit_first };

// How the web side takes a call that may have been made before: tried again
// after a first try that failed to sync, or made again after a restart.
struct Retry {
  bool discard_first = false;  // a commit command: its first try's commit may be pending
  const char* done = nullptr;  // an error that says the earlier call took
};

class PowerLossTest : public ChatTest {
 protected:
  void SetUp() override {
    cut_ = &PowerCut::install();
    cut_->reset();
    if (const char* off = std::getenv("QUORIN_POWER_LOSS_NO_SYNC"); off && std::string(off) == "1")
      set_durable_commits_for_testing(false);
    ChatTest::SetUp();
    if (HasFatalFailure()) return;
    outside_.service.push_back(Logged{true, true, {}});  // seq 1: the chat's first commit
    ASSERT_NO_FATAL_FAILURE(say(*alice_, true, "hello bob"));
    ASSERT_NO_FATAL_FAILURE(say(*bob_, false, "hello alice"));
    ASSERT_EQ(error_of(alice_->receive(kChat, 3, 0, outside_.service[2].message, false)), "");
    ASSERT_EQ(error_of(bob_->receive(kChat, 2, 0, outside_.service[1].message, false)), "");
    ASSERT_NO_FATAL_FAILURE(say(*bob_, false, "not read yet"));
    dave_key_package_ = CORE_OK(open("dave", dev("dave", "d1"))->key_package());
    erin_key_package_ = CORE_OK(open("erin", dev("erin", "d1"))->key_package());
    alice_.reset();
    bob_.reset();
    saved_ = outside_;
    fs::create_directories(dir_ / "saved");
    for (const auto& f : fs::directory_iterator(dir_))
      if (f.is_regular_file()) fs::copy_file(f.path(), dir_ / "saved" / f.path().filename());
  }

  void TearDown() override {
    alice_.reset();
    bob_.reset();
    carol_.reset();
    set_durable_commits_for_testing(true);
    PowerCut::uninstall();
    ChatTest::TearDown();
  }

  // `from` sends `text`, the service takes it and the sender records it.
  void say(Client& from, bool is_alice, const std::string& text) {
    const mls::Bytes m = message_from(from, text);
    outside_.service.push_back(Logged{is_alice, false, m});
    CORE_OK(from.record_sent(kChat, outside_.service.size(), 0, bytes(text)));
  }

  uint64_t post(bool from_alice, bool commit, const mls::Bytes& m) {
    outside_.service.push_back(Logged{from_alice, commit, m});
    return outside_.service.size();
  }

  // The service takes a commit of the chat's epoch at the service, and
  // refuses one of an epoch it has left.
  std::optional<uint64_t> post_commit(bool from_alice, const mls::Bytes& commit) {
    auto parsed = parse_mls_message(commit);
    if (!parsed.ok()) return std::nullopt;
    auto message = protocol_message(std::move(parsed).value());
    if (!message.ok() || message->epoch() != outside_.epoch) return std::nullopt;
    ++outside_.epoch;
    return post(from_alice, true, commit);
  }

  // --- The web side's calls ----------------------------------------------------

  // Runs one call. The power may go right after its answer: the web side
  // has the answer, and does nothing more.
  template <typename F>
  auto call(F&& f, const Retry& retry) -> decltype(f()) {
    cut_->fail_syncs(false);
    auto r = try_call(f, retry);
    if (counting_answers_ && recording_syncs_) syncs_per_call_.push_back(cut_->syncs());
    if (counting_answers_) ++calls_;
    cut_before_answer_ = cut_->cut();
    if (!cut_before_answer_ && counting_answers_ && ++answers_ == cut_at_answer_) cut_->cut_now();
    return r;
  }

  // While first tries fail, the call's first try fails from the last sync
  // it makes on a working disk (its own, after what it wrote) to its end; a
  // call that then fails with a storage error is tried again with the disk
  // working, after a commit command once its commit is discarded.
  template <typename F>
  auto try_call(F&& f, const Retry& retry) -> decltype(f()) {
    const size_t at = static_cast<size_t>(calls_);
    const int last_sync = first_tries_fail_ && at < syncs_per_call_.size() ? syncs_per_call_[at] : 0;
    if (last_sync == 0) return f();
    cut_->fail_syncs_from(last_sync);
    auto first = f();
    cut_->fail_syncs(false);
    if (first.ok() || cut_->cut() || first.error().kind() != CoreError::Kind::Storage) return first;
    if (retry.discard_first)
      if (auto d = alice_->discard_pending_commit(chat_group()); !d.ok()) return Err{std::move(d).error()};
    return f();
  }

  // "" when the last call answered; "cut" when the power went before it did.
  template <typename R>
  std::string outcome(const R& r, const std::string& what, const Retry& retry = {}) const {
    if (cut_before_answer_) return "cut";
    if (r.ok() || (retry.done && error_of(r).find(retry.done) != std::string::npos)) return "";
    return what + ": " + error_of(r);
  }
#define CALL_WITH(var, expr, retry)                         \
  auto var = call([&] { return (expr); }, retry);           \
  if (std::string s_ = outcome(var, #expr, retry); !s_.empty()) return s_;
#define CALL(var, expr) CALL_WITH(var, expr, Retry{})
#define COMMIT_CALL(var, expr)   \
  outside_.commit_unposted = true; \
  CALL_WITH(var, expr, (Retry{true, nullptr}))
// An own commit settled a second time finds nothing pending.
#define SETTLE_CALL(var, expr) CALL_WITH(var, expr, (Retry{false, "there is no pending commit"}))
// Before the web side acts on an answer: the power may have gone with it.
#define STOP_IF_CUT \
  if (cut_->cut()) return "cut";

  // Posts alice's commit; the service must take it.
  std::string posted(const CommitBundle& b, uint64_t* seq) {
    auto at = post_commit(true, b.commit);
    if (!at) return "the service refused alice's commit";
    outside_.commit_unposted = false;
    outside_.posted_commit = *seq = *at;
    return "";
  }
#define POST(seq, bundle) \
  STOP_IF_CUT             \
  uint64_t seq = 0;       \
  if (std::string s_ = posted(*bundle, &seq); !s_.empty()) return s_;

  // Alice's commit made by `make`, posted and accepted.
  template <typename Make>
  std::string commit_accepted_flow(Make&& make) {
    COMMIT_CALL(b, make());
    POST(seq, b);
    SETTLE_CALL(entry, alice_->commit_accepted(kChat, seq, 0));
    outside_.posted_commit.reset();
    return "";
  }

  // --- What alice does: one operation each, with the service around it ----
 public:
  std::string own_commit_accepted() {
    return commit_accepted_flow([&] { return alice_->commit_change(chat_group(), {}, {}, bytes("rename")); });
  }

  std::string member_added() {
    return commit_accepted_flow([&] { return alice_->add_members(chat_group(), {dave_key_package_}); });
  }

  std::string member_removed() {
    if (std::string s = member_added(); !s.empty()) return s;
    return commit_accepted_flow([&] { return alice_->remove_members(chat_group(), {dev("dave", "d1")}); });
  }

  // The service hands the commit back before its acceptance is recorded.
  std::string own_commit_received() {
    COMMIT_CALL(b, alice_->commit_change(chat_group(), {}, {}, {}));
    POST(seq, b);
    CALL(unread, alice_->receive(kChat, seq - 1, 0, outside_.service[seq - 2].message, false));
    CALL(own, alice_->receive(kChat, seq, 0, b->commit, false));
    outside_.posted_commit.reset();
    return "";
  }

  // The web side merges its accepted commit itself; the commit comes back
  // when it catches up.
  std::string own_commit_merged() {
    COMMIT_CALL(b, alice_->commit_change(chat_group(), {}, {}, bytes("merged")));
    POST(seq, b);
    SETTLE_CALL(merged, alice_->merge_pending_commit(chat_group()));
    outside_.posted_commit.reset();
    outside_.merged_by_web.insert(seq);
    return "";
  }

  // The same, through processing the commit as the service hands it back.
  std::string own_commit_processed() {
    COMMIT_CALL(b, alice_->commit_change(chat_group(), {}, {}, bytes("processed")));
    POST(seq, b);
    CALL_WITH(merged, process_and_store(*alice_, b->commit),
              (Retry{false, "handshake message from a past epoch"}));
    outside_.posted_commit.reset();
    outside_.merged_by_web.insert(seq);
    return "";
  }

  std::string messages_sent() {
    for (const std::string text : {"first", "second"}) {
      CALL(m, alice_->encrypt(chat_group(), bytes(text)));
      STOP_IF_CUT
      const uint64_t seq = post(true, false, *m);
      CALL(recorded, alice_->record_sent(kChat, seq, 0, bytes(text)));
      outside_.recorded[seq] = text;
    }
    return "";
  }

  std::string key_package_handed_out() {
    CALL(kp, alice_->key_package());
    outside_.key_packages.push_back(*kp);
    return "";
  }

  std::string new_device() {
    outside_.carol_started = true;
    CALL(opened, open_store(path("carol"), dev("carol", "d1"), mls::Bytes(32, 7)));
    carol_ = std::make_unique<Client>(std::move(opened).value());
    outside_.carol_identity = carol_->signature_key();
    auto kp = call([&] { return carol_->key_package(); }, {});
    if (std::string s = outcome(kp, "carol's key package"); !s.empty()) return s;
    outside_.carol_key_packages.push_back(*kp);
    return "";
  }

  // A commit accepted and settled, then another made and never posted.
  std::string second_commit_unposted() {
    if (std::string s = own_commit_accepted(); !s.empty()) return s;
    COMMIT_CALL(b, alice_->commit_change(chat_group(), {}, {}, bytes("never posted")));
    return "";
  }

  // A commit the service never took (the post failed): the web side lets it
  // go and keeps no pending commit.
  std::string commit_discarded() {
    COMMIT_CALL(b, alice_->commit_change(chat_group(), {}, {}, bytes("not taken")));
    CALL(discarded, alice_->discard_pending_commit(chat_group()));
    outside_.commit_unposted = false;
    return "";
  }

  std::string group_created() {
    CALL_WITH(made, alice_->create_group(mls::as_bytes("chat-new")), (Retry{false, "already exists"}));
    outside_.groups.push_back("chat-new");
    return "";
  }

  // --- The web side's recovery after a restart -----------------------------
 protected:
  std::string catch_up() {
    CALL(through, handled_through(*alice_, kChat));
    for (uint64_t seq = *through + 1; seq <= outside_.service.size(); ++seq) {
      if (seq == outside_.posted_commit) {
        SETTLE_CALL(stored, alice_->commit_accepted(kChat, seq, 0));
        outside_.posted_commit.reset();
      } else {
        CALL(stored, alice_->receive(kChat, seq, 0, outside_.service[seq - 1].message, false));
      }
    }
    return "";
  }

  // The web side's next change, made before it caught up: refused by the
  // service when the device is behind, then made again once caught up.
  std::string commit_before_catching_up() {
    if (outside_.posted_commit) {
      SETTLE_CALL(settled, alice_->commit_accepted(kChat, *outside_.posted_commit, 0));
      outside_.posted_commit.reset();
    }
    COMMIT_CALL(first, alice_->commit_change(chat_group(), {}, {}, bytes("after restart")));
    const mls::Bytes* commit = &first->commit;
    std::optional<CommitBundle> again;
    STOP_IF_CUT
    if (!post_commit(true, first->commit)) {
      CALL(discarded, alice_->discard_pending_commit(chat_group()));
      outside_.commit_unposted = false;
      if (std::string s = catch_up(); !s.empty()) return s;
      COMMIT_CALL(second, alice_->commit_change(chat_group(), {}, {}, bytes("after restart")));
      STOP_IF_CUT
      if (!post_commit(true, second->commit)) return "the service refused alice's commit once she caught up";
      again = std::move(second).value();
      commit = &again->commit;
    }
    outside_.commit_unposted = false;
    outside_.posted_commit = outside_.service.size();
    if (outside_.service.back().message != *commit) return "the service logged another commit";
    SETTLE_CALL(settled, alice_->commit_accepted(kChat, *outside_.posted_commit, 0));
    outside_.posted_commit.reset();
    return "";
  }

  std::string recover(Order order) {
    CALL(opened, open_store(path("alice"), dev("alice", "d1"), mls::Bytes(32, 7)));
    alice_ = std::make_unique<Client>(std::move(opened).value());
    if (outside_.commit_unposted) {
      CALL(d, alice_->discard_pending_commit(chat_group()));
      outside_.commit_unposted = false;
    }
    if (order == Order::commit_first)
      if (std::string s = commit_before_catching_up(); !s.empty()) return s;
    if (std::string s = catch_up(); !s.empty()) return s;
    if (outside_.carol_started) {
      CALL(carol, open_store(path("carol"), dev("carol", "d1"), mls::Bytes(32, 7)));
      carol_ = std::make_unique<Client>(std::move(carol).value());
    }
    return "";
  }
#undef CALL_WITH
#undef CALL
#undef COMMIT_CALL
#undef SETTLE_CALL
#undef POST
#undef STOP_IF_CUT

  // --- What must hold after the cut and the recovery -------------------------

  static std::pair<std::string, mls::Bytes> entry(Client& c, uint64_t seq) {
    auto st = *c.connection->prepare("SELECT kind, body FROM quorin_history WHERE chat_id = ?1 AND seq = ?2");
    (void)st.bind_text(1, kChat);
    (void)st.bind_int64(2, int64_t(seq));
    if (!*st.step()) return {"none", {}};
    return {st.column_text(0), st.column_blob(1)};
  }

  // `joiner` joins a new chat of bob's with `kp`; "" when it does.
  std::string joins_with(Client& joiner, const mls::Bytes& kp, const std::string& chat) {
    if (auto made = bob_->create_group(mls::as_bytes(chat)); !made.ok()) return "bob's group: " + error_of(made);
    auto added = bob_->add_members(mls::as_bytes(chat), {kp});
    if (!added.ok()) return "bob adds the key package: " + error_of(added);
    auto joined = joiner.join_chat(chat, *added->welcome, 1);
    return joined.ok() ? "" : "join with a key package handed out: " + error_of(joined);
  }

  std::string bob_catches_up() {
    auto through = handled_through(*bob_, kChat);
    for (uint64_t seq = *through + 1; seq <= outside_.service.size(); ++seq)
      if (auto r = bob_->receive(kChat, seq, 0, outside_.service[seq - 1].message, false); !r.ok())
        return "bob receives " + std::to_string(seq) + ": " + error_of(r);
    if (*alice_->epoch(chat_group()) != *bob_->epoch(chat_group()))
      return fmt::format("alice at epoch {}, bob at {}", *alice_->epoch(chat_group()), *bob_->epoch(chat_group()));
    return "";
  }

  std::string check() {
    if (std::string s = bob_catches_up(); !s.empty()) return s;
    const std::vector<Logged>& log = outside_.service;
    const uint64_t last = log.size();
    if (*handled_through(*alice_, kChat) != last) return "alice's watermark is not at the service's last number";
    if (count(*alice_, fmt::format("SELECT count(*) FROM quorin_history WHERE chat_id = '{}' AND seq BETWEEN 1 AND {}",
                                   kChat, last)) != int64_t(last))
      return "alice's history has a gap";
    for (uint64_t seq = 2; seq <= last; ++seq) {
      const auto [kind, body] = entry(*alice_, seq);
      const auto [bob_kind, bob_body] = entry(*bob_, seq);
      const std::string at = fmt::format("seq {}: alice has {} \"{}\", bob has {} \"{}\"", seq, kind, text(body),
                                         bob_kind, text(bob_body));
      if (log[seq - 1].commit) {
        // A commit the web side merged itself comes back from an epoch
        // the device has left, unless the merge was still to come.
        const bool merged_before = outside_.merged_by_web.contains(seq) && kind == "undecryptable" &&
                                   text(body).find("handshake message from a past epoch") != std::string::npos;
        if (bob_kind != "commit" || (!merged_before && (kind != "commit" || body != bob_body))) return at;
      } else if (!log[seq - 1].from_alice) {
        if (kind != "message") return at;
      } else {
        // Bob refuses a generation used twice.
        if (bob_kind != "message") return at;
        auto recorded = outside_.recorded.find(seq);
        if (recorded != outside_.recorded.end() && body != bytes(recorded->second)) return at + " (recorded as sent)";
        if (kind != "message" && body != bytes(kOwnMessageNotice)) return at;
      }
    }
    // Each reads the other's next message.
    const uint64_t from_bob = post(false, false, message_from(*bob_, "next from bob"));
    auto read = alice_->receive(kChat, from_bob, 0, outside_.service.back().message, false);
    if (!read.ok() || !*read || (*read)->body != bytes("next from bob")) return "alice cannot read bob's next message";
    const uint64_t from_alice = post(true, false, message_from(*alice_, "next from alice"));
    read = bob_->receive(kChat, from_alice, 0, outside_.service.back().message, false);
    if (!read.ok() || !*read || (*read)->body != bytes("next from alice"))
      return "bob cannot read alice's next message";
    // Alice adds a member: no commit the web side let go of is pending.
    auto added = alice_->add_members(chat_group(), {erin_key_package_});
    if (!added.ok()) return "alice adds a member: " + error_of(added);
    const auto seq = post_commit(true, added->commit);
    if (!seq) return "the service refused alice's next commit";
    if (auto r = alice_->commit_accepted(kChat, *seq, 0); !r.ok()) return "alice's next commit: " + error_of(r);
    if (std::string s = bob_catches_up(); !s.empty()) return "after alice's next commit: " + s;

    for (const std::string& group : outside_.groups)
      if (auto e = alice_->epoch(mls::as_bytes(group)); !e.ok()) return "alice's group " + group + ": " + error_of(e);
    for (size_t i = 0; i < outside_.key_packages.size(); ++i)
      if (std::string s = joins_with(*alice_, outside_.key_packages[i], "kp-" + std::to_string(i)); !s.empty())
        return s;
    if (outside_.carol_identity && carol_->signature_key() != *outside_.carol_identity)
      return "the new device came back with another signing key";
    for (size_t i = 0; i < outside_.carol_key_packages.size(); ++i)
      if (std::string s = joins_with(*carol_, outside_.carol_key_packages[i], "carol-" + std::to_string(i)); !s.empty())
        return "new device: " + s;
    return "";
  }

  // --- One run: the saved chat, the operation, a cut, the recovery ----------

 public:
  using Operation = std::string (PowerLossTest::*)();

  // Where the power goes: at a write of the operation or of the recovery
  // after it; right after an answer of the operation; or once the recovery
  // answered too.
  struct Cut {
    int at_write = 0;
    int at_answer = 0;
    Kept kept = Kept::random_prefix;
    bool first_tries_fail = false;
  };

  // Runs `op` and cuts the power as `cut` says, recovers in `order` and
  // checks. Returns what broke, or "". `writes` gets the writes of the
  // operation and of a recovery before the cut, `answers` the answers of
  // the operation.
  std::string run(Operation op, Order order, const Cut& cut, std::mt19937& rng, int* writes = nullptr,
                  int* answers = nullptr) {
    alice_.reset();
    bob_.reset();
    carol_.reset();
    cut_->reset();
    for (const auto& f : fs::directory_iterator(dir_))
      if (f.is_regular_file()) fs::remove(f.path());
    for (const auto& f : fs::directory_iterator(dir_ / "saved")) fs::copy_file(f.path(), dir_ / f.path().filename());
    outside_ = saved_;
    cut_->watch(path("alice"));
    cut_->watch(path("carol"));
    bob_ = open("bob", dev("bob", "d1"));
    alice_ = open("alice", dev("alice", "d1"));
    if (!alice_ || !bob_) return "the saved chat does not open";

    cut_->arm(cut.at_write);
    first_tries_fail_ = cut.first_tries_fail;
    counting_answers_ = true;
    answers_ = calls_ = 0;
    // The run without a cut counts what the others need.
    recording_syncs_ = cut.at_write == 0 && cut.at_answer == 0 && !cut.first_tries_fail;
    if (recording_syncs_) syncs_per_call_.clear();
    cut_at_answer_ = cut.at_answer;
    std::string done = (this->*op)();
    counting_answers_ = first_tries_fail_ = false;
    if (answers) *answers = answers_;
    if (done.empty() && cut_->cut()) done = "cut";
    if (done.empty() && cut.at_answer == 0) done = recover(order);
    if (done != "" && done != "cut") return "before the cut: " + done;
    if (writes) *writes = cut_->writes();
    cut_->cut_now();
    alice_.reset();
    carol_.reset();
    cut_->restore(rng, cut.kept);

    if (std::string s = recover(order); !s.empty()) return "recovery: " + s;
    return check();
  }

 protected:
  PowerCut* cut_ = nullptr;
  Outside outside_, saved_;
  mls::Bytes dave_key_package_, erin_key_package_;
  std::unique_ptr<Client> carol_;
  bool first_tries_fail_ = false;
  bool cut_before_answer_ = false;  // of the last call
  bool counting_answers_ = false;   // while the operation runs
  int answers_ = 0;
  int calls_ = 0;
  bool recording_syncs_ = false;
  std::vector<int> syncs_per_call_;  // of the operation's calls, in the run without a cut
  int cut_at_answer_ = 0;  // 0: none
};

struct Scenario {
  const char* name;
  PowerLossTest::Operation op;
};

class PowerLoss : public PowerLossTest, public ::testing::WithParamInterface<Scenario> {};

TEST_P(PowerLoss, EveryCutKeepsWhatTheDeviceHandedOut) {
  const Scenario& scenario = GetParam();
  std::mt19937 rng(20261217);
  for (Order order : {Order::catch_up_first, Order::commit_first}) {
    const char* order_name = order == Order::catch_up_first ? "catching up first" : "committing first";
    int writes = 0, answers = 0;
    EXPECT_EQ(run(scenario.op, order, {}, rng, &writes, &answers), "") << order_name << ", cut after everything answered";
    ASSERT_GT(writes, 0);
    ASSERT_GT(answers, 0);
    struct Named {
      std::string name;
      Cut cut;
    };
    std::vector<Named> cuts;
    for (int n = 1; n <= answers; ++n)
      for (bool retried : {false, true})
        for (Kept kept : {Kept::none, Kept::random_prefix})
          cuts.push_back({fmt::format("{}cut as call {} answered{}", retried ? "first tries failed to sync, " : "", n,
                                      kept == Kept::none ? ", nothing unsynced kept" : ""),
                          {0, n, kept, retried}});
    for (int at = 1; at <= writes; ++at) cuts.push_back({fmt::format("cut at write {}", at), {at}});
    int broken = 0;
    std::string first;
    for (const Named& c : cuts) {
      const std::string s = run(scenario.op, order, c.cut, rng);
      if (s.empty()) continue;
      if (++broken == 1) first = fmt::format("first {}: {}", c.name, s);
    }
    EXPECT_EQ(broken, 0) << order_name << ": " << broken << " of " << cuts.size() << " cuts broke the device, "
                         << first;
  }
}

INSTANTIATE_TEST_SUITE_P(
    Operations, PowerLoss,
    ::testing::Values(Scenario{"OwnCommitAccepted", &PowerLossTest::own_commit_accepted},
                      Scenario{"MemberAdded", &PowerLossTest::member_added},
                      Scenario{"MemberRemoved", &PowerLossTest::member_removed},
                      Scenario{"OwnCommitHandedBack", &PowerLossTest::own_commit_received},
                      Scenario{"OwnCommitMerged", &PowerLossTest::own_commit_merged},
                      Scenario{"OwnCommitProcessed", &PowerLossTest::own_commit_processed},
                      Scenario{"MessagesSent", &PowerLossTest::messages_sent},
                      Scenario{"KeyPackageHandedOut", &PowerLossTest::key_package_handed_out},
                      Scenario{"NewDevice", &PowerLossTest::new_device},
                      Scenario{"SecondCommitNeverPosted", &PowerLossTest::second_commit_unposted},
                      Scenario{"CommitDiscarded", &PowerLossTest::commit_discarded},
                      Scenario{"GroupCreated", &PowerLossTest::group_created}),
    [](const ::testing::TestParamInfo<Scenario>& info) { return std::string(info.param.name); });

// A durable operation whose commit cannot be synced fails: what it made
// must not leave the device. What needs no sync goes on as before.
TEST_F(PowerLossTest, AFailedSyncFailsTheOperation) {
  std::mt19937 rng(1);
  ASSERT_EQ(run(&PowerLossTest::key_package_handed_out, Order::catch_up_first, {}, rng), "");
  cut_->fail_syncs(true);
  const std::string failed = "storage: disk I/O error";
  EXPECT_EQ(error_of(alice_->encrypt(chat_group(), bytes("lost"))), failed);
  EXPECT_EQ(error_of(alice_->key_package()), failed);
  EXPECT_EQ(error_of(alice_->commit_change(chat_group(), {}, {}, {})), failed);
  EXPECT_EQ(error_of(alice_->record_sent(kChat, 90, 0, bytes("lost"))), failed);
  const mls::Bytes from_bob = message_from(*bob_, "still read");
  auto read = alice_->receive(kChat, outside_.service.size() + 1, 0, from_bob, false);
  ASSERT_EQ(error_of(read), "");
  EXPECT_EQ((*read)->body, bytes("still read"));
  EXPECT_EQ(error_of(alice_->record(kChat, 91, EntryKind::Notice, std::nullopt, std::nullopt, 0, {})), "");
  // Asked again while the disk still fails, what is already stored gives no
  // answer either.
  EXPECT_EQ(error_of(alice_->record_sent(kChat, 90, 0, bytes("lost"))), failed);
  EXPECT_EQ(error_of(alice_->discard_pending_commit(chat_group())), failed);
}

}  // namespace
}  // namespace quorin::core
