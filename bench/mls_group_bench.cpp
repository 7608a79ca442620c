// The group engine and the device core per operation, at a few group sizes,
// on disk and in memory, next to the floors their cryptography and storage
// set.
//
// A group of n members is built in memory, either sparse (everyone added in
// one batch, so most parents stay blank) or full (every member has
// committed, so every parent holds a key). Two members are measured: a
// (leaf 0, who commits, adds and sends) and b (who processes and receives);
// both are devices with a device's database. Their databases are then
// copied to keyed SQLCipher files and reopened as a device opens them (WAL,
// synchronous NORMAL): the same operations run once on those copies and once
// on the originals in memory. Each operation's figure is the median of its
// rounds, in microseconds; "written" is the bytes written to the database
// files (log and main file) per operation, as counted under SQLite's file
// layer.
//
// The floors are measured in the same run: one Ed25519 signature with the
// key pair, one verification, one HPKE seal and open, one AES-128-GCM seal
// and open, and one small transaction (BEGIN IMMEDIATE, one insert, COMMIT)
// on a keyed file and in memory, just before and just after each size (their
// mean is printed).
//
// The device operations whose result leaves the device (send, commit, key
// package, and recording an own commit as accepted) sync the log before
// they answer. Each is set against its own cost in memory (its cryptography
// and its storage, no disk) plus one synced transaction (the small one and
// one sync of the log). A catch-up, one device taking 10,000 messages of
// another in turn into its history, is timed once at the first size: what
// the service gives back is not synced. The floors that the targets divide by are also sampled
// between the operations they stand under, on the same database, so that
// both sides of a ratio see the same load: the machine is shared.
//
// The members check that they agree on the epoch authenticator after every
// phase, so a wrong engine cannot score.
//
// Usage: mls_group_bench [--sizes=2,201s,201f,2000s] [--rounds=N]
// A size is a member count with s (sparse) or f (full); 2 needs neither.
// The default leaves out 2000f, whose build (every one of 2000 members joins
// and commits) takes several minutes.
#include <sqlite3.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "core/client.h"
#include "core/credential.h"
#include "core/group.h"
#include "core/mls_message.h"
#include "core/store.h"
#include "mls/group.h"
#include "mls/hpke.h"
#include "mls/storage.h"

