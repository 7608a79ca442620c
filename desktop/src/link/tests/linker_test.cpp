/*
 * Tests Linker end to end, with a real HPKE seal doing the phone's part, a ManualClock for ages
 * and TestCrypto for injected faults and pauses. Fixture::begin runs begin and code_url as the web
 * interface would and pulls the public key and secret out of the URL; Sealing::seal seals an
 * approval to them the way verify opens it. The tests cover the link id rule, the lifetime edge,
 * failed begins, replacement by a newer link, the ordered checks of complete, cancel and
 * overlapping calls.
 */
#include <gtest/gtest.h>

#include <functional>
#include <regex>
#include <thread>

#include <fmt/format.h>

#include "ipc/base64url.h"
#include "link/linker.h"
#include "link/tests/test_crypto.h"
#include "mls/hpke.h"
#include "mls/update_path.h"

namespace quorin::link {
namespace {

using namespace std::chrono_literals;
using ipc::DesktopError;

constexpr const char* kLinkId = "aaaaaaaa";
constexpr const char* kUser = "alice";

// desktop_error_message renders kind and detail as one text, such as "invalid input: ..." or "the
// link expired"; rejected() builds the LinkRejected text around a verify reason.
std::string message(const DesktopError& e) { return ipc::desktop_error_message(e); }
std::string rejected(std::string_view reason) { return fmt::format("the link approval is not valid: {}", reason); }
const std::string kExpired = "the link expired";

mls::Bytes decode(std::string_view b64) { return ipc::b64url_decode(b64).value(); }

// The approval's JSON with a transfer key of `key_size` bytes.
std::string approval_json(int v = 1, std::string_view user = kUser, std::string_view link = kLinkId,
                          size_t key_size = 32) {
  // The transfer key is key_size bytes of 0x5a, so a case can vary its length without touching the
  // other members; 32 bytes encode to 43 characters.
  return fmt::format(R"({{"v":{},"userId":"{}","linkId":"{}","transferKey":"{}"}})", v, user, link,
                     ipc::b64url_encode(mls::Bytes(key_size, 0x5a)));
}

// What the phone does: seal an approval to the link's public key, bound to a
// link id and the link's secret.
struct Sealing {
  mls::Bytes public_key;
  std::string info{kLinkInfo};
  std::string aad_link_id = kLinkId;
  mls::Bytes secret;
  std::string plaintext = approval_json();

  // Builds the aad as verify does, link id bytes then secret, and encodes enc and ciphertext as an
  // HPKECiphertext, the bytes complete reads.
  mls::Bytes seal() const {
    mls::Bytes aad(aad_link_id.begin(), aad_link_id.end());
    aad.insert(aad.end(), secret.begin(), secret.end());
    auto sealed = mls::hpke_seal(public_key, mls::as_bytes(info), aad, mls::as_bytes(plaintext)).value();
    return mls::encode(mls::HPKECiphertext{sealed.enc, sealed.ciphertext}).value();
  }
};

struct Fixture {
  std::shared_ptr<TestCrypto> crypto = std::make_shared<TestCrypto>();
  std::shared_ptr<ManualClock> clock = std::make_shared<ManualClock>();
  // Each Fixture owns a fresh Linker with the real 300-second lifetime, a clock at zero and its
  // own TestCrypto, so cases never share a slot.
  Linker linker{kLinkLifetime, crypto, clock};

