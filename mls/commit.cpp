// Commits (RFC 9420 section 12.4): checking a commit's proposal list,
// applying it to a copy of the tree, the update path, PSKs, transcript
// hashes and the key schedule of the next epoch, and for this member's own
// commits the framing, the confirmation tag and the Welcome.
//
// Nothing here changes the state it is given: the result is a NextEpoch that
// the group merges once it has been stored.
#include <openssl/crypto.h>

#include <algorithm>
#include <set>
#include <string>

#include "mls/crypto.h"
#include "mls/group_state.h"
#include "mls/hpke.h"
#include "mls/leaf_checks.h"
#include "mls/message_protection.h"
#include "mls/psk.h"
#include "mls/transcript_hash.h"
#include "mls/tree_math.h"

namespace mls::detail {

namespace tm = tree_math;
using quorin::Err;
using quorin::Unit;

namespace {

// Adapter handed to QTRY_MAP so that the ProtocolError results of the tree, leaf-check and
// key-schedule helpers become this file's group errors through from_protocol.
auto proto = [](const ProtocolError& e) { return from_protocol(e); };

// Keys of nodes that are blank (or gone) in the new tree are of no use.
std::shared_ptr<const TreePrivateKeys> pruned(TreePrivateKeys keys, const RatchetTree& tree) {
  // Takes the keys by value, so the caller's set is never touched. Erasing while iterating keeps
  // the walk valid. A key is dropped when its node index is at or past node_width (the tree
  // shrank, e.g. a key at node 9 once the width is 7) or when its node is blank.
  for (auto it = keys.keys.begin(); it != keys.keys.end();) {
    if (it->first >= tree.node_width() || tree.blank(it->first))
      it = keys.keys.erase(it);
    else
      ++it;
  }
  return std::make_shared<const TreePrivateKeys>(std::move(keys));
}

// External PSKs come from the connection's store, and a missing one is an error. Resumption PSKs
// are accepted only for application usage and only from this group.
GroupResult<SecretBytes> psk_value(const GroupState& state, Connection& conn, const PreSharedKeyID& id) {
  if (const auto* ext = std::get_if<ExternalPsk>(&id.psk)) {
    auto v = QTRY(read_external_psk(conn, ext->psk_id));
    if (!v) return protocol("unknown external pre-shared key");
    return std::move(*v);
  }
  const auto& res = std::get<ResumptionPsk>(id.psk);
  if (res.usage != ResumptionPSKUsage::application) return protocol("resumption psk usage is not supported");
  if (res.psk_group_id != state.epoch.context.group_id) return protocol("resumption psk of another group");
  // The current epoch's resumption PSK is read from the live secrets. A member without secrets, or
  // an older epoch, falls through to the kept map, which fails once that epoch is gone.
  if (res.psk_epoch == state.epoch.context.epoch && state.epoch.secrets) return state.epoch.secrets->resumption_psk;
  auto it = state.resumption_psks.find(res.psk_epoch);
  if (it == state.resumption_psks.end()) return protocol("resumption psk of an epoch no longer kept");
  return it->second;
}

// The members' proposals applied to a copy of the tree and context.
struct Applied {
  // A copy of the epoch's tree, so applying proposals never changes the state's tree.
  std::shared_ptr<RatchetTree> tree;
  GroupContext context;  // epoch still the old one
  // Leaf indices that the Adds took, in list order. Entry i matches entry i of added.
  std::vector<uint32_t> added_leaves;
  // Points into the caller's proposal list, so it is valid only while that list lives.
  std::vector<const KeyPackage*> added;
  // Leaves whose new contents check_applied_leaves must examine.
  std::vector<uint32_t> written;  // leaves that Updates and Adds wrote
  bool extensions_changed = false;
  std::vector<PreSharedKeyID> psks;
  // Set when a Remove names this member's own leaf in the old tree.
  bool removes_self = false;
};

// Does no validation, so callers validate first. Each kind of proposal gets its own pass over the
// list, in list order within that kind. Because Removes run before Adds, an Add can take a leaf
// that a Remove of the same list has just blanked.
Applied apply_proposals(const GroupState& state, const std::vector<QueuedProposal>& props) {
  Applied a;
  a.tree = std::make_shared<RatchetTree>(*state.epoch.tree);
  a.context = state.epoch.context;
  // In the order RFC 9420 section 12.3 gives: extensions, updates, removes,
  // adds; PSKs only feed the key schedule.
  for (const auto& q : props)
    if (const auto* g = std::get_if<GroupContextExtensions>(&q.proposal.content)) {
      // With several such proposals the last one wins, but validate_commit_proposals refuses more
      // than one.
      a.context.extensions = g->extensions;
      a.extensions_changed = true;
    }
  for (const auto& q : props)
    if (const auto* u = std::get_if<Update>(&q.proposal.content)) {
      // The sender must be a member. validate_commit_proposals refuses any other sender before a
      // list reaches this point.
      a.tree->update_leaf(q.sender.as_member()->leaf_index, u->leaf_node);
      a.written.push_back(q.sender.as_member()->leaf_index);
    }
  for (const auto& q : props)
    if (const auto* r = std::get_if<Remove>(&q.proposal.content)) {
      // Compared before the removal, against this member's leaf in the old tree.
      if (r->removed == state.epoch.own_leaf) a.removes_self = true;
      a.tree->remove_leaf(r->removed);
    }
  for (const auto& q : props)
    if (const auto* add = std::get_if<Add>(&q.proposal.content)) {
      // add_leaf returns the leaf it filled, which may be a blanked leaf or a new one at the right
      // edge.
      a.added_leaves.push_back(a.tree->add_leaf(add->key_package.leaf_node));
      a.added.push_back(&add->key_package);
      a.written.push_back(a.added_leaves.back());
    }
  for (const auto& q : props)
    if (const auto* p = std::get_if<PreSharedKey>(&q.proposal.content)) a.psks.push_back(p->psk);
  return a;
}

// What the applied proposals leave in the tree: see check_applied_leaves.
GroupResult<Unit> check_applied(const Applied& a) {
  // The new extensions are passed only when a GroupContextExtensions proposal changed them.
  // Otherwise nullptr leaves the extension checks of the existing context alone.
  QTRY_MAP(check_applied_leaves(*a.tree, a.written, a.extensions_changed ? &a.context.extensions : nullptr), proto);
  return Unit{};
}

// Scans every node index, leaves and parents alike, skipping blanks. The cost grows with
// node_width.
bool holds_encryption_key(const RatchetTree& tree, const Bytes& key) {
  for (uint32_t x = 0; x < tree.node_width(); ++x)
    if (!tree.blank(x) && tree.encryption_key(x) == key) return true;
  return false;
}

// Resolves each PSK in proposal order and stops at the first that cannot be read. An empty list
// still goes through derive_psk_secret.
GroupResult<SecretBytes> psk_secret_of(const GroupState& state, Connection& conn,
                                       const std::vector<PreSharedKeyID>& ids) {
  std::vector<PskInput> inputs;
  for (const auto& id : ids) inputs.push_back(PskInput{id, QTRY(psk_value(state, conn, id))});
  return QTRY_MAP(derive_psk_secret(inputs), proto);
}

// kHashSize zero bytes, used as the commit secret whenever no update path is opened.
SecretBytes zero_secret() {
  const Bytes zero(kHashSize, 0);
  return SecretBytes{ByteView(zero)};
}

}  // namespace

// An empty commit needs a path. Otherwise any proposal other than Add, PSK or ReInit forces one:
// [Add, PSK] needs none, [Add, Remove] does.
bool path_required(const std::vector<QueuedProposal>& props) {
  if (props.empty()) return true;
  for (const auto& q : props) {
    ProposalType t = q.proposal.proposal_type();
    if (t != proposal_type::add && t != proposal_type::psk && t != proposal_type::reinit) return true;
  }
  return false;
}

// A non-null commit_extensions means the check runs inside a commit. The extensions the commit
// leaves are used then, and the tree-wide checks are left to check_applied. add_leaf is the leaf
// the Add will take.
GroupResult<Unit> validate_proposal(const GroupState& state, const Proposal& p, const Sender& sender,
                                    const ExtensionList* commit_extensions, std::optional<uint32_t> add_leaf) {
  const RatchetTree& tree = *state.epoch.tree;
  const GroupContext& ctx = state.epoch.context;
  const ExtensionList* extensions = commit_extensions ? commit_extensions : &ctx.extensions;
  switch (p.proposal_type()) {
    case proposal_type::add: {
      const KeyPackage& kp = std::get<Add>(p.content).key_package;
      if (kp.cipher_suite != ctx.cipher_suite) return protocol("add: key package of another cipher suite");
      // Outside a commit, the first leaf the current tree would give a single Add.
      const uint32_t leaf = add_leaf ? *add_leaf : tree.leaves_for_adds(1, {}).front();
      QTRY(validate_key_package(kp, std::nullopt, leaf));
      LeafCheck check{ctx.group_id, leaf, extensions, std::nullopt, LeafNodeSource::key_package};
      QTRY_MAP(validate_leaf_node(kp.leaf_node, check), proto);
      if (commit_extensions) return Unit{};  // the rest once the commit's proposals are applied
      if (holds_encryption_key(tree, kp.leaf_node.encryption_key))
        return protocol("add: encryption key is already used in the tree");
      QTRY_MAP(check_credential_support(tree, leaf, kp.leaf_node, "leaf " + std::to_string(leaf)), proto);
      return Unit{};
    }
    // The new leaf must come from a member's non-blank leaf and must carry a fresh encryption key
    // that no node uses. It must not take another leaf's signature key.
    case proposal_type::update: {
      const MemberSender* m = sender.as_member();
      if (!m) return protocol("update from a sender that is not a member");
      const LeafNode* old = tree.leaf(m->leaf_index);
      if (!old) return protocol("update from a blank leaf");
      const LeafNode& leaf = std::get<Update>(p.content).leaf_node;
      LeafCheck check{ctx.group_id, m->leaf_index, extensions, std::nullopt, LeafNodeSource::update};
      QTRY_MAP(validate_leaf_node(leaf, check), proto);
      if (leaf.encryption_key == old->encryption_key) return protocol("update keeps the leaf's encryption key");
      if (holds_encryption_key(tree, leaf.encryption_key))
        return protocol("update: encryption key is already used in the tree");
      QTRY_MAP(check_credential_support(tree, m->leaf_index, leaf, "leaf " + std::to_string(m->leaf_index)), proto);
      // The sender's own leaf is skipped, so an Update may keep its signature key.
      for (uint32_t i = 0; i < tree.leaf_count(); ++i) {
        const LeafNode* other = tree.leaf(i);
        if (i != m->leaf_index && other && other->signature_key == leaf.signature_key)
          return protocol("update takes another member's signature key");
      }
      return Unit{};
    }
    case proposal_type::remove: {
      uint32_t r = std::get<Remove>(p.content).removed;
      // A Remove must name a leaf that holds a member, not a blank one.
      if (!tree.leaf(r)) return protocol("remove of a leaf that is not a member");
      return Unit{};
    }
    case proposal_type::psk: {
      const PreSharedKeyID& id = std::get<PreSharedKey>(p.content).psk;
      // Only the nonce length and resumption usage are checked here. Whether the PSK can actually
      // be read is found out later by psk_value.
      if (id.psk_nonce.size() != kHashSize) return protocol("psk nonce has the wrong length");
      if (const auto* res = std::get_if<ResumptionPsk>(&id.psk); res && res->usage != ResumptionPSKUsage::application)
        return protocol("resumption psk usage is not supported");
      return Unit{};
    }
    case proposal_type::reinit:
      return protocol("reinit proposals are not supported");
    case proposal_type::external_init:
      return protocol("external init proposals are not supported");
    // Duplicate extension types are refused in every case. Outside a commit, each current member
    // must also support the new extensions.
    case proposal_type::group_context_extensions: {
      const auto& exts = std::get<GroupContextExtensions>(p.content).extensions;
      QTRY_MAP(check_extension_types_unique(exts, "group context extensions"), proto);
      // In a commit the members that will hold them are known only once the
      // proposals are applied (those added count, those removed do not).
      if (commit_extensions) return Unit{};
      if (auto supported = check_members_support(tree, exts); !supported.ok())
        return protocol("group context extensions not supported by every member: " + supported.error().text);
      return Unit{};
    }
    default:
      return protocol("unsupported proposal type " + std::to_string(p.proposal_type()));
  }
}

// With each_checked set, the per-proposal checks are skipped. Otherwise only inline proposals are
// checked one by one here. The rest enforces rules over the whole list: one change per leaf, no
// change to the committer, unique Adds and PSKs, and at most one extensions proposal.
GroupResult<Unit> validate_commit_proposals(const GroupState& state, const std::vector<QueuedProposal>& props,
                                            uint32_t committer, bool each_checked) {
  const RatchetTree& tree = *state.epoch.tree;
  std::set<uint32_t> changed;  // leaves updated or removed
  std::set<Bytes> add_keys;
  std::vector<PreSharedKeyID> psks;
  size_t gce = 0;
  // Adds and Updates are checked against the extensions the commit leaves
  // (RFC 9420 section 12.3).
  const ExtensionList* extensions = &state.epoch.context.extensions;
  // The last GroupContextExtensions proposal wins here, and a second one is refused further down.
  for (const auto& q : props)
    if (const auto* g = std::get_if<GroupContextExtensions>(&q.proposal.content)) extensions = &g->extensions;
  // The leaves the Adds take, once the Removes have blanked theirs.
  std::vector<uint32_t> removed;
  size_t adds = 0;
  for (const auto& q : props) {
    if (const auto* r = std::get_if<Remove>(&q.proposal.content)) removed.push_back(r->removed);
    if (q.proposal.proposal_type() == proposal_type::add) ++adds;
  }
  // The i-th Add in list order gets add_leaves[i]. apply_proposals fills leaves the same way,
  // after all Removes.
  const std::vector<uint32_t> add_leaves = tree.leaves_for_adds(adds, removed);
  size_t next_add = 0;
  for (const auto& q : props) {
    // Nothing in this group authorises a proposal from outside it.
    if (!q.sender.as_member()) return protocol("commit carries a proposal from outside the group");
    const std::optional<uint32_t> add_leaf =
        q.proposal.proposal_type() == proposal_type::add ? std::optional(add_leaves[next_add++]) : std::nullopt;
    // Proposals sent by reference are not checked one by one here.
    if (!q.by_reference && !each_checked) QTRY(validate_proposal(state, q.proposal, q.sender, extensions, add_leaf));
    switch (q.proposal.proposal_type()) {
      case proposal_type::update: {
        uint32_t leaf = q.sender.as_member()->leaf_index;
        if (leaf == committer) return protocol("commit covers an update of its own committer");
        // A leaf may be updated or removed once. An Update from leaf 3 together with a Remove of
        // leaf 3 fails on the second insert.
        if (!changed.insert(leaf).second) return protocol("commit changes one leaf twice");
        break;
      }
      case proposal_type::remove: {
        uint32_t leaf = std::get<Remove>(q.proposal.content).removed;
        if (leaf == committer) return protocol("commit removes its own committer");
        if (!changed.insert(leaf).second) return protocol("commit changes one leaf twice");
        break;
      }
      case proposal_type::add: {
        const KeyPackage& kp = std::get<Add>(q.proposal.content).key_package;
        // Two Adds are the same client when their signature keys match.
        if (!add_keys.insert(kp.leaf_node.signature_key).second) return protocol("commit adds one client twice");
        break;
      }
      case proposal_type::psk: {
        const auto& id = std::get<PreSharedKey>(q.proposal.content).psk;
        // The whole PreSharedKeyID is compared, nonce included.
        if (std::find(psks.begin(), psks.end(), id) != psks.end())
          return protocol("commit names one pre-shared key twice");
        psks.push_back(id);
        break;
      }
      case proposal_type::group_context_extensions:
        if (++gce > 1) return protocol("commit has more than one group context extensions proposal");
        break;
      default:
        break;
    }
  }
  // An added client must not already be in the group (leaves that the same
  // commit removes or updates away do not count), nor reuse a key in use.
  if (!add_keys.empty()) {
    // Only signature keys are compared here. Leaves in changed are skipped, so a client whose old
    // leaf this commit removes may be added back.
    for (uint32_t i = 0; i < tree.leaf_count(); ++i) {
      const LeafNode* l = tree.leaf(i);
      if (!l || changed.count(i)) continue;
      if (add_keys.count(l->signature_key)) return protocol("commit adds a client already in the group");
    }
  }
  return Unit{};
}

// Greedy selection. Starting from the given proposals, each held one is tried in rank order and
// kept only while the list stays acceptable. The result holds only the taken held proposals, in
// their original order.
std::vector<QueuedProposal> choose_held_proposals(const GroupState& state, Connection& conn,
                                                  const std::vector<QueuedProposal>& given,
                                                  const ProposalListRule& accept) {
  const std::vector<QueuedProposal>& held = state.proposals;
  const uint32_t own = state.epoch.own_leaf;
  // A Remove never makes a list invalid and frees the leaf an Add of the same
  // device needs; an Update loses to a Remove of its leaf.
  auto rank = [](const QueuedProposal& q) {
    switch (q.proposal.proposal_type()) {
      case proposal_type::remove: return 0;
      case proposal_type::update: return 1;
      case proposal_type::add: return 2;
      default: return 3;
    }
  };
  std::vector<size_t> order(held.size());
  for (size_t i = 0; i < order.size(); ++i) order[i] = i;
  std::stable_sort(order.begin(), order.end(), [&](size_t a, size_t b) { return rank(held[a]) < rank(held[b]); });

  std::vector<bool> taken(held.size(), false);
  std::vector<QueuedProposal> trial = given;
  for (size_t i : order) {
    const QueuedProposal& q = held[i];
    // A Remove of this member is never taken, since build_own_commit refuses a commit that removes
    // itself.
    if (const auto* r = std::get_if<Remove>(&q.proposal.content); r && r->removed == own) continue;
    // A PSK whose value cannot be read now would make the key schedule fail, so it is left out.
    if (const auto* p = std::get_if<PreSharedKey>(&q.proposal.content); p && !psk_value(state, conn, p->psk).ok())
      continue;
    trial.push_back(q);
    // Each proposal was checked on its own when it arrived (held ones) or by
    // the caller (given ones); only the list is in question here, and what it
    // leaves in the tree where it writes leaves or changes extensions.
    const ProposalType t = q.proposal.proposal_type();
    const bool writes = t == proposal_type::add || t == proposal_type::update ||
                        t == proposal_type::group_context_extensions;
    // A failed trial pops the proposal again, so later candidates are tested without it. An empty
    // accept rule accepts every list.
    if (validate_commit_proposals(state, trial, own, true).ok() && (!accept || accept(trial)) &&
        (!writes || check_applied(apply_proposals(state, trial)).ok()))
      taken[i] = true;
    else
      trial.pop_back();
  }
  std::vector<QueuedProposal> out;
  for (size_t i = 0; i < held.size(); ++i)
    if (taken[i]) out.push_back(held[i]);
  return out;
}

// Checks the proposal list, the path requirement and the presence of the tag first. It then
// applies the proposals to copies, processes or merges the path, and computes the transcript hash.
// Finally it derives the secrets and verifies the tag against them, so a tag failure leaves
// nothing behind.
GroupResult<std::unique_ptr<NextEpoch>> stage_received_commit(const CommitInput& in) {
  const GroupState& state = *in.state;
  const AuthenticatedContent& ac = *in.received;
  const Commit& commit = std::get<Commit>(ac.content.content);
  const MemberSender* m = ac.content.sender.as_member();
  if (!m) return protocol("commits from new members are not supported");
  const uint32_t committer = m->leaf_index;

  QTRY(validate_commit_proposals(state, in.proposals, committer));
  // Only a commit of Adds, PSKs and ReInits may leave out the path.
  if (path_required(in.proposals) && !commit.path) return protocol("commit lacks the update path it needs");
  if (!ac.auth.confirmation_tag) return protocol("commit lacks its confirmation tag");

  Applied a = apply_proposals(state, in.proposals);
  QTRY(check_applied(a));
  GroupContext ctx = a.context;
  // Raised before the path is processed, so the path branch works against the next epoch's
  // context. The other branch sets the tree hash itself.
  ctx.epoch += 1;

  auto next = std::make_unique<NextEpoch>();
  next->group_id = state.epoch.context.group_id;
  next->from_epoch = state.epoch.context.epoch;
  next->proposals = in.proposals;
  next->sender = ac.content.sender;
  next->authenticated_data = ac.content.authenticated_data;
  next->removes_self = a.removes_self;
  if (commit.path) next->path_leaf = commit.path->leaf_node;

  SecretBytes commit_secret = zero_secret();
  std::shared_ptr<const TreePrivateKeys> keys;
  // The path is decrypted only when this member stays in the group.
  if (commit.path && !a.removes_self) {
    AppliedPath applied = QTRY_MAP(
        apply_update_path(*a.tree, committer, *commit.path, *state.epoch.keys, ctx, a.added_leaves), proto);
    commit_secret = std::move(applied.commit_secret);
    keys = pruned(std::move(applied.keys), *a.tree);
  } else {
    if (commit.path) {
      // This member is removed and cannot open the path, nor check the
      // confirmation tag; everything else of the path it checks as the
      // others do, so a forged removal is not taken on the tag alone.
      QTRY_MAP(merge_update_path(*a.tree, committer, *commit.path, ctx, a.added_leaves), proto);
    }
    ctx.tree_hash = QTRY_MAP(a.tree->tree_hash(), proto);
    // Copies the current keys, then drops those of nodes now blank or cut off.
    keys = pruned(*state.epoch.keys, *a.tree);
  }

  // Covers the framed content and its signature, chained from the old interim hash.
  ctx.confirmed_transcript_hash = QTRY_MAP(
      confirmed_transcript_hash(state.epoch.interim_transcript_hash, ac.wire_format, ac.content, ac.auth.signature),
      proto);

  next->next.context = ctx;
  next->next.tree = std::move(a.tree);
  next->next.keys = keys;
  next->next.own_leaf = state.epoch.own_leaf;
  // A removed member gets no secrets and no interim hash. Its PSKs are not resolved either.
  if (!a.removes_self) {
    SecretBytes psk_secret = QTRY(psk_secret_of(state, *in.conn, a.psks));
    auto secrets = std::make_shared<EpochSecrets>(
        QTRY_MAP(derive_epoch_secrets(state.epoch.secrets->init_secret, commit_secret, psk_secret, ctx), proto));
    // A mismatch maps to tag_mismatch, not proto, so this failure keeps its own error kind.
    QTRY_MAP(verify_confirmation_tag(secrets->confirmation_key, ctx.confirmed_transcript_hash,
                                     *ac.auth.confirmation_tag),
             tag_mismatch);
    next->next.interim_transcript_hash =
        QTRY_MAP(interim_transcript_hash(ctx.confirmed_transcript_hash, *ac.auth.confirmation_tag), proto);
    next->next.secrets = std::move(secrets);
  }
  return next;
}

// Refuses a member without secrets, such as one removed by the commit. The tag is recomputed from
// the confirmation key and the confirmed transcript hash. Both are set before the TBS is encoded
// and signed.
GroupResult<GroupInfo> make_group_info(const EpochState& epoch, const GroupConfig&, const SignatureKeyPair& signer,
                                       bool with_tree) {
  if (!epoch.secrets) return protocol("this member is not in the group");
  GroupInfo gi;
  gi.group_context = epoch.context;
  if (with_tree) {
    Bytes tree = QTRY_MAP(encode(epoch.tree->to_nodes()), [](const CodecError& e) { return from_codec("tree", e); });
    gi.extensions.push_back(Extension{extension_type::ratchet_tree, std::move(tree)});
  }
  gi.confirmation_tag =
      QTRY_MAP(confirmation_tag(epoch.secrets->confirmation_key, epoch.context.confirmed_transcript_hash), proto);
  gi.signer = epoch.own_leaf;
  Bytes tbs = QTRY_MAP(encode(GroupInfoTBS{gi}), [](const CodecError& e) { return from_codec("group info", e); });
  gi.signature =
      QTRY_MAP(sign_with_label(signer, "GroupInfoTBS", tbs), [](const CryptoError& e) { return from_crypto("group info", e); });
  return gi;
}

GroupResult<OwnCommit> build_own_commit(const CommitInput& in) {
  const GroupState& state = *in.state;
  const uint32_t own = state.epoch.own_leaf;
  const SignatureKeyPair& signer = *in.own_signer;

  // The group checked the proposals it gave one by one already.
  QTRY(validate_commit_proposals(state, in.proposals, own, true));
  Applied a = apply_proposals(state, in.proposals);
  // Checked on the applied list, before any path is made.
  if (a.removes_self) return protocol("a member cannot remove itself by commit");
  QTRY(check_applied(a));
  GroupContext ctx = a.context;
  ctx.epoch += 1;

  // force_path adds a path even where path_required would not.
  const bool with_path = in.force_path || path_required(in.proposals);
  SecretBytes commit_secret = zero_secret();
  std::shared_ptr<const TreePrivateKeys> keys;
  std::optional<CreatedPath> created;
  if (with_path) {
    // The member's current leaf is the starting point. create_update_path returns the path with
    // its new leaf node.
    LeafNode leaf = *state.epoch.tree->leaf(own);
    created = QTRY_MAP(create_update_path(*a.tree, own, std::move(leaf), signer, ctx, a.added_leaves),
                       proto);
    commit_secret = created->commit_secret;
    keys = pruned(created->keys, *a.tree);
  } else {
    ctx.tree_hash = QTRY_MAP(a.tree->tree_hash(), proto);
    keys = pruned(*state.epoch.keys, *a.tree);
  }

  Commit commit;
  // Kept in the order of in.proposals, the order NextEpoch and apply_proposals use.
  for (const auto& q : in.proposals) {
    if (q.by_reference)
      commit.proposals.push_back(ProposalOrRef{q.ref});
    else
      commit.proposals.push_back(ProposalOrRef{q.proposal});
  }
  if (created) commit.path = created->path;

  // Framed under the old epoch and group id, since the commit is sent in the epoch it ends.
  FramedContent fc{state.epoch.context.group_id, state.epoch.context.epoch, Sender::member(own),
                   in.authenticated_data, std::move(commit)};
  AuthenticatedContent ac =
      QTRY_MAP(sign_content(in.wire_format, std::move(fc), state.epoch.context, signer), proto);
  // Needs the signature, so the content is signed first. The secrets need this hash in ctx, and
  // the tag needs those secrets. That is why the tag is set into the content last.
  ctx.confirmed_transcript_hash = QTRY_MAP(
      confirmed_transcript_hash(state.epoch.interim_transcript_hash, ac.wire_format, ac.content, ac.auth.signature),
      proto);

  SecretBytes psk_secret = QTRY(psk_secret_of(state, *in.conn, a.psks));
  auto secrets = std::make_shared<EpochSecrets>(
      QTRY_MAP(derive_epoch_secrets(state.epoch.secrets->init_secret, commit_secret, psk_secret, ctx), proto));
  // The same key and hash that make_group_info later uses, so the GroupInfo tag equals the
  // commit's.
  Bytes tag = QTRY_MAP(confirmation_tag(secrets->confirmation_key, ctx.confirmed_transcript_hash), proto);
  ac.auth.confirmation_tag = tag;

  OwnCommit out;
  out.next = std::make_unique<NextEpoch>();
  NextEpoch& next = *out.next;
  next.group_id = state.epoch.context.group_id;
  next.from_epoch = state.epoch.context.epoch;
  next.proposals = in.proposals;
  next.sender = Sender::member(own);
  next.authenticated_data = in.authenticated_data;
  if (created) next.path_leaf = created->path.leaf_node;
  next.next.context = ctx;
  next.next.tree = a.tree;
  next.next.keys = keys;
  next.next.own_leaf = own;
  // The next epoch's commits chain from the confirmed hash and this tag.
  next.next.interim_transcript_hash = QTRY_MAP(interim_transcript_hash(ctx.confirmed_transcript_hash, tag), proto);
  next.next.secrets = secrets;
  next.own_content = ac;

  // Must run while next.next.secrets still holds the confirmation key, before the secrets are
  // trimmed at the end.
  out.group_info = QTRY(make_group_info(next.next, state.config, signer, state.config.ratchet_tree_in_welcome));

  // A Welcome is made only when the commit adds members.
  if (!a.added.empty()) {
    Bytes gi_bytes =
        QTRY_MAP(encode(out.group_info), [](const CodecError& e) { return from_codec("group info", e); });
    SecretBytes welcome_secret = QTRY_MAP(derive_welcome_secret(secrets->joiner_secret, psk_secret), proto);
    AeadKeyNonce kn = QTRY_MAP(welcome_key_nonce(welcome_secret), proto);
    Welcome w;
    w.cipher_suite = ctx.cipher_suite;
    // The GroupInfo is sealed with an empty associated data field under the welcome key and nonce.
    w.encrypted_group_info = QTRY_MAP(aead_seal(kn.key, kn.nonce, {}, gi_bytes),
                                      [](const CryptoError& e) { return from_crypto("group info encryption", e); });
    // a.added and a.added_leaves are parallel, so entry i is one new member.
    for (size_t i = 0; i < a.added.size(); ++i) {
      GroupSecrets gs;
      gs.joiner_secret = secrets->joiner_secret;
      gs.psks = a.psks;
      if (created) {
        // The path secret of the lowest node of the committer's path that is
        // also above the new member.
        uint32_t x = tm::common_ancestor(tm::leaf_to_node(own), tm::leaf_to_node(a.added_leaves[i]));
        while (!created->path_secrets.count(x)) {
          auto up = tm::parent(x, a.tree->leaf_count());
          if (!up) return protocol("no path secret for a new member");
          x = *up;
        }
        gs.path_secret = PathSecret{created->path_secrets.at(x)};
      }
      Bytes plain = QTRY_MAP(encode(gs), [](const CodecError& e) { return from_codec("group secrets", e); });
      // The encrypted GroupInfo serves as the HPKE context, binding these secrets to it.
      auto ct = encrypt_with_label(a.added[i]->init_key, "Welcome", w.encrypted_group_info, plain);
      // The plaintext is wiped whether or not encryption succeeded, before the error is returned.
      OPENSSL_cleanse(plain.data(), plain.size());
      if (!ct) return Err{from_crypto("group secrets encryption", ct.error())};
      // Tells each new member which entry was sealed to its key package.
      KeyPackageRef ref = QTRY(key_package_ref(*a.added[i]));
      w.secrets.push_back(EncryptedGroupSecrets{std::move(ref), std::move(*ct)});
    }
    out.welcome = std::move(w);
  }
  // The Welcome is made: until the merge the pending commit needs only what
  // builds the next epoch's secret tree.
  next.next.secrets = std::make_shared<const EpochSecrets>(still_needed(*secrets, true));
  // Moved out last, after own_content took its copy.
  out.content = std::move(ac);
  return out;
}

}  // namespace mls::detail
