// A device file whose rows of one group were damaged or edited: loading that
// group is a storage error naming what is wrong, before anything it would
// size is allocated, and the device's other chats go on as before. Each case
// damages alice's rows of the first chat and opens her device again.

#include <algorithm>
#include <functional>

#include "core/process.h"
#include "core/tests/device_fixture.h"
#include "mls/group_state.h"
#include "mls/stored_codecs.h"

namespace quorin::core {
namespace {

using namespace test;

// A ratchets row as the writer lays it out: its format, the secret tree
// (`leaves`, then `entries`: the node entries and the sender entries with
// their counts), and no digests of sent messages.
mls::Bytes ratchets_row(uint32_t leaves, const std::function<void(mls::Writer&)>& entries) {
  mls::Bytes out;
  mls::Writer w(out);
  w.write_uint<uint8_t>(3);
  w.write_uint<uint32_t>(leaves);
  entries(w);
  w.write_varint(0);
  return out;
}

mls::SecretBytes secret(size_t size) { return mls::SecretBytes(mls::Bytes(size, 0x5a)); }

// One sender at `leaf` with the ratchets `flags` names (1 handshake, 2
// application), no node secrets.
auto sender(uint32_t leaf, uint8_t flags) {
  return [=](mls::Writer& w) {
    w.write_uint<uint32_t>(0);
    w.write_uint<uint32_t>(1);
    w.write_uint<uint32_t>(leaf);
    w.write_uint<uint8_t>(flags);
    for (int bit : {1, 2})
      if (flags & bit) mls::tls_write(w, mls::SenderRatchet(secret(32)));
  };
}

// One node secret at `node`.
auto node_secret(uint32_t node, size_t size) {
  return [=](mls::Writer& w) {
    w.write_uint<uint32_t>(1);
    w.write_uint<uint32_t>(node);
    mls::tls_write(w, secret(size));
    w.write_uint<uint32_t>(0);
  };
}

// One sender at leaf 0 whose handshake ratchet is at generation 1 and
// keeps the key of generation 0, that key `key_size` bytes long.
auto sender_keeping_a_key(size_t key_size) {
  return [=](mls::Writer& w) {
    w.write_uint<uint32_t>(0);
    w.write_uint<uint32_t>(1);
    w.write_uint<uint32_t>(0);
    w.write_uint<uint8_t>(3);
    mls::tls_write(w, secret(32));
    w.write_uint<uint32_t>(1);
    w.write_uint<uint32_t>(1);
    mls::tls_write(w, mls::MessageKey{0, secret(key_size), secret(12)});
    mls::tls_write(w, mls::SenderRatchet(secret(32)));
  };
}

// The end of a state row from the width of its tree (or of its pending
// commit's tree) on: the width, then `nodes` (the pending tree's changed
// nodes, as encoded), no own content, no own message and the active flag.
// Without `nodes` it is the end of a row with no held proposal, no
// resumption PSK and no pending commit.
mls::Bytes row_end(uint32_t width, std::optional<mls::Bytes> nodes = std::nullopt) {
  mls::Bytes out;
  mls::Writer w(out);
  w.write_uint<uint32_t>(width);
  if (nodes) {
    mls::tls_write(w, *nodes);
    w.write_uint<uint8_t>(0);
    w.write_varint(0);
  } else {
    w.write_varint(0);
    w.write_varint(0);
    w.write_uint<uint8_t>(0);
  }
  w.write_uint<uint8_t>(1);
  return out;
}

class DamagedRowsTest : public ChatTest {
 public:
  static constexpr std::string_view kOtherChat = "chat-2";

  void SetUp() override {
    ChatTest::SetUp();
    CORE_OK(alice_->create_group(mls::as_bytes(kOtherChat)));
    const CommitBundle added = CORE_OK(alice_->add_members(mls::as_bytes(kOtherChat), {CORE_OK(bob_->key_package())}));
    CORE_OK(alice_->commit_accepted(kOtherChat, 1, 0));
    CORE_OK(bob_->join_chat(kOtherChat, *added.welcome, 1));
  }

