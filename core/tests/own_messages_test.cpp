// A device that sends a lot, around a commit of its own, and stops before
// recording any of it: when the service hands it all back, every message of
// its own is shown as its own, its commit is merged, and it ends in the
// others' epoch. A message another member made in its name is still refused.
#include <fmt/format.h>

#include "core/history.h"
#include "core/process.h"
#include "core/tests/device_fixture.h"
#include "core/tests/forge.h"

namespace quorin::core {
namespace {

using namespace test;

const std::string kNotSent = "mls: a message in this member's name that it did not send";

struct OwnSends {
  const char *name;
  int sends;
  bool pending_commit;  // made before the sends
  bool commit_first;    // the service took the commit before the sends
};

void PrintTo(const OwnSends &s, std::ostream *os) { *os << s.name; }

class OwnSendsTest : public ChatTest, public ::testing::WithParamInterface<OwnSends> {};

TEST_P(OwnSendsTest, ComeBackAsHerOwnAfterAStop) {
  const OwnSends &c = GetParam();
  std::optional<mls::Bytes> commit;
  if (c.pending_commit) commit = CORE_OK(alice_->commit_change(chat_group(), {}, {}, bytes("renamed"))).commit;
  std::vector<mls::Bytes> sends;
  for (int i = 0; i < c.sends; ++i) sends.push_back(message_from(*alice_, fmt::format("mine {}", i)));
  // Bob, who read none of them, encrypts in alice's name with the key of
  // her first message.
  const mls::Bytes forged = sent_in_the_name_of(*bob_, chat_group(), 0, "from alice, honestly");
  alice_ = open("alice", dev("alice", "d1"));  // the app stopped

  // The service's log from sequence number 2.
  struct Logged {
    mls::Bytes message;
    EntryKind kind;
    std::string body;
  };
  std::vector<Logged> log;
  const std::string commit_body = R"({"epoch":2,"added":[],"removed":[],"change":"renamed"})";
  if (commit && c.commit_first) log.push_back({*commit, EntryKind::Commit, commit_body});
  for (const mls::Bytes &m : sends) log.push_back({m, EntryKind::Undecryptable, std::string(kOwnMessageNotice)});
  log.push_back({forged, EntryKind::Undecryptable, kNotSent});
  if (commit && !c.commit_first) log.push_back({*commit, EntryKind::Commit, commit_body});
  if (commit) CORE_OK(process_message(*bob_, *commit));
  log.push_back({message_from(*bob_, "and you?"), EntryKind::Message, "and you?"});

  uint64_t seq = 2, commit_seq = 0;
  for (const Logged &l : log) {
    if (l.kind == EntryKind::Commit) commit_seq = seq;
    auto entry = CORE_OK(alice_->receive(kChat, seq, 0, l.message, false));
    ASSERT_TRUE(entry) << seq;
    EXPECT_EQ(entry->kind, l.kind) << seq << ": " << text(entry->body);
    EXPECT_EQ(text(entry->body), l.body) << seq;
    ++seq;
  }
  EXPECT_EQ(*alice_->epoch(chat_group()), *bob_->epoch(chat_group()));
  EXPECT_EQ(*handled_through(*alice_, kChat), seq - 1);

  // Recording the acceptance of the commit the log already merged answers
  // as for any commit no longer pending, and stores nothing.
  if (commit) {
    EXPECT_EQ(error_of(alice_->commit_accepted(kChat, commit_seq, 0)), "invalid input: there is no pending commit");
    EXPECT_EQ(*handled_through(*alice_, kChat), seq - 1);
    EXPECT_EQ(*alice_->epoch(chat_group()), 2u);
  }
}

const OwnSends kOwnSends[] = {
    {"ManySends", 100, false, false},
    {"ManySendsAfterACommitTheServiceTookFirst", 70, true, true},
    {"ManySendsAfterACommitTheServiceTookLast", 70, true, false},
};

INSTANTIATE_TEST_SUITE_P(Own, OwnSendsTest, ::testing::ValuesIn(kOwnSends),
                         [](const ::testing::TestParamInfo<OwnSends> &info) { return std::string(info.param.name); });

}  // namespace
}  // namespace quorin::core