namespace {

using Clock = std::chrono::steady_clock;
using namespace mls;
namespace core = quorin::core;

[[noreturn]] void die(const std::string& what, const std::string& why) {
  std::fprintf(stderr, "benchmark failed: %s: %s\n", what.c_str(), why.c_str());
  std::exit(1);
}

std::string text_of(const GroupError& e) { return e.text; }
std::string text_of(const CryptoError& e) { return e.text(); }
std::string text_of(const DbError& e) { return e.text; }
std::string text_of(const core::CoreError& e) { return core::core_error_message(e); }

template <typename R>
auto must(R r, const std::string& what) {
  if (!r.ok()) die(what, text_of(r.error()));
  return std::move(r).value();
}

double micros(Clock::duration d) { return std::chrono::duration<double, std::micro>(d).count(); }

// --- Bytes written, counted under SQLite's file layer --------------------------
//
// A VFS that forwards to the default one and counts what is written; made the
// default, so the device store's own open goes through it. SQLCipher
// encrypts above this layer: the count is of the pages as they reach the
// files.

uint64_t g_written = 0;
sqlite3_vfs* g_real = nullptr;

struct CountedFile {
  sqlite3_file base;
  sqlite3_file* real() { return reinterpret_cast<sqlite3_file*>(this + 1); }
};

sqlite3_file* real_of(sqlite3_file* f) { return reinterpret_cast<CountedFile*>(f)->real(); }

const sqlite3_io_methods kCountedMethods = {
    3,
    [](sqlite3_file* f) { return real_of(f)->pMethods->xClose(real_of(f)); },
    [](sqlite3_file* f, void* b, int n, sqlite3_int64 o) { return real_of(f)->pMethods->xRead(real_of(f), b, n, o); },
    [](sqlite3_file* f, const void* b, int n, sqlite3_int64 o) {
      g_written += static_cast<uint64_t>(n);
      return real_of(f)->pMethods->xWrite(real_of(f), b, n, o);
    },
    [](sqlite3_file* f, sqlite3_int64 s) { return real_of(f)->pMethods->xTruncate(real_of(f), s); },
    [](sqlite3_file* f, int fl) { return real_of(f)->pMethods->xSync(real_of(f), fl); },
    [](sqlite3_file* f, sqlite3_int64* s) { return real_of(f)->pMethods->xFileSize(real_of(f), s); },
    [](sqlite3_file* f, int l) { return real_of(f)->pMethods->xLock(real_of(f), l); },
    [](sqlite3_file* f, int l) { return real_of(f)->pMethods->xUnlock(real_of(f), l); },
    [](sqlite3_file* f, int* r) { return real_of(f)->pMethods->xCheckReservedLock(real_of(f), r); },
    [](sqlite3_file* f, int op, void* a) { return real_of(f)->pMethods->xFileControl(real_of(f), op, a); },
    [](sqlite3_file* f) { return real_of(f)->pMethods->xSectorSize(real_of(f)); },
    [](sqlite3_file* f) { return real_of(f)->pMethods->xDeviceCharacteristics(real_of(f)); },
    [](sqlite3_file* f, int pg, int sz, int ext, void volatile** p) {
      return real_of(f)->pMethods->xShmMap(real_of(f), pg, sz, ext, p);
    },
    [](sqlite3_file* f, int off, int n, int fl) { return real_of(f)->pMethods->xShmLock(real_of(f), off, n, fl); },
    [](sqlite3_file* f) { real_of(f)->pMethods->xShmBarrier(real_of(f)); },
    [](sqlite3_file* f, int del) { return real_of(f)->pMethods->xShmUnmap(real_of(f), del); },
    [](sqlite3_file* f, sqlite3_int64 o, int n, void** p) { return real_of(f)->pMethods->xFetch(real_of(f), o, n, p); },
    [](sqlite3_file* f, sqlite3_int64 o, void* p) { return real_of(f)->pMethods->xUnfetch(real_of(f), o, p); },
};

sqlite3_vfs g_counting;

void install_counting_vfs() {
  g_real = sqlite3_vfs_find(nullptr);
  if (!g_real || g_real->iVersion < 2) die("vfs", "no default file layer");
  g_counting = *g_real;
  g_counting.szOsFile = static_cast<int>(sizeof(CountedFile)) + g_real->szOsFile;
  g_counting.zName = "counting";
  g_counting.pNext = nullptr;
  g_counting.xOpen = [](sqlite3_vfs*, sqlite3_filename name, sqlite3_file* f, int flags, int* out) {
    sqlite3_file* real = real_of(f);
    std::memset(real, 0, static_cast<size_t>(g_real->szOsFile));
    const int rc = g_real->xOpen(g_real, name, real, flags, out);
    f->pMethods = real->pMethods ? &kCountedMethods : nullptr;
    return rc;
  };
  g_counting.xDelete = [](sqlite3_vfs*, const char* n, int s) { return g_real->xDelete(g_real, n, s); };
  g_counting.xAccess = [](sqlite3_vfs*, const char* n, int f, int* r) { return g_real->xAccess(g_real, n, f, r); };
  g_counting.xFullPathname = [](sqlite3_vfs*, const char* n, int sz, char* out) {
    return g_real->xFullPathname(g_real, n, sz, out);
  };
  if (sqlite3_vfs_register(&g_counting, 1) != SQLITE_OK) die("vfs", "register");
}

// --- Devices -----------------------------------------------------------------------

const std::string kChat = "bench-chat";
const Bytes kGroupId(kChat.begin(), kChat.end());
const Bytes kKey(32, 0x5a);

std::string g_dir;
int g_joiners = 0;  // every joiner is a new device

struct Device {
  core::DeviceRef ref;
  core::Client client;

