// Key packages (RFC 9420 section 10) and joining a group from a Welcome
// (section 12.4.3.1).
#include <openssl/crypto.h>

#include <algorithm>

#include "mls/crypto.h"
#include "mls/group.h"
#include "mls/group_state.h"
#include "mls/hpke.h"
#include "mls/leaf_checks.h"
#include "mls/psk.h"
#include "mls/transcript_hash.h"
#include "mls/tree_math.h"

namespace mls {

using detail::GroupState;
using detail::protocol;
using quorin::Err;
using quorin::Unit;

namespace {

// The extension type create_key_package adds, with empty data, to a last-resort key package and to
// that package's leaf capabilities.
constexpr ExtensionType kLastResort = 0x000a;

// Extension types 1 through 5 count as default here. Any other type in a key package must be
// listed in the leaf's capabilities.
bool is_default_extension(ExtensionType t) { return t >= 1 && t <= 5; }

// Adapters for QTRY_MAP that turn a ProtocolError, CryptoError or CodecError into the group-level
// error. The last two tag it with a short label for what was being handled, such as codec_as("key
// package").
auto proto = [](const ProtocolError& e) { return detail::from_protocol(e); };
auto crypto_as = [](const char* what) { return [what](const CryptoError& e) { return detail::from_crypto(what, e); }; };
auto codec_as = [](const char* what) { return [what](const CodecError& e) { return detail::from_codec(what, e); }; };

}  // namespace

// ---------------------------------------------------------------------------
// Key packages

GroupResult<KeyPackageRef> key_package_ref(const KeyPackage& kp) {
  // The reference covers the full encoding, signature included, so any change to the package after
  // signing gives a different reference.
  Bytes bytes = QTRY_MAP(encode(kp), codec_as("key package"));
  return QTRY_MAP(make_key_package_ref(bytes), crypto_as("key package ref"));
}

// Builds, signs and stores a fresh key package. Two independent HPKE key pairs are generated, so
// the init and leaf encryption keys differ, which validate_key_package requires. The private
// halves leave this function only inside the stored bundle. That bundle is keyed by the package's
// reference, which is how stage_welcome later finds it from a Welcome entry.
GroupResult<KeyPackage> create_key_package(Connection& conn, const SignatureKeyPair& signer,
                                           const Credential& credential, const KeyPackageOptions& options) {
  HpkeKeyPair init = QTRY_MAP(hpke_generate_key_pair(), crypto_as("init key"));
  HpkeKeyPair enc = QTRY_MAP(hpke_generate_key_pair(), crypto_as("leaf key"));
  const uint64_t now = unix_now();

  KeyPackage kp;
  kp.version = kMls10;
  kp.cipher_suite = kSuiteX25519Aes128GcmEd25519;
  kp.init_key = init.public_key;
  LeafNode& leaf = kp.leaf_node;
  leaf.encryption_key = enc.public_key;
  leaf.signature_key = signer.public_key;
  leaf.credential = credential;
  leaf.capabilities = options.leaf.capabilities;
  // not_before is now minus lifetime_before, clamped at 0 so it cannot wrap; for example, now 100
  // with lifetime_before 3600 gives 0. not_after is now plus lifetime_after.
  leaf.source = Lifetime{now > options.leaf.lifetime_before ? now - options.leaf.lifetime_before : 0,
                         now + options.leaf.lifetime_after};
  leaf.extensions = options.leaf.extensions;
  kp.extensions = options.extensions;
  // validate_key_package rejects non-default package extensions that the capabilities omit. So the
  // last-resort type is also added to the leaf's capabilities, unless it is already listed.
  if (options.last_resort) {
    kp.extensions.push_back(Extension{kLastResort, {}});
    if (std::find(leaf.capabilities.extensions.begin(), leaf.capabilities.extensions.end(), kLastResort) ==
        leaf.capabilities.extensions.end())
      leaf.capabilities.extensions.push_back(kLastResort);
  }
  // The leaf is signed before the package because the leaf, signature included, is part of the
  // encoded KeyPackageTBS. Signing in the other order would leave the package signature covering
  // an unsigned leaf.
  Bytes leaf_tbs = QTRY_MAP(encode(LeafNodeTBS{leaf, {}, 0}), codec_as("leaf node"));
  leaf.signature = QTRY_MAP(sign_with_label(signer, "LeafNodeTBS", leaf_tbs), crypto_as("leaf node signature"));
  Bytes tbs = QTRY_MAP(encode(KeyPackageTBS{kp}), codec_as("key package"));
  kp.signature = QTRY_MAP(sign_with_label(signer, "KeyPackageTBS", tbs), crypto_as("key package signature"));

  // Taken after both signatures, so it matches what others compute from the published package. It
  // is the key the bundle is stored under.
  KeyPackageRef ref = QTRY(key_package_ref(kp));
  detail::KeyPackageBundle bundle{kp, std::move(init.private_key), std::move(enc.private_key), options.last_resort};
  QTRY(detail::write_key_package(conn, ref, bundle));
  return kp;
}

// Checks a received key package in this order: version, then the package signature under the
// leaf's own signature key, then the leaf node as a key-package leaf, then distinct init and
// encryption keys, then init key usability, then extension uniqueness and coverage. The first
// failure is returned.
GroupResult<Unit> validate_key_package(const KeyPackage& kp, std::optional<uint64_t> now,
                                       std::optional<uint32_t> leaf) {
  if (kp.version != kMls10) return protocol("key package is not for mls 1.0");
  Bytes tbs = QTRY_MAP(encode(KeyPackageTBS{kp}), codec_as("key package"));
  if (!verify_with_label(kp.leaf_node.signature_key, "KeyPackageTBS", tbs, kp.signature))
    return protocol("key package signature does not verify");
  LeafCheck check{{}, leaf, nullptr, now, LeafNodeSource::key_package};
  QTRY_MAP(validate_leaf_node(kp.leaf_node, check), proto);
  if (kp.init_key == kp.leaf_node.encryption_key) return protocol("key package init key equals its encryption key");
  // A Welcome to an init key of small order cannot be sealed: the commit
  // adding it could never be made.
  if (kp.cipher_suite == kSuiteX25519Aes128GcmEd25519 && !usable_hpke_public_key(kp.init_key))
    return protocol("key package init key is not a usable X25519 public key");
  QTRY_MAP(check_extension_types_unique(kp.extensions, "key package"), proto);
  // Every non-default package extension must appear in the leaf's capabilities. A last-resort
  // package from create_key_package passes only because its type was added there.
  for (const Extension& e : kp.extensions) {
    const auto& listed = kp.leaf_node.capabilities.extensions;
    if (!is_default_extension(e.extension_type) &&
        std::find(listed.begin(), listed.end(), e.extension_type) == listed.end())
      return protocol("key package carries extension " + std::to_string(e.extension_type) +
                      " its capabilities do not list");
  }
  return Unit{};
}

// ---------------------------------------------------------------------------
// Welcome

StagedWelcome::StagedWelcome(std::unique_ptr<detail::GroupState> state) : state_(std::move(state)) {}
// Defaulted here rather than inline so that GroupState is a complete type where the unique_ptr
// member is moved and destroyed.
StagedWelcome::StagedWelcome(StagedWelcome&&) noexcept = default;
StagedWelcome& StagedWelcome::operator=(StagedWelcome&&) noexcept = default;
StagedWelcome::~StagedWelcome() = default;

// The accessors read through state_, which is null in a StagedWelcome that has been moved from.
const Bytes& StagedWelcome::group_id() const { return state_->epoch.context.group_id; }
uint64_t StagedWelcome::epoch() const { return state_->epoch.context.epoch; }
const RatchetTree& StagedWelcome::tree() const { return *state_->epoch.tree; }
const GroupContext& StagedWelcome::context() const { return state_->epoch.context; }
uint32_t StagedWelcome::own_leaf_index() const { return state_->epoch.own_leaf; }
// Builds a new vector from the tree's occupied leaves on each call.
std::vector<Member> StagedWelcome::members() const { return detail::occupied(*state_->epoch.tree); }

// Runs the joiner side of a Welcome up to a staged group without committing it. The steps are:
// find own key package, open the group secrets, resolve PSKs, open and verify the GroupInfo, build
// and validate the tree, locate own leaf, check the confirmation tag, install path keys, then
// assemble the GroupState. The only write to the connection is the key package deletion at the
// very end, so an earlier failure leaves storage as it was. `replace` permits staging over a
// stored group with the same id.
GroupResult<StagedWelcome> stage_welcome(std::shared_ptr<Connection> conn, const Welcome& welcome,
                                         const GroupConfig& config,
                                         const std::optional<RatchetTreeNodes>& external_tree, bool replace) {
  if (welcome.cipher_suite != kSuiteX25519Aes128GcmEd25519) return protocol("welcome uses an unsupported cipher suite");

  // This member's entry, by the reference of a key package it holds.
  std::optional<detail::KeyPackageBundle> bundle;
  const EncryptedGroupSecrets* mine = nullptr;
  KeyPackageRef ref;
  // The first entry whose reference has a stored bundle is taken, and later entries are not
  // examined.
  for (const auto& e : welcome.secrets) {
    auto b = QTRY(detail::read_key_package(*conn, e.new_member));
    if (b) {
      bundle = std::move(b);
      mine = &e;
      ref = e.new_member;
      break;
    }
  }
  if (!bundle) return protocol("no key package of this member is in the welcome");

  // HPKE-opened with the stored init private key, with the Welcome's encrypted_group_info as
  // context. This binds the secrets to that exact ciphertext.
  auto plain = decrypt_with_label(bundle->init_private_key, "Welcome", welcome.encrypted_group_info,
                                  mine->encrypted_group_secrets);
  if (!plain) return protocol("group secrets do not decrypt");
  auto secrets = decode<GroupSecrets>(*plain);
  // The plaintext holds the joiner secret. It is wiped before the decode result is checked, so it
  // is cleared on both paths.
  OPENSSL_cleanse(plain->data(), plain->size());
  if (!secrets) return protocol("group secrets do not decode");

  // PSKs named by the group secrets: external ones this member holds;
  // resumption PSKs need a group this member does not have yet.
  std::vector<PskInput> psks;
  // Every PSK id must be external and held locally; one resumption id or unknown id rejects the
  // Welcome. psks keeps the group secrets' order for derive_psk_secret.
  for (const auto& id : secrets->psks) {
    const auto* ext = std::get_if<ExternalPsk>(&id.psk);
    if (!ext) return protocol("welcome names a resumption psk");
    auto v = QTRY(detail::read_external_psk(*conn, ext->psk_id));
    if (!v) return protocol("unknown external pre-shared key");
    psks.push_back(PskInput{id, std::move(*v)});
  }
  SecretBytes psk_secret = QTRY_MAP(derive_psk_secret(psks), proto);

  // The welcome secret comes from the joiner and PSK secrets alone, because the GroupContext is
  // only known after the GroupInfo is opened. The GroupInfo is then opened with empty associated
  // data.
  SecretBytes welcome_secret = QTRY_MAP(derive_welcome_secret(secrets->joiner_secret, psk_secret), proto);
  AeadKeyNonce kn = QTRY_MAP(welcome_key_nonce(welcome_secret), proto);
  auto gi_plain = aead_open(kn.key, kn.nonce, {}, welcome.encrypted_group_info);
  if (!gi_plain) return protocol("group info does not decrypt");
  auto gi = decode<GroupInfo>(*gi_plain);
  if (!gi) return protocol("group info does not decode");
  const GroupContext& ctx = gi->group_context;
  if (ctx.version != kMls10 || ctx.cipher_suite != welcome.cipher_suite)
    return protocol("group info names another version or cipher suite");
  // Both lists must have unique types before any extension is looked up by type below.
  QTRY_MAP(check_extension_types_unique(gi->extensions, "group info"), proto);
  QTRY_MAP(check_extension_types_unique(ctx.extensions, "group context"), proto);
  // The key package used must have been made for the suite the group runs.
  if (bundle->key_package.cipher_suite != ctx.cipher_suite) return protocol("welcome is for another cipher suite");

  // The tree: from the GroupInfo's extension, or given from outside.
  std::optional<RatchetTreeNodes> nodes;
  // A ratchet_tree extension in the GroupInfo takes precedence. external_tree is used only when
  // that extension is absent, and with neither the join fails.
  if (const Extension* e = find_extension(gi->extensions, extension_type::ratchet_tree)) {
    auto decoded = decode<RatchetTreeNodes>(e->extension_data);
    if (!decoded) return protocol("ratchet tree extension does not decode");
    nodes = std::move(*decoded);
  } else if (external_tree) {
    nodes = *external_tree;
  } else {
    return protocol("no ratchet tree in the welcome");
  }
  auto tree = std::make_shared<RatchetTree>(QTRY_MAP(RatchetTree::from_nodes(std::move(*nodes)), proto));

  // The signer must occupy a leaf of the tree just built, and that leaf's signature key verifies
  // the GroupInfo.
  const LeafNode* signer_leaf = tree->leaf(gi->signer);
  if (!signer_leaf) return protocol("group info signer is not a member");
  Bytes tbs = QTRY_MAP(encode(GroupInfoTBS{*gi}), codec_as("group info"));
  if (!verify_with_label(signer_leaf->signature_key, "GroupInfoTBS", tbs, gi->signature))
    return protocol("group info signature does not verify");

  QTRY_MAP(tree->validate(ctx, std::nullopt), proto);

  // This member's leaf: the one holding its key package's leaf node.
  std::optional<uint32_t> own;
  // The own leaf is found by exact equality with the stored package's leaf node. The loop does not
  // stop early, so the highest matching index wins.
  for (uint32_t i = 0; i < tree->leaf_count(); ++i)
    if (const LeafNode* l = tree->leaf(i); l && *l == bundle->key_package.leaf_node) own = i;
  if (!own) return protocol("this member's leaf is not in the tree");

  // The epoch secrets are derived again with the now-known context. A matching confirmation tag
  // shows that the joiner secret, PSKs and context agree with the committer's.
  auto epoch_secrets = std::make_shared<EpochSecrets>(
      QTRY_MAP(derive_epoch_secrets(secrets->joiner_secret, psk_secret, ctx), proto));
  QTRY_MAP(verify_confirmation_tag(epoch_secrets->confirmation_key, ctx.confirmed_transcript_hash, gi->confirmation_tag),
           detail::tag_mismatch);

  // Private keys start with the leaf encryption key at the leaf's node index (leaf i is node 2i).
  // A path secret adds keys from the common ancestor of own and signer leaves upward. For example,
  // leaves 0 and 3 are nodes 0 and 6, whose common ancestor is node 3.
  auto keys = std::make_shared<TreePrivateKeys>();
  keys->leaf_index = *own;
  keys->keys.emplace(tree_math::leaf_to_node(*own), bundle->encryption_private_key);
  if (secrets->path_secret) {
    // With the joiner as signer, the common ancestor would be the joiner's own leaf node.
    if (gi->signer == *own) return protocol("group info signed by the joiner itself");
    uint32_t from = tree_math::common_ancestor(tree_math::leaf_to_node(*own), tree_math::leaf_to_node(gi->signer));
    QTRY_MAP(keys->add_path_from(*tree, from, secrets->path_secret->path_secret), proto);
  }
  // A committer that leaves out the path secret (or gives one from too high
  // up) would let this member in unable to read the group's next commit.
  QTRY_MAP(keys->check_covers(*tree), proto);

  // The duplicate-id check runs only after every cryptographic check, and is skipped when replace
  // is set.
  if (!replace && QTRY(detail::group_stored(*conn, ctx.group_id)))
    return protocol("a group with this id already exists");

  auto s = std::make_unique<GroupState>();
  s->config = config;
  s->epoch.context = ctx;
  s->epoch.own_leaf = *own;
  // The interim hash for the next commit comes from the confirmed hash and the received tag.
  s->epoch.interim_transcript_hash =
      QTRY_MAP(interim_transcript_hash(ctx.confirmed_transcript_hash, gi->confirmation_tag), proto);
  // The secret tree must be built before still_needed(…, false) clears the encryption secret from
  // the kept copy, along with the joiner and welcome secrets.
  s->secret_tree = std::make_shared<const SecretTree>(epoch_secrets->encryption_secret, tree->leaf_count());
  s->epoch.secrets = std::make_shared<const EpochSecrets>(still_needed(*epoch_secrets, false));
  s->epoch.tree = std::move(tree);
  s->epoch.keys = std::move(keys);

  // Everything passed: the key package is used up (a last-resort one stays).
  if (!bundle->last_resort) QTRY(detail::delete_key_package(*conn, ref));
  return detail::Access::welcome(std::move(s));
}

}  // namespace mls
