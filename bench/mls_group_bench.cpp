// The group engine's costs per operation in groups of n = 16 and n = 256
// members, storage included (an in-memory database): an empty commit with an
// update path made and merged by one member, the same commit processed and
// merged by another, one application message encrypted, and one decrypted.
// Beside them, the raw primitives a commit is built from: one Ed25519
// signature, one verification, one HPKE seal and one open, so the group's
// overhead over its cryptography shows.
//
// Prints one line per group size, microseconds per operation, and the
// primitives once. The group is built by one commit that adds everyone, and
// only a and b commit afterwards, so the parents outside a's path stay blank
// and a's path secrets are sealed to every other leaf (the count is printed):
// that HPKE work, not the engine, is what grows with n in the commit column.
#include <sqlite3.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "mls/group.h"
#include "mls/hpke.h"
#include "mls/storage.h"

namespace {

using Clock = std::chrono::steady_clock;
using namespace mls;

double micros(Clock::duration d) { return std::chrono::duration<double, std::micro>(d).count(); }

[[noreturn]] void die(const char* what, const std::string& why) {
  std::fprintf(stderr, "benchmark failed: %s: %s\n", what, why.c_str());
  std::exit(1);
}

std::string text_of(const GroupError& e) { return e.text; }
std::string text_of(const CryptoError& e) { return e.text(); }

template <typename R>
auto must(R r, const char* what) {
  if (!r) die(what, text_of(r.error()));
  return std::move(*r);
}

std::shared_ptr<Connection> memory_db() {
  sqlite3* db = nullptr;
  if (sqlite3_open_v2(":memory:", &db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE, nullptr) != SQLITE_OK)
    die("database", "open");
  auto conn = std::make_shared<Connection>(db);
  if (!Storage(conn).migrate()) die("database", "migrate");
  return conn;
}

struct Member {
  std::shared_ptr<Connection> conn = memory_db();
  SignatureKeyPair signer = *SignatureKeyPair::generate();
  Credential credential;
};

void run(uint32_t n, int rounds) {
  Member a, b;
  a.credential = Credential::basic(Bytes{'a'});
  b.credential = Credential::basic(Bytes{'b'});
  LeafSettings leaf;
  leaf.capabilities = default_capabilities();
  KeyPackageOptions kpo;
  kpo.leaf = leaf;
  Group ga = must(Group::create(a.conn, Bytes{'g'}, {}, a.signer, a.credential, leaf), "create");

  // n - 2 members a and b never hear from, then b.
  std::vector<KeyPackage> kps;
  for (uint32_t i = 0; i + 2 < n; ++i) {
    Member other;
    std::string name = "m" + std::to_string(i);
    other.credential = Credential::basic(Bytes(name.begin(), name.end()));
    kps.push_back(must(create_key_package(*other.conn, other.signer, other.credential, kpo), "key package"));
  }
  kps.push_back(must(create_key_package(*b.conn, b.signer, b.credential, kpo), "key package"));
  auto add = must(ga.add_members(a.signer, kps), "add");
  must(ga.merge_pending_commit(), "merge add");
  auto staged = must(stage_welcome(b.conn, std::get<Welcome>(add.welcome->body), {}, std::nullopt, false), "stage");
  Group gb = must(Group::join(b.conn, std::move(staged)), "join");

  double commit_us = 0, process_us = 0, encrypt_us = 0, decrypt_us = 0;
  uint64_t sealed = 0;
  for (int r = 0; r < rounds; ++r) {
    for (const PathStep& step : ga.tree().filtered_direct_path(ga.own_leaf_index()))
      sealed += ga.tree().resolution(step.copath_child).size();
    auto t0 = Clock::now();
    CommitOptions empty;
    auto out = must(ga.commit(a.signer, empty), "commit");
    must(ga.merge_pending_commit(), "merge");
    auto t1 = Clock::now();
    auto p = must(gb.process_message(out.commit), "process");
    must(gb.merge_staged_commit(std::move(*p.staged_commit)), "merge staged");
    auto t2 = Clock::now();
    commit_us += micros(t1 - t0);
    process_us += micros(t2 - t1);
  }
  if (ga.epoch_authenticator() != gb.epoch_authenticator()) die("check", "members disagree");
  const Bytes payload(200, 'x');
  for (int r = 0; r < rounds * 10; ++r) {
    auto t0 = Clock::now();
    auto m = must(ga.encrypt(a.signer, payload), "encrypt");
    auto t1 = Clock::now();
    must(gb.process_message(m), "decrypt");
    auto t2 = Clock::now();
    encrypt_us += micros(t1 - t0);
    decrypt_us += micros(t2 - t1);
  }
  std::printf(
      "n=%-4u commit+merge %8.1f us (%5.1f path secrets sealed)  process+merge %7.1f us  encrypt %6.1f us  "
      "decrypt %6.1f us\n",
      n, commit_us / rounds, static_cast<double>(sealed) / rounds, process_us / rounds, encrypt_us / (rounds * 10),
      decrypt_us / (rounds * 10));
}

void primitives(int rounds) {
  SignatureKeyPair kp = *SignatureKeyPair::generate();
  HpkeKeyPair hk = *hpke_generate_key_pair();
  const Bytes msg(200, 'x');
  double sign_us = 0, verify_us = 0, seal_us = 0, open_us = 0;
  for (int r = 0; r < rounds; ++r) {
    auto t0 = Clock::now();
    Bytes sig = must(sign(kp, msg), "sign");
    auto t1 = Clock::now();
    if (!verify(kp.public_key, msg, sig)) die("verify", "signature");
    auto t2 = Clock::now();
    HPKECiphertext ct = must(encrypt_with_label(hk.public_key, "bench", {}, msg), "seal");
    auto t3 = Clock::now();
    must(decrypt_with_label(hk, "bench", {}, ct), "open");
    auto t4 = Clock::now();
    sign_us += micros(t1 - t0);
    verify_us += micros(t2 - t1);
    seal_us += micros(t3 - t2);
    open_us += micros(t4 - t3);
  }
  std::printf("raw    sign %6.1f us  verify %6.1f us  hpke seal %6.1f us  hpke open %6.1f us\n", sign_us / rounds,
              verify_us / rounds, seal_us / rounds, open_us / rounds);
}

}  // namespace

int main() {
  primitives(200);
  run(16, 50);
  run(256, 20);
  return 0;
}
