// Processing a received group message (RFC 9420 sections 6 and 12):
// checking the framing against the wire-format policy, opening it with the
// right epoch's secrets, verifying it, and classifying it. A proposal is
// checked and handed back for the proposal store; a commit is checked and
// staged. The group's state changes only when a message opened and every
// check passed, and then only by the receiving ratchet that moved.
#include <algorithm>
#include <string>

#include "mls/crypto.h"
#include "mls/group.h"
#include "mls/group_state.h"
#include "mls/message_protection.h"

namespace mls {

using detail::GroupState;
using detail::protocol;
using quorin::Err;
using quorin::Unit;

namespace {

auto proto = [](const ProtocolError& e) { return detail::from_protocol(e); };

bool same(ByteView a, ByteView b) { return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin()); }

// The members of the epoch a message belongs to.
struct EpochView {
  const GroupContext* context = nullptr;
  const std::vector<std::optional<Member>>* past_members = nullptr;  // past epochs
  const RatchetTree* tree = nullptr;                                  // current epoch
  uint32_t own_leaf = 0;

  std::optional<Member> member(uint32_t leaf) const {
    if (tree) {
      const LeafNode* l = tree->leaf(leaf);
      if (!l) return std::nullopt;
      return Member{leaf, l->credential, l->signature_key, l->encryption_key};
    }
    if (leaf >= past_members->size()) return std::nullopt;
    return (*past_members)[leaf];
  }
};

SignatureKeyLookup member_lookup(const EpochView& view) {
  return [&view](const Sender& s) -> ProtocolResult<Bytes> {
    const MemberSender* m = s.as_member();
    if (!m) return protocol_error("sender is not a member");
    auto member = view.member(m->leaf_index);
    if (!member) return protocol_error("sender leaf " + std::to_string(m->leaf_index) + " is not a member");
    return member->signature_key;
  };
}

// Whether `message` is this member's pending commit coming back: the service
// hands a member's own commits back like everyone else's. It is known by its
// bytes as sent. A commit kept without them (by the previous layout) is
// opened with the key it was sent with, which the group kept for it, and
// known by its signed content and confirmation tag, which no other member
// can make: any member can encrypt in this member's name.
bool returns_pending_commit(const GroupState& s, const MLSMessage& message, const PrivateMessage& pm) {
  const detail::NextEpoch* pending = s.pending_next();
  if (!pending || pm.epoch != s.epoch.context.epoch || pm.content_type != ContentType::commit) return false;
  if (!pending->own_message.empty()) {
    auto bytes = encode(message);
    return bytes && same(*bytes, pending->own_message);
  }
  const LeafNode* me = s.epoch.tree->leaf(s.epoch.own_leaf);
  if (!pending->own_content || !me) return false;
  SecretTree trial = *s.secret_tree;
  auto opened =
      unprotect_private(pm, s.epoch.context, trial, s.epoch.secrets->sender_data_secret, s.config.sender_ratchet,
                        [me](const Sender&) -> ProtocolResult<Bytes> { return me->signature_key; });
  return opened && opened->content == pending->own_content->content && opened->auth == pending->own_content->auth;
}

}  // namespace

