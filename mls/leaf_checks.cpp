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

bool is_default_extension(ExtensionType t) { return t >= 1 && t <= 5; }
bool is_default_proposal(ProposalType t) { return t >= 1 && t <= 7; }

bool contains(const std::vector<uint16_t>& list, uint16_t v) {
  return std::find(list.begin(), list.end(), v) != list.end();
}

std::string leaf_name(uint32_t leaf) { return "leaf " + std::to_string(leaf); }

// A fixed key pair to multiply received keys with. Nothing about it is
// secret: the product only tells whether the received key is of small order.
const HpkeKeyPair* probe_key_pair() {
  static const std::optional<HpkeKeyPair> pair = []() -> std::optional<HpkeKeyPair> {
    auto kp = hpke_derive_key_pair(as_bytes("public key probe"));
    if (!kp) return std::nullopt;
    return std::move(*kp);
  }();
  return pair ? &*pair : nullptr;
}

}  // namespace

bool usable_hpke_public_key(ByteView key) {
  if (key.size() != kKemKeySize) return false;
  const HpkeKeyPair* probe = probe_key_pair();
  // A clamped scalar is a multiple of the cofactor, so a point of small order
  // gives the zero point, which the multiplication refuses.
  return probe && x25519(probe->private_key, probe->public_key, key).ok();
}

ProtocolResult<quorin::Unit> check_extension_types_unique(const ExtensionList& list, std::string_view where) {
  std::set<ExtensionType> seen;
  for (const Extension& e : list)
    if (!seen.insert(e.extension_type).second)
      return protocol_error(std::string(where) + " has extension " + std::to_string(e.extension_type) + " twice");
  return quorin::Unit{};
}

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

ProtocolResult<quorin::Unit> check_applied_leaves(const RatchetTree& tree, const std::vector<uint32_t>& written,
                                                  const ExtensionList* changed_extensions) {
  if (changed_extensions) QTRY(check_members_support(tree, *changed_extensions));
  if (written.empty()) return quorin::Unit{};

  // The written leaves' keys, then one walk over every node for a second
  // holder of any of them.
  std::map<Bytes, uint32_t> encryption, signature;  // key -> written leaf
  for (uint32_t w : written) {
    const LeafNode* l = tree.leaf(w);
    if (!l) continue;
    QTRY(check_credential_support(tree, w, *l, leaf_name(w)));
    if (!encryption.emplace(l->encryption_key, w).second)
      return protocol_error(leaf_name(w) + ": encryption key is already used in the tree");
    if (!signature.emplace(l->signature_key, w).second)
      return protocol_error(leaf_name(w) + ": signature key is already used in the tree");
  }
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

bool lifetime_within(const LeafNode& leaf, uint64_t max_seconds) {
  const Lifetime* life = leaf.lifetime();
  return !life || life->not_after < life->not_before || life->not_after - life->not_before <= max_seconds;
}

}  // namespace mls
