// Per-operation cost of the MLS library's cryptography next to OpenSSL's own
// primitive underneath it, which is the floor: what is left above the floor
// is key parsing, label encoding and allocation in the library.
//
// Prints one line per operation: nanoseconds per call for the library and for
// the raw primitive, and their ratio.
#include <openssl/evp.h>

#include <chrono>
#include <cstdio>
#include <functional>
#include <string>

#include "mls/crypto.h"
#include "mls/hpke.h"
#include "mls/openssl_handles.h"

namespace {

using Clock = std::chrono::steady_clock;

// Runs `op` in rounds until about `budget` has passed; nanoseconds per call.
double ns_per_op(const std::function<void()>& op, std::chrono::milliseconds budget = std::chrono::milliseconds(400)) {
  for (int i = 0; i < 50; ++i) op();  // warm caches and lazy look-ups
  size_t calls = 0;
  const auto start = Clock::now();
  auto now = start;
  for (size_t batch = 64; now - start < budget; batch *= 2) {
    for (size_t i = 0; i < batch; ++i) op();
    calls += batch;
    now = Clock::now();
  }
  return std::chrono::duration<double, std::nano>(now - start).count() / static_cast<double>(calls);
}

void row(const char* name, double lib, double floor) {
  std::printf("%-34s %10.0f ns %10.0f ns %7.2fx\n", name, lib, floor, lib / floor);
}

[[noreturn]] void die(const char* what) {
  std::fprintf(stderr, "benchmark set-up failed: %s\n", what);
  std::exit(1);
}

template <typename T>
T must(mls::CryptoResult<T> r, const char* what) {
  if (!r) die(what);
  return std::move(r).value();
}

}  // namespace

