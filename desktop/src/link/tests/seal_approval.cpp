// link_seal_approval: plays the phone in end-to-end tests. Seals an approval
// to a link's public key and prints the sealed bytes in base64url.
//   link_seal_approval PUBLIC_KEY LINK_ID SECRET PLAINTEXT
// PUBLIC_KEY and SECRET are base64url as the link code URL carries them.
#include <iostream>

#include "ipc/base64url.h"
#include "link/linker.h"
#include "mls/hpke.h"
#include "mls/update_path.h"

int main(int argc, char** argv) {
  using namespace quorin;
  if (argc != 5) {
    std::cerr << "usage: link_seal_approval PUBLIC_KEY LINK_ID SECRET PLAINTEXT\n";
    return 2;
  }
  auto public_key = ipc::b64url_decode(argv[1]);
  auto secret = ipc::b64url_decode(argv[3]);
  if (!public_key.ok() || !secret.ok()) {
    std::cerr << "PUBLIC_KEY and SECRET must be base64url\n";
    return 2;
  }
  const std::string link_id = argv[2];
  mls::Bytes aad(link_id.begin(), link_id.end());
  aad.insert(aad.end(), secret->begin(), secret->end());
  auto sealed = mls::hpke_seal(*public_key, mls::as_bytes(link::kLinkInfo), aad, mls::as_bytes(argv[4]));
  if (!sealed.ok()) {
    std::cerr << "seal: " << sealed.error().text() << "\n";
    return 1;
  }
  auto bytes = mls::encode(mls::HPKECiphertext{sealed->enc, sealed->ciphertext});
  if (!bytes.ok()) {
    std::cerr << "encode: " << bytes.error().text() << "\n";
    return 1;
  }
  std::cout << ipc::b64url_encode(*bytes) << "\n";
  return 0;
}
