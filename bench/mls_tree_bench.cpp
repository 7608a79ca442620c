// The work of one commit on a full ratchet tree of n members, for n = 64 and
// n = 1024: the committer making its update path and another member taking
// it in. With tree hashes cached per node, a commit rehashes only its own
// direct path, so the node hashes per commit grow with log n (7 and 11),
// not with n; the last column is what hashing the whole tree costs, for
// comparison.
//
// Prints one line per tree size: microseconds per create and per apply,
// node hashes per create and per apply, path secrets encrypted per commit,
// and the node hashes and microseconds of one full rehash.
#include <chrono>
#include <cstdio>
#include <cstdlib>

#include "mls/ratchet_tree.h"
#include "mls/tests/engine_fixture.h"
#include "mls/treekem.h"

namespace {

using Clock = std::chrono::steady_clock;

double micros(Clock::duration d) { return std::chrono::duration<double, std::micro>(d).count(); }

[[noreturn]] void die(const char* what, const std::string& why) {
  std::fprintf(stderr, "benchmark failed: %s: %s\n", what, why.c_str());
  std::exit(1);
}

void run(uint32_t n, int rounds) {
  using namespace mls;
  test::TestGroup g = test::make_group(n, true);
  const uint32_t receiver = n - 1;
  RatchetTree committer_view = g.tree;
  RatchetTree receiver_view = g.tree;
  TreePrivateKeys receiver_keys = g.keys_of(receiver);
  if (!committer_view.tree_hash() || !receiver_view.tree_hash()) die("set-up", "tree hash");

  double create_us = 0, apply_us = 0;
  uint64_t create_hashes = 0, apply_hashes = 0, ciphertexts = 0;
  for (int r = 0; r < rounds; ++r) {
    const uint32_t sender = static_cast<uint32_t>((r * 7919u) % (n - 1));
    GroupContext ctx = test::test_context("bench", static_cast<uint64_t>(r) + 1);
    GroupContext theirs = ctx;

    uint64_t h0 = committer_view.hashes_computed();
    auto t0 = Clock::now();
    auto created = create_update_path(committer_view, sender, *committer_view.leaf(sender),
                                      g.members[sender].signer, ctx, {});
    auto t1 = Clock::now();
    if (!created) die("create", created.error().text);
    create_us += micros(t1 - t0);
    create_hashes += committer_view.hashes_computed() - h0;
    for (const UpdatePathNode& node : created->path.nodes) ciphertexts += node.encrypted_path_secret.size();

    uint64_t h1 = receiver_view.hashes_computed();
    auto t2 = Clock::now();
    auto applied = apply_update_path(receiver_view, sender, created->path, receiver_keys, theirs, {});
    auto t3 = Clock::now();
    if (!applied) die("apply", applied.error().text);
    if (!(applied->commit_secret == created->commit_secret)) die("apply", "commit secrets differ");
    apply_us += micros(t3 - t2);
    apply_hashes += receiver_view.hashes_computed() - h1;
    receiver_keys = std::move(applied->keys);
  }

  auto t4 = Clock::now();
  auto fresh = RatchetTree::from_nodes(receiver_view.to_nodes());
  if (!fresh || !fresh->tree_hash()) die("full rehash", "tree");
  auto t5 = Clock::now();

  std::printf("%6u %10.0f %10.0f %10.1f %10.1f %10.1f %10llu %10.0f\n", n, create_us / rounds, apply_us / rounds,
              double(create_hashes) / rounds, double(apply_hashes) / rounds, double(ciphertexts) / rounds,
              static_cast<unsigned long long>(fresh->hashes_computed()), micros(t5 - t4));
}

}  // namespace

int main() {
  std::printf("%6s %10s %10s %10s %10s %10s %10s %10s\n", "leaves", "create us", "apply us", "hash/crt", "hash/apl",
              "hpke/cmt", "full hash", "full us");
  run(64, 200);
  run(1024, 200);
  return 0;
}