  Group& group() { return *must(core::group_for(client, kGroupId), "group"); }
  Connection& conn() { return *client.connection; }
};

std::string key_hex() {
  std::string s;
  for (uint8_t b : kKey) {
    char h[3];
    std::snprintf(h, sizeof h, "%02x", b);
    s += h;
  }
  return s;
}

Device open_device(const std::string& path, const std::string& name) {
  core::DeviceRef ref{"bench", name};
  return Device{ref, must(core::open_store(path, ref, kKey), "open " + name)};
}

// A copy of the device's database in a keyed file, opened as a device opens
// its own.
Device copy_to_disk(Device& d) {
  const std::string path = g_dir + "/" + d.ref.device_id + ".db";
  std::filesystem::remove(path);
  std::filesystem::remove(path + "-wal");
  std::filesystem::remove(path + "-shm");
  const std::string attach = "ATTACH DATABASE '" + path + "' AS disk KEY \"x'" + key_hex() + "'\"";
  must(d.conn().exec(attach.c_str()), "attach");
  must(d.conn().exec("SELECT sqlcipher_export('disk')"), "export");
  must(d.conn().exec("DETACH DATABASE disk"), "detach");
  return open_device(path, d.ref.device_id);
}

Credential credential_of(const std::string& name) {
  return Credential::basic(must(core::credential_identity(core::DeviceRef{"bench", name}), "credential"));
}

KeyPackageOptions kp_options() { return KeyPackageOptions{core::leaf_settings(), {}, false}; }

// A member who only has to exist: a key package, and for a full group one
// join and one commit, on a database of its own in memory.
struct Filler {
  std::shared_ptr<Connection> conn;
  SignatureKeyPair signer = must(SignatureKeyPair::generate(), "key pair");
  Credential credential;

  explicit Filler(const std::string& name) : credential(credential_of(name)) {
    sqlite3* db = nullptr;
    if (sqlite3_open_v2(":memory:", &db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE, nullptr) != SQLITE_OK)
      die("filler", "open");
    conn = std::make_shared<Connection>(db);
    must(Storage(conn).migrate(), "migrate");
  }
  KeyPackage key_package() { return must(create_key_package(*conn, signer, credential, kp_options()), "key package"); }
};

const Welcome& welcome_of(const CommitOutput& out) { return std::get<Welcome>(out.welcome->body); }

Group join(std::shared_ptr<Connection> conn, const CommitOutput& out) {
  auto staged = must(stage_welcome(conn, welcome_of(out), core::group_config(), std::nullopt, false), "stage welcome");
  return must(Group::join(std::move(conn), std::move(staged)), "join");
}

void process_commit(Group& g, const MLSMessage& commit) {
  auto p = must(g.process_message(commit), "process commit");
  if (!p.staged_commit) die("process commit", "no staged commit");
  must(g.merge_staged_commit(std::move(*p.staged_commit)), "merge staged commit");
}

CommitOutput commit_and_merge(Group& g, const SignatureKeyPair& signer, const CommitOptions& options) {
  auto out = must(g.commit(signer, options), "commit");
  must(g.merge_pending_commit(), "merge");
  return out;
}

void check_agree(const std::vector<const Group*>& groups, const char* where) {
  for (const Group* g : groups)
    if (g->epoch() != groups[0]->epoch() || g->epoch_authenticator() != groups[0]->epoch_authenticator())
      die(where, "members disagree on the epoch authenticator");
}

// Builds the group in memory: a and b and n - 2 others.
void build(Device& a, Device& b, uint32_t n, bool full) {
  must(a.client.create_group(kGroupId), "create group");
  Filler others("filler");
  KeyPackage b_kp = must(create_key_package(b.conn(), b.client.signer, b.client.credential.credential, kp_options()),
                         "key package");
  if (!full) {
    CommitOptions add;
    add.adds.push_back(b_kp);
    for (uint32_t i = 0; i + 2 < n; ++i) {
      // Every leaf signs with its own key: a tree refuses a key twice.
      others.signer = must(SignatureKeyPair::generate(), "key pair");
      others.credential = credential_of("m" + std::to_string(i));
      add.adds.push_back(others.key_package());
    }
    add.force_path = true;
    auto out = commit_and_merge(a.group(), a.client.signer, add);
    b.client.groups.emplace(kGroupId, join(b.client.connection, out));
  } else {
    CommitOptions add;
    add.adds.push_back(b_kp);
    auto out = commit_and_merge(a.group(), a.client.signer, add);
    b.client.groups.emplace(kGroupId, join(b.client.connection, out));
    for (uint32_t i = 0; i + 2 < n; ++i) {
      Filler f("m" + std::to_string(i));
      CommitOptions one;
      one.adds.push_back(f.key_package());
      auto added = commit_and_merge(a.group(), a.client.signer, one);
      process_commit(b.group(), added.commit);
      Group fg = join(f.conn, added);
      auto own = commit_and_merge(fg, f.signer, CommitOptions{});
      process_commit(a.group(), own.commit);
      process_commit(b.group(), own.commit);
    }
    auto last = commit_and_merge(b.group(), b.client.signer, CommitOptions{});
    process_commit(a.group(), last.commit);
  }
  check_agree({&a.group(), &b.group()}, "build");
}

// --- Measuring ---------------------------------------------------------------------

struct Figure {
  std::vector<double> us;
  uint64_t written = 0;

