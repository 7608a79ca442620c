// The passive-client vectors: join a group from a Welcome, then follow its
// commits (proposals by reference and inline, update paths, PSKs) and match
// the epoch authenticator after every step. Handshakes in these files are
// PublicMessages, so the group is configured to accept them.
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <string>

#include "mls/group.h"
#include "mls/group_state.h"
#include "mls/tests/vectors.h"

namespace mls {
namespace {

using test::hex;
using test::load_vectors;
using test::to_hex;

// Opens a private in-memory database and creates the tables; the connection is shared with every
// group this entry builds.
std::shared_ptr<Connection> migrated_memory_db() {
  sqlite3* db = nullptr;
  EXPECT_EQ(sqlite3_open_v2(":memory:", &db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE, nullptr), SQLITE_OK);
  auto conn = std::make_shared<Connection>(db);
  Storage storage(conn);
  auto m = storage.migrate();
  EXPECT_TRUE(m.ok()) << m.error().text;
  return conn;
}

// Throws instead of returning, because a vector that does not decode cannot be compared.
// googletest reports the uncaught exception as a test failure.
template <typename T>
T decoded(const Bytes& bytes, const std::string& what) {
  auto v = decode<T>(bytes);
  if (!v) throw std::runtime_error(what + " does not decode: " + v.error().text());
  return std::move(*v);
}

// Runs one passive-client entry; returns the first mismatch, or empty.
std::string run_passive_client(const nlohmann::json& v, size_t& epochs_followed) {
  auto conn = migrated_memory_db();
  auto kp_msg = decoded<MLSMessage>(hex(v, "key_package"), "key package");
  const KeyPackage& kp = std::get<KeyPackage>(kp_msg.body);
  auto ref = key_package_ref(kp);
  if (!ref) return "key package ref: " + ref.error().text;
  // The vector's private keys are stored under the package's ref, so stage_welcome can open the
  // Welcome meant for that package.
  detail::KeyPackageBundle bundle{kp, SecretBytes(ByteView(hex(v, "init_priv"))),
                                  SecretBytes(ByteView(hex(v, "encryption_priv"))), false};
  if (auto w = detail::write_key_package(*conn, *ref, bundle); !w) return "storing key package: " + w.error().text;
  for (const auto& psk : v.at("external_psks"))
    if (auto w = store_external_psk(*conn, hex(psk, "psk_id"), SecretBytes(ByteView(hex(psk, "psk")))); !w)
      return "storing psk: " + w.error().text;

  std::optional<RatchetTreeNodes> tree;
  // A null tree means the Welcome must supply the tree itself; otherwise the vector's tree is
  // passed alongside it.
  if (!v.at("ratchet_tree").is_null()) tree = decoded<RatchetTreeNodes>(hex(v, "ratchet_tree"), "ratchet tree");
  auto welcome_msg = decoded<MLSMessage>(hex(v, "welcome"), "welcome");

  GroupConfig config;
  // Accepts any framing, since these handshakes are public. Eight resumption PSKs are kept so that
  // earlier epochs named by later commits can still be found.
  config.wire_format_policy.incoming = WireFormatPolicy::Incoming::any;
  config.resumption_psks_kept = 8;
  auto staged = stage_welcome(conn, std::get<Welcome>(welcome_msg.body), config, tree, false);
  if (!staged) return "welcome: " + staged.error().text;
  auto group = Group::join(conn, std::move(*staged));
  if (!group) return "join: " + group.error().text;
  if (to_hex(group->epoch_authenticator()) != v.at("initial_epoch_authenticator").get<std::string>())
    return "initial epoch authenticator";
  // Joining must consume the key package; a failed lookup counts as a mismatch too.
  if (auto left = has_key_package(*conn, *ref); !left || *left) return "key package still stored after joining";

  size_t i = 0;
  for (const auto& ep : v.at("epochs")) {
    const std::string at = "epoch " + std::to_string(i++) + ": ";
    // Proposals are stored before the commit, since the commit may refer to them by reference.
    for (const auto& p : ep.at("proposals")) {
      auto msg = decoded<MLSMessage>(test::from_hex(p.get<std::string>()), "proposal");
      auto processed = group->process_message(msg);
      if (!processed) return at + "proposal: " + processed.error().text;
      if (processed->kind != MessageKind::proposal) return at + "proposal classified otherwise";
      if (auto s = group->store_pending_proposal(*processed->proposal); !s) return at + "store: " + s.error().text;
    }
    auto msg = decoded<MLSMessage>(hex(ep, "commit"), "commit");
    auto processed = group->process_message(msg);
    if (!processed) return at + "commit: " + processed.error().text;
    if (processed->kind != MessageKind::staged_commit) return at + "commit classified otherwise";
    if (auto m = group->merge_staged_commit(std::move(*processed->staged_commit)); !m)
      return at + "merge: " + m.error().text;
    if (to_hex(group->epoch_authenticator()) != ep.at("epoch_authenticator").get<std::string>())
      return at + "epoch authenticator";
    ++epochs_followed;
  }
  // What was stored reloads to the same group.
  auto reloaded = Group::load(conn, group->group_id());
  if (!reloaded || !*reloaded) return "reload";
  if ((*reloaded)->epoch_authenticator() != group->epoch_authenticator()) return "reloaded epoch authenticator";
  return {};
}

TEST(PassiveClientVectors, FollowEveryEntry) {
  struct File {
    const char* name;
    // The welcome-only file has no commits, so 0 is expected.
    size_t epochs;  // commits in the file, so a loop that ran over nothing shows
  } files[] = {{"mls/passive-client-welcome.cs1.json", 0},
               {"mls/passive-client-handling-commit.cs1.json", 26},
               {"mls/passive-client-random.json", 200}};
  for (const File& f : files) {
    auto entries = load_vectors(f.name);
    size_t followed = 0;
    for (size_t i = 0; i < entries.size(); ++i)
      EXPECT_EQ(run_passive_client(entries[i], followed), "") << f.name << " entry " << i;
    EXPECT_EQ(followed, f.epochs) << f.name;
  }
}

}  // namespace
}  // namespace mls
