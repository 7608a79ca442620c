// A hostile member signs and encrypts genuinely and breaks exactly one rule
// of RFC 9420 that would let it fork or stall the group, let an outsider in
// or pass a message off as another's. Each message goes to alice, the device
// under test: the genuine form is taken, the hostile one is refused with the
// rule's own text and stored as undecryptable, and afterwards alice's group
// is at the same epoch with the same members, and she can still commit (an
// update path to every member) and send.
#include <functional>

#include "core/tests/forge.h"
#include "core/tests/three_members.h"

namespace quorin::core {
namespace {

using namespace test;

std::string mls_text(const std::string &text) { return "mls: " + text; }

constexpr mls::ExtensionType kPrivateExtension = 0xff00;
constexpr mls::ProposalType kPrivateProposal = 0x0a0a;

mls::Extension required_capabilities(mls::RequiredCapabilities required) {
  return mls::Extension{mls::extension_type::required_capabilities, *mls::encode(required)};
}

// Leaf changes the cases make.
void as_x509(mls::LeafNode &l) {
  l.credential = mls::Credential{mls::X509Credential{{mls::Certificate{bytes("certificate")}}}};
  l.capabilities.credentials.push_back(mls::credential_type::x509);
}
void with_an_extension_twice(mls::LeafNode &l) {
  l.capabilities.extensions = {kPrivateExtension};
  l.extensions = {mls::Extension{kPrivateExtension, {}}, mls::Extension{kPrivateExtension, {}}};
}
void valid_for_ever(mls::LeafNode &l) { l.source = mls::Lifetime{0, ~0ull}; }

class HostileTest : public ThreeMemberChat {
 public:
  Client &dave() {
    if (!dave_) dave_ = open("dave", dev("dave", "d1"));
    return *dave_;
  }
  Client &erin() {
    if (!erin_) erin_ = open("erin", dev("erin", "d1"));
    return *erin_;
  }

  // Dave's key package with its leaf changed.
  template <typename F>
  mls::KeyPackage daves_leaf(F change) {
    return changed_key_package(dave(), [&](mls::KeyPackage &kp) { change(kp.leaf_node); });
  }
  static mls::Proposal add(mls::KeyPackage kp) { return mls::Proposal{mls::Add{std::move(kp)}}; }

  // Bob proposes on his own, as any member may.
  mls::Bytes bob_proposes(mls::Proposal p) { return send_as(*bob_, chat_group(), std::move(p)); }
  // Bob's Update of his leaf, changed by `change` and signed again.
  template <typename F>
  mls::Bytes bob_updates(F change) {
    mls::LeafNode leaf = updated_leaf(*bob_, chat_group(), credential_of(bob_->device));
    change(leaf);
    sign_leaf(*bob_, leaf, chat_group(), 1);
    return bob_proposes(mls::Proposal{mls::Update{std::move(leaf)}});
  }
  // Carol's commit of these proposals, with a path when the proposals need
  // one or `change_path` is given.
  mls::Bytes carol_commits(std::vector<mls::Proposal> proposals,
                           const std::function<void(mls::UpdatePath &)> &change_path = {}) {
    const bool path = change_path || std::ranges::any_of(proposals, [](const mls::Proposal &p) {
                        return p.proposal_type() != mls::proposal_type::add;
                      });
    return forged_commit(*carol_, chat_group(), std::move(proposals), path, {}, change_path);
  }
  // Carol's commit with an update path whose leaf is changed.
  mls::Bytes carol_commits_leaf(const std::function<void(mls::LeafNode &)> &change) {
    return forged_commit(*carol_, chat_group(), {}, true, change);
  }
  // Carol's path leaf, changed after the path was made and signed again.
  mls::Bytes carol_commits_path_leaf(const std::function<void(mls::LeafNode &)> &change) {
    return carol_commits({}, [&](mls::UpdatePath &path) {
      change(path.leaf_node);
      sign_leaf(*carol_, path.leaf_node, chat_group(), 2);
    });
  }
  // Bob takes a genuine message too, so that he follows alice afterwards.
  mls::Bytes bob_takes(mls::Bytes message) {
    auto taken = process_message(*bob_, message);
    EXPECT_TRUE(taken.ok()) << error_of(taken);
    return message;
  }

  const mls::Bytes &encryption_key_of(uint32_t leaf) { return engine(*alice_).leaf(leaf)->encryption_key; }