  // link_begin and link_code_url, as the web interface runs them; returns
  // what the phone learns from the QR code.
  Sealing begin() {
    mls::Bytes public_key = linker.begin().value();
    std::string url = linker.code_url(kLinkId).value();
    std::smatch m;
    // 43 and 22 are the unpadded base64url lengths of the 32-byte public key and the 16-byte
    // secret; the match also pins v=1 and the link id.
    static const std::regex form("quorin://link\\?v=1&id=aaaaaaaa&k=([A-Za-z0-9_-]{43})&s=([A-Za-z0-9_-]{22})");
    EXPECT_TRUE(std::regex_match(url, m, form)) << url;
    EXPECT_EQ(decode(m[1].str()), public_key);
    // The Sealing carries the secret as decoded from the URL, so a successful seal shows the URL
    // gives the phone everything verify needs.
    return Sealing{public_key, std::string(kLinkInfo), kLinkId, decode(m[2].str())};
  }
};

TEST(LinkCodeUrl, LinkIdRuleComesBeforeThePendingLink) {
  const std::string bad_ids[] = {"", std::string(7, 'a'), std::string(65, 'a'), "aaaa.aaaa", "aaaa/aaaa",
                                 "aaaa aaaa", "aaaa%20aa", "aaaa\xc3\xa9" "aaa"};
  Fixture f;
  // The rule is checked with nothing pending and again with a pending link, and each bad id gets
  // the same InvalidInput, never LinkExpired.
  for (bool pending : {false, true}) {
    if (pending) f.begin();
    for (const auto& id : bad_ids) {
      auto r = f.linker.code_url(id);
      ASSERT_FALSE(r.ok()) << id;
      EXPECT_EQ(message(r.error()), "invalid input: a link id is 8 to 64 URL-safe characters") << id;
    }
  }
  for (const std::string& id : {std::string(8, 'a'), std::string(64, 'Z'), std::string("A-z_0-9x")})
    EXPECT_EQ(f.linker.code_url(id).value().find("&id=" + id + "&"), 17u) << id;
}

TEST(LinkCodeUrl, NothingPendingIsExpired) {
  Fixture f;
  auto r = f.linker.code_url(kLinkId);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().kind(), DesktopError::Kind::LinkExpired);
  EXPECT_EQ(message(r.error()), kExpired);
}

TEST(LinkLifetime, AgeOnTheMonotonicClockDecides) {
  struct Case {
    std::chrono::seconds age;
    bool usable;
  } cases[] = {{0s, true}, {299s, true}, {300s, true}, {301s, false}};
  for (const auto& c : cases) {
    Fixture f;
    Sealing s = f.begin();
    f.clock->advance(c.age);
    EXPECT_EQ(f.linker.code_url(kLinkId).ok(), c.usable) << c.age.count();
    // An expired link stays in its slot until something takes it.
    EXPECT_TRUE(f.linker.has_pending());
    // complete on a link that aged out still takes and wipes it, leaving the slot empty either
    // way.
    auto done = f.linker.complete(kLinkId, kUser, s.seal());
    EXPECT_EQ(done.ok(), c.usable) << c.age.count();
    if (!c.usable) {
      EXPECT_EQ(message(done.error()), kExpired);
    }
    EXPECT_FALSE(f.linker.has_pending());
  }
}

TEST(LinkBegin, FailuresLeaveTheSlotAsItWas) {
  struct Case {
    const char* name;
    std::function<void(TestCrypto&)> fault;
    std::string message;
  } cases[] = {
      {"seed draw", [](TestCrypto& c) { c.fail_random_draw = 3; }, "invalid input: no randomness: NotEnoughRandomness"},
      {"secret draw", [](TestCrypto& c) { c.fail_random_draw = 4; }, "invalid input: no randomness: NotEnoughRandomness"},
      {"derivation", [](TestCrypto& c) { c.fail_derive = true; }, "invalid input: key generation: KeyDerivationFailed"},
  };
  // Draws 1 and 2 go to the fixture's begin (seed, then secret), so draw 3 fails the second
  // begin's seed and draw 4 its secret after the seed was drawn; the derivation case fails after
  // both draws.
  for (const auto& c : cases) {
    Fixture f;
    Sealing first = f.begin();  // draws 1 and 2
    const std::string url = f.linker.code_url(kLinkId).value();
    c.fault(*f.crypto);
    auto r = f.linker.begin();
    ASSERT_FALSE(r.ok()) << c.name;
    EXPECT_EQ(message(r.error()), c.message) << c.name;
    // The same URL after a failed begin shows the slot kept the old key and secret, and the first
    // sealing still completes against them.
    EXPECT_EQ(f.linker.code_url(kLinkId).value(), url) << c.name;
    EXPECT_TRUE(f.linker.complete(kLinkId, kUser, first.seal()).ok()) << c.name;
  }
}

TEST(LinkBegin, EachLinkIsFresh) {
  Fixture f;
  Sealing a = f.begin();
  Sealing b = f.begin();
  EXPECT_NE(a.public_key, b.public_key);
  // Two begins in one Fixture draw independent seeds and secrets, so neither the key nor the
  // secret repeats.
  EXPECT_NE(a.secret, b.secret);
}

TEST(LinkBegin, OnlyTheNewestKeyPairCanComplete) {
  for (bool seal_to_newest : {false, true}) {
    Fixture f;
    Sealing first = f.begin();
    Sealing second = f.begin();
    // A newer begin wipes the older key, so an approval sealed to it fails at open just as one
    // sealed to an unknown key does.
    auto r = f.linker.complete(kLinkId, kUser, (seal_to_newest ? second : first).seal());
    EXPECT_EQ(r.ok(), seal_to_newest);
    if (!seal_to_newest) {
      EXPECT_EQ(message(r.error()), rejected("sealed to another key or link"));
    }
  }
}

// One sealed approval against one pending link: each case changes what the
// phone sealed, the bytes that arrive, or the arguments, and names the
// answer. Checks run in a fixed order, so where a case breaks two rules the
// first one answers.
TEST(LinkComplete, ChecksInOrder) {
  using SealingChange = std::function<void(Sealing&)>;
  using BytesChange = std::function<void(mls::Bytes&)>;
  struct Case {
    const char* name;
    SealingChange sealing = {};  // what the phone does differently
    BytesChange bytes = {};      // what happens to the sealed bytes on the way
    std::string link_id = kLinkId;
    std::string user_id = kUser;
    std::string reason = {};  // empty: completes
  };
  // plaintext(text) makes a change that replaces the sealed JSON, so cases can reach the checks
  // after open with a well-sealed but bad approval.
  auto plaintext = [](std::string text) { return [text](Sealing& s) { s.plaintext = text; }; };
  // A valid public key for which this Linker holds no private key, derived from a fixed seed so
  // the case repeats exactly.
  const mls::Bytes other_key = mls::hpke_derive_key_pair(mls::Bytes(32, 7)).value().public_key;
  const std::string good = approval_json();
  const std::string key_b64 = ipc::b64url_encode(mls::Bytes(32, 1));
  const Case cases[] = {
      {.name = "a good approval"},
      {.name = "unknown members are ignored",
       .sealing = plaintext(std::string(good).insert(1, R"("note":{"x":[1,2]},"note":0,)"))},
      {.name = "the array form", .sealing = plaintext(R"([1,"alice","aaaaaaaa",")" + key_b64 + "\"]")},
      {.name = "one byte after the second vector",
       .bytes = [](mls::Bytes& b) { b.push_back(0); },
       .reason = "not a sealed approval"},
      {.name = "a length prefix longer than needed",
       .bytes =
           [](mls::Bytes& b) {
             // kem_output's length 32 in two bytes: 0x20 becomes 0x40 0x20.
             ASSERT_EQ(b[0], 0x20);
             // Top bits 01 select a two-byte prefix; a length of 32 is below 64, the least a
             // two-byte prefix may carry, so strict reading refuses it.
             b[0] = 0x40;
             b.insert(b.begin() + 1, 0x20);
           },
       .reason = "not a sealed approval"},
      {.name = "nothing at all", .bytes = [](mls::Bytes& b) { b.clear(); }, .reason = "not a sealed approval"},
      {.name = "sealed to another key",
       .sealing = [&](Sealing& s) { s.public_key = other_key; },
       .reason = "sealed to another key or link"},
      {.name = "sealed for another link id",
       .sealing = [](Sealing& s) { s.aad_link_id = "bbbbbbbb"; },
       .reason = "sealed to another key or link"},
      {.name = "sealed with another secret",
       .sealing = [](Sealing& s) { s.secret[0] ^= 1; },
       .reason = "sealed to another key or link"},
      {.name = "sealed without the secret",
       .sealing = [](Sealing& s) { s.secret.clear(); },
       .reason = "sealed to another key or link"},
      {.name = "sealed with another info",
       .sealing = [](Sealing& s) { s.info = "quorin/link/v2"; },
       .reason = "sealed to another key or link"},
      {.name = "the linkId argument differs from the sealed one",
       .link_id = "aaaaaaab",
       .reason = "sealed to another key or link"},
      {.name = "a damaged tag",
       .bytes = [](mls::Bytes& b) { b.back() ^= 0x80; },
       .reason = "sealed to another key or link"},
      {.name = "text after the JSON object", .sealing = plaintext(good + " x"), .reason = "unreadable approval"},
      {.name = "a padded transfer key",
       .sealing = plaintext(std::string(good).insert(good.size() - 2, "=")),
       .reason = "unreadable approval"},
      {.name = "v given twice",
       .sealing = plaintext(std::string(good).insert(1, R"("v":1,)")),
       .reason = "unreadable approval"},
      {.name = "v 256", .sealing = plaintext(approval_json(256)), .reason = "unreadable approval"},
      {.name = "v 2", .sealing = plaintext(approval_json(2)), .reason = "version 2"},
      {.name = "v 0", .sealing = plaintext(approval_json(0)), .reason = "version 0"},
      {.name = "version before link",
       .sealing = plaintext(approval_json(2, kUser, "bbbbbbbb")),
       .reason = "version 2"},
      {.name = "approved another link",
       .sealing = plaintext(approval_json(1, kUser, "bbbbbbbb")),
       .reason = "approval is for another link"},
      {.name = "link before account",
       .sealing = plaintext(approval_json(1, "bob", "bbbbbbbb")),
       .reason = "approval is for another link"},
      {.name = "the server names another account",
       .user_id = "bob",
       .reason = "the server's account is not the one the phone approved"},
      {.name = "user ids differ only in case",
       .user_id = "Alice",
       .reason = "the server's account is not the one the phone approved"},
      {.name = "account before key length",
       .sealing = plaintext(approval_json(1, kUser, kLinkId, 31)),
       .user_id = "bob",
       .reason = "the server's account is not the one the phone approved"},
      {.name = "a 31-byte transfer key",
       .sealing = plaintext(approval_json(1, kUser, kLinkId, 31)),
       .reason = "the transfer key has the wrong length"},
      {.name = "a 33-byte transfer key",
       .sealing = plaintext(approval_json(1, kUser, kLinkId, 33)),
       .reason = "the transfer key has the wrong length"},
      {.name = "an empty transfer key",
       .sealing = plaintext(approval_json(1, kUser, kLinkId, 0)),
       .reason = "the transfer key has the wrong length"},
  };
  for (const Case& c : cases) {
    Fixture f;
    Sealing s = f.begin();
    // Changes apply in the order data travels: what is sealed, then the sealed bytes, then the
    // arguments to complete.
    if (c.sealing) c.sealing(s);
    mls::Bytes sealed = s.seal();
    if (c.bytes) c.bytes(sealed);
    auto r = f.linker.complete(c.link_id, c.user_id, sealed);
    if (c.reason.empty()) {
      ASSERT_TRUE(r.ok()) << c.name << ": " << message(r.error());
      EXPECT_EQ(r->user_id, kUser) << c.name;
      EXPECT_EQ(r->transfer_key.size(), 32u) << c.name;
    } else {
      ASSERT_FALSE(r.ok()) << c.name;
      // Every refusal in this table carries the link_rejected code; only the detail text tells the
      // checks apart.
      EXPECT_EQ(ipc::desktop_error_code(r.error()), "link_rejected") << c.name;
      EXPECT_EQ(message(r.error()), rejected(c.reason)) << c.name;
    }
    // Whatever the answer, the link is used up.
    EXPECT_FALSE(f.linker.has_pending()) << c.name;
    // A second complete with a freshly sealed good approval still answers LinkExpired, so the
    // first call took the link whatever it answered.
    EXPECT_EQ(message(f.linker.complete(kLinkId, kUser, s.seal()).error()), kExpired) << c.name;
  }
}

