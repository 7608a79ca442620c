// A device whose computer loses power: its files keep only what was synced
// (PowerCut), at every write of one operation of the device and of the web
// side's recovery after it. Each operation starts from the same saved chat
// (alice and bob, a message each way, one of bob's not yet read by alice); a
// first run counts its writes, then it is run again once per cut point. After
// each cut the web side recovers as it does after any restart: open the
// device; discard a commit it never posted; record an own commit the service
// took; hand every message after the watermark to receive. Then the device
// must keep everything it handed out:
// - it opens, its history has every number once up to the service's last;
// - it is in bob's epoch, and each reads the other's next message;
// - bob read every message it sent (a generation used twice is refused);
// - a message recorded as sent is there as sent;
// - every key package it handed out joins a chat;
// - a new device keeps the signing key it handed out.
//
// QUORIN_POWER_LOSS_NO_SYNC=1 in the environment runs the same test with
// durable transactions unsynced, as if the device ran at synchronous NORMAL
// throughout: it must fail then.
#include <cstdlib>
#include <functional>
#include <map>
#include <random>

#include "core/history.h"
#include "core/tests/device_fixture.h"
#include "core/tests/power_cut_vfs.h"
#include "core/transaction.h"

namespace quorin::core {
namespace {

using namespace test;

struct Logged {
  bool from_alice = false;
  bool commit = false;
  mls::Bytes message;
};

// What the web side and the service know; a power cut of the device leaves
// it as it is.
struct Outside {
  std::vector<Logged> service;               // the chat at the service, sequence numbers from 1
  bool unsent_commit = false;                // alice made a commit that was never posted
  std::optional<uint64_t> posted_commit;     // alice's commit the service took, not yet recorded
  std::map<uint64_t, std::string> recorded;  // alice's messages recorded as sent
  std::vector<mls::Bytes> key_packages;      // alice's, handed out
  bool carol_started = false;                // a new device was being opened
  std::optional<mls::Bytes> carol_identity;  // its signing key, handed out
  std::vector<mls::Bytes> carol_key_packages;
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