  // Alice's stored state of the first chat, changed by `change` and written
  // whole as the storage writes any state.
  void change_state(const std::function<void(mls::detail::GroupState&)>& change) {
    auto read = mls::detail::read_group(*alice_->connection, chat_group());
    ASSERT_TRUE(read.ok() && *read) << (read.ok() ? "no group" : read.error().text);
    mls::detail::GroupState& s = ***read;
    change(s);
    auto written = mls::detail::write_group(*alice_->connection, nullptr, s);
    ASSERT_TRUE(written.ok()) << written.error().text;
  }
  // Alice's pending commit in the first chat, changed by `change`, which
  // sees the state it is part of.
  void change_pending(const std::function<void(mls::detail::NextEpoch&, const mls::detail::GroupState&)>& change) {
    change_state([&](mls::detail::GroupState& s) {
      ASSERT_TRUE(s.pending);
      auto next = std::make_shared<mls::detail::NextEpoch>(mls::detail::next_of(*s.pending));
      change(*next, s);
      s.pending.emplace(mls::detail::staged_commit_of(std::move(next)));
    });
  }
  // The secrets of an epoch, changed by `change`.
  static void change_secrets(std::shared_ptr<const mls::EpochSecrets>& secrets,
                             const std::function<void(mls::EpochSecrets&)>& change) {
    auto changed = std::make_shared<mls::EpochSecrets>(*secrets);
    change(*changed);
    secrets = std::move(changed);
  }
  // A pending commit of alice's whose epoch's encryption secret is `size`
  // bytes long.
  static std::function<void(DamagedRowsTest&)> pending_encryption_secret(size_t size) {
    return [size](DamagedRowsTest& t) {
      CORE_OK(t.alice_->commit_change(chat_group(), {}, {}, mls::as_bytes("pending")));
      t.change_pending([size](mls::detail::NextEpoch& next, const mls::detail::GroupState&) {
        change_secrets(next.next.secrets, [size](mls::EpochSecrets& e) { e.encryption_secret = secret(size); });
      });
    };
  }
  // A pending commit of alice's whose tree is the current one, with no
  // message kept: its state row ends as `row_end` with nodes lays it out.
  void pending_changing_no_node() {
    CORE_OK(alice_->commit_change(chat_group(), {}, {}, mls::as_bytes("pending")));
    change_pending([](mls::detail::NextEpoch& next, const mls::detail::GroupState& s) {
      next.next.tree = s.epoch.tree;
      next.own_content.reset();
      next.own_message.clear();
    });
  }
  // The stored data of a node of alice's tree of the first chat.
  mls::Bytes node_row(uint32_t node) {
    auto st = alice_->connection->prepare("SELECT data FROM mls_tree_nodes WHERE group_id = ?1 AND node = ?2");
    EXPECT_TRUE(st.ok() && st->bind_blob(1, chat_group()).ok() && st->bind_int64(2, node).ok() && *st->step());
    return st.ok() ? st->column_blob(0) : mls::Bytes();
  }
  // Alice's commit in the first chat, accepted as `seq`; bob takes it too.
  void accepted(const CommitBundle& commit, uint64_t seq) {
    CORE_OK(alice_->commit_accepted(kChat, seq, 0));
    CORE_OK(bob_->receive(kChat, seq, 0, commit.commit, false));
  }
  Client& alice() { return *alice_; }
  // Carol's key package, from a device of her own.
  mls::Bytes carol_key_package() {
    if (!carol_) carol_ = open("carol", dev("carol", "d1"));
    auto kp = carol_->key_package();
    EXPECT_TRUE(kp.ok()) << error_of(kp);
    return kp.ok() ? *kp : mls::Bytes();
  }
  // Alice's state of the first chat as stored.
  std::unique_ptr<mls::detail::GroupState> stored() {
    auto read = mls::detail::read_group(*alice_->connection, chat_group());
    EXPECT_TRUE(read.ok() && *read) << (read.ok() ? "no group" : read.error().text);
    return read.ok() && *read ? std::move(**read) : nullptr;
  }
  // Replaces the last `replaced` bytes of alice's state row by `end`.
  void set_state_end(size_t replaced, const mls::Bytes& end) {
    auto read = alice_->connection->prepare("SELECT state FROM mls_groups WHERE group_id = ?1");
    ASSERT_TRUE(read.ok() && read->bind_blob(1, chat_group()).ok() && *read->step());
    mls::Bytes state = read->column_blob(0);
    ASSERT_GE(state.size(), replaced);
    state.resize(state.size() - replaced);
    state.insert(state.end(), end.begin(), end.end());
    auto st = alice_->connection->prepare("UPDATE mls_groups SET state = ?1 WHERE group_id = ?2");
    ASSERT_TRUE(st.ok() && st->bind_blob(1, state).ok() && st->bind_blob(2, chat_group()).ok() && st->run().ok());
  }
  // Every past epoch row of the first chat claims `leaves` leaves, for its
  // members and its secret tree alike; the members it holds stay.
  void claim_past_leaves(uint32_t leaves) {
    std::vector<std::pair<int64_t, mls::Bytes>> rows;
    {
      auto st = alice_->connection->prepare("SELECT epoch, data FROM mls_past_epochs WHERE group_id = ?1");
      ASSERT_TRUE(st.ok() && st->bind_blob(1, chat_group()).ok());
      while (*st->step()) rows.emplace_back(st->column_int64(0), st->column_blob(1));
    }
    ASSERT_FALSE(rows.empty());
    for (auto& [epoch, data] : rows) {
      mls::Reader r(data);
      mls::GroupContext context;
      mls::SecretBytes sender_data;
      mls::SecretTree tree = mls::detail::empty_secret_tree();
      mls::tls_read(r, context);
      mls::tls_read(r, sender_data);
      mls::tls_read(r, tree);
      const uint32_t own_leaf = r.read_uint<uint32_t>();
      r.read_uint<uint32_t>();
      ASSERT_TRUE(r.ok());
      mls::Bytes out;
      mls::Writer w(out);
      mls::tls_write(w, context);
      mls::tls_write(w, sender_data);
      mls::tls_write(w, mls::SecretTree(secret(32), leaves));
      w.write_uint<uint32_t>(own_leaf);
      w.write_uint<uint32_t>(leaves);
      out.insert(out.end(), data.begin() + static_cast<std::ptrdiff_t>(r.position()), data.end());
      auto st = alice_->connection->prepare("UPDATE mls_past_epochs SET data = ?1 WHERE group_id = ?2 AND epoch = ?3");
      ASSERT_TRUE(st.ok() && st->bind_blob(1, out).ok() && st->bind_blob(2, chat_group()).ok() &&
                  st->bind_int64(3, epoch).ok() && st->run().ok());
    }
  }
  void alter(const char* sql) { exec(*alice_, sql); }
  void set_ratchets(const mls::Bytes& row) {
    auto st = alice_->connection->prepare("UPDATE mls_groups SET ratchets = ?1 WHERE group_id = ?2");
    ASSERT_TRUE(st.ok());
    ASSERT_TRUE(st->bind_blob(1, row).ok() && st->bind_blob(2, chat_group()).ok() && st->run().ok());
  }

