// Storing a group's state so that a change writes what it changed.
//
// mls_groups holds one row per group:
//   state        format 3: the configuration, the current epoch without its
//                tree, the tree's width, the proposal store, resumption PSKs,
//                the pending commit (its next tree as the nodes that differ
//                from the current tree, and its message as sent), and whether
//                the group is active;
//   ratchets     format 3: the current epoch's secret tree (what is left of
//                it) and the records of the latest messages sent: what a
//                message moves;
//   past_epochs  format 3 and nothing else: the past epochs are rows.
// mls_tree_nodes holds the current tree, one row per non-blank node, and
// mls_past_epochs one row per kept past epoch: its sender-data secret, its
// secret tree and its members as the leaves that differ from the next newer
// epoch. So a commit writes its path, the leaves it touched and one past
// epoch; a past epoch is written when it becomes past, again only when a late
// message moves its ratchet, and deleted when it ages out. mls_sent_messages
// holds one row per PrivateMessage this member sent in an epoch it still
// reads, written a batch at a time from the ratchets column and deleted with
// the epoch.
//
// A write compares the new state with the one the database holds (the
// group's current state, or nothing for a group written whole) and writes the
// difference; every write joins the caller's transaction. The parts that
// hold secrets are encoded into buffers reserved at their exact length and
// wiped after use, and read back through wiping buffers. Format 1 (the whole
// state in the row, as the previous release stored it) is still read, and
// migration 5 rewrites it.
#include <openssl/crypto.h>

#include <algorithm>
#include <string>

#include "mls/group_state.h"
#include "mls/stored_codecs.h"

