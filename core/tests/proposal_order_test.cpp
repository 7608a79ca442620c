// Proposals delivered in any order: whichever order they arrive in, alice
// takes the commit another member makes of them, and the others take hers.
// Each case is run with its proposals delivered as made and reversed, and
// with another member or alice committing.
#include <gtest/gtest.h>

#include <functional>

#include "core/commit.h"
#include "core/process.h"
#include "core/tests/device_fixture.h"
#include "core/tests/forge.h"

namespace quorin::core {
namespace {

using namespace test;

enum Member : size_t { kAlice, kBob, kCarol, kDave };

// Alice, bob, carol and dave in the chat's group at epoch 2 (leaves 0 to 3).
class ProposalOrderFixture : public ChatTest {
 public:
  using ChatTest::bob_;
  using ChatTest::chat_group;

  void SetUp() override {
    ChatTest::SetUp();
    carol_ = open("carol", dev("carol", "d1"));
    dave_ = open("dave", dev("dave", "d1"));
    ASSERT_TRUE(carol_ && dave_);
    const CommitBundle add =
        CORE_OK(alice_->add_members(chat_group(), {CORE_OK(carol_->key_package()), CORE_OK(dave_->key_package())}));
    CORE_OK(alice_->commit_accepted(kChat, 2, 0));
    ASSERT_EQ(CORE_OK(process_message(*bob_, add.commit)).kind_text(), "commit");
    CORE_OK(carol_->join_chat(kChat, *add.welcome, 2));
    CORE_OK(dave_->join_chat(kChat, *add.welcome, 2));
  }

  Client& member(Member m) { return *std::array<Client*, 4>{alice_.get(), bob_.get(), carol_.get(), dave_.get()}[m]; }
  mls::Group& engine(Member m) { return **group_for(member(m), chat_group()); }

  // A proposal of `from`'s, kept in its own store as its engine keeps what
  // it proposes.
  mls::Bytes propose(Member from, mls::Proposal p) {
    auto m = engine(from).propose(member(from).signer, std::move(p));
    EXPECT_TRUE(m.ok()) << (m.ok() ? "" : m.error().text);
    return m.ok() ? *mls_message_bytes(std::move(*m)) : mls::Bytes{};
  }
  mls::KeyPackage key_package_of(const std::string& file, const DeviceRef& device) {
    auto c = open(file, device);
    return *parse_key_package(*c->key_package());
  }

  std::unique_ptr<Client> carol_, dave_;
};

struct Sent {
  Member from;
  mls::Bytes message;
};

struct OrderCase {
  const char* name;
  std::function<std::vector<Sent>(ProposalOrderFixture&)> make;  // in the order made
  Member committer;  // the other member who commits in the first path
};

struct OrderParam {
  OrderCase c;
  bool reversed;
  bool alice_commits;
};

void PrintTo(const OrderParam& p, std::ostream* os) {
  *os << p.c.name << (p.reversed ? ", reversed" : "") << (p.alice_commits ? ", alice commits" : "");
}

const OrderCase kCases[] = {
    {"add and remove of one device",
     [](ProposalOrderFixture& f) {
       return std::vector<Sent>{
           {kBob, f.propose(kBob, mls::Proposal{mls::Add{f.key_package_of("dave-new", dev("dave", "d1"))}})},
           {kBob, f.propose(kBob, mls::Proposal{mls::Remove{3}})}};
     },
     kBob},
    {"two removes of one leaf",
     [](ProposalOrderFixture& f) {
       return std::vector<Sent>{{kBob, f.propose(kBob, mls::Proposal{mls::Remove{3}})},
                                {kCarol, f.propose(kCarol, mls::Proposal{mls::Remove{3}})}};
     },
     kBob},
    {"two adds of one device",
     [](ProposalOrderFixture& f) {
       return std::vector<Sent>{
           {kBob, f.propose(kBob, mls::Proposal{mls::Add{f.key_package_of("erin-1", dev("erin", "d1"))}})},
           {kCarol, f.propose(kCarol, mls::Proposal{mls::Add{f.key_package_of("erin-2", dev("erin", "d1"))}})}};
     },
     kCarol},
    {"an update handing a leaf to another device",
     [](ProposalOrderFixture& f) {
       mls::LeafNode leaf = updated_leaf(*f.bob_, f.chat_group(), credential_of(dev("bob", "d2")));
       return std::vector<Sent>{{kBob, send_as(*f.bob_, f.chat_group(), mls::Proposal{mls::Update{leaf}})},
                                {kCarol, f.propose(kCarol, mls::Proposal{mls::Remove{3}})}};
     },
     kCarol},
};

class ProposalOrderTest : public ProposalOrderFixture, public ::testing::WithParamInterface<OrderParam> {};

TEST_P(ProposalOrderTest, EveryMemberTakesTheCommit) {
  const OrderParam& p = GetParam();
  std::vector<Sent> sent = p.c.make(*this);
  if (p.reversed) std::reverse(sent.begin(), sent.end());
  // Everyone but the proposer gets each proposal, in this order, and keeps it.
  for (const Sent& s : sent)
    for (Member m : {kAlice, kBob, kCarol, kDave})
      if (m != s.from) {
        ASSERT_EQ(CORE_OK(process_message(member(m), s.message)).kind_text(), "proposal");
      }

  const Member committer = p.alice_commits ? kAlice : p.c.committer;
  const mls::Bytes commit = CORE_OK(member(committer).commit_change(chat_group(), {}, {}, {})).commit;
  CORE_OK(merge_pending_commit(member(committer), chat_group()));
  for (Member m : {kAlice, kBob, kCarol, kDave}) {
    if (m == committer) continue;
    SCOPED_TRACE(member(m).device.display());
    const ProcessOutcome out = CORE_OK(process_message(member(m), commit));
    if (out.kind_text() == "removed") continue;
    ASSERT_EQ(out.kind_text(), "commit");
    EXPECT_EQ(engine(m).epoch(), 3u);
    EXPECT_EQ(engine(m).epoch_authenticator(), engine(committer).epoch_authenticator());
  }
  // The group goes on: alice reads what the committer says next.
  EXPECT_EQ(std::get<ProcessOutcome::Application>(
                CORE_OK(process_message(*alice_, message_from(member(p.alice_commits ? kBob : committer), "next"))).value)
                .plaintext,
            bytes("next"));
}

std::vector<OrderParam> all_params() {
  std::vector<OrderParam> out;
  for (const OrderCase& c : kCases)
    for (bool reversed : {false, true})
      for (bool alice_commits : {false, true}) out.push_back(OrderParam{c, reversed, alice_commits});
  return out;
}

INSTANTIATE_TEST_SUITE_P(Orders, ProposalOrderTest, ::testing::ValuesIn(all_params()),
                         [](const ::testing::TestParamInfo<OrderParam>& info) {
                           std::string name;
                           for (char ch : std::string(info.param.c.name)) name += std::isalnum(ch) ? ch : '_';
                           return name + (info.param.reversed ? "_reversed" : "") +
                                  (info.param.alice_commits ? "_alice_commits" : "");
                         });

}  // namespace
}  // namespace quorin::core
