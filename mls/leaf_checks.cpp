/*
 * Checks leaf nodes and extension lists against a ratchet tree. The checks spot X25519 public keys
 * in a fixed small-order table, refuse repeated extension types, and require members' capabilities
 * to cover the group's extensions, required capabilities and each other's credential types.
 * check_applied_leaves combines these after leaves are written, and also refuses any encryption or
 * signature key a written leaf shares with another node. Each check returns the first failure as a
 * protocol error naming the leaf or list involved.
 */
#include "mls/leaf_checks.h"

#include <algorithm>
#include <map>
#include <optional>
#include <set>

#include "mls/crypto.h"
#include "mls/hpke.h"
#include "mls/ratchet_tree.h"

namespace mls {

namespace {

// Extension types 1 to 5 and proposal types 1 to 7 need not appear in capabilities. Credential
// types have no default range here.
bool is_default_extension(ExtensionType t) { return t >= 1 && t <= 5; }
bool is_default_proposal(ProposalType t) { return t >= 1 && t <= 7; }

bool contains(const std::vector<uint16_t>& list, uint16_t v) {
  return std::find(list.begin(), list.end(), v) != list.end();
}

std::string leaf_name(uint32_t leaf) { return "leaf " + std::to_string(leaf); }

// The encodings of the points of small order on Curve25519, with the top
// bit (which X25519 ignores) cleared: 0, 1, the two points of order 8, p - 1,
// and p and p + 1 (0 and 1 again, not reduced). Every other key gives a
// non-zero shared secret with any private key.
constexpr uint8_t kSmallOrder[7][32] = {
    {0},
    {1},
    {0xe0, 0xeb, 0x7a, 0x7c, 0x3b, 0x41, 0xb8, 0xae, 0x16, 0x56, 0xe3, 0xfa, 0xf1, 0x9f, 0xc4, 0x6a,
     0xda, 0x09, 0x8d, 0xeb, 0x9c, 0x32, 0xb1, 0xfd, 0x86, 0x62, 0x05, 0x16, 0x5f, 0x49, 0xb8, 0x00},
    {0x5f, 0x9c, 0x95, 0xbc, 0xa3, 0x50, 0x8c, 0x24, 0xb1, 0xd0, 0xb1, 0x55, 0x9c, 0x83, 0xef, 0x5b,
     0x04, 0x44, 0x5c, 0xc4, 0x58, 0x1c, 0x8e, 0x86, 0xd8, 0x22, 0x4e, 0xdd, 0xd0, 0x9f, 0x11, 0x57},
    {0xec, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff,
     0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0x7f},
    {0xed, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff,
     0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0x7f},
    {0xee, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff,
     0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0x7f},
};

}  // namespace

// A key must be exactly kKemKeySize bytes. The first 31 bytes are compared directly and the last
// with its top bit masked, so a key that differs from an entry only in that bit is refused too.
bool usable_hpke_public_key(ByteView key) {
  if (key.size() != kKemKeySize) return false;
  // Compared with the table rather than multiplied: a tree of thousands of
  // leaves is checked in microseconds.
  for (const auto& point : kSmallOrder)
    if (std::equal(key.begin(), key.end() - 1, point) && (key.back() & 0x7f) == point[31]) return false;
  return true;
}

// Fails on the first repeated type, and an empty list passes. `where` prefixes the message, as in
// "group info has extension 3 twice".
ProtocolResult<quorin::Unit> check_extension_types_unique(const ExtensionList& list, std::string_view where) {
  std::set<ExtensionType> seen;
  for (const Extension& e : list)
    if (!seen.insert(e.extension_type).second)
      return protocol_error(std::string(where) + " has extension " + std::to_string(e.extension_type) + " twice");
  return quorin::Unit{};
}

// First, every non-default group extension must be listed. Only if the group carries
// required_capabilities are its non-default extension and proposal types, and all its credential
// types, also required. If that extension fails to decode, the check fails.
ProtocolResult<quorin::Unit> check_supports_group(const Capabilities& caps, const ExtensionList& group_extensions,
                                                  const std::string& who) {
  for (const Extension& e : group_extensions)
    if (!is_default_extension(e.extension_type) && !contains(caps.extensions, e.extension_type))
      return protocol_error(who + ": capabilities do not list group extension " + std::to_string(e.extension_type));
  const Extension* req = find_extension(group_extensions, extension_type::required_capabilities);
  if (!req) return quorin::Unit{};
  auto required = decode<RequiredCapabilities>(req->extension_data);
  if (!required) return protocol_error("required capabilities extension does not decode");
  for (ExtensionType t : required->extension_types)
    if (!is_default_extension(t) && !contains(caps.extensions, t))
      return protocol_error(who + ": capabilities lack required extension " + std::to_string(t));
  for (ProposalType t : required->proposal_types)
    if (!is_default_proposal(t) && !contains(caps.proposals, t))
      return protocol_error(who + ": capabilities lack required proposal " + std::to_string(t));
  for (CredentialType t : required->credential_types)
    if (!contains(caps.credentials, t))
      return protocol_error(who + ": capabilities lack required credential type " + std::to_string(t));
  return quorin::Unit{};
}

ProtocolResult<quorin::Unit> check_members_support(const RatchetTree& tree, const ExtensionList& group_extensions) {
  for (uint32_t i = 0; i < tree.leaf_count(); ++i)
    if (const LeafNode* l = tree.leaf(i)) QTRY(check_supports_group(l->capabilities, group_extensions, leaf_name(i)));
  return quorin::Unit{};
}

// Checks in both directions against every other occupied leaf. Each must support this leaf's
// credential type, and this leaf must list the type each of them uses. The entry at leaf_index
// itself is skipped.
ProtocolResult<quorin::Unit> check_credential_support(const RatchetTree& tree, uint32_t leaf_index,
                                                      const LeafNode& leaf, const std::string& who) {
  const CredentialType type = leaf.credential.credential_type();
  for (uint32_t i = 0; i < tree.leaf_count(); ++i) {
    const LeafNode* other = tree.leaf(i);
    if (!other || i == leaf_index) continue;
    if (!contains(other->capabilities.credentials, type))
      return protocol_error(who + ": credential type " + std::to_string(type) + " is not supported by " + leaf_name(i));
    const CredentialType used = other->credential.credential_type();
    if (!contains(leaf.capabilities.credentials, used))
      return protocol_error(who + ": capabilities do not list credential type " + std::to_string(used) + " used by " +
                            leaf_name(i));
  }
  return quorin::Unit{};
}

// Extension support is rechecked for all members only when group extensions changed. With no
// written leaves, that is the whole check.
ProtocolResult<quorin::Unit> check_applied_leaves(const RatchetTree& tree, const std::vector<uint32_t>& written,
                                                  const ExtensionList* changed_extensions) {
  if (changed_extensions) QTRY(check_members_support(tree, *changed_extensions));
  if (written.empty()) return quorin::Unit{};

  // The written leaves' keys, then one walk over every node for a second
  // holder of any of them.
  std::map<Bytes, uint32_t> encryption, signature;  // key -> written leaf
  // A key repeated among the written leaves themselves fails the map insert here. Blank written
  // slots are skipped.
  for (uint32_t w : written) {
    const LeafNode* l = tree.leaf(w);
    if (!l) continue;
    QTRY(check_credential_support(tree, w, *l, leaf_name(w)));
    if (!encryption.emplace(l->encryption_key, w).second)
      return protocol_error(leaf_name(w) + ": encryption key is already used in the tree");
    if (!signature.emplace(l->signature_key, w).second)
      return protocol_error(leaf_name(w) + ": signature key is already used in the tree");
  }
  // One pass over every node. A non-blank node with a written leaf's encryption key fails unless
  // it is that leaf itself, since even node x holds leaf x/2. For example, written leaf 2 is node
  // 4: node 4 with its own key passes, while node 5 with that key fails. Signature keys are
  // compared only at leaves.
  for (uint32_t x = 0; x < tree.node_width(); ++x) {
    if (tree.blank(x)) continue;
    const bool leaf = x % 2 == 0;
    if (auto it = encryption.find(tree.encryption_key(x)); it != encryption.end() && !(leaf && x / 2 == it->second))
      return protocol_error(leaf_name(it->second) + ": encryption key is already used in the tree");
    if (!leaf) continue;
    if (auto it = signature.find(tree.leaf(x / 2)->signature_key); it != signature.end() && x / 2 != it->second)
      return protocol_error(leaf_name(it->second) + ": signature key is already used in the tree");
  }
  return quorin::Unit{};
}

// True with no lifetime, with not_after before not_before, or with a span of at most max_seconds.
// For example, 100 to 200 passes with a max of 100 and fails with 99. Ordering is tested before
// subtracting, so the subtraction cannot wrap.
bool lifetime_within(const LeafNode& leaf, uint64_t max_seconds) {
  const Lifetime* life = leaf.lifetime();
  return !life || life->not_after < life->not_before || life->not_after - life->not_before <= max_seconds;
}

}  // namespace mls
