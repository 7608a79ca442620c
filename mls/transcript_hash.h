// The two transcript hashes that chain every commit of a group: the
// confirmed hash covers each commit up to its signature, the interim hash
// adds the commit's confirmation tag. Both start empty at epoch 0.
#pragma once

#include "mls/bytes.h"
#include "mls/framing.h"
#include "mls/protocol_error.h"

namespace mls {

// Hash(interim_before || ConfirmedTranscriptHashInput{wire_format, content, signature})
ProtocolResult<Bytes> confirmed_transcript_hash(ByteView interim_before, WireFormat wire_format,
                                                const FramedContent& content, ByteView signature);

// Hash(confirmed || InterimTranscriptHashInput{confirmation_tag})
ProtocolResult<Bytes> interim_transcript_hash(ByteView confirmed, ByteView confirmation_tag);

}  // namespace mls