int main() {
  using namespace mls;
  const Bytes content(64, 0x42);

  // --- Ed25519 ---
  SignatureKeyPair signer = must(SignatureKeyPair::generate(), "key pair");
  const Bytes sig = must(sign_with_label(signer.private_key, "LeafNodeTBS", content), "sign");
  ossl::Pkey raw_priv(EVP_PKEY_new_raw_private_key(EVP_PKEY_ED25519, nullptr, signer.private_key.data(), 32));
  ossl::Pkey raw_pub(EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr, signer.public_key.data(), 32));
  if (!raw_priv || !raw_pub) die("raw keys");
  auto raw_sign = [&] {
    ossl::MdCtx ctx(EVP_MD_CTX_new());
    uint8_t out[64];
    size_t n = sizeof out;
    EVP_DigestSignInit_ex(ctx.get(), nullptr, nullptr, nullptr, nullptr, raw_priv.get(), nullptr);
    EVP_DigestSign(ctx.get(), out, &n, content.data(), content.size());
  };
  auto raw_verify = [&] {
    ossl::MdCtx ctx(EVP_MD_CTX_new());
    EVP_DigestVerifyInit_ex(ctx.get(), nullptr, nullptr, nullptr, nullptr, raw_pub.get(), nullptr);
    if (EVP_DigestVerify(ctx.get(), sig.data(), sig.size(), content.data(), content.size()) != 0) {
      // The signature covers the labelled content, so the raw check fails;
      // the cost is the same.
    }
  };

  // --- X25519 (the floor of HPKE: seal is a key generation and one DH, open
  // one DH and one public-key derivation) ---
  HpkeKeyPair recipient = must(hpke_generate_key_pair(), "hpke key pair");
  ossl::Pkey x_priv(EVP_PKEY_new_raw_private_key(EVP_PKEY_X25519, nullptr, recipient.private_key.data(), 32));
  ossl::Pkey x_pub(EVP_PKEY_new_raw_public_key(EVP_PKEY_X25519, nullptr, recipient.public_key.data(), 32));
  if (!x_priv || !x_pub) die("x25519 keys");
  auto raw_dh = [&] {
    ossl::PkeyCtx ctx(EVP_PKEY_CTX_new_from_pkey(nullptr, x_priv.get(), nullptr));
    uint8_t out[32];
    size_t n = sizeof out;
    EVP_PKEY_derive_init(ctx.get());
    EVP_PKEY_derive_set_peer(ctx.get(), x_pub.get());
    EVP_PKEY_derive(ctx.get(), out, &n);
  };
  auto raw_keygen = [&] {
    ossl::PkeyCtx ctx(EVP_PKEY_CTX_new_id(EVP_PKEY_X25519, nullptr));
    EVP_PKEY* k = nullptr;
    EVP_PKEY_keygen_init(ctx.get());
    EVP_PKEY_keygen(ctx.get(), &k);
    EVP_PKEY_free(k);
  };
  const Bytes info(16, 0x01);
  const Bytes pt(64, 0x33);
  const HpkeSealed sealed = must(hpke_seal(recipient.public_key, info, {}, pt), "hpke seal");

  // --- HMAC and AES-GCM (the floor of ExpandWithLabel and of HPKE's AEAD) ---
  const SecretBytes secret(ByteView(content.data(), 32));
  const Bytes kdf_context(32, 0x07);
  EVP_MAC* mac = EVP_MAC_fetch(nullptr, "HMAC", nullptr);
  char digest[] = "SHA256";
  OSSL_PARAM params[] = {OSSL_PARAM_construct_utf8_string("digest", digest, 0), OSSL_PARAM_construct_end()};
  ossl::MacCtx keyed(EVP_MAC_CTX_new(mac));
  EVP_MAC_init(keyed.get(), secret.data(), secret.size(), params);
  auto raw_hmac = [&] {
    // One keyed HMAC over a short input: what one Expand of 32 bytes needs at
    // the least, since every call brings its own secret.
    uint8_t out[32];
    size_t n = 0;
    EVP_MAC_init(keyed.get(), secret.data(), secret.size(), nullptr);
    EVP_MAC_update(keyed.get(), kdf_context.data(), kdf_context.size());
    EVP_MAC_final(keyed.get(), out, &n, sizeof out);
  };
  const EVP_CIPHER* gcm = EVP_CIPHER_fetch(nullptr, "AES-128-GCM", nullptr);
  const uint8_t key[16] = {1}, nonce[12] = {2};
  ossl::CipherCtx gcm_ctx(EVP_CIPHER_CTX_new());
  auto raw_gcm = [&] {
    uint8_t out[64 + 16];
    int n = 0;
    EVP_EncryptInit_ex2(gcm_ctx.get(), gcm, key, nonce, nullptr);
    EVP_EncryptUpdate(gcm_ctx.get(), out, &n, pt.data(), static_cast<int>(pt.size()));
    EVP_EncryptFinal_ex(gcm_ctx.get(), out + n, &n);
    EVP_CIPHER_CTX_ctrl(gcm_ctx.get(), EVP_CTRL_AEAD_GET_TAG, 16, out + 64);
  };

  const double dh = ns_per_op(raw_dh);
  const double keygen = ns_per_op(raw_keygen);
  const double hmac = ns_per_op(raw_hmac);
  const double aead = ns_per_op(raw_gcm);

  std::printf("%-34s %13s %13s %8s\n", "operation (64-byte input)", "library", "floor", "ratio");
  const double sign_floor = ns_per_op(raw_sign);
  row("SignWithLabel (Ed25519, seed)",
      ns_per_op([&] { (void)sign_with_label(signer.private_key, "LeafNodeTBS", content); }), sign_floor);
  row("SignWithLabel (Ed25519, key pair)",
      ns_per_op([&] { (void)sign_with_label(signer, "LeafNodeTBS", content); }), sign_floor);
  row("VerifyWithLabel (Ed25519)",
      ns_per_op([&] { (void)verify_with_label(signer.public_key, "LeafNodeTBS", content, sig); }),
      ns_per_op(raw_verify));
  // HPKE's key schedule is a dozen HMACs on top of the curve work.
  row("HPKE single-shot seal", ns_per_op([&] { (void)hpke_seal(recipient.public_key, info, {}, pt); }),
      keygen + dh + aead);
  row("HPKE single-shot open (private key)",
      ns_per_op([&] { (void)hpke_open(sealed.enc, recipient.private_key, info, {}, sealed.ciphertext); }),
      dh + aead);
  row("HPKE single-shot open (key pair)",
      ns_per_op([&] { (void)hpke_open(sealed.enc, recipient, info, {}, sealed.ciphertext); }), dh + aead);
  row("ExpandWithLabel (32 bytes out)",
      ns_per_op([&] { (void)expand_with_label(secret, "ExpandWithLabel", kdf_context, 32); }), hmac);
  row("AEAD seal (AES-128-GCM)", ns_per_op([&] { (void)aead_seal(ByteView(key), ByteView(nonce), {}, pt); }), aead);
  std::printf("\nfloors: X25519 derive %.0f ns, X25519 keygen %.0f ns, keyed HMAC %.0f ns, AES-GCM %.0f ns\n", dh,
              keygen, hmac, aead);
  EVP_MAC_free(mac);
  return 0;
}