  // Bob reads what alice sends in `chat`.
  std::string bob_reads_alice(std::string_view chat) {
    auto m = alice_->encrypt(mls::as_bytes(chat), mls::as_bytes("still here"));
    if (!m.ok()) return error_of(m);
    auto outcome = process_message(*bob_, *m);
    if (!outcome.ok()) return error_of(outcome);
    return text(std::get<ProcessOutcome::Application>(outcome->value).plaintext);
  }

  std::unique_ptr<Client> carol_;
};

TEST_F(DamagedRowsTest, AreAStorageErrorAndTheOtherChatsWork) {
  using State = mls::detail::GroupState;
  struct Case {
    const char* what;
    std::function<void(DamagedRowsTest&)> damage;
    const char* error;  // in the storage error's text; none: the chat works
  };
  const Case cases[] = {
      // The secret tree and its senders.
      {"a secret tree of 3 leaves",
       [](DamagedRowsTest& t) { t.set_ratchets(ratchets_row(3, node_secret(1, 32))); },
       "stored secret tree has 3 leaves, not a power of two up to 1048576"},
      {"a secret tree of no leaves", [](DamagedRowsTest& t) { t.set_ratchets(ratchets_row(0, node_secret(0, 32))); },
       "stored secret tree has 0 leaves"},
      {"a secret tree of 2^31 leaves",
       [](DamagedRowsTest& t) { t.set_ratchets(ratchets_row(1u << 31, node_secret(0, 32))); },
       "stored secret tree has 2147483648 leaves"},
      {"a secret tree wider than the tree",
       [](DamagedRowsTest& t) { t.set_ratchets(ratchets_row(4, node_secret(3, 32))); },
       "stored secret tree has 4 leaves, the tree 2"},
      {"the secret tree of a past epoch with 3 leaves",
       [](DamagedRowsTest& t) {
         t.change_state([](State& s) {
           auto p = std::make_shared<mls::detail::PastEpoch>(*s.past.at(0));
           p->secret_tree = mls::SecretTree(secret(32), 3);
           p->members.resize(3);
           s.past[0] = p;
         });
       },
       "stored past epoch: DecodingError(\"stored secret tree has 3 leaves"},
      {"a sender with only its application ratchet",
       [](DamagedRowsTest& t) { t.set_ratchets(ratchets_row(2, sender(0, 2))); },
       "stored secret tree holds one ratchet of leaf 0"},
      {"a sender with only its handshake ratchet",
       [](DamagedRowsTest& t) { t.set_ratchets(ratchets_row(2, sender(1, 1))); },
       "stored secret tree holds one ratchet of leaf 1"},
      {"a sender with both ratchets, beyond the leaves",
       [](DamagedRowsTest& t) { t.set_ratchets(ratchets_row(2, sender(2, 3))); },
       "stored secret tree names leaf 2 out of order"},
      {"a sender entry cut short",
       [](DamagedRowsTest& t) {
         t.set_ratchets(ratchets_row(2, [](mls::Writer& w) {
           w.write_uint<uint32_t>(0);
           w.write_uint<uint32_t>(1);
           w.write_uint<uint16_t>(0);
         }));
       },
       "stored ratchets: EndOfStream"},
      {"a node beyond the secret tree", [](DamagedRowsTest& t) { t.set_ratchets(ratchets_row(2, node_secret(3, 32))); },
       "stored secret tree names node 3 out of order"},
      {"a node secret of 5 bytes", [](DamagedRowsTest& t) { t.set_ratchets(ratchets_row(2, node_secret(1, 5))); },
       "stored secret tree has a secret of 5 bytes at node 1"},
      {"a sender keeping a message key of 15 bytes",
       [](DamagedRowsTest& t) { t.set_ratchets(ratchets_row(2, sender_keeping_a_key(15))); },
       "stored ratchet keeps a key of 15 bytes and a nonce of 12 bytes"},

      // The secrets and keys of the epochs, each as long as the suite makes
      // it.
      {"a pending epoch's encryption secret of 40 bytes", pending_encryption_secret(40),
       "stored pending epoch: encryption secret of 40 bytes"},
      {"a pending epoch without the encryption secret its secret tree is made from", pending_encryption_secret(0),
       "stored pending epoch: encryption secret of 0 bytes"},
      {"an epoch without its exporter secret",
       [](DamagedRowsTest& t) {
         t.change_state([](State& s) {
           change_secrets(s.epoch.secrets, [](mls::EpochSecrets& e) { e.exporter_secret = secret(0); });
         });
       },
       "stored epoch: exporter secret of 0 bytes"},
      {"an epoch's init secret of 33 bytes",
       [](DamagedRowsTest& t) {
         t.change_state([](State& s) {
           change_secrets(s.epoch.secrets, [](mls::EpochSecrets& e) { e.init_secret = secret(33); });
         });
       },
       "stored epoch: init secret of 33 bytes"},
      {"an interim transcript hash of 31 bytes",
       [](DamagedRowsTest& t) {
         t.change_state([](State& s) { s.epoch.interim_transcript_hash = mls::Bytes(31, 1); });
       },
       "stored epoch: interim transcript hash of 31 bytes"},
      {"a private key of 33 bytes",
       [](DamagedRowsTest& t) {
         t.change_state([](State& s) {
           auto keys = std::make_shared<mls::TreePrivateKeys>(*s.epoch.keys);
           keys->keys.at(0) = secret(33);
           s.epoch.keys = keys;
         });
       },
       "stored epoch: private key of node 0 of 33 bytes"},
      {"a past epoch's sender-data secret of 40 bytes",
       [](DamagedRowsTest& t) {
         t.change_state([](State& s) {
           auto p = std::make_shared<mls::detail::PastEpoch>(*s.past.at(0));
           p->sender_data_secret = secret(40);
           s.past[0] = p;
         });
       },
       "stored past epoch 0: sender-data secret of 40 bytes"},
      {"a resumption PSK of 40 bytes",
       [](DamagedRowsTest& t) { t.change_state([](State& s) { s.resumption_psks[0] = secret(40); }); },
       "stored group state: resumption PSK of epoch 0 of 40 bytes"},

      // The own leaf and its keys.
      {"an own leaf outside the tree", [](DamagedRowsTest& t) { t.change_state([](State& s) { s.epoch.own_leaf = 5; }); },
       "stored epoch: own leaf 5 is not a member of the tree"},
      {"an own leaf of another member",
       [](DamagedRowsTest& t) { t.change_state([](State& s) { s.epoch.own_leaf = 1; }); },
       "stored epoch: private keys of leaf 0, not of the own leaf 1"},
      {"a private key beyond the tree",
       [](DamagedRowsTest& t) {
         t.change_state([](State& s) {
           auto keys = std::make_shared<mls::TreePrivateKeys>(*s.epoch.keys);
           keys->keys.emplace(9, secret(32));
           s.epoch.keys = keys;
         });
       },
       "stored epoch: a private key of node 9, beyond the tree"},
      {"a past epoch's own leaf outside it",
       [](DamagedRowsTest& t) {
         t.change_state([](State& s) {
           auto p = std::make_shared<mls::detail::PastEpoch>(*s.past.at(0));
           p->own_leaf = 1;
           s.past[0] = p;
         });
       },
       "stored past epoch 0: own leaf 1 is not a member"},

      // The configuration.
      {"a padding size of 4 GB",
       [](DamagedRowsTest& t) { t.change_state([](State& s) { s.config.padding_size = 0xffffffff; }); },
       "stored group configuration: padding size 4294967295 is above 65536"},
      {"a padding size at its bound",
       [](DamagedRowsTest& t) { t.change_state([](State& s) { s.config.padding_size = mls::kMaxPaddingSize; }); },
       nullptr},
      {"a forward distance of 2^20",
       [](DamagedRowsTest& t) {
         t.change_state([](State& s) { s.config.sender_ratchet.max_forward_distance = 1u << 20; });
       },
       "stored group configuration: maximum forward distance 1048576 is above 65536"},
      {"a thousand past epochs kept",
       [](DamagedRowsTest& t) { t.change_state([](State& s) { s.config.max_past_epochs = 1000; }); },
       "stored group configuration: past epochs kept 1000 is above 16"},

      // The tree's width, stored just before the proposal store, the
      // resumption PSKs, the pending-commit flag and the active flag.
      {"a tree width of 2^31 - 1 nodes",
       [](DamagedRowsTest& t) {
         t.alter("UPDATE mls_groups SET state = substr(state, 1, length(state) - 8) || x'7fffffff' || "
                    "substr(state, length(state) - 3) WHERE group_id = CAST('chat-1' AS BLOB)");
       },
       "stored tree has a width of 2147483647 nodes"},
      {"a tree width of 5 nodes",
       [](DamagedRowsTest& t) {
         t.alter("UPDATE mls_groups SET state = substr(state, 1, length(state) - 8) || x'00000005' || "
                    "substr(state, length(state) - 3) WHERE group_id = CAST('chat-1' AS BLOB)");
       },
       "stored tree has a width of 5 nodes"},
      {"a tree width of 7 nodes for rows of 3",
       [](DamagedRowsTest& t) {
         t.alter("UPDATE mls_groups SET state = substr(state, 1, length(state) - 8) || x'00000007' || "
                    "substr(state, length(state) - 3) WHERE group_id = CAST('chat-1' AS BLOB)");
       },
       "stored tree has the wrong width"},
      // A width or a number of leaves is checked against the rows before
      // anything is sized by it.
      {"a tree claiming 2^20 leaves, with a node at its last leaf",
       [](DamagedRowsTest& t) {
         t.set_state_end(8, row_end((1u << 21) - 1));
         t.alter("INSERT INTO mls_tree_nodes SELECT group_id, 2097150, data FROM mls_tree_nodes "
                 "WHERE group_id = CAST('chat-1' AS BLOB) AND node = 2");
       },
       "stored secret tree has 2 leaves, the tree 1048576"},
      {"a pending tree claiming 2^20 leaves",
       [](DamagedRowsTest& t) {
         t.pending_changing_no_node();
         t.set_state_end(8, row_end((1u << 21) - 1, mls::Bytes{}));
       },
       "stored pending tree has the wrong width"},
      {"a pending tree claiming 2^20 leaves, with a member at its last leaf",
       [](DamagedRowsTest& t) {
         t.pending_changing_no_node();
         // Bob's leaf again, 2^20 - 1 leaves to the right.
         mls::Bytes nodes;
         mls::Writer w(nodes);
         w.write_uint<uint32_t>((1u << 21) - 2);
         w.write_uint<uint8_t>(1);
         const mls::Bytes bob = t.node_row(2);
         nodes.insert(nodes.end(), bob.begin(), bob.end());
         t.set_state_end(8, row_end((1u << 21) - 1, nodes));
       },
       "stored pending tree has 1048576 leaves, more than the commit's 0 Adds make room for"},
      {"past epochs claiming 2^20 members each",
       [](DamagedRowsTest& t) {
         for (uint64_t seq : {2, 3}) t.accepted(CORE_OK(t.alice().commit_change(chat_group(), {}, {}, {})), seq);
         t.claim_past_leaves(1u << 20);
       },
       "stored past epoch 2 has 1048576 leaves and no member in their right half"},
      // What real groups make: a last leaf blank, a past epoch wider than
      // the tree after a removal, a pending commit that widens the tree.
      {"a tree of 4 leaves whose last is blank",
       [](DamagedRowsTest& t) { t.accepted(CORE_OK(t.alice().add_members(chat_group(), {t.carol_key_package()})), 2); },
       nullptr},
      {"a past epoch of 4 leaves beside a tree of 2",
       [](DamagedRowsTest& t) {
         t.accepted(CORE_OK(t.alice().add_members(chat_group(), {t.carol_key_package()})), 2);
         t.accepted(CORE_OK(t.alice().remove_members(chat_group(), {dev("carol", "d1")})), 3);
         auto s = t.stored();
         ASSERT_TRUE(s);
         ASSERT_EQ(s->epoch.tree->leaf_count(), 2u);
         ASSERT_EQ(s->past.at(0)->members.size(), 4u);
       },
       nullptr},
      {"a pending commit that widens the tree",
       [](DamagedRowsTest& t) { CORE_OK(t.alice().add_members(chat_group(), {t.carol_key_package()})); }, nullptr},

      // The past epochs.
      {"a past epoch stored under another epoch",
       [](DamagedRowsTest& t) { t.alter("UPDATE mls_past_epochs SET epoch = 7 WHERE group_id = CAST('chat-1' AS BLOB)"); },
       "stored past epoch 7 holds epoch 0"},
      {"a damaged past epoch beyond the kept ones, which is not read",
       [](DamagedRowsTest& t) {
         t.change_state([](State& s) { s.config.max_past_epochs = 0; });
         t.alter("INSERT OR REPLACE INTO mls_past_epochs VALUES (CAST('chat-1' AS BLOB), 0, x'00')");
       },
       nullptr},
      // The held proposals.
      {"a held proposal removing a leaf outside the tree",
       [](DamagedRowsTest& t) {
         t.change_state([](State& s) {
           s.proposals.push_back(mls::QueuedProposal{mls::Proposal{mls::Remove{7}}, {}, mls::Sender::member(1), true});
         });
       },
       "stored proposal removes leaf 7, which is not a member"},
      {"a held proposal from a blank leaf",
       [](DamagedRowsTest& t) {
         t.change_state([](State& s) {
           s.proposals.push_back(mls::QueuedProposal{mls::Proposal{mls::Remove{1}}, {}, mls::Sender::member(3), true});
         });
       },
       "stored proposal comes from leaf 3, which is not a member"},

      {"a record of a sent message cut short",
       [](DamagedRowsTest& t) {
         t.change_state([](State& s) { s.recent_sent.push_back(mls::detail::SentMessage{1, false, 0, mls::Bytes(5)}); });
       },
       "stored record of a sent message of epoch 1 is not whole"},
      {"a record of a sent message from a later epoch",
       [](DamagedRowsTest& t) {
         t.change_state([](State& s) {
           s.recent_sent.push_back(mls::detail::SentMessage{s.epoch.context.epoch + 1, false, 0, mls::Bytes(16)});
         });
       },
       "stored record of a sent message of epoch 2 is not whole"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    alice_.reset();
    bob_.reset();
    carol_.reset();
    TearDown();
    SetUp();
    c.damage(*this);
    alice_ = open("alice", dev("alice", "d1"));
    ASSERT_TRUE(alice_);
    if (c.error) {
      const std::string error = error_of(alice_->epoch(chat_group()));
      EXPECT_EQ(error.rfind("storage: ", 0), 0u) << error;
      EXPECT_NE(error.find(c.error), std::string::npos) << error;
      EXPECT_EQ(error_of(alice_->encrypt(chat_group(), mls::as_bytes("x"))), error) << "and again, the same";
    } else {
      EXPECT_EQ(bob_reads_alice(kChat), "still here");
    }
    EXPECT_EQ(bob_reads_alice(kOtherChat), "still here");
  }
}

// A key package's private keys go into the group its Welcome joins: one of
// the wrong length is refused as the Welcome is taken, and no group is
// stored that would not load.
TEST_F(DamagedRowsTest, AKeyPackageWithADamagedKeyJoinsNothing) {
  const mls::Bytes kp = CORE_OK(bob_->key_package());
  exec(*bob_, "UPDATE mls_key_packages SET encryption_private_key = zeroblob(40)");
  CORE_OK(alice_->create_group(mls::as_bytes("chat-3")));
  const CommitBundle added = CORE_OK(alice_->add_members(mls::as_bytes("chat-3"), {kp}));
  CORE_OK(alice_->commit_accepted("chat-3", 1, 0));

  const std::string error = error_of(bob_->join_chat("chat-3", *added.welcome, 1));
  EXPECT_NE(error.find("stored key package: encryption private key of 40 bytes"), std::string::npos) << error;
  bob_ = open("bob", dev("bob", "d1"));
  ASSERT_TRUE(bob_);
  EXPECT_EQ(count(*bob_, "SELECT count(*) FROM mls_groups WHERE group_id = CAST('chat-3' AS BLOB)"), 0);
  EXPECT_EQ(bob_reads_alice(kChat), "still here");
}

// The previous release stored the secret tree whole: every node and every
// leaf, present or not, and every secret of an epoch. A group damaged there
// is left as it is by the move to rows, which would use what is damaged,
// and loads as the error it is.
class PreviousLayoutTest : public DeviceTest {
 public:
  // Runs `change` on alice's file as the previous release left it, before
  // the device is opened and moves it.
  void change_file(const std::function<void(mls::Connection&)>& change) {
    sqlite3* db = nullptr;
    ASSERT_EQ(sqlite3_open_v2(path("alice").c_str(), &db, SQLITE_OPEN_READWRITE, nullptr), SQLITE_OK);
    mls::Connection conn(db);
    std::string key = "PRAGMA key = \"x'";
    for (int i = 0; i < 32; ++i) key += "07";
    ASSERT_TRUE(conn.exec((key + "'\"").c_str()).ok());
    change(conn);
  }
  void set_ratchets(const mls::Bytes& row) {
    change_file([&](mls::Connection& conn) {
      auto st = conn.prepare("UPDATE mls_groups SET ratchets = ?1");
      ASSERT_TRUE(st.ok()) << st.error().text;
      ASSERT_TRUE(st->bind_blob(1, row).ok() && st->run().ok());
    });
  }
  // Makes the secret that `pick` finds in the stored state `size` bytes
  // long, where the state row holds it.
  void resize_secret(const std::function<const mls::SecretBytes&(const mls::detail::GroupState&)>& pick, size_t size) {
    change_file([&](mls::Connection& conn) {
      auto read = mls::detail::read_group(conn, mls::as_bytes("chat-1"));
      ASSERT_TRUE(read.ok() && *read) << (read.ok() ? "no group" : read.error().text);
      const mls::ByteView old = pick(***read).view();
      ASSERT_LT(old.size(), 64u);  // its length is one byte
      mls::Bytes was{static_cast<uint8_t>(old.size())};
      was.insert(was.end(), old.begin(), old.end());
      mls::Bytes now{static_cast<uint8_t>(size)};
      now.insert(now.end(), old.begin(), old.begin() + static_cast<std::ptrdiff_t>(std::min(size, old.size())));
      now.resize(1 + size, 0x5a);

      auto get = conn.prepare("SELECT state FROM mls_groups");
      ASSERT_TRUE(get.ok() && *get->step());
      mls::Bytes state = get->column_blob(0);
      auto at = std::search(state.begin(), state.end(), was.begin(), was.end());
      ASSERT_NE(at, state.end());
      at = state.erase(at, at + static_cast<std::ptrdiff_t>(was.size()));
      state.insert(at, now.begin(), now.end());
      auto st = conn.prepare("UPDATE mls_groups SET state = ?1");
      ASSERT_TRUE(st.ok() && st->bind_blob(1, state).ok() && st->run().ok());
    });
  }
};

const mls::EpochSecrets& pending_secrets(const mls::detail::GroupState& s) { return *s.pending_next()->next.secrets; }

// A ratchets row of the previous layout: `nodes` empty node secrets,
// `leaves`, and the first leaf's ratchet flags (with the ratchets they name,
// which have handed out `generation` keys).
mls::Bytes dense_ratchets_row(uint32_t nodes, uint32_t leaves, uint8_t first_flags, uint32_t generation = 0) {
  mls::Bytes out;
  mls::Writer w(out);
  w.write_uint<uint8_t>(1);
  w.write_uint<uint32_t>(nodes);
  for (uint32_t i = 0; i < nodes; ++i) w.write_varint(0);
  w.write_uint<uint32_t>(leaves);
  for (uint32_t i = 0; i < leaves; ++i) {
    const uint8_t flags = i == 0 ? first_flags : 0;
    w.write_uint<uint8_t>(flags);
    for (int bit : {1, 2})
      if (flags & bit) {
        mls::tls_write(w, secret(32));
        w.write_uint<uint32_t>(generation);
        w.write_uint<uint32_t>(0);  // no skipped keys
      }
  }
  return out;
}

TEST_F(PreviousLayoutTest, ADamagedGroupStaysAnError) {
  using State = mls::detail::GroupState;
  const auto ratchets = [](mls::Bytes row) { return [row](PreviousLayoutTest& t) { t.set_ratchets(row); }; };
  const struct {
    const char* what;
    std::function<void(PreviousLayoutTest&)> damage;
    const char* error;  // none: the group moves to rows and loads
  } cases[] = {
      // The secret tree.
      {"3 leaves", ratchets(dense_ratchets_row(5, 3, 0)),
       "stored ratchets: DecodingError(\"stored secret tree has 3 leaves, not a power of two"},
      {"4 nodes", ratchets(dense_ratchets_row(4, 2, 0)),
       "stored ratchets: DecodingError(\"stored secret tree has 4 nodes"},
      {"nodes and leaves that disagree", ratchets(dense_ratchets_row(3, 1, 0)),
       "stored ratchets: DecodingError(\"stored secret tree has 1 leaves for 3 nodes"},
      {"a sender with one ratchet", ratchets(dense_ratchets_row(3, 2, 1)),
       "stored ratchets: DecodingError(\"stored secret tree holds one ratchet of leaf 0"},
      {"a sender with both, of a tree of the right shape", ratchets(dense_ratchets_row(3, 2, 3)), nullptr},
      // Moving it marks only the last keys as sent without being recorded,
      // and derives no pending commit's key billions of steps away.
      {"a sender whose ratchets handed out billions of keys", ratchets(dense_ratchets_row(3, 2, 3, 4'000'000'000u)),
       nullptr},

      // The epochs' secrets: the move makes the secret tree that opens the
      // pending commit from the encryption secret, and the merge makes the
      // next epoch's from the pending one's.
      {"an epoch's encryption secret of 40 bytes",
       [](PreviousLayoutTest& t) {
         t.resize_secret([](const State& s) -> const mls::SecretBytes& { return s.epoch.secrets->encryption_secret; },
                         40);
       },
       "stored epoch: encryption secret of 40 bytes"},
      {"a pending epoch's encryption secret of 40 bytes",
       [](PreviousLayoutTest& t) {
         t.resize_secret([](const State& s) -> const mls::SecretBytes& { return pending_secrets(s).encryption_secret; },
                         40);
       },
       "stored pending epoch: encryption secret of 40 bytes"},
      {"a pending epoch's joiner secret of 31 bytes",
       [](PreviousLayoutTest& t) {
         t.resize_secret([](const State& s) -> const mls::SecretBytes& { return pending_secrets(s).joiner_secret; },
                         31);
       },
       "stored pending epoch: joiner secret of 31 bytes"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    fs::remove(path("alice"));
    fs::copy_file(std::string(QUORIN_CORE_FIXTURES) + "/previous-layout.db", path("alice"));
    c.damage(*this);
    auto alice = open("alice", dev("alice", "d1"));
    ASSERT_TRUE(alice);
    const auto epoch = alice->epoch(mls::as_bytes("chat-1"));
    if (c.error) {
      EXPECT_EQ(error_of(epoch).rfind("storage: ", 0), 0u) << error_of(epoch);
      EXPECT_NE(error_of(epoch).find(c.error), std::string::npos) << error_of(epoch);
      EXPECT_EQ(count(*alice, "SELECT count(*) FROM mls_groups WHERE substr(state, 1, 1) = x'01'"), 1);
    } else {
      EXPECT_EQ(error_of(epoch), "");
      EXPECT_EQ(count(*alice, "SELECT count(*) FROM mls_groups WHERE substr(state, 1, 1) = x'03'"), 1);
      EXPECT_LE(count(*alice, "SELECT count(*) FROM mls_sent_messages WHERE epoch = 3"), 2 * 1024);
    }
    // The rest of the device works.
    CORE_OK(alice->create_group(mls::as_bytes("chat-2")));
    CORE_OK(alice->encrypt(mls::as_bytes("chat-2"), mls::as_bytes("x")));
  }
}

}  // namespace
}  // namespace quorin::core