  // "" when the step answered; "cut" when the power went before it did.
  template <typename R>
  std::string outcome(const R& r, const std::string& what) const {
    if (cut_->cut()) return "cut";
    return r.ok() ? "" : what + ": " + error_of(r);
  }
#define STEP(var, expr) \
  auto var = (expr);    \
  if (std::string s_ = outcome(var, #expr); !s_.empty()) return s_;

  // --- What alice does: one operation each, with the service around it ----
 public:
  std::string own_commit_accepted() {
    STEP(b, alice_->commit_change(chat_group(), {}, {}, bytes("rename")));
    outside_.posted_commit = post(true, true, b->commit);
    STEP(entry, alice_->commit_accepted(kChat, *outside_.posted_commit, 0));
    outside_.posted_commit.reset();
    return "";
  }

  std::string member_added() {
    STEP(b, alice_->add_members(chat_group(), {dave_key_package_}));
    outside_.posted_commit = post(true, true, b->commit);
    STEP(entry, alice_->commit_accepted(kChat, *outside_.posted_commit, 0));
    outside_.posted_commit.reset();
    return "";
  }

  // The service hands the commit back before its acceptance is recorded.
  std::string own_commit_received() {
    STEP(b, alice_->commit_change(chat_group(), {}, {}, {}));
    const uint64_t seq = post(true, true, b->commit);
    STEP(unread, alice_->receive(kChat, seq - 1, 0, outside_.service[seq - 2].message, false));
    STEP(own, alice_->receive(kChat, seq, 0, b->commit, false));
    return "";
  }

  std::string messages_sent() {
    for (const std::string text : {"first", "second"}) {
      STEP(m, alice_->encrypt(chat_group(), bytes(text)));
      const uint64_t seq = post(true, false, *m);
      STEP(recorded, alice_->record_sent(kChat, seq, 0, bytes(text)));
      outside_.recorded[seq] = text;
    }
    return "";
  }

  std::string key_package_handed_out() {
    STEP(kp, alice_->key_package());
    outside_.key_packages.push_back(*kp);
    return "";
  }

  std::string new_device() {
    outside_.carol_started = true;
    auto opened = open_store(path("carol"), dev("carol", "d1"), mls::Bytes(32, 7));
    if (std::string s = outcome(opened, "open carol"); !s.empty()) return s;
    carol_ = std::make_unique<Client>(std::move(opened).value());
    outside_.carol_identity = carol_->signature_key();
    STEP(kp, carol_->key_package());
    outside_.carol_key_packages.push_back(*kp);
    return "";
  }

  // A commit accepted and recorded, then another made and never posted.
  std::string second_commit_unsent() {
    if (std::string s = own_commit_accepted(); !s.empty()) return s;
    STEP(b, alice_->commit_change(chat_group(), {}, {}, bytes("never posted")));
    outside_.unsent_commit = true;
    return "";
  }

  // --- The web side's recovery after a restart -----------------------------
 protected:
  std::string recover() {
    auto opened = open_store(path("alice"), dev("alice", "d1"), mls::Bytes(32, 7));
    if (std::string s = outcome(opened, "open alice"); !s.empty()) return s;
    alice_ = std::make_unique<Client>(std::move(opened).value());
    if (outside_.unsent_commit) {
      STEP(d, alice_->discard_pending_commit(chat_group()));
      outside_.unsent_commit = false;
    }
    STEP(through, handled_through(*alice_, kChat));
    for (uint64_t seq = *through + 1; seq <= outside_.service.size(); ++seq) {
      if (seq == outside_.posted_commit) {
        STEP(stored, alice_->commit_accepted(kChat, seq, 0));
        outside_.posted_commit.reset();
      } else {
        STEP(stored, alice_->receive(kChat, seq, 0, outside_.service[seq - 1].message, false));
      }
    }
    if (outside_.carol_started) {
      auto carol = open_store(path("carol"), dev("carol", "d1"), mls::Bytes(32, 7));
      if (std::string s = outcome(carol, "open carol"); !s.empty()) return s;
      carol_ = std::make_unique<Client>(std::move(carol).value());
    }
    return "";
  }
#undef STEP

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

  std::string check() {
    const std::vector<Logged>& log = outside_.service;
    const uint64_t last = log.size();
    auto through = handled_through(*bob_, kChat);
    for (uint64_t seq = *through + 1; seq <= last; ++seq)
      if (auto r = bob_->receive(kChat, seq, 0, log[seq - 1].message, false); !r.ok())
        return "bob receives " + std::to_string(seq) + ": " + error_of(r);
    if (*alice_->epoch(chat_group()) != *bob_->epoch(chat_group()))
      return fmt::format("alice at epoch {}, bob at {}", *alice_->epoch(chat_group()), *bob_->epoch(chat_group()));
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
        if (kind != "commit" || body != bob_body) return at;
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

  using Operation = std::string (PowerLossTest::*)();

  // Runs `op` and the recovery with the power cut at write `cut_at` (0:
  // after both), then recovers again and checks. Returns what broke, or "".
  std::string run(Operation op, int cut_at, std::mt19937& rng, int* writes = nullptr) {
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

    cut_->arm(cut_at);
    std::string done = (this->*op)();
    if (done.empty()) done = recover();
    if (done != "" && done != "cut") return "before the cut: " + done;
    if (writes) *writes = cut_->writes();
    cut_->cut_now();
    alice_.reset();
    carol_.reset();
    cut_->restore(rng);

    if (std::string s = recover(); !s.empty()) return "recovery: " + s;
    return check();
  }

  PowerCut* cut_ = nullptr;
  Outside outside_, saved_;
  mls::Bytes dave_key_package_;
  std::unique_ptr<Client> carol_;
};

TEST_F(PowerLossTest, EveryCutKeepsWhatTheDeviceHandedOut) {
  const std::vector<std::pair<const char*, Operation>> operations = {
      {"own commit accepted", &PowerLossTest::own_commit_accepted},
      {"member added", &PowerLossTest::member_added},
      {"own commit handed back", &PowerLossTest::own_commit_received},
      {"messages sent", &PowerLossTest::messages_sent},
      {"key package handed out", &PowerLossTest::key_package_handed_out},
      {"new device", &PowerLossTest::new_device},
      {"second commit never posted", &PowerLossTest::second_commit_unsent},
  };
  std::mt19937 rng(20261216);
  for (const auto& [name, op] : operations) {
    int writes = 0;
    EXPECT_EQ(run(op, 0, rng, &writes), "") << name << ", cut after everything answered";
    ASSERT_GT(writes, 0) << name;
    int broken = 0;
    std::string first;
    for (int at = 1; at <= writes + 1; ++at) {
      // writes + 1: after the operation and its recovery have answered.
      const std::string s = run(op, at > writes ? 0 : at, rng);
      if (s.empty()) continue;
      if (++broken == 1) first = fmt::format("first at write {}: {}", at, s);
    }
    EXPECT_EQ(broken, 0) << name << ": " << broken << " of " << writes + 1 << " cuts broke the device, " << first;
  }
}

// A durable operation whose commit cannot be synced fails: what it made
// must not leave the device. What needs no sync goes on as before.
TEST_F(PowerLossTest, AFailedSyncFailsTheOperation) {
  std::mt19937 rng(1);
  ASSERT_EQ(run(&PowerLossTest::key_package_handed_out, 0, rng), "");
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
}

}  // namespace
}  // namespace quorin::core
