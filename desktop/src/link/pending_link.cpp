#include "link/pending_link.h"

namespace quorin::link {

void drop_pending_link(PendingLink link) {
  // clear() zeroes the used bytes now; the wiping allocator zeroes the whole
  // block, spare capacity included, when `link` goes out of scope.
  link.private_key.clear();
  link.secret.clear();
}

}  // namespace quorin::link