  // Alice commits with a path to every member and bob takes it; then she
  // sends and bob reads it.
  void expect_alice_commits_and_sends() {
    const uint64_t epoch = *alice_->epoch(chat_group());
    const mls::Bytes commit = CORE_OK(alice_->commit_change(chat_group(), {}, {}, {})).commit;
    CORE_OK(merge_pending_commit(*alice_, chat_group()));
    EXPECT_EQ(*alice_->epoch(chat_group()), epoch + 1);
    EXPECT_EQ(CORE_OK(process_message(*bob_, commit)).kind_text(), "commit");
    auto read = CORE_OK(process_message(*bob_, message_from(*alice_, "after")));
    const auto *app = std::get_if<ProcessOutcome::Application>(&read.value);
    ASSERT_TRUE(app) << read.kind_text();
    EXPECT_EQ(app->plaintext, bytes("after"));
  }

  std::unique_ptr<Client> dave_, erin_;
};

struct Hostile {
  const char *name;
  std::function<mls::Bytes(HostileTest &)> forge;
  std::string error;            // empty: a genuine message, which alice takes
  std::string taken_as = "";    // for a genuine one: the entry kind it makes
  std::string taken_body = "";  // and its body, when it says something
};

void PrintTo(const Hostile &h, std::ostream *os) { *os << h.name; }

class HostileMessageTest : public HostileTest, public ::testing::WithParamInterface<Hostile> {};

TEST_P(HostileMessageTest, RefusedWithoutChangingTheGroup) {
  const Hostile &h = GetParam();
  const mls::Bytes message = h.forge(*this);
  ASSERT_FALSE(message.empty());
  if (h.error.empty()) {
    auto entry = CORE_OK(alice_->receive(kChat, next_seq_++, 7, message, false));
    ASSERT_TRUE(entry);
    EXPECT_EQ(std::string(entry_kind_text(entry->kind)), h.taken_as) << text(entry->body);
    if (!h.taken_body.empty()) {
      EXPECT_EQ(text(entry->body), h.taken_body);
    }
    if (!*alice_->is_active(chat_group())) return;
  } else {
    ASSERT_NO_FATAL_FAILURE(expect_refused(message, h.error));
    EXPECT_TRUE(engine(*alice_).pending_proposals().empty());
  }
  expect_alice_commits_and_sends();
}

const Hostile kHostile[] = {
    // Group context extensions that a remaining member cannot support stop
    // every later commit with a path.
    {"ProposedExtensionsRequiringAProposalNobodySupports",
     [](HostileTest &t) {
       return t.bob_proposes(
           mls::Proposal{mls::GroupContextExtensions{{required_capabilities({{}, {kPrivateProposal}, {}})}}});
     },
     mls_text("group context extensions not supported by every member: leaf 0: capabilities lack required "
              "proposal 2570")},
    {"CommittedExtensionsRequiringACredentialTypeNobodySupports",
     [](HostileTest &t) {
       return t.carol_commits({mls::Proposal{
           mls::GroupContextExtensions{{required_capabilities({{}, {}, {mls::credential_type::x509}})}}}});
     },
     mls_text("leaf 0: capabilities lack required credential type 2")},
    {"ProposedExtensionsTwice",
     [](HostileTest &t) {
       return t.bob_proposes(mls::Proposal{
           mls::GroupContextExtensions{{mls::Extension{mls::extension_type::application_id, bytes("a")},
                                        mls::Extension{mls::extension_type::application_id, bytes("b")}}}});
     },
     mls_text("group context extensions has extension 1 twice")},
    {"CommittedExtensionsEveryMemberSupports",
     [](HostileTest &t) {
       return t.bob_takes(t.carol_commits({mls::Proposal{
           mls::GroupContextExtensions{{required_capabilities({{}, {}, {mls::credential_type::basic}})}}}}));
     },
     "", "commit"},

    // Encryption keys nobody can encrypt to stop every commit with a path.
    {"ProposedAddWithAnEmptyEncryptionKey",
     [](HostileTest &t) {
       return t.bob_proposes(HostileTest::add(t.daves_leaf([](mls::LeafNode &l) { l.encryption_key.clear(); })));
     },
     mls_text("leaf 3: leaf encryption key is not a usable X25519 public key")},
    {"CommittedAddWithA33ByteEncryptionKey",
     [](HostileTest &t) {
       return t.carol_commits(
           {HostileTest::add(t.daves_leaf([](mls::LeafNode &l) { l.encryption_key.push_back(0); }))});
     },
     mls_text("leaf 3: leaf encryption key is not a usable X25519 public key")},
    {"CommittedAddWithTheZeroPointAsEncryptionKey",
     [](HostileTest &t) {
       return t.carol_commits(
           {HostileTest::add(t.daves_leaf([](mls::LeafNode &l) { l.encryption_key.assign(32, 0); }))});
     },
     mls_text("leaf 3: leaf encryption key is not a usable X25519 public key")},
    // Errors name the leaf the device would take: here the one bob leaves.
    {"CommittedAddInTheLeafOfARemovedMember",
     [](HostileTest &t) {
       auto zero_key = [](mls::LeafNode &l) { l.encryption_key.assign(32, 0); };
       return t.carol_commits({mls::Proposal{mls::Remove{1}}, HostileTest::add(t.daves_leaf(zero_key))});
     },
     mls_text("leaf 1: leaf encryption key is not a usable X25519 public key")},
    {"CommittedAddWithTheZeroPointAsInitKey",
     [](HostileTest &t) {
       return t.carol_commits(
           {HostileTest::add(changed_key_package(t.dave(), [](mls::KeyPackage &kp) { kp.init_key.assign(32, 0); }))});
     },
     mls_text("key package init key is not a usable X25519 public key")},
    {"UpdateWithTheZeroPointAsEncryptionKey",
     [](HostileTest &t) { return t.bob_updates([](mls::LeafNode &l) { l.encryption_key.assign(32, 0); }); },
     mls_text("leaf 1: leaf encryption key is not a usable X25519 public key")},
    {"PathLeafWithTheZeroPointAsEncryptionKey",
     [](HostileTest &t) { return t.carol_commits_path_leaf([](mls::LeafNode &l) { l.encryption_key.assign(32, 0); }); },
     mls_text("leaf 2: leaf encryption key is not a usable X25519 public key")},
    {"PathWithTheZeroPointAsAParentKey",
     [](HostileTest &t) {
       return t.carol_commits({}, [](mls::UpdatePath &p) { p.nodes.back().encryption_key.assign(32, 0); });
     },
     mls_text("update path key for node 3 is not a usable X25519 public key")},
    {"CommittedAddWithUsableKeys",
     [](HostileTest &t) {
       return t.bob_takes(t.carol_commits({HostileTest::add(t.daves_leaf([](mls::LeafNode &) {}))}));
     },
     "", "commit"},

    // Proposals from outside the group would let their sender in with the
    // next honest commit.
    {"ProposalToJoinFromOutside",
     [](HostileTest &t) {
       return proposal_from_outside(*t.alice_, HostileTest::chat_group(), t.dave(),
                                    mls::Sender{mls::NewMemberProposalSender{}},
                                    HostileTest::add(*parse_key_package(*t.dave().key_package())));
     },
     mls_text("proposals to join from outside the group are not accepted")},
    {"ProposalFromAnExternalSender",
     [](HostileTest &t) {
       return proposal_from_outside(*t.alice_, HostileTest::chat_group(), t.dave(),
                                    mls::Sender{mls::ExternalSenderIndex{0}}, mls::Proposal{mls::Remove{1}});
     },
     mls_text("proposals from external senders are not accepted")},

    // An encryption key twice in the tree: every Welcome is then refused.
    {"ProposedAddWithAMembersEncryptionKey",
     [](HostileTest &t) {
       const mls::Bytes bobs = t.encryption_key_of(1);
       return t.bob_proposes(HostileTest::add(t.daves_leaf([&](mls::LeafNode &l) { l.encryption_key = bobs; })));
     },
     mls_text("add: encryption key is already used in the tree")},
    {"CommittedAddWithAMembersEncryptionKey",
     [](HostileTest &t) {
       const mls::Bytes alices = t.encryption_key_of(0);
       return t.carol_commits({HostileTest::add(t.daves_leaf([&](mls::LeafNode &l) { l.encryption_key = alices; }))});
     },
     mls_text("leaf 3: encryption key is already used in the tree")},
    {"CommittedAddsSharingAnEncryptionKey",
     [](HostileTest &t) {
       const mls::KeyPackage daves = t.daves_leaf([](mls::LeafNode &) {});
       const mls::KeyPackage erins = changed_key_package(
           t.erin(), [&](mls::KeyPackage &kp) { kp.leaf_node.encryption_key = daves.leaf_node.encryption_key; });
       return t.carol_commits({HostileTest::add(daves), HostileTest::add(erins)});
     },
     mls_text("leaf 4: encryption key is already used in the tree")},
    {"UpdateWithAMembersEncryptionKey",
     [](HostileTest &t) {
       const mls::Bytes carols = t.encryption_key_of(2);
       return t.bob_updates([&](mls::LeafNode &l) { l.encryption_key = carols; });
     },
     mls_text("update: encryption key is already used in the tree")},

    // A removal of alice that she checks as far as she can.
    {"RemovalOfAliceWithAPathKeyAlreadyInTheTree",
     [](HostileTest &t) {
       const mls::Bytes bobs = t.encryption_key_of(1);
       return t.carol_commits({mls::Proposal{mls::Remove{0}}},
                              [&](mls::UpdatePath &p) { p.nodes.back().encryption_key = bobs; });
     },
     mls_text("update path key is already used at node 2")},
    {"RemovalOfAliceWithAPathOfTheWrongLength",
     [](HostileTest &t) {
       return t.carol_commits({mls::Proposal{mls::Remove{0}}},
                              [](mls::UpdatePath &p) { p.nodes.push_back(p.nodes.back()); });
     },
     mls_text("update path has 2 nodes where 1 are needed")},
    {"RemovalOfAlice", [](HostileTest &t) { return t.bob_takes(t.carol_commits({mls::Proposal{mls::Remove{0}}})); }, "",
     "removed"},

    // Credential types not every member supports.
    {"ProposedAddOfAnX509Device",
     [](HostileTest &t) { return t.bob_proposes(HostileTest::add(t.daves_leaf(as_x509))); },
     mls_text("leaf 3: credential type 2 is not supported by leaf 0")},
    {"CommittedAddOfAnX509Device",
     [](HostileTest &t) { return t.carol_commits({HostileTest::add(t.daves_leaf(as_x509))}); },
     mls_text("leaf 3: credential type 2 is not supported by leaf 0")},
    {"UpdateToAnX509Credential", [](HostileTest &t) { return t.bob_updates(as_x509); },
     mls_text("leaf 1: credential type 2 is not supported by leaf 0")},
    {"PathLeafWithAnX509Credential", [](HostileTest &t) { return t.carol_commits_leaf(as_x509); },
     mls_text("leaf 2: credential type 2 is not supported by leaf 0")},

    // Lifetimes longer than a year.
    {"ProposedAddValidForEver",
     [](HostileTest &t) { return t.bob_proposes(HostileTest::add(t.daves_leaf(valid_for_ever))); },
     "invalid input: a key package valid for longer than a year"},
    {"CommittedAddValidForEver",
     [](HostileTest &t) { return t.carol_commits({HostileTest::add(t.daves_leaf(valid_for_ever))}); },
     "invalid input: a key package valid for longer than a year"},
    {"CommittedAddValidForAYear",
     [](HostileTest &t) {
       const uint64_t now = mls::unix_now();
       return t.bob_takes(t.carol_commits({HostileTest::add(t.daves_leaf([&](mls::LeafNode &l) {
         l.source = mls::Lifetime{now - 3600, now + 365 * 86400};
       }))}));
     },
     "", "commit"},

    // Extension lists.
    {"CommittedAddWithALeafExtensionTwice",
     [](HostileTest &t) { return t.carol_commits({HostileTest::add(t.daves_leaf(with_an_extension_twice))}); },
     mls_text("leaf 3: leaf node has extension 65280 twice")},
    {"CommittedAddWithAKeyPackageExtensionItsCapabilitiesOmit",
     [](HostileTest &t) {
       return t.carol_commits({HostileTest::add(changed_key_package(t.dave(), [](mls::KeyPackage &kp) {
         kp.extensions = {mls::Extension{kPrivateExtension, {}}};
       }))});
     },
     mls_text("key package carries extension 65280 its capabilities do not list")},
    {"PathLeafWithAnExtensionTwice", [](HostileTest &t) { return t.carol_commits_leaf(with_an_extension_twice); },
     mls_text("leaf 2: leaf node has extension 65280 twice")},
    {"CommittedAddWithAKeyPackageExtensionItsCapabilitiesList",
     [](HostileTest &t) {
       return t.bob_takes(t.carol_commits({HostileTest::add(changed_key_package(t.dave(), [](mls::KeyPackage &kp) {
         kp.extensions = {mls::Extension{kPrivateExtension, {}}};
         kp.leaf_node.capabilities.extensions = {kPrivateExtension};
       }))}));
     },
     "", "commit"},

    // Messages in alice's name.
    {"MessageInAlicesName",
     [](HostileTest &t) { return sent_in_the_name_of(*t.bob_, HostileTest::chat_group(), 0, "from alice, honestly"); },
     mls_text("a message in this member's name that it did not send")},
    {"AlicesOwnMessage", [](HostileTest &t) { return t.message_from(*t.alice_, "mine"); }, "", "undecryptable",
     "sent from this device, but not recorded before the app stopped"},
};

// What alice's own commits add passes the same rules.
TEST_F(HostileTest, OwnAddsFollowTheSameRules) {
  const struct {
    const char *what;
    mls::KeyPackage kp;
    std::string error;
    bool removing_bob = false;  // in the same commit, whose leaf the device would take
  } cases[] = {
      {"zero point", daves_leaf([](mls::LeafNode &l) { l.encryption_key.assign(32, 0); }),
       "invalid input: leaf 3: leaf encryption key is not a usable X25519 public key"},
      {"zero point, removing bob", daves_leaf([](mls::LeafNode &l) { l.encryption_key.assign(32, 0); }),
       "invalid input: leaf 1: leaf encryption key is not a usable X25519 public key", true},
      {"a member's key", daves_leaf([&](mls::LeafNode &l) { l.encryption_key = encryption_key_of(1); }),
       "mls: leaf 3: encryption key is already used in the tree"},
      {"valid for ever", daves_leaf(valid_for_ever), "invalid input: a key package valid for longer than a year"},
  };
  for (const auto &k : cases) {
    const mls::Bytes kp = *mls_message_bytes(mls::MLSMessage{mls::kMls10, k.kp});
    EXPECT_EQ(error_of(k.removing_bob ? alice_->commit_change(chat_group(), {kp}, {dev("bob", "d1")}, {})
                                      : alice_->add_members(chat_group(), {kp})),
              k.error)
        << k.what;
    EXPECT_FALSE(engine(*alice_).has_pending_commit()) << k.what;
  }
  expect_alice_commits_and_sends();
}

// A proposal from outside the group that a device stored before such
// proposals were refused is left out of its next commit.
TEST_F(HostileTest, AStoredProposalFromOutsideIsNeverCommitted) {
  auto s = stored_state(*alice_, chat_group());
  s->proposals.push_back(mls::QueuedProposal{add(*parse_key_package(*dave().key_package())), mls::Bytes(32, 5),
                                             mls::Sender{mls::NewMemberProposalSender{}}, true});
  store_state(*alice_, *s);
  const std::vector<DeviceRef> members = *alice_->members(chat_group());
  expect_alice_commits_and_sends();
  EXPECT_EQ(*alice_->members(chat_group()), members);
}

// Secrets an epoch has consumed are not stored: what alice keeps cannot open
// again a message whose key she used, and her pending commit keeps only
// what builds its epoch's secret tree.
TEST_F(HostileTest, ConsumedSecretsAreNotKept) {
  const mls::Bytes once = message_from(*bob_, "once");
  CORE_OK(process_message(*alice_, once));
  for (Client *c : {alice_.get(), bob_.get(), carol_.get()}) {  // merged own, merged other's, joined
    auto s = stored_state(*c, chat_group());
    EXPECT_TRUE(s->epoch.secrets->joiner_secret.empty()) << c->device.display();
    EXPECT_TRUE(s->epoch.secrets->welcome_secret.empty()) << c->device.display();
    EXPECT_TRUE(s->epoch.secrets->encryption_secret.empty()) << c->device.display();
  }
  auto s = stored_state(*alice_, chat_group());
  const mls::MLSMessage message = *parse_mls_message(once);
  const auto &pm = std::get<mls::PrivateMessage>(message.body);
  auto open_with = [&](mls::SecretTree tree) {
    return mls::unprotect_private(
        pm, s->epoch.context, tree, s->epoch.secrets->sender_data_secret, {},
        [&](const mls::Sender &) -> mls::ProtocolResult<mls::Bytes> { return s->epoch.tree->leaf(1)->signature_key; });
  };
  EXPECT_FALSE(open_with(mls::SecretTree(s->epoch.secrets->encryption_secret, s->epoch.tree->leaf_count())).ok());
  EXPECT_FALSE(open_with(*s->secret_tree).ok());

  CORE_OK(alice_->commit_change(chat_group(), {}, {}, {}));
  const auto with_pending = stored_state(*alice_, chat_group());
  const auto &pending = with_pending->pending_next()->next.secrets;
  EXPECT_TRUE(pending->joiner_secret.empty());
  EXPECT_TRUE(pending->welcome_secret.empty());
  EXPECT_FALSE(pending->encryption_secret.empty());
  CORE_OK(merge_pending_commit(*alice_, chat_group()));
  EXPECT_TRUE(stored_state(*alice_, chat_group())->epoch.secrets->encryption_secret.empty());
}

INSTANTIATE_TEST_SUITE_P(Hostile, HostileMessageTest, ::testing::ValuesIn(kHostile),
                         [](const ::testing::TestParamInfo<Hostile> &info) { return std::string(info.param.name); });

}  // namespace
}  // namespace quorin::core
