// The checks a leaf must pass where it enters the group beyond its own
// signature and source (RFC 9420 sections 7.3, 10, 12.1.7, 12.2, 13.4): keys
// HPKE can encrypt to and that no other node holds, capabilities that cover
// the group's extensions, requirements and credential types, extension lists
// without repeats, and a bounded lifetime. `validate_leaf_node`, the proposal
// and commit checks and the update path call them; each is a pure function
// of its arguments.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "mls/bytes.h"
#include "mls/extension.h"
#include "mls/leaf_node.h"
#include "mls/protocol_error.h"

namespace mls {

class RatchetTree;

// Whether `key` is an X25519 public key that HPKE can encrypt to: 32 bytes
// and not a point of small order (whose shared secret would be zero, so
// every encryption to it fails and nobody could commit past it).
bool usable_hpke_public_key(ByteView key);

// No two extensions of one type in a list (RFC 9420 section 13.4). `where`
// names the list in the error.
ProtocolResult<quorin::Unit> check_extension_types_unique(const ExtensionList& list, std::string_view where);

// That capabilities list every non-default extension of the group and every
// extension, proposal and credential type the group's required_capabilities
// extension names. `who` names the leaf in the error.
ProtocolResult<quorin::Unit> check_supports_group(const Capabilities& caps, const ExtensionList& group_extensions,
                                                  const std::string& who);

// That every member of `tree` supports the group extensions (as a
// GroupContextExtensions proposal would set them).
ProtocolResult<quorin::Unit> check_members_support(const RatchetTree& tree, const ExtensionList& group_extensions);

// That the credential type of `leaf`, entering the tree at `leaf_index`
// (beyond the tree for a leaf not yet added), is listed by every other
// member, and that `leaf` lists every credential type the other members
// use. `who` names the leaf in the error.
ProtocolResult<quorin::Unit> check_credential_support(const RatchetTree& tree, uint32_t leaf_index,
                                                      const LeafNode& leaf, const std::string& who);

// What a commit's proposals leave in the tree (RFC 9420 section 12.2, last
// rule): the leaves they wrote (`written`, by Add or Update) hold encryption
// and signature keys that no other node holds and credential types every
// member supports; when the commit changes the group's extensions, every
// member supports the new ones.
ProtocolResult<quorin::Unit> check_applied_leaves(const RatchetTree& tree, const std::vector<uint32_t>& written,
                                                  const ExtensionList* changed_extensions);

// Seconds of the longest lifetime a key-package leaf may claim: a year and a
// day. This device's own key packages span 84 days and an hour; a year
// leaves room for every real peer, and a leaf valid for ever is refused.
inline constexpr uint64_t kMaxLeafLifetime = 366ull * 24 * 3600;

// Whether a leaf's lifetime, when it has one, spans at most `max_seconds`.
bool lifetime_within(const LeafNode& leaf, uint64_t max_seconds);

}  // namespace mls