TEST(LinkComplete, AnswersTheApprovedAccountAndKey) {
  Fixture f;
  Sealing s = f.begin();
  // approval_json fills the key with 0x5a, so the answer must hand back exactly the sealed bytes.
  const mls::Bytes key(32, 0x5a);
  auto r = f.linker.complete(kLinkId, kUser, s.seal());
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(r->user_id, kUser);
  EXPECT_EQ(mls::Bytes(r->transfer_key.begin(), r->transfer_key.end()), key);
}

TEST(LinkCancel, EmptiesTheSlotAndNeedsNothingPending) {
  Fixture f;
  f.linker.cancel();
  Sealing s = f.begin();
  f.linker.cancel();
  EXPECT_FALSE(f.linker.has_pending());
  EXPECT_EQ(message(f.linker.code_url(kLinkId).error()), kExpired);
  // After cancel even a correct approval is refused as expired, not rejected, because there is no
  // key left to try.
  EXPECT_EQ(message(f.linker.complete(kLinkId, kUser, s.seal()).error()), kExpired);
}

TEST(LinkConcurrency, OverlappingCompletionsTakeTheLinkOnce) {
  Fixture f;
  Sealing s = f.begin();
  const mls::Bytes sealed = s.seal();
  std::atomic<int> completed{0}, expired{0};
  std::vector<std::thread> threads;
  // Four threads race complete with the same good approval; take under the lock lets exactly one
  // reach verify, so one succeeds and three see LinkExpired.
  for (int i = 0; i < 4; ++i)
    threads.emplace_back([&] {
      auto r = f.linker.complete(kLinkId, kUser, sealed);
      if (r.ok()) ++completed;
      else if (r.error().kind() == DesktopError::Kind::LinkExpired) ++expired;
    });
  for (auto& t : threads) t.join();
  EXPECT_EQ(completed, 1);
  EXPECT_EQ(expired, 3);
}

// While one completion is inside HPKE open, the other commands still run; a
// link begun meanwhile is not touched by the running completion.
TEST(LinkConcurrency, OpenRunsOutsideTheLock) {
  Fixture f;
  Sealing s = f.begin();
  std::promise<void> release;
  f.crypto->open_entered.emplace();
  auto entered = f.crypto->open_entered->get_future();
  f.crypto->open_release = release.get_future().share();

  std::thread completing([&] { EXPECT_TRUE(f.linker.complete(kLinkId, kUser, s.seal()).ok()); });
  // Once open has been entered, complete has already taken the link, so the slot reads empty and
  // code_url answers expired.
  entered.wait();
  EXPECT_FALSE(f.linker.has_pending());
  EXPECT_EQ(message(f.linker.code_url(kLinkId).error()), kExpired);
  // If the lock were held through open, this begin would block, release would never be set, and
  // the test would hang.
  ASSERT_TRUE(f.linker.begin().ok());
  release.set_value();
  completing.join();
  // The finishing completion drops only the link it took, so the new link from begin is still
  // pending and usable.
  EXPECT_TRUE(f.linker.has_pending());
  EXPECT_TRUE(f.linker.code_url(kLinkId).ok());
}

}  // namespace
}  // namespace quorin::link