  double median() const {
    if (us.empty()) return 0;
    std::vector<double> v = us;
    std::nth_element(v.begin(), v.begin() + static_cast<long>(v.size() / 2), v.end());
    return v[v.size() / 2];
  }
  double written_per_op() const { return us.empty() ? 0 : static_cast<double>(written) / static_cast<double>(us.size()); }
};

template <typename F>
auto timed(Figure& fig, F&& op) {
  const uint64_t w0 = g_written;
  const auto t0 = Clock::now();
  if constexpr (std::is_void_v<decltype(op())>) {
    op();
    fig.us.push_back(micros(Clock::now() - t0));
    fig.written += g_written - w0;
  } else {
    auto r = op();
    fig.us.push_back(micros(Clock::now() - t0));
    fig.written += g_written - w0;
    return r;
  }
}

void make_floor_table(Device& d) {
  must(d.conn().exec("CREATE TABLE IF NOT EXISTS bench_floor (k INTEGER PRIMARY KEY, v BLOB NOT NULL)"), "floor table");
}

// One small keyed transaction: BEGIN IMMEDIATE, one insert of 100 bytes,
// COMMIT, all from the statement cache.
void small_transaction(Device& d) {
  static const Bytes v(100, 'v');
  { auto st = must(d.conn().cached("BEGIN IMMEDIATE"), "begin"); must(st.run(), "begin"); }
  {
    auto st = must(d.conn().cached("INSERT INTO bench_floor (v) VALUES (?1)"), "insert");
    must(st.bind_blob(1, v), "bind");
    must(st.run(), "insert");
  }
  { auto st = must(d.conn().cached("COMMIT"), "commit"); must(st.run(), "commit"); }
}

// The small transaction, then one sync of the log: what a durable
// operation adds to its work.
void synced_transaction(Device& d) {
  small_transaction(d);
  must(d.conn().sync_log(), "sync");
}

// The floors, sampled between the operations they stand under so that both
// see the same load: a signature with the key pair, a verification, an
// AES-GCM open and a small transaction on the member's own database.
struct FloorSamples {
  SignatureKeyPair kp = must(SignatureKeyPair::generate(), "key pair");
  Bytes msg = Bytes(100, 'x');
  Bytes sig = must(sign(kp, msg), "sign");
  Bytes key = Bytes(kAeadKeySize, 1), nonce = Bytes(kAeadNonceSize, 2);
  Bytes sealed = must(aead_seal(key, nonce, {}, msg), "gcm seal");