GroupResult<ProcessedMessage> Group::process_message(const MLSMessage& message) {
  const GroupState& s = *state_;
  if (!s.active) return protocol("this member is no longer in the group");
  const GroupContext& ctx = s.epoch.context;
  const WireFormatPolicy::Incoming incoming = s.config.wire_format_policy.incoming;

  ProcessedMessage out;
  std::optional<AuthenticatedContent> ac;
  EpochView view;
  view.context = &ctx;
  view.tree = s.epoch.tree.get();
  view.own_leaf = s.epoch.own_leaf;
  // The ratchets as they will be if the message is accepted.
  std::shared_ptr<const SecretTree> new_tree;
  std::shared_ptr<const detail::PastEpoch> new_past;
  size_t past_index = 0;

  if (const auto* pm = std::get_if<PrivateMessage>(&message.body)) {
    if (!same(pm->group_id, ctx.group_id)) return protocol("message is for another group");
    const bool handshake = pm->content_type != ContentType::application;
    if (handshake && incoming == WireFormatPolicy::Incoming::public_only)
      return protocol("the group's policy does not accept private handshake messages");

    const SecretTree* tree = nullptr;
    ByteView sender_data_secret;
    const detail::PastEpoch* past = nullptr;
    if (pm->epoch == ctx.epoch) {
      tree = s.secret_tree.get();
      sender_data_secret = s.epoch.secrets->sender_data_secret;
    } else if (pm->epoch > ctx.epoch) {
      return protocol("message is from a future epoch");
    } else {
      if (handshake) return protocol("handshake message from a past epoch");
      for (size_t i = 0; i < s.past.size(); ++i)
        if (s.past[i]->context.epoch == pm->epoch) {
          past = s.past[i].get();
          past_index = i;
        }
      if (!past) return protocol("message is from an epoch no longer kept");
      tree = &past->secret_tree;
      sender_data_secret = past->sender_data_secret;
      view.context = &past->context;
      view.tree = nullptr;
      view.past_members = &past->members;
      view.own_leaf = past->own_leaf;
    }

    // The sender data tells whether the message is this member's own, which
    // is not opened: its key was used when it was sent.
    SenderDataKey sdk = QTRY_MAP(sender_data_key(sender_data_secret, pm->ciphertext), proto);
    Bytes sd_aad = QTRY_MAP(encode(SenderDataAAD{pm->group_id, pm->epoch, pm->content_type}),
                            [](const CodecError& e) { return detail::from_codec("sender data", e); });
    auto sd_plain = aead_open(sdk.key, sdk.nonce, sd_aad, pm->encrypted_sender_data);
    if (!sd_plain) return protocol("sender data does not decrypt");
    auto sd = decode<SenderData>(*sd_plain);
    if (!sd) return protocol("sender data does not decode");
    if (sd->leaf_index == view.own_leaf) {
      // Any member can encrypt in this member's name, so it is its own only
      // if it is the pending commit coming back, whatever was sent since, or
      // one that the records of its epoch say it sent.
      out.kind = MessageKind::own_message;
      if (!past && returns_pending_commit(s, message, *pm))
        out.kind = MessageKind::own_pending_commit;
      else if (QTRY(detail::sent_record(*conn_, s, *pm, sd->generation)) == detail::SentRecord::none)
        return protocol("a message in this member's name that it did not send");
      auto me = view.member(view.own_leaf);
      out.epoch = pm->epoch;
      out.sender = Sender::member(view.own_leaf);
      out.sender_leaf = view.own_leaf;
      if (me) {
        out.credential = me->credential;
        out.signature_key = me->signature_key;
      }
      out.authenticated_data = pm->authenticated_data;
      return out;
    }

    auto trial = std::make_shared<SecretTree>(*tree);
    ac = QTRY_MAP(unprotect_private(*pm, *view.context, *trial, sender_data_secret, s.config.sender_ratchet,
                                    member_lookup(view)),
                  proto);
    if (past) {
      auto p = std::make_shared<detail::PastEpoch>(*past);
      p->secret_tree = std::move(*trial);
      new_past = std::move(p);
    } else {
      new_tree = std::move(trial);
    }
  } else if (const auto* pub = std::get_if<PublicMessage>(&message.body)) {
    const FramedContent& fc = pub->content;
    if (!same(fc.group_id, ctx.group_id)) return protocol("message is for another group");
    if (fc.epoch != ctx.epoch) return protocol("public message is not from the current epoch");
    switch (fc.sender.sender_type()) {
      case SenderType::member: {
        if (incoming == WireFormatPolicy::Incoming::private_only)
          return protocol("the group's policy does not accept public handshake messages");
        uint32_t leaf = fc.sender.as_member()->leaf_index;
        if (leaf == s.epoch.own_leaf) {
          if (fc.content_type() != ContentType::commit) {
            // Its own signature shows it is this member's.
            QTRY_MAP(unprotect_public(*pub, ctx, s.epoch.secrets->membership_key, member_lookup(view)), proto);
            out.kind = MessageKind::own_message;
          } else {
            const detail::NextEpoch* pending = s.pending_next();
            if (!pending || !pending->own_content || pending->own_content->content != fc ||
                pending->own_content->auth != pub->auth)
              return protocol("commit from this member does not match its pending commit");
            out.kind = MessageKind::own_pending_commit;
          }
          auto me = view.member(leaf);
          out.epoch = fc.epoch;
          out.sender = fc.sender;
          out.sender_leaf = leaf;
          if (me) {
            out.credential = me->credential;
            out.signature_key = me->signature_key;
          }
          out.authenticated_data = fc.authenticated_data;
          return out;
        }
        ac = QTRY_MAP(unprotect_public(*pub, ctx, s.epoch.secrets->membership_key, member_lookup(view)), proto);
        break;
      }
      // Nothing in this system authorises a proposal from outside the group
      // (RFC 9420 section 12.1.8): were one kept, the next commit of an
      // honest member would carry it and let its sender in.
      case SenderType::external:
        return protocol("proposals from external senders are not accepted");
      case SenderType::new_member_proposal:
        return protocol("proposals to join from outside the group are not accepted");
      case SenderType::new_member_commit:
        return protocol("external commits are not supported");
    }
  } else {
    return protocol("not a group message");
  }

  const FramedContent& fc = ac->content;
  out.epoch = fc.epoch;
  out.sender = fc.sender;
  out.authenticated_data = fc.authenticated_data;
  if (const MemberSender* m = fc.sender.as_member()) {
    out.sender_leaf = m->leaf_index;
    auto member = view.member(m->leaf_index);
    if (!member) return protocol("sender is not a member");
    out.credential = member->credential;
    out.signature_key = member->signature_key;
  }

  switch (fc.content_type()) {
    case ContentType::application:
      if (!fc.sender.as_member()) return protocol("application message from outside the group");
      out.kind = MessageKind::application;
      out.application_data = std::get<ApplicationData>(fc.content).application_data;
      break;
    case ContentType::proposal: {
      const Proposal& p = std::get<Proposal>(fc.content);
      QTRY(detail::validate_proposal(s, p, fc.sender));
      Bytes bytes = QTRY_MAP(encode(*ac), [](const CodecError& e) { return detail::from_codec("proposal", e); });
      ProposalRef ref =
          QTRY_MAP(make_proposal_ref(bytes), [](const CryptoError& e) { return detail::from_crypto("proposal ref", e); });
      out.kind = MessageKind::proposal;
      out.proposal = QueuedProposal{p, std::move(ref), fc.sender, true};
      break;
    }
    case ContentType::commit: {
      const Commit& commit = std::get<Commit>(fc.content);
      detail::CommitInput in;
      in.state = &s;
      in.conn = conn_.get();
      in.sender = fc.sender;
      in.authenticated_data = fc.authenticated_data;
      in.wire_format = ac->wire_format;
      in.received = &*ac;
      for (const ProposalOrRef& por : commit.proposals) {
        if (const auto* p = std::get_if<Proposal>(&por.content)) {
          in.proposals.push_back(QueuedProposal{*p, {}, fc.sender, false});
          continue;
        }
        const ProposalRef& ref = std::get<ProposalRef>(por.content);
        auto it = std::find_if(s.proposals.begin(), s.proposals.end(),
                               [&](const QueuedProposal& q) { return q.ref == ref; });
        if (it == s.proposals.end()) return protocol("commit names a proposal this member does not have");
        in.proposals.push_back(*it);
      }
      auto next = QTRY(detail::stage_received_commit(in));
      out.kind = MessageKind::staged_commit;
      out.staged_commit.emplace(detail::staged_commit_of(std::shared_ptr<const detail::NextEpoch>(std::move(next))));
      break;
    }
  }

  // Accepted: the ratchet that opened it moves on, in the database first.
  if (new_tree || new_past) {
    auto next = std::make_unique<GroupState>(s);
    if (new_tree) next->secret_tree = std::move(new_tree);
    if (new_past) next->past[past_index] = std::move(new_past);
    QTRY(detail::write_group(*conn_, &s, *next, new_past ? detail::Written::past_epochs : detail::Written::ratchets));
    state_ = std::move(next);
  }
  return out;
}

}  // namespace mls
