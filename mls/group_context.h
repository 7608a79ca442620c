// The group context: the state every member agrees on in an epoch, mixed into
// the key schedule and signed by members' messages.
#pragma once

#include "mls/codec.h"
#include "mls/extension.h"
#include "mls/wire_types.h"

namespace mls {

// struct {
//     ProtocolVersion version = mls10;
//     CipherSuite cipher_suite;
//     opaque group_id<V>;
//     uint64 epoch;
//     opaque tree_hash<V>;
//     opaque confirmed_transcript_hash<V>;
//     Extension extensions<V>;
// } GroupContext;
struct GroupContext {
  ProtocolVersion version = kMls10;
  CipherSuite cipher_suite = 0;
  Bytes group_id;
  uint64_t epoch = 0;
  Bytes tree_hash;
  Bytes confirmed_transcript_hash;
  ExtensionList extensions;
  MLS_TLS_FIELDS(version, cipher_suite, group_id, epoch, tree_hash, confirmed_transcript_hash, extensions)
  friend bool operator==(const GroupContext&, const GroupContext&) = default;
};

}  // namespace mls
