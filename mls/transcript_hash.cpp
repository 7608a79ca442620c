/*
 * Computes the two transcript hashes by copying the earlier hash into a buffer, writing the TLS
 * encoding of the matching input struct after it, and taking SHA-256 of the whole; encoding and
 * hashing failures come back as protocol errors naming the hash.
 */
#include "mls/transcript_hash.h"

#include "mls/crypto.h"

namespace mls {

ProtocolResult<Bytes> confirmed_transcript_hash(ByteView interim_before, WireFormat wire_format,
                                                const FramedContent& content, ByteView signature) {
  // Non-commit content is refused before anything is encoded.
  if (content.content_type() != ContentType::commit) return protocol_error("transcript hashes cover commits only");
  Bytes input(interim_before.begin(), interim_before.end());
  Writer w(input);
  tls_write(w, ConfirmedTranscriptHashInput{wire_format, content, signature});
  if (!w.ok()) return quorin::Err{codec_failure("confirmed transcript hash", *w.error())};
  return QTRY_MAP(sha256(input), failed("confirmed transcript hash"));
}

ProtocolResult<Bytes> interim_transcript_hash(ByteView confirmed, ByteView confirmation_tag) {
  Bytes input(confirmed.begin(), confirmed.end());
  Writer w(input);
  tls_write(w, InterimTranscriptHashInput{confirmation_tag});
  if (!w.ok()) return quorin::Err{codec_failure("interim transcript hash", *w.error())};
  return QTRY_MAP(sha256(input), failed("interim transcript hash"));
}

}  // namespace mls
