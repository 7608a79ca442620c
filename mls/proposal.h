// Proposals and commits. Proposal types this library does not know decode
// into `UnknownProposal` with their body kept as opaque bytes, so a message
// carrying one still re-encodes to the bytes it came in.
#pragma once

#include <optional>
#include <variant>
#include <vector>

#include "mls/codec.h"
#include "mls/extension.h"
#include "mls/key_package.h"
#include "mls/leaf_node.h"
#include "mls/update_path.h"
#include "mls/wire_types.h"

namespace mls {

struct ExternalPsk {
  Bytes psk_id;
  MLS_TLS_FIELDS(psk_id)
  friend bool operator==(const ExternalPsk&, const ExternalPsk&) = default;
};

struct ResumptionPsk {
  ResumptionPSKUsage usage = ResumptionPSKUsage::application;
  Bytes psk_group_id;
  uint64_t psk_epoch = 0;
  MLS_TLS_FIELDS(usage, psk_group_id, psk_epoch)
  friend bool operator==(const ResumptionPsk&, const ResumptionPsk&) = default;
};

// struct {
//   PSKType psktype;
//   select (PreSharedKeyID.psktype) {
//     case external:
//       opaque psk_id<V>;
//     case resumption:
//       ResumptionPSKUsage usage;
//       opaque psk_group_id<V>;
//       uint64 psk_epoch;
//   };
//   opaque psk_nonce<V>;
// } PreSharedKeyID;
struct PreSharedKeyID {
  std::variant<ExternalPsk, ResumptionPsk> psk;
  Bytes psk_nonce;
  PSKType psktype() const { return psk.index() == 0 ? PSKType::external : PSKType::resumption; }
  MLS_TLS_FIELDS((select<PSKType::external, PSKType::resumption>(psk)), psk_nonce)
  friend bool operator==(const PreSharedKeyID&, const PreSharedKeyID&) = default;
};

// struct {
//     KeyPackage key_package;
// } Add;
struct Add {
  KeyPackage key_package;
  MLS_TLS_FIELDS(key_package)
  friend bool operator==(const Add&, const Add&) = default;
};

// struct {
//     LeafNode leaf_node;
// } Update;
struct Update {
  LeafNode leaf_node;
  MLS_TLS_FIELDS(leaf_node)
  friend bool operator==(const Update&, const Update&) = default;
};

// struct {
//     uint32 removed;
// } Remove;
struct Remove {
  uint32_t removed = 0;
  MLS_TLS_FIELDS(removed)
  friend bool operator==(const Remove&, const Remove&) = default;
};

// struct {
//     PreSharedKeyID psk;
// } PreSharedKey;
struct PreSharedKey {
  PreSharedKeyID psk;
  MLS_TLS_FIELDS(psk)
  friend bool operator==(const PreSharedKey&, const PreSharedKey&) = default;
};

// struct {
//     opaque group_id<V>;
//     ProtocolVersion version;
//     CipherSuite cipher_suite;
//     Extension extensions<V>;
// } ReInit;
struct ReInit {
  Bytes group_id;
  ProtocolVersion version = kMls10;
  CipherSuite cipher_suite = 0;
  ExtensionList extensions;
  MLS_TLS_FIELDS(group_id, version, cipher_suite, extensions)
  friend bool operator==(const ReInit&, const ReInit&) = default;
};

// struct {
//   opaque kem_output<V>;
// } ExternalInit;
struct ExternalInit {
  Bytes kem_output;
  MLS_TLS_FIELDS(kem_output)
  friend bool operator==(const ExternalInit&, const ExternalInit&) = default;
};

// struct {
//   Extension extensions<V>;
// } GroupContextExtensions;
struct GroupContextExtensions {
  ExtensionList extensions;
  MLS_TLS_FIELDS(extensions)
  friend bool operator==(const GroupContextExtensions&, const GroupContextExtensions&) = default;
};

// Any other proposal type: its body as opaque<V>.
using UnknownProposal = UnknownSelect<ProposalType>;

// struct {
//     ProposalType proposal_type;
//     select (Proposal.proposal_type) {
//         case add:                      Add;
//         case update:                   Update;
//         case remove:                   Remove;
//         case psk:                      PreSharedKey;
//         case reinit:                   ReInit;
//         case external_init:            ExternalInit;
//         case group_context_extensions: GroupContextExtensions;
//     };
// } Proposal;
struct Proposal {
  std::variant<Add, Update, Remove, PreSharedKey, ReInit, ExternalInit, GroupContextExtensions, UnknownProposal>
      content;

  ProposalType proposal_type() const {
    if (const auto* u = std::get_if<UnknownProposal>(&content)) return u->type;
    return static_cast<ProposalType>(content.index() + 1);
  }

  MLS_TLS_FIELDS((select<proposal_type::add, proposal_type::update, proposal_type::remove, proposal_type::psk,
                         proposal_type::reinit, proposal_type::external_init,
                         proposal_type::group_context_extensions>(content)))
  friend bool operator==(const Proposal&, const Proposal&) = default;
};

// HashReference ProposalRef;
using ProposalRef = Bytes;

// struct {
//   ProposalOrRefType type;
//   select (ProposalOrRef.type) {
//     case proposal:  Proposal proposal;
//     case reference: ProposalRef reference;
//   };
// } ProposalOrRef;
struct ProposalOrRef {
  std::variant<Proposal, ProposalRef> content;
  MLS_TLS_FIELDS((select<ProposalOrRefType::proposal, ProposalOrRefType::reference>(content)))
  friend bool operator==(const ProposalOrRef&, const ProposalOrRef&) = default;
};

// struct {
//     ProposalOrRef proposals<V>;
//     optional<UpdatePath> path;
// } Commit;
struct Commit {
  std::vector<ProposalOrRef> proposals;
  std::optional<UpdatePath> path;
  MLS_TLS_FIELDS(proposals, path)
  friend bool operator==(const Commit&, const Commit&) = default;
};

}  // namespace mls