namespace mls {

namespace {

// The nodes of a tree that differ from another one's, and the width they
// make; a blank value deletes.
struct NodeAt {
  uint32_t node = 0;
  std::optional<Node> value;
  MLS_TLS_FIELDS(node, value)
};
struct TreeDiff {
  uint32_t width = 0;
  std::vector<NodeAt> nodes;
  MLS_TLS_FIELDS(width, nodes)
};

// A past epoch's member at a leaf where it differs from the next newer epoch.
struct MemberAt {
  uint32_t leaf = 0;
  std::optional<Member> member;
  MLS_TLS_FIELDS(leaf, member)
};

}  // namespace

namespace detail {

using quorin::Err;
using quorin::Unit;

namespace {

constexpr uint8_t kLegacyFormat = 1;  // every part whole in the row
constexpr uint8_t kFormat = 3;  // rows that follow the change

auto codec_error(const char* what) {
  return [what](const CodecError& e) { return from_codec(what, e); };
}

bool same_member(const std::optional<Member>& a, const std::optional<Member>& b) {
  if (!a || !b) return !a && !b;
  return a->leaf_index == b->leaf_index && a->credential == b->credential && a->signature_key == b->signature_key &&
         a->encryption_key == b->encryption_key;
}

TreeDiff tree_diff(const RatchetTree& from, const RatchetTree& to) {
  TreeDiff d;
  d.width = to.node_width();
  for (uint32_t i = 0; i < to.node_width(); ++i) {
    const std::optional<Node>& now = to.node(i);
    if (i < from.node_width() ? from.node(i) == now : !now) continue;
    d.nodes.push_back(NodeAt{i, now});
  }
  return d;
}

// A stored tree width as trees are built: 2^(k+1) - 1 nodes, for at most the
// leaves this program stores. Checked before anything is allocated for it.
GroupResult<Unit> check_width(const char* what, uint32_t width) {
  const uint64_t leaves = (uint64_t{width} + 1) / 2;
  if (width % 2 == 0 || (leaves & (leaves - 1)) != 0 || leaves > kMaxStoredLeaves)
    return protocol(std::string(what) + " has a width of " + std::to_string(width) + " nodes");
  return Unit{};
}

// The width of the smallest tree that holds node `last`. Every tree is as
// wide as its last non-blank node makes it: trailing blanks are never kept,
// a removal halves the tree while its right half holds no member, and an Add
// grows it only when no leaf is blank. So a tree of more than one leaf has a
// member in its right half.
uint64_t width_holding(uint32_t last) {
  uint64_t width = 1;
  while (width <= last) width = 2 * width + 1;
  return width;
}

// The last index that holds something once `changes` (an index, and whether
// it now holds something) are laid over a base of `base_size` entries, of
// which `held` tells; nothing when none does. It looks at the changes and
// the base only, never at an index a number claims.
template <typename Held>
std::optional<uint32_t> last_held(uint32_t base_size, const Held& held, const std::map<uint32_t, bool>& changes) {
  std::optional<uint32_t> last;
  for (auto it = changes.rbegin(); it != changes.rend() && !last; ++it)
    if (it->second) last = it->first;
  for (uint32_t i = base_size; i > (last ? *last + 1 : 0); --i)
    if (!changes.contains(i - 1) && held(i - 1)) return i - 1;
  return last;
}

// The pending commit's tree: the current tree with the nodes the diff
// changes. What the diff holds is checked before anything is sized by its
// width: the width is the one its last node makes, and the tree grows no
// more than the commit's `adds` make it grow (the leftmost blank leaf takes
// an Add, and the tree doubles only when there is none).
GroupResult<std::shared_ptr<const RatchetTree>> apply_diff(const RatchetTree& from, const TreeDiff& d, size_t adds) {
  QTRY(check_width("stored pending tree", d.width));
  std::map<uint32_t, bool> changed;  // a node given twice takes the later value, as below
  for (const NodeAt& n : d.nodes) {
    if (n.node >= d.width) return protocol("stored pending tree names a node beyond its width");
    changed[n.node] = n.value.has_value();
  }
  const std::optional<uint32_t> last = last_held(
      std::min(d.width, from.node_width()), [&from](uint32_t i) { return !from.blank(i); }, changed);
  if (!last || width_holding(*last) != d.width) return protocol("stored pending tree has the wrong width");
  const uint64_t leaves = (uint64_t{d.width} + 1) / 2;
  uint64_t room = from.leaf_count();
  while (room < from.leaf_count() + adds) room *= 2;
  if (leaves > room)
    return protocol("stored pending tree has " + std::to_string(leaves) + " leaves, more than the commit's " +
                    std::to_string(adds) + " Adds make room for");

  RatchetTreeNodes nodes(*last + 1);
  for (uint32_t i = 0; i < nodes.size() && i < from.node_width(); ++i) nodes[i] = from.node(i);
  for (const NodeAt& n : d.nodes)
    if (n.node <= *last) nodes[n.node] = n.value;
  auto tree = RatchetTree::from_nodes(std::move(nodes));
  if (!tree) return protocol("stored pending tree: " + tree.error().text);
  return std::make_shared<const RatchetTree>(std::move(*tree));
}

// A secret tree as wide as the tree of its epoch.
GroupResult<Unit> check_secret_tree_leaves(const SecretTree& secret_tree, uint64_t tree_leaves) {
  if (secret_tree.leaf_count() == tree_leaves) return Unit{};
  return protocol("stored secret tree has " + std::to_string(secret_tree.leaf_count()) + " leaves, the tree " +
                  std::to_string(tree_leaves));
}

// A buffer of secrets, wiped when it goes.
struct WipedBytes {
  Bytes b;
  ~WipedBytes() {
    if (!b.empty()) OPENSSL_cleanse(b.data(), b.size());
  }
};

// Encodes the parts that `each` hands to its visitor into a buffer reserved
// at the exact length, so no copy of the secrets is left behind by a
// reallocation.
template <typename Each>
GroupResult<Unit> encode_exact(WipedBytes& out, Each&& each) {
  size_t size = 0;
  each([&size](const auto& part) { size += tls_size(part); });
  out.b.reserve(size);
  Writer w(out.b);
  each([&w](const auto& part) { tls_write(w, part); });
  if (!w.ok()) return Err{from_codec("group state", *w.error())};
  if (out.b.size() != size) return protocol("group state: encoded size does not match");
  return Unit{};
}

// The current epoch's parts but its tree.
template <typename Visit>
void epoch_head(const EpochState& e, Visit&& visit) {
  visit(e.context);
  visit(e.keys);
  visit(e.own_leaf);
  visit(e.interim_transcript_hash);
  visit(e.secrets);
}

GroupResult<Unit> encode_main(WipedBytes& out, const GroupState& s) {
  const NextEpoch* pending = s.pending_next();
  std::optional<TreeDiff> next_tree;
  if (pending) next_tree = tree_diff(*s.epoch.tree, *pending->next.tree);
  return encode_exact(out, [&](auto&& visit) {
    visit(kFormat);
    visit(s.config);
    epoch_head(s.epoch, visit);
    visit(s.epoch.tree->node_width());
    visit(s.proposals);
    visit(s.resumption_psks);
    visit(static_cast<uint8_t>(pending ? 1 : 0));
    if (pending) {
      visit(pending->group_id);
      visit(pending->from_epoch);
      visit(pending->proposals);
      visit(pending->sender);
      visit(pending->authenticated_data);
      visit(pending->path_leaf);
      visit(pending->removes_self);
      epoch_head(pending->next, visit);
      visit(*next_tree);
      visit(pending->own_content);
      visit(pending->own_message);
    }
    visit(static_cast<uint8_t>(s.active ? 1 : 0));
  });
}

GroupResult<Unit> encode_ratchets(WipedBytes& out, const GroupState& s) {
  return encode_exact(out, [&](auto&& visit) {
    visit(kFormat);
    visit(*s.secret_tree);
    visit(s.recent_sent);
  });
}

// A past epoch with its members as they differ from `newer`'s.
GroupResult<Unit> encode_past(WipedBytes& out, const PastEpoch& p, const std::vector<std::optional<Member>>& newer) {
  std::vector<MemberAt> changed;
  for (uint32_t i = 0; i < p.members.size(); ++i) {
    static const std::optional<Member> none;
    if (!same_member(p.members[i], i < newer.size() ? newer[i] : none)) changed.push_back(MemberAt{i, p.members[i]});
  }
  return encode_exact(out, [&](auto&& visit) {
    visit(p.context);
    visit(p.sender_data_secret);
    visit(p.secret_tree);
    visit(p.own_leaf);
    visit(static_cast<uint32_t>(p.members.size()));
    visit(changed);
  });
}

GroupResult<Unit> run(Connection& conn, const char* sql, ByteView id, std::optional<int64_t> n = std::nullopt,
                      const Bytes* blob = nullptr) {
  auto st = QTRY_MAP(conn.cached(sql), from_db);
  QTRY_MAP(st.bind_blob(1, id), from_db);
  if (n) QTRY_MAP(st.bind_int64(2, *n), from_db);
  if (blob) QTRY_MAP(st.bind_blob(3, *blob), from_db);
  QTRY_MAP(st.run(), from_db);
  return Unit{};
}

GroupResult<Unit> write_tree(Connection& conn, ByteView id, const RatchetTree* before, const RatchetTree& after) {
  if (before == &after) return Unit{};
  TreeDiff d;
  if (before) {
    d = tree_diff(*before, after);
    if (before->node_width() > after.node_width())
      QTRY(run(conn, "DELETE FROM mls_tree_nodes WHERE group_id = ?1 AND node >= ?2", id, after.node_width()));
  } else {
    QTRY(run(conn, "DELETE FROM mls_tree_nodes WHERE group_id = ?1", id));
    d.width = after.node_width();
    for (uint32_t i = 0; i < after.node_width(); ++i)
      if (!after.blank(i)) d.nodes.push_back(NodeAt{i, after.node(i)});
  }
  for (const NodeAt& n : d.nodes) {
    if (!n.value) {
      QTRY(run(conn, "DELETE FROM mls_tree_nodes WHERE group_id = ?1 AND node = ?2", id, n.node));
      continue;
    }
    const Bytes data = QTRY_MAP(encode(*n.value), codec_error("tree node"));
    QTRY(run(conn,
             "INSERT INTO mls_tree_nodes (group_id, node, data) VALUES (?1, ?2, ?3)\n"
             "ON CONFLICT (group_id, node) DO UPDATE SET data = excluded.data",
             id, n.node, &data));
  }
  return Unit{};
}

// The oldest epoch whose messages the group still reads.
uint64_t oldest_kept(const GroupState& s) {
  return s.past.empty() ? s.epoch.context.epoch : s.past.back()->context.epoch;
}

// Records a message this member sent; `digest` empty records one that was
// sent without being recorded.
GroupResult<Unit> write_sent(Connection& conn, ByteView id, const SentMessage& m) {
  auto st = QTRY_MAP(
      conn.cached("INSERT INTO mls_sent_messages (group_id, epoch, handshake, generation, digest)\n"
                  "VALUES (?1, ?2, ?3, ?4, ?5)\n"
                  "ON CONFLICT (group_id, epoch, handshake, generation) DO UPDATE SET digest = excluded.digest"),
      from_db);
  QTRY_MAP(st.bind_blob(1, id), from_db);
  QTRY_MAP(st.bind_int64(2, static_cast<int64_t>(m.epoch)), from_db);
  QTRY_MAP(st.bind_int64(3, m.handshake ? 1 : 0), from_db);
  QTRY_MAP(st.bind_int64(4, m.generation), from_db);
  QTRY_MAP(m.digest.empty() ? st.bind_null(5) : st.bind_blob(5, m.digest), from_db);
  QTRY_MAP(st.run(), from_db);
  return Unit{};
}

// Writes the past epochs of `next` that the database does not hold as they
// are, and deletes the ones that aged out.
GroupResult<Unit> write_past(Connection& conn, ByteView id, const GroupState* before, const GroupState& next) {
  if (!before) QTRY(run(conn, "DELETE FROM mls_past_epochs WHERE group_id = ?1", id));
  std::vector<std::optional<Member>> current;  // filled when first needed
  for (size_t i = 0; i < next.past.size(); ++i) {
    const auto& p = next.past[i];
    if (before && std::find(before->past.begin(), before->past.end(), p) != before->past.end()) continue;
    if (i == 0 && current.empty()) current = leaf_members(*next.epoch.tree);
    WipedBytes data;
    QTRY(encode_past(data, *p, i == 0 ? current : next.past[i - 1]->members));
    auto st = QTRY_MAP(conn.cached("INSERT INTO mls_past_epochs (group_id, epoch, data) VALUES (?1, ?2, ?3)\n"
                                   "ON CONFLICT (group_id, epoch) DO UPDATE SET data = excluded.data"),
                       from_db);
    QTRY_MAP(st.bind_blob(1, id), from_db);
    QTRY_MAP(st.bind_int64(2, static_cast<int64_t>(p->context.epoch)), from_db);
    QTRY_MAP(st.bind_blob(3, data.b), from_db);
    QTRY_MAP(st.run(), from_db);
  }
  if (before && !before->past.empty() && before->past.back()->context.epoch < oldest_kept(next))
    QTRY(run(conn, "DELETE FROM mls_past_epochs WHERE group_id = ?1 AND epoch < ?2", id,
             static_cast<int64_t>(oldest_kept(next))));
  return Unit{};
}

GroupResult<Unit> update_column(Connection& conn, const char* sql, ByteView id, const WipedBytes& value) {
  auto st = QTRY_MAP(conn.cached(sql), from_db);
  QTRY_MAP(st.bind_blob(1, id), from_db);
  QTRY_MAP(st.bind_blob(2, value.b), from_db);
  QTRY_MAP(st.run(), from_db);
  return Unit{};
}

// --- Reading ------------------------------------------------------------------

template <typename T>
T read_part(Reader& r) {
  T v{};
  tls_read(r, v);
  return v;
}

void read_epoch_head(Reader& r, EpochState& e) {
  tls_read(r, e.context);
  tls_read(r, e.keys);
  tls_read(r, e.own_leaf);
  tls_read(r, e.interim_transcript_hash);
  tls_read(r, e.secrets);
}

// The current tree from its rows, which are read first as they are: before
// anything is sized by the stored width, the width must be the one the last
// row makes, and the secret tree of a group this member is in
// (`secret_tree`) as wide.
GroupResult<std::shared_ptr<const RatchetTree>> read_tree(Connection& conn, ByteView id, uint32_t width,
                                                          const SecretTree* secret_tree) {
  QTRY(check_width("stored tree", width));
  auto st = QTRY_MAP(conn.cached("SELECT node, data FROM mls_tree_nodes WHERE group_id = ?1 ORDER BY node"), from_db);
  QTRY_MAP(st.bind_blob(1, id), from_db);
  std::vector<NodeAt> rows;
  while (QTRY_MAP(st.step(), from_db)) {
    const int64_t i = st.column_int64(0);
    if (i < 0 || i >= int64_t{width}) return protocol("stored tree has a node beyond its width");
    rows.push_back(
        NodeAt{static_cast<uint32_t>(i), QTRY_MAP(decode<Node>(st.column_blob(1)), codec_error("stored tree node"))});
  }
  if (!rows.empty() && width_holding(rows.back().node) != width) return protocol("stored tree has the wrong width");
  if (secret_tree) QTRY(check_secret_tree_leaves(*secret_tree, (uint64_t{width} + 1) / 2));

  RatchetTreeNodes nodes(rows.empty() ? 0 : rows.back().node + 1);
  for (NodeAt& n : rows) nodes[n.node] = std::move(n.value);
  auto tree = RatchetTree::from_nodes(std::move(nodes));
  if (!tree) return protocol("stored tree: " + tree.error().text);
  return std::make_shared<const RatchetTree>(std::move(*tree));
}

// The kept past epochs only, newest first: rows beyond them are left unread.
// An epoch is unsigned and its column signed, so the epochs from 2^63 on
// are stored as negative numbers and come first.
GroupResult<Unit> read_past(Connection& conn, ByteView id, GroupState& s) {
  auto st = QTRY_MAP(conn.cached("SELECT epoch, data FROM mls_past_epochs WHERE group_id = ?1\n"
                                 "ORDER BY epoch < 0 DESC, epoch DESC LIMIT ?2"),
                     from_db);
  QTRY_MAP(st.bind_blob(1, id), from_db);
  QTRY_MAP(st.bind_int64(2, s.config.max_past_epochs), from_db);
  std::vector<std::optional<Member>> current;  // the tree's members, made when a past epoch needs them
  const std::vector<std::optional<Member>>* newer = nullptr;
  while (QTRY_MAP(st.step(), from_db)) {
    const int64_t epoch = st.column_int64(0);
    SecretBytes data = st.column_secret(1);
    Reader r(data.view());
    auto p = std::make_shared<PastEpoch>();
    tls_read(r, p->context);
    tls_read(r, p->sender_data_secret);
    tls_read(r, p->secret_tree);
    tls_read(r, p->own_leaf);
    const uint32_t leaves = r.read_uint<uint32_t>();
    auto changed = read_part<std::vector<MemberAt>>(r);
    if (r.ok() && !r.at_end()) r.fail(CodecError::trailing_data());
    if (!r.ok()) return Err{from_codec("stored past epoch", *r.error())};
    if (static_cast<uint64_t>(epoch) != p->context.epoch)
      return protocol("stored past epoch " + std::to_string(static_cast<uint64_t>(epoch)) + " holds epoch " +
                      std::to_string(p->context.epoch));
    // Checked before the members are sized by it: the secret tree's count is
    // a power of two within bounds, and the members the row makes have one
    // in the right half, as the tree of every epoch of more than one leaf.
    if (leaves != p->secret_tree.leaf_count()) return protocol("stored past epoch has the wrong number of members");
    std::map<uint32_t, bool> at;  // a leaf given twice takes the later value, as below
    for (const MemberAt& m : changed) {
      if (m.leaf >= leaves) return protocol("stored past epoch has a member beyond its leaves");
      at[m.leaf] = m.member.has_value();
    }
    if (!newer) newer = &(current = leaf_members(*s.epoch.tree));
    const auto last = last_held(
        static_cast<uint32_t>(std::min<size_t>(newer->size(), leaves)),
        [newer](uint32_t i) { return (*newer)[i].has_value(); }, at);
    if (leaves > 1 && (!last || *last < leaves / 2))
      return protocol("stored past epoch " + std::to_string(p->context.epoch) + " has " + std::to_string(leaves) +
                      " leaves and no member in their right half");
    p->members.assign(newer->begin(), newer->begin() + std::min<size_t>(newer->size(), leaves));
    p->members.resize(leaves);
    for (MemberAt& m : changed) p->members[m.leaf] = std::move(m.member);
    newer = &p->members;
    s.past.push_back(std::move(p));
  }
  return Unit{};
}

// Format 1: every part whole in the row.
GroupResult<std::unique_ptr<GroupState>> read_legacy(ByteView main, ByteView ratchets, ByteView past) {
  auto s = std::make_unique<GroupState>();
  Reader r(main);
  r.read_uint<uint8_t>();
  tls_read(r, s->config);
  tls_read(r, s->epoch);
  tls_read(r, s->proposals);
  tls_read(r, s->resumption_psks);
  tls_read(r, s->pending);
  s->active = r.read_uint<uint8_t>() == 1;
  if (r.ok() && !r.at_end()) r.fail(CodecError::trailing_data());
  if (!r.ok()) return Err{from_codec("stored group state", *r.error())};
  if (!s->epoch.tree || !s->epoch.keys) return protocol("stored group state has no tree");

  Reader rr(ratchets);
  if (rr.read_uint<uint8_t>() != kLegacyFormat && rr.ok()) return protocol("stored ratchets have an unknown format");
  auto tree = std::make_shared<SecretTree>(empty_secret_tree());
  Codec<SecretTree>::read_dense(rr, *tree);
  s->secret_tree = std::move(tree);
  if (rr.ok() && !rr.at_end()) rr.fail(CodecError::trailing_data());
  if (!rr.ok()) return Err{from_codec("stored ratchets", *rr.error())};

  Reader pr(past);
  if (pr.read_uint<uint8_t>() != kLegacyFormat && pr.ok()) return protocol("stored past epochs have an unknown format");
  const size_t outer = pr.enter();
  while (pr.ok() && !pr.at_end()) {
    // Each one behind a presence byte, as a shared part was written.
    if (pr.read_uint<uint8_t>() != 1) {
      if (pr.ok()) pr.fail(CodecError::decoding_error("stored past epoch is missing"));
      break;
    }
    auto p = std::make_shared<PastEpoch>();
    tls_read(pr, p->context);
    tls_read(pr, p->sender_data_secret);
    Codec<SecretTree>::read_dense(pr, p->secret_tree);
    tls_read(pr, p->own_leaf);
    tls_read(pr, p->members);
    if (pr.ok()) s->past.push_back(std::move(p));
  }
  pr.leave(outer);
  if (pr.ok() && !pr.at_end()) pr.fail(CodecError::trailing_data());
  if (!pr.ok()) return Err{from_codec("stored past epochs", *pr.error())};
  if (s->past.size() > s->config.max_past_epochs) s->past.resize(s->config.max_past_epochs);
  return s;
}

GroupResult<Unit> check_stored_config(const GroupConfig& config) {
  auto checked = check_config(config);
  if (!checked) return protocol("stored group configuration: " + checked.error().text);
  return Unit{};
}

// A stored secret or key as long as the suite makes it; one that was
// consumed (`may_be_gone`) may be empty instead. Checked as it loads, so that
// a damaged one is refused here and not first used, or written on into rows
// that no longer load.
GroupResult<Unit> check_length(const std::string& what, std::string_view name, ByteView value, size_t size,
                               bool may_be_gone = false) {
  if (value.size() == size || (may_be_gone && value.empty())) return Unit{};
  return protocol(what + ": " + std::string(name) + " of " + std::to_string(value.size()) + " bytes");
}

// An epoch's secrets as the key schedule derives them, each KDF.Nh bytes
// long. Once the epoch's Welcomes are made its joiner and welcome secrets
// are gone, and its encryption secret once its secret tree is made; only a
// pending commit's epoch, whose secret tree is still to be made from it,
// needs the encryption secret. (The previous layout kept all three.)
GroupResult<Unit> check_epoch_secrets(const std::string& what, const EpochSecrets& s, bool secret_tree_to_make) {
  const struct {
    const char* name;
    const SecretBytes& value;
    bool may_be_gone;
  } secrets[] = {
      {"joiner secret", s.joiner_secret, true},
      {"welcome secret", s.welcome_secret, true},
      {"sender-data secret", s.sender_data_secret, false},
      {"encryption secret", s.encryption_secret, !secret_tree_to_make},
      {"exporter secret", s.exporter_secret, false},
      {"epoch authenticator", s.epoch_authenticator, false},
      {"external secret", s.external_secret, false},
      {"confirmation key", s.confirmation_key, false},
      {"membership key", s.membership_key, false},
      {"resumption PSK", s.resumption_psk, false},
      {"init secret", s.init_secret, false},
  };
  for (const auto& secret : secrets)
    QTRY(check_length(what, secret.name, secret.value.view(), kHashSize, secret.may_be_gone));
  return Unit{};
}

// An epoch as this member holds it: the group's, with X25519 private keys,
// and while this member is in it, with secrets and an interim transcript
// hash, its own leaf a member of the tree and private keys of that leaf and
// of nodes of the tree. A member removed by the commit that started the
// epoch has neither secrets nor a transcript hash of it.
GroupResult<Unit> check_epoch(const std::string& what, const EpochState& e, ByteView id, bool member,
                              bool secret_tree_to_make) {
  if (!std::ranges::equal(e.context.group_id, id)) return protocol(what + " is of another group");
  if (!e.tree || !e.keys) return protocol(what + " has no tree or no private keys");
  for (const auto& [node, key] : e.keys->keys)
    QTRY(check_length(what, "private key of node " + std::to_string(node), key.view(), kKemKeySize));
  if (!member) return Unit{};
  if (!e.secrets) return protocol(what + " has no secrets");
  QTRY(check_epoch_secrets(what, *e.secrets, secret_tree_to_make));
  QTRY(check_length(what, "interim transcript hash", e.interim_transcript_hash, kHashSize));
  if (!e.tree->leaf(e.own_leaf))
    return protocol(what + ": own leaf " + std::to_string(e.own_leaf) + " is not a member of the tree");
  if (e.keys->leaf_index != e.own_leaf)
    return protocol(what + ": private keys of leaf " + std::to_string(e.keys->leaf_index) + ", not of the own leaf " +
                    std::to_string(e.own_leaf));
  for (const auto& [node, key] : e.keys->keys)
    if (node >= e.tree->node_width())
      return protocol(what + ": a private key of node " + std::to_string(node) + ", beyond the tree");
  return Unit{};
}

// What the rows say, checked against each other once read: each epoch
// against its tree, the secret tree as wide as the tree, the held proposals
// against the tree, the pending commit
// from the current epoch, the past epochs older, newest first, each with its
// own leaf among its members.
GroupResult<Unit> check_loaded(const GroupState& s, ByteView id) {
  QTRY(check_stored_config(s.config));
  QTRY(check_epoch("stored epoch", s.epoch, id, s.active, false));
  if (s.active) QTRY(check_secret_tree_leaves(*s.secret_tree, s.epoch.tree->leaf_count()));
  // A held proposal was checked as it came in, against this tree: a member
  // sender's leaf is a member, and so is the one a Remove names. (One from
  // outside may have been stored by an earlier release; commits leave it out.)
  for (const QueuedProposal& q : s.proposals) {
    const MemberSender* from = q.sender.as_member();
    if (from && !s.epoch.tree->leaf(from->leaf_index))
      return protocol("stored proposal comes from leaf " + std::to_string(from->leaf_index) +
                      ", which is not a member");
    if (const auto* r = std::get_if<Remove>(&q.proposal.content); r && !s.epoch.tree->leaf(r->removed))
      return protocol("stored proposal removes leaf " + std::to_string(r->removed) + ", which is not a member");
  }
  if (const NextEpoch* next = s.pending_next()) {
    if (!s.active || !std::ranges::equal(next->group_id, id) || next->from_epoch != s.epoch.context.epoch ||
        next->next.context.epoch != s.epoch.context.epoch + 1)
      return protocol("stored pending commit is not one from the current epoch");
    QTRY(check_epoch("stored pending epoch", next->next, id, !next->removes_self, true));
  }
  uint64_t newer = s.epoch.context.epoch;
  for (const auto& p : s.past) {
    const std::string what = "stored past epoch " + std::to_string(p->context.epoch);
    if (p->context.epoch >= newer || !std::ranges::equal(p->context.group_id, id))
      return protocol(what + " does not come before epoch " + std::to_string(newer) + " of the group");
    if (p->members.size() != p->secret_tree.leaf_count())
      return protocol(what + " has " + std::to_string(p->members.size()) + " members' leaves, its secret tree " +
                      std::to_string(p->secret_tree.leaf_count()));
    if (p->own_leaf >= p->members.size() || !p->members[p->own_leaf])
      return protocol(what + ": own leaf " + std::to_string(p->own_leaf) + " is not a member");
    QTRY(check_length(what, "sender-data secret", p->sender_data_secret.view(), kHashSize));
    newer = p->context.epoch;
  }
  for (const auto& [epoch, psk] : s.resumption_psks)
    QTRY(check_length("stored group state", "resumption PSK of epoch " + std::to_string(epoch), psk.view(), kHashSize));
  // The latest records of sent messages: fewer than a batch, each a whole
  // digest of an epoch the group still reads.
  if (s.recent_sent.size() >= kSentBatch)
    return protocol("stored ratchets hold " + std::to_string(s.recent_sent.size()) + " records of sent messages");
  for (const SentMessage& m : s.recent_sent)
    if (m.digest.size() != kSentDigestSize || m.epoch > s.epoch.context.epoch)
      return protocol("stored record of a sent message of epoch " + std::to_string(m.epoch) + " is not whole");
  return Unit{};
}

GroupResult<std::unique_ptr<GroupState>> read_rows(Connection& conn, ByteView id, ByteView main, ByteView ratchets) {
  auto s = std::make_unique<GroupState>();
  Reader r(main);
  r.read_uint<uint8_t>();
  tls_read(r, s->config);
  read_epoch_head(r, s->epoch);
  const uint32_t width = r.read_uint<uint32_t>();
  tls_read(r, s->proposals);
  tls_read(r, s->resumption_psks);
  const uint8_t has_pending = r.read_uint<uint8_t>();
  auto next = std::make_shared<NextEpoch>();
  TreeDiff next_tree;
  if (has_pending == 1) {
    tls_read(r, next->group_id);
    tls_read(r, next->from_epoch);
    tls_read(r, next->proposals);
    tls_read(r, next->sender);
    tls_read(r, next->authenticated_data);
    tls_read(r, next->path_leaf);
    tls_read(r, next->removes_self);
    read_epoch_head(r, next->next);
    tls_read(r, next_tree);
    tls_read(r, next->own_content);
    tls_read(r, next->own_message);
  } else if (r.ok() && has_pending != 0) {
    r.fail(CodecError::decoding_error("stored pending commit flag is neither 0 nor 1"));
  }
  s->active = r.read_uint<uint8_t>() == 1;
  if (r.ok() && !r.at_end()) r.fail(CodecError::trailing_data());
  if (!r.ok()) return Err{from_codec("stored group state", *r.error())};
  if (!s->epoch.keys) return protocol("stored group state has no private keys");
  QTRY(check_stored_config(s->config));

  // The ratchets before the tree, which is checked against them before it
  // is sized.
  Reader rr(ratchets);
  if (rr.read_uint<uint8_t>() != kFormat && rr.ok()) return protocol("stored ratchets have an unknown format");
  auto tree = std::make_shared<SecretTree>(empty_secret_tree());
  tls_read(rr, *tree);
  s->secret_tree = std::move(tree);
  tls_read(rr, s->recent_sent);
  if (rr.ok() && !rr.at_end()) rr.fail(CodecError::trailing_data());
  if (!rr.ok()) return Err{from_codec("stored ratchets", *rr.error())};

  s->epoch.tree = QTRY(read_tree(conn, id, width, s->active ? s->secret_tree.get() : nullptr));
  if (has_pending == 1) {
    const size_t adds = std::ranges::count_if(
        next->proposals, [](const QueuedProposal& q) { return std::holds_alternative<Add>(q.proposal.content); });
    next->next.tree = QTRY(apply_diff(*s->epoch.tree, next_tree, adds));
    s->pending.emplace(staged_commit_of(std::move(next)));
  }

  QTRY(read_past(conn, id, *s));
  return s;
}

}  // namespace

GroupResult<Unit> write_group(Connection& conn, const GroupState* before, const GroupState& next, Written part,
                              const std::vector<SentMessage>& filed) {
  const Bytes& id = next.epoch.context.group_id;
  if (!before) part = Written::all;
  auto write_ratchets = [&]() -> GroupResult<Unit> {
    WipedBytes ratchets;
    QTRY(encode_ratchets(ratchets, next));
    return update_column(conn, "UPDATE mls_groups SET ratchets = ?2 WHERE group_id = ?1", id, ratchets);
  };
  if (part == Written::ratchets && filed.empty()) return write_ratchets();
  // Several statements from here: one step, so that a failure or a crash
  // leaves all of them or none, with or without a transaction of the
  // caller's around it.
  auto step = QTRY_MAP(Transaction::savepoint(conn), from_db);
  for (const SentMessage& m : filed) QTRY(write_sent(conn, id, m));
  if (part == Written::ratchets) {
    QTRY(write_ratchets());
    QTRY_MAP(step.commit(), from_db);
    return Unit{};
  }
  if (part == Written::past_epochs) {
    QTRY(write_past(conn, id, before, next));
    QTRY_MAP(step.commit(), from_db);
    return Unit{};
  }

  WipedBytes main, ratchets, past;
  QTRY(encode_main(main, next));
  if (!before || before->secret_tree != next.secret_tree || before->recent_sent != next.recent_sent)
    QTRY(encode_ratchets(ratchets, next));
  past.b = Bytes{kFormat};
  // A group written whole replaces whatever row it had; otherwise the row is
  // there and only what changed is set.
  if (!before) {
    auto st = QTRY_MAP(
        conn.cached("INSERT INTO mls_groups (group_id, state, ratchets, past_epochs) VALUES (?1, ?2, ?3, ?4)\n"
                    "ON CONFLICT (group_id) DO UPDATE SET state = excluded.state,\n"
                    "  ratchets = excluded.ratchets, past_epochs = excluded.past_epochs"),
        from_db);
    QTRY_MAP(st.bind_blob(1, id), from_db);
    QTRY_MAP(st.bind_blob(2, main.b), from_db);
    QTRY_MAP(st.bind_blob(3, ratchets.b), from_db);
    QTRY_MAP(st.bind_blob(4, past.b), from_db);
    QTRY_MAP(st.run(), from_db);
  } else {
    QTRY(update_column(conn, "UPDATE mls_groups SET state = ?2 WHERE group_id = ?1", id, main));
    if (!ratchets.b.empty())
      QTRY(update_column(conn, "UPDATE mls_groups SET ratchets = ?2 WHERE group_id = ?1", id, ratchets));
  }
  QTRY(write_tree(conn, id, before ? before->epoch.tree.get() : nullptr, *next.epoch.tree));
  QTRY(write_past(conn, id, before, next));
  // The records of what was sent in an epoch go with the epoch.
  if (!before || before->epoch.context.epoch != next.epoch.context.epoch)
    QTRY(run(conn, "DELETE FROM mls_sent_messages WHERE group_id = ?1 AND epoch < ?2", id,
             static_cast<int64_t>(oldest_kept(next))));
  QTRY_MAP(step.commit(), from_db);
  return Unit{};
}

GroupResult<std::optional<std::unique_ptr<GroupState>>> read_group(Connection& conn, ByteView group_id) {
  SecretBytes main, ratchets, past;
  {
    auto st =
        QTRY_MAP(conn.cached("SELECT state, ratchets, past_epochs FROM mls_groups WHERE group_id = ?1"), from_db);
    QTRY_MAP(st.bind_blob(1, group_id), from_db);
    if (!QTRY_MAP(st.step(), from_db)) return std::optional<std::unique_ptr<GroupState>>();
    main = st.column_secret(0);
    ratchets = st.column_secret(1);
    past = st.column_secret(2);
  }
  const uint8_t format = main.empty() ? 0 : main[0];
  std::unique_ptr<GroupState> s;
  if (format == kFormat)
    s = QTRY(read_rows(conn, group_id, main.view(), ratchets.view()));
  else if (format == kLegacyFormat)
    s = QTRY(read_legacy(main.view(), ratchets.view(), past.view()));
  else
    return protocol("stored group state has an unknown format");
  QTRY(check_loaded(*s, group_id));
  return std::optional<std::unique_ptr<GroupState>>(std::move(s));
}

GroupResult<bool> group_stored(Connection& conn, ByteView group_id) {
  auto st = QTRY_MAP(conn.cached("SELECT 1 FROM mls_groups WHERE group_id = ?1"), from_db);
  QTRY_MAP(st.bind_blob(1, group_id), from_db);
  return QTRY_MAP(st.step(), from_db);
}

GroupResult<SentRecord> sent_record(Connection& conn, const GroupState& state, const PrivateMessage& message,
                                    uint32_t generation) {
  const bool handshake = message.content_type != ContentType::application;
  const Bytes digest = QTRY(sent_digest(message));
  for (const SentMessage& m : state.recent_sent)
    if (m.epoch == message.epoch && m.handshake == handshake && m.generation == generation)
      return m.digest == digest ? SentRecord::sent : SentRecord::none;
  auto st = QTRY_MAP(conn.cached("SELECT digest FROM mls_sent_messages\n"
                                 "WHERE group_id = ?1 AND epoch = ?2 AND handshake = ?3 AND generation = ?4"),
                     from_db);
  QTRY_MAP(st.bind_blob(1, message.group_id), from_db);
  QTRY_MAP(st.bind_int64(2, static_cast<int64_t>(message.epoch)), from_db);
  QTRY_MAP(st.bind_int64(3, handshake ? 1 : 0), from_db);
  QTRY_MAP(st.bind_int64(4, generation), from_db);
  if (!QTRY_MAP(st.step(), from_db)) return SentRecord::none;
  if (st.column_is_null(0)) return SentRecord::unrecorded;
  return st.column_blob(0) == digest ? SentRecord::sent : SentRecord::none;
}

GroupResult<Unit> delete_group(Connection& conn, ByteView group_id) {
  auto step = QTRY_MAP(Transaction::savepoint(conn), from_db);
  QTRY(run(conn, "DELETE FROM mls_tree_nodes WHERE group_id = ?1", group_id));
  QTRY(run(conn, "DELETE FROM mls_past_epochs WHERE group_id = ?1", group_id));
  QTRY(run(conn, "DELETE FROM mls_sent_messages WHERE group_id = ?1", group_id));
  QTRY(run(conn, "DELETE FROM mls_groups WHERE group_id = ?1", group_id));
  QTRY_MAP(step.commit(), from_db);
  return Unit{};
}

namespace {

// How many keys of a leaf's ratchet were handed out, read from a copy of the
// tree (looking a ratchet up may set it up); none when it cannot be set up.
uint32_t used_generations(SecretTree tree, uint32_t leaf, ContentType type) {
  auto ratchet = tree.ratchet(leaf, type);
  return ratchet.ok() ? (*ratchet)->next_generation() : 0;
}

// How far back from a ratchet's last key the previous layout's sends are
// marked, and how many steps its pending commit's key may take to derive
// again. Messages sent without being recorded are the last ones before the
// app stopped, and a device sends few commits in an epoch; a damaged row
// claiming billions of keys costs no more than this.
constexpr uint32_t kPreviousLayoutKeys = 1024;

// Marks the last generations below `below` of this member's ratchet in
// `epoch` as used by messages that were sent without being recorded, but
// `except`.
GroupResult<Unit> mark_unrecorded(Connection& conn, ByteView id, uint64_t epoch, ContentType type, uint32_t below,
                                  std::optional<uint32_t> except = std::nullopt) {
  for (uint32_t g = below > kPreviousLayoutKeys ? below - kPreviousLayoutKeys : 0; g < below; ++g)
    if (g != except) QTRY(write_sent(conn, id, SentMessage{epoch, type != ContentType::application, g, {}}));
  return Unit{};
}

}  // namespace

// A group as the previous layout kept it, made into what this release keeps.
// That layout kept the joiner, welcome and encryption secrets of the current
// epoch (and a pending commit's next joiner and welcome secrets): they go.
// It kept no records of sent messages: every key this member's ratchets
// handed out in a kept epoch is marked as a message that was sent without
// being recorded, whose sender cannot be told. And it kept a pending commit
// without its message as sent: before the encryption secret goes, the key
// the commit was sent with (the last its handshake ratchet gave) is kept in
// that ratchet, so that the commit opens when it comes back and is known by
// its signed content, which no other member can make.
GroupResult<Unit> settle_previous_layout(Connection& conn, GroupState& s) {
  const Bytes& id = s.epoch.context.group_id;
  const uint32_t own = s.epoch.own_leaf;
  SecretBytes encryption_secret;
  if (s.epoch.secrets) {
    encryption_secret = s.epoch.secrets->encryption_secret;
    s.epoch.secrets = std::make_shared<const EpochSecrets>(still_needed(*s.epoch.secrets, false));
  }
  // Read a moment ago: nothing else shares it.
  auto* pending = const_cast<NextEpoch*>(s.pending_next());
  if (pending && pending->next.secrets)
    pending->next.secrets = std::make_shared<const EpochSecrets>(still_needed(*pending->next.secrets, true));

  if (s.active) {
    auto tree = std::make_shared<SecretTree>(*s.secret_tree);
    const uint32_t handshakes = used_generations(*tree, own, ContentType::commit);
    std::optional<uint32_t> commit_generation;
    if (pending && pending->own_message.empty() && pending->own_content &&
        pending->own_content->wire_format == WireFormat::mls_private_message && handshakes > 0 &&
        handshakes <= kPreviousLayoutKeys && !encryption_secret.empty()) {
      const uint32_t g = handshakes - 1;
      SecretTree fresh(encryption_secret, tree->leaf_count());
      auto from = fresh.ratchet(own, ContentType::commit);
      auto to = tree->ratchet(own, ContentType::commit);
      if (from.ok() && to.ok()) {
        if (auto key = (*from)->take(g, RatchetLimits{0, g}); key.ok()) {
          (*to)->keep(std::move(key).value());
          commit_generation = g;
        }
      }
    }
    s.secret_tree = std::move(tree);
    QTRY(mark_unrecorded(conn, id, s.epoch.context.epoch, ContentType::commit, handshakes, commit_generation));
    QTRY(mark_unrecorded(conn, id, s.epoch.context.epoch, ContentType::application,
                         used_generations(*s.secret_tree, own, ContentType::application)));
  }
  // Of past epochs only application messages are read.
  for (const auto& p : s.past)
    QTRY(mark_unrecorded(conn, id, p->context.epoch, ContentType::application,
                         used_generations(p->secret_tree, p->own_leaf, ContentType::application)));
  return Unit{};
}

}  // namespace detail

DbResult<quorin::Unit> store_groups_in_rows(Connection& conn) {
  std::vector<Bytes> legacy;
  {
    auto st = QTRY(conn.prepare("SELECT group_id FROM mls_groups WHERE substr(state, 1, 1) <> x'03'"));
    while (QTRY(st.step())) legacy.push_back(st.column_blob(0));
  }
  for (const Bytes& id : legacy) {
    auto read = detail::read_group(conn, id);
    if (!read.ok()) {
      if (read.error().is_storage()) return quorin::Err{DbError{read.error().text}};
      continue;  // a damaged group stays as it was, and loads as the error it was
    }
    if (!*read) continue;
    // In the same step as the move, so that no secret of the previous layout
    // outlives it.
    auto settled = detail::settle_previous_layout(conn, ***read);
    if (!settled.ok()) return quorin::Err{DbError{settled.error().text}};
    auto written = detail::write_group(conn, nullptr, ***read, detail::Written::all);
    if (!written.ok()) return quorin::Err{DbError{written.error().text}};
  }
  return quorin::Unit{};
}

}  // namespace mls