  void verify_once() const {
    if (!verify(kp.public_key, msg, sig)) die("verify", "signature");
  }
};

const char* const kOps[] = {"key package",
                            "device key package",
                            "join",
                            "empty commit + merge",
                            "device commit",
                            "device commit accepted",
                            "process commit",
                            "add one + Welcome",
                            "process it",
                            "send",
                            "receive",
                            "device receive",
                            "device record sent",
                            "send, first of an epoch",
                            "device receive, first of an epoch",
                            "floor: sign",
                            "floor: verify",
                            "floor: aes-gcm open",
                            "floor: transaction",
                            "floor: synced transaction",
                            "floor: verify members one by one"};

using Figures = std::map<std::string, Figure>;

// One round of everything, `rounds` times, on a and b where they now are.
// `disk` says where new joiners keep their database.
Figures measure(Device& a, Device& b, bool disk, int rounds, int messages, uint64_t& seq) {
  Figures f;
  const Bytes payload(100, 'x');
  const FloorSamples fs;
  make_floor_table(a);

  // Messages: a sends; b takes them in turn through the engine and through
  // the device core into the history.
  for (int i = 0; i < messages; ++i) {
    Bytes bytes = timed(f["send"], [&] { return must(a.client.encrypt(kGroupId, payload), "send"); });
    // What the history costs without MLS: the sender's own entry.
    timed(f["device record sent"], [&] {
      if (!must(a.client.record_sent(kChat, static_cast<uint64_t>(i) + 1, 0, payload), "record sent"))
        die("record sent", "already recorded");
    });
    timed(f["floor: sign"], [&] { must(sign(fs.kp, fs.msg), "sign"); });
    timed(f["floor: transaction"], [&] { small_transaction(a); });
    timed(f["floor: synced transaction"], [&] { synced_transaction(a); });
    timed(f["floor: verify"], [&] { fs.verify_once(); });
    timed(f["floor: aes-gcm open"], [&] { must(aead_open(fs.key, fs.nonce, {}, fs.sealed), "gcm open"); });
    if (i % 2 == 0) {
      MLSMessage m = must(core::parse_mls_message(bytes), "decode");
      auto p = timed(f["receive"], [&] { return must(b.group().process_message(m), "receive"); });
      if (p.application_data != payload) die("receive", "wrong plaintext");
    } else {
      auto e = timed(f["device receive"], [&] {
        return must(b.client.receive(kChat, ++seq, 0, bytes, false), "device receive");
      });
      if (!e || e->kind != core::EntryKind::Message || e->body != payload) die("device receive", "wrong entry");
    }
  }

  for (int r = 0; r < rounds; ++r) {
    auto out = timed(f["empty commit + merge"],
                     [&] { return commit_and_merge(a.group(), a.client.signer, CommitOptions{}); });
    timed(f["process commit"], [&] { process_commit(b.group(), out.commit); });
    // A sender's first message of an epoch starts its ratchet, which changes
    // the size of what the group stores for its ratchets.
    Bytes bytes = timed(f["send, first of an epoch"], [&] { return must(a.client.encrypt(kGroupId, payload), "send"); });
    timed(f["device receive, first of an epoch"],
          [&] { return must(b.client.receive(kChat, ++seq, 0, bytes, false), "device receive"); });
    // The device's own commit: made, then recorded as accepted, each synced.
    auto own = timed(f["device commit"],
                     [&] { return must(a.client.commit_change(kGroupId, {}, {}, {}), "device commit"); });
    timed(f["device commit accepted"], [&] {
      must(a.client.commit_accepted(kChat, static_cast<uint64_t>(messages + r) + 1, 0), "commit accepted");
    });
    timed(f["floor: synced transaction"], [&] { synced_transaction(a); });
    process_commit(b.group(), must(core::parse_mls_message(own.commit), "decode"));
  }
  check_agree({&a.group(), &b.group()}, "commits");

  for (int r = 0; r < rounds; ++r) {
    const std::string name = "joiner" + std::to_string(++g_joiners);
    Device x = open_device(disk ? g_dir + "/" + name + ".db" : ":memory:", name);
    KeyPackage kp = timed(f["key package"], [&] {
      return must(create_key_package(x.conn(), x.client.signer, x.client.credential.credential, kp_options()),
                  "key package");
    });
    timed(f["device key package"], [&] { return must(x.client.key_package(), "device key package"); });
    timed(f["floor: synced transaction"], [&] { synced_transaction(a); });
    CommitOptions add;
    add.adds.push_back(kp);
    auto out = timed(f["add one + Welcome"], [&] { return commit_and_merge(a.group(), a.client.signer, add); });
    timed(f["process it"], [&] { process_commit(b.group(), out.commit); });
    Group xg = timed(f["join"], [&] { return join(x.client.connection, out); });
    const size_t members = xg.members().size();
    timed(f["floor: verify members one by one"], [&] {
      for (size_t i = 0; i < members; ++i) fs.verify_once();
    });
    check_agree({&a.group(), &b.group(), &xg}, "add");
  }
  return f;
}

// b, on disk, takes `count` messages of a in turn through the device core,
// numbered on from `seq`: the mean per message, in microseconds.
double catch_up(Device& a, Device& b, int count, uint64_t seq) {
  const Bytes payload(100, 'x');
  std::vector<Bytes> sent;
  sent.reserve(static_cast<size_t>(count));
  for (int i = 0; i < count; ++i)
    sent.push_back(must(core::mls_message_bytes(must(a.group().encrypt(a.client.signer, payload), "send")), "encode"));
  const auto t0 = Clock::now();
  for (const Bytes& m : sent) must(b.client.receive(kChat, ++seq, 0, m, false), "catch-up");
  return micros(Clock::now() - t0) / count;
}

// --- Floors ------------------------------------------------------------------------

struct Floors {
  double sign = 0, verify = 0, hpke_seal = 0, hpke_open = 0, gcm_seal = 0, gcm_open = 0, tx_disk = 0, tx_memory = 0;

