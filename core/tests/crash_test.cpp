// A device process killed at chosen points while messages and commits flow
// through a chat: inside COMMIT, inside any statement, and between the
// service taking a message and the device recording it. After every kill the
// web side's recovery (every message after the watermark through receive; a
// commit that never reached the service discarded) must leave the device in
// the group's epoch, able to read the next message, with exactly one history
// entry per sequence number and every commit recorded as the others record it.
#include <fcntl.h>
#include <sqlite3.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <fstream>
#include <random>

#include "core/history.h"
#include "core/tests/device_fixture.h"

namespace quorin::core {
namespace {

using namespace test;

constexpr int kKilled = 42;  // exit status of a child that died at its point
constexpr uint64_t kFirstSeq = 2;  // seq 1 made the chat

// The service's copy of the chat: an append-only file; a message's sequence
// number follows from its place in the file. One write() per message, so a
// killed writer leaves either the whole message or none of it.
struct Logged {
  uint8_t from = 0;  // 0 alice, 1 bob
  bool commit = false;
  mls::Bytes message;
};

class ServiceLog {
 public:
  explicit ServiceLog(std::string path) : path_(std::move(path)) {}

  std::vector<Logged> read() const {
    std::ifstream in(path_, std::ios::binary);
    std::vector<uint8_t> all((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    std::vector<Logged> out;
    for (size_t i = 0; i + 6 <= all.size();) {
      const uint32_t n = uint32_t(all[i]) << 24 | uint32_t(all[i + 1]) << 16 | uint32_t(all[i + 2]) << 8 | all[i + 3];
      if (i + 6 + n > all.size()) break;
      out.push_back(Logged{all[i + 4], all[i + 5] != 0, mls::Bytes(all.begin() + i + 6, all.begin() + i + 6 + n)});
      i += 6 + n;
    }
    return out;
  }

  // Takes a message; returns its sequence number.
  uint64_t append(uint8_t from, bool commit, const mls::Bytes& m) {
    const uint64_t seq = kFirstSeq + read().size();
    mls::Bytes frame{uint8_t(m.size() >> 24), uint8_t(m.size() >> 16), uint8_t(m.size() >> 8), uint8_t(m.size()), from,
                     uint8_t(commit ? 1 : 0)};
    frame.insert(frame.end(), m.begin(), m.end());
    const int fd = ::open(path_.c_str(), O_WRONLY | O_APPEND | O_CREAT, 0600);
    const bool whole = fd >= 0 && ::write(fd, frame.data(), frame.size()) == ssize_t(frame.size());
    if (fd >= 0) ::close(fd);
    if (!whole) std::abort();
    return seq;
  }

 private:
  std::string path_;
};

// Where a child dies: at the n-th point of one kind.
enum PointKind { kInsideCommit, kAfterServiceTook, kInsideStatement, kPointKinds };
PointKind g_kill_kind = kInsideCommit;
int g_kill_at = 0;  // 0: never
std::array<int, kPointKinds> g_seen{};

void point(PointKind kind) {
  if (++g_seen[kind] == g_kill_at && kind == g_kill_kind) ::_exit(kKilled);
}

class CrashTest : public ChatTest {
 protected:
  static std::string recover(Client& c, const ServiceLog& log) {
    const std::vector<Logged> all = log.read();
    for (size_t i = 0; i < all.size(); ++i) {
      auto r = c.receive(kChat, kFirstSeq + i, 0, all[i].message, false);
      if (!r.ok()) return "receive " + std::to_string(kFirstSeq + i) + ": " + error_of(r);
    }
    // A commit still pending never reached the service.
    auto discarded = c.discard_pending_commit(mls::as_bytes(kChat));
    return discarded.ok() ? "" : "discard: " + error_of(discarded);
  }

  // What the device does between restarts: a few messages and commits, each
  // handed to the service and then recorded.
  static int alice_works(const std::string& db, const ServiceLog& log, unsigned seed) {
    auto opened = open_store(db, dev("alice", "d1"), mls::Bytes(32, 7));
    if (!opened.ok()) return 2;
    Client alice = std::move(opened).value();
    sqlite3_commit_hook(alice.connection->handle(), [](void*) { return point(kInsideCommit), 0; }, nullptr);
    sqlite3_progress_handler(alice.connection->handle(), 25, [](void*) { return point(kInsideStatement), 0; }, nullptr);
    ServiceLog service = log;
    if (!recover(alice, service).empty()) return 3;
    std::mt19937 rng(seed);
    for (int step = 0; step < 3; ++step) {
      if (rng() % 2 == 0) {
        auto m = alice.encrypt(chat_group(), mls::as_bytes("from alice"));
        if (!m.ok()) return 4;
        const uint64_t seq = service.append(0, false, *m);
        point(kAfterServiceTook);
        if (!alice.record_sent(kChat, seq, 0, mls::as_bytes("from alice")).ok()) return 5;
      } else {
        auto b = alice.commit_change(chat_group(), {}, {}, mls::as_bytes("alice " + std::to_string(seed)));
        if (!b.ok()) return 6;
        const uint64_t seq = service.append(0, true, b->commit);
        point(kAfterServiceTook);
        if (!alice.commit_accepted(kChat, seq, 0).ok()) return 7;
      }
    }
    return 0;
  }

  // Runs alice's work in a child killed at the plan's point; true when the
  // child was killed, false when it finished first.
  bool run_alice(const ServiceLog& log, unsigned seed, PointKind kind, int at, std::array<int, kPointKinds>* seen) {
    const pid_t child = ::fork();
    if (child == 0) {
      g_kill_kind = kind;
      g_kill_at = at;
      const int status = alice_works(path("alice"), log, seed);
      if (seen) {
        std::ofstream out(path("seen"));
        for (int n : g_seen) out << n << ' ';
      }
      ::_exit(status);
    }
    int status = 0;
    EXPECT_EQ(::waitpid(child, &status, 0), child);
    EXPECT_TRUE(WIFEXITED(status));
    const int code = WEXITSTATUS(status);
    EXPECT_TRUE(code == 0 || code == kKilled) << "alice's work failed at step " << code;
    if (seen) {
      std::ifstream in(path("seen"));
      for (int& n : *seen) in >> n;
    }
    return code == kKilled;
  }

  std::pair<std::string, mls::Bytes> entry(Client& c, uint64_t seq) {
    auto st = *c.connection->prepare("SELECT kind, body FROM quorin_history WHERE chat_id = ?1 AND seq = ?2");
    EXPECT_TRUE(st.bind_text(1, kChat).ok() && st.bind_int64(2, int64_t(seq)).ok());
    if (!*st.step()) return {"none", {}};
    return {std::string(st.column_text(0)), st.column_blob(1)};
  }
};

TEST_F(CrashTest, KilledAnywhereTheDeviceStaysInTheGroup) {
  ServiceLog log(path("service"));
  alice_.reset();  // each child opens the file on its own

  // A first run to see how many points of each kind one run passes.
  std::array<int, kPointKinds> span{};
  ASSERT_FALSE(run_alice(log, 0, kInsideCommit, 0, &span));
  ASSERT_GT(span[kInsideCommit], 0);
  ASSERT_GT(span[kInsideStatement], 0);

  std::mt19937 rng(20261216);
  int killed = 0;
  std::array<int, kPointKinds> killed_at{};
  for (unsigned run = 1; run <= 150; ++run) {
    SCOPED_TRACE("run " + std::to_string(run));
    const auto kind = PointKind(run % kPointKinds);
    const int at = 1 + int(rng() % unsigned(std::max(span[kind] + 1, 2)));
    if (run_alice(log, run, kind, at, nullptr)) {
      ++killed;
      ++killed_at[kind];
    }
    if (HasFailure()) return;

    // The web side starts alice again and recovers; bob follows the chat.
    auto alice = open("alice", dev("alice", "d1"));
    ASSERT_TRUE(alice);
    ASSERT_EQ(recover(*alice, log), "");
    ASSERT_EQ(recover(*bob_, log), "");
    const std::vector<Logged> all = log.read();
    const uint64_t last = kFirstSeq + all.size() - 1;
    ASSERT_EQ(*alice->epoch(chat_group()), *bob_->epoch(chat_group()));
    ASSERT_EQ(*handled_through(*alice, kChat), last);
    ASSERT_EQ(count(*alice, "SELECT count(*) FROM quorin_history WHERE seq >= 2"), int64_t(all.size()));
    for (size_t i = 0; i < all.size(); ++i) {
      const uint64_t seq = kFirstSeq + i;
      const auto [kind, body] = entry(*alice, seq);
      if (all[i].commit) {
        ASSERT_EQ(kind, "commit") << "seq " << seq << ": " << text(body);
        ASSERT_EQ(body, entry(*bob_, seq).second) << "seq " << seq;
      } else if (all[i].from == 0) {
        // Sent, and recorded unless the process died first.
        ASSERT_TRUE(kind == "message" || body == bytes(kOwnMessageNotice)) << "seq " << seq << ": " << kind;
      } else {
        ASSERT_EQ(kind, "message") << "seq " << seq;
      }
    }

    // Alice reads what bob says next; now and then bob commits too.
    const uint64_t said = log.append(1, false, message_from(*bob_, "from bob"));
    CORE_OK(bob_->record_sent(kChat, said, 0, mls::as_bytes("from bob")));
    ASSERT_EQ(CORE_OK(alice->receive(kChat, said, 0, log.read().back().message, false))->body, bytes("from bob"));
    if (run % 4 == 0) {
      const CommitBundle b = CORE_OK(bob_->commit_change(chat_group(), {}, {}, mls::as_bytes("bob")));
      CORE_OK(bob_->commit_accepted(kChat, log.append(1, true, b.commit), 0));
    }
  }
  EXPECT_GE(killed, 100);
  for (int n : killed_at) EXPECT_GT(n, 0) << "every kind of point was hit";
}

}  // namespace
}  // namespace quorin::core
