/*
 * Fills a buffer from getrandom in chunks, retrying on interruption and wiping all of it on any
 * other failure.
 */
#include "core/random.h"

#include <openssl/crypto.h>
#include <sys/random.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

namespace quorin::core {

Result<Unit, std::string> system_random(std::span<uint8_t> out) {
  size_t done = 0;
  while (done < out.size()) {
    size_t want = std::min<size_t>(256, out.size() - done);
    ssize_t got = ::getrandom(out.data() + done, want, 0);
    if (got < 0) {
      if (errno == EINTR) continue;
      int err = errno;
      OPENSSL_cleanse(out.data(), out.size());
      char buf[256];
      return Err{std::string(strerror_r(err, buf, sizeof buf))};
    }
    // getrandom may return fewer bytes than asked, so the loop goes on from where it stopped.
    done += static_cast<size_t>(got);
  }
  return Unit{};
}

}  // namespace quorin::core