  Floors mean_with(const Floors& o) const {
    return Floors{(sign + o.sign) / 2,         (verify + o.verify) / 2,     (hpke_seal + o.hpke_seal) / 2,
                  (hpke_open + o.hpke_open) / 2, (gcm_seal + o.gcm_seal) / 2, (gcm_open + o.gcm_open) / 2,
                  (tx_disk + o.tx_disk) / 2,     (tx_memory + o.tx_memory) / 2};
  }
};

double median_of(int rounds, const std::function<void()>& op) {
  Figure f;
  for (int i = 0; i < rounds; ++i) timed(f, op);
  return f.median();
}

double transaction_floor(Device& d) {
  make_floor_table(d);
  return median_of(400, [&] { small_transaction(d); });
}

Floors floors() {
  Floors fl;
  SignatureKeyPair kp = must(SignatureKeyPair::generate(), "key pair");
  HpkeKeyPair hk = must(hpke_generate_key_pair(), "hpke key pair");
  const Bytes msg(100, 'x');
  const Bytes sig = must(sign(kp, msg), "sign");
  fl.sign = median_of(2000, [&] { must(sign(kp, msg), "sign"); });
  fl.verify = median_of(2000, [&] {
    if (!verify(kp.public_key, msg, sig)) die("verify", "signature");
  });
  const HPKECiphertext ct = must(encrypt_with_label(hk.public_key, "bench", {}, msg), "seal");
  fl.hpke_seal = median_of(1000, [&] { must(encrypt_with_label(hk.public_key, "bench", {}, msg), "seal"); });
  fl.hpke_open = median_of(1000, [&] { must(decrypt_with_label(hk, "bench", {}, ct), "open"); });
  const Bytes key(kAeadKeySize, 1), nonce(kAeadNonceSize, 2);
  const Bytes sealed = must(aead_seal(key, nonce, {}, msg), "gcm seal");
  fl.gcm_seal = median_of(5000, [&] { must(aead_seal(key, nonce, {}, msg), "gcm seal"); });
  fl.gcm_open = median_of(5000, [&] { must(aead_open(key, nonce, {}, sealed), "gcm open"); });
  static int opened = 0;
  const std::string name = "floor" + std::to_string(++opened);
  Device disk = open_device(g_dir + "/" + name + ".db", name);
  Device memory = open_device(":memory:", name);
  fl.tx_disk = transaction_floor(disk);
  fl.tx_memory = transaction_floor(memory);
  return fl;
}

// --- Sizes -------------------------------------------------------------------------

struct Size {
  uint32_t n;
  bool full;
  std::string name() const { return std::to_string(n) + (n <= 2 ? "" : full ? " full" : " sparse"); }
};

struct Result {
  Size size;
  Floors floors;
  Figures disk, memory;
  double catch_up_us = 0;  // per message; 0 when not run
};

constexpr int kCatchUp = 10'000;

Result run(const Size& s, int rounds_override, bool with_catch_up) {
  const int rounds = rounds_override > 0 ? rounds_override : s.n <= 256 ? 15 : 4;
  const int messages = 400;
  const auto t0 = Clock::now();
  Device a = open_device(":memory:", "a");
  Device b = open_device(":memory:", "b");
  build(a, b, s.n, s.full);
  const double built_s = micros(Clock::now() - t0) / 1e6;

  Result res{s, floors(), {}, {}};
  {
    Device da = copy_to_disk(a);
    Device db = copy_to_disk(b);
    uint64_t seq = 0;
    res.disk = measure(da, db, true, rounds, messages, seq);
  }
  uint64_t seq = 0;
  res.memory = measure(a, b, false, rounds, messages, seq);
  if (with_catch_up) {
    Device db = copy_to_disk(b);
    res.catch_up_us = catch_up(a, db, kCatchUp, seq);
  }
  res.floors = res.floors.mean_with(floors());
  const Floors& fl = res.floors;

  std::printf("\nn = %s  (built in %.1f s; %d rounds, %d messages)\n", s.name().c_str(), built_s, rounds, messages);
  std::printf("  floors (median us): sign with key pair %.1f, verify %.1f, hpke seal %.1f, hpke open %.1f,\n"
              "    aes-gcm seal %.2f, aes-gcm open %.2f, small transaction on disk %.1f, in memory %.1f\n",
              fl.sign, fl.verify, fl.hpke_seal, fl.hpke_open, fl.gcm_seal, fl.gcm_open, fl.tx_disk, fl.tx_memory);
  if (with_catch_up)
    std::printf("  catch-up of %d received messages on disk: %.2f s, %.1f us per message\n", kCatchUp,
                res.catch_up_us * kCatchUp / 1e6, res.catch_up_us);
  std::printf("  %-36s %12s %12s %9s %14s\n", "operation", "disk us", "memory us", "disk/mem", "written/op");
  for (const char* op : kOps) {
    const Figure& d = res.disk[op];
    const Figure& m = res.memory[op];
    std::printf("  %-36s %12.1f %12.1f %8.2fx %11.1f KB\n", op, d.median(), m.median(),
                m.median() > 0 ? d.median() / m.median() : 0.0, d.written_per_op() / 1024.0);
  }
  return res;
}

std::vector<Size> parse_sizes(const std::string& list) {
  std::vector<Size> out;
  size_t pos = 0;
  while (pos < list.size()) {
    size_t end = list.find(',', pos);
    std::string item = list.substr(pos, end == std::string::npos ? std::string::npos : end - pos);
    pos = end == std::string::npos ? list.size() : end + 1;
    if (item.empty()) continue;
    const char shape = item.back();
    const bool suffixed = shape == 's' || shape == 'f';
    const uint32_t n = static_cast<uint32_t>(std::strtoul(item.c_str(), nullptr, 10));
    if (n < 2 || (n > 2 && !suffixed)) die("sizes", "a size is a count of at least 2, with s or f above 2: " + item);
    out.push_back(Size{n, shape == 'f'});
  }
  return out;
}

}  // namespace

int main(int argc, char** argv) {
  std::string sizes = "2,201s,201f,2000s";
  int rounds = 0;
  for (int i = 1; i < argc; ++i) {
    std::string arg = argv[i];
    if (arg.rfind("--sizes=", 0) == 0) sizes = arg.substr(8);
    else if (arg.rfind("--rounds=", 0) == 0) rounds = std::atoi(arg.c_str() + 9);
    else die("usage", "mls_group_bench [--sizes=2,201s,201f,2000s,2000f] [--rounds=N]");
  }
  install_counting_vfs();
  char tmpl[] = "/tmp/mls_group_bench.XXXXXX";
  if (!mkdtemp(tmpl)) die("temporary folder", "mkdtemp");
  g_dir = tmpl;

  std::vector<Result> results;
  for (const Size& s : parse_sizes(sizes)) results.push_back(run(s, rounds, results.empty()));

  std::printf("\ntargets (ratios of this run, on disk, against the floors sampled between the operations:\n"
              "device receive = verify + aes-gcm open + transaction, send = sign + synced transaction, join = the\n"
              "members' verifications one by one)\n");
  std::printf("  %-10s %16s %12s %16s %16s %14s\n", "n", "device receive", "send", "commit disk/mem",
              "process disk/mem", "join/(n verify)");
  std::printf("  %-10s %16s %12s %16s %16s %14s\n", "", "/floor <=1.5", "/floor <=1.5", "<=1.5 at 201f", "<=1.5 at 201f",
              "<=0.5 at 201");
  for (Result& r : results) {
    auto med = [&](const char* op) { return r.disk[op].median(); };
    const double receive_floor = med("floor: verify") + med("floor: aes-gcm open") + med("floor: transaction");
    const double send_floor = med("floor: sign") + med("floor: synced transaction");
    auto ratio = [&](const char* op) { return r.disk[op].median() / r.memory[op].median(); };
    std::printf("  %-10s %15.2fx %11.2fx %15.2fx %15.2fx %13.2fx\n", r.size.name().c_str(),
                r.disk["device receive"].median() / receive_floor, r.disk["send"].median() / send_floor,
                ratio("empty commit + merge"), ratio("process commit"),
                med("join") / med("floor: verify members one by one"));
  }
  std::printf("\nsynced operations on disk against their cost in memory + one synced transaction (target <= 1.5)\n");
  std::printf("  %-10s %16s %16s %16s %16s\n", "n", "send", "device commit", "commit accepted", "key package");
  for (Result& r : results) {
    auto synced = [&](const char* op) {
      return r.disk[op].median() / (r.memory[op].median() + r.disk["floor: synced transaction"].median());
    };
    std::printf("  %-10s %15.2fx %15.2fx %15.2fx %15.2fx\n", r.size.name().c_str(), synced("send"),
                synced("device commit"), synced("device commit accepted"), synced("device key package"));
  }
  const Result* f201 = nullptr;
  const Result* f2000 = nullptr;
  for (const Result& r : results) {
    if (r.size.full && r.size.n == 201) f201 = &r;
    if (r.size.full && r.size.n == 2000) f2000 = &r;
  }
  if (f201 && f2000) {
    auto bytes = [](const Result* r) {
      return r->disk.at("empty commit + merge").written_per_op() + r->disk.at("process commit").written_per_op();
    };
    std::printf("  bytes written by a commit and its processing, 2000 full / 201 full: %.2fx (target <= 3)\n",
                bytes(f2000) / bytes(f201));
  }
  std::filesystem::remove_all(g_dir);
  return 0;
}
