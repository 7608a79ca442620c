// Storing key-package bundles (a key package with its two private keys, until
// a Welcome uses it) and external PSKs.
#include <string>
#include <utility>

#include "mls/crypto.h"
#include "mls/group_state.h"

namespace mls {

using quorin::Err;
using quorin::Unit;

namespace detail {

// An upsert: writing an existing ref replaces all four columns instead of failing. The package is
// stored encoded, the private keys as raw bytes, and last_resort as 0 or 1.
GroupResult<Unit> write_key_package(Connection& conn, ByteView ref, const KeyPackageBundle& bundle) {
  Bytes kp = QTRY_MAP(encode(bundle.key_package), [](const CodecError& e) { return from_codec("key package", e); });
  auto st = QTRY_MAP(
      conn.cached("INSERT INTO mls_key_packages (ref, key_package, init_private_key, encryption_private_key,\n"
                  "  last_resort) VALUES (?1, ?2, ?3, ?4, ?5)\n"
                  "ON CONFLICT (ref) DO UPDATE SET key_package = excluded.key_package,\n"
                  "  init_private_key = excluded.init_private_key,\n"
                  "  encryption_private_key = excluded.encryption_private_key, last_resort = excluded.last_resort"),
      from_db);
  QTRY_MAP(st.bind_blob(1, ref), from_db);
  QTRY_MAP(st.bind_blob(2, kp), from_db);
  QTRY_MAP(st.bind_blob(3, bundle.init_private_key.view()), from_db);
  QTRY_MAP(st.bind_blob(4, bundle.encryption_private_key.view()), from_db);
  QTRY_MAP(st.bind_int64(5, bundle.last_resort ? 1 : 0), from_db);
  QTRY_MAP(st.run(), from_db);
  return Unit{};
}

// Returns an empty optional when no row has this ref, and an error on a database or decode
// failure.
GroupResult<std::optional<KeyPackageBundle>> read_key_package(Connection& conn, ByteView ref) {
  auto st = QTRY_MAP(conn.cached("SELECT key_package, init_private_key, encryption_private_key, last_resort\n"
                                 "FROM mls_key_packages WHERE ref = ?1"),
                     from_db);
  QTRY_MAP(st.bind_blob(1, ref), from_db);
  if (!QTRY_MAP(st.step(), from_db)) return std::optional<KeyPackageBundle>();
  KeyPackageBundle b;
  b.key_package =
      QTRY_MAP(decode<KeyPackage>(st.column_blob(0)), [](const CodecError& e) { return from_codec("stored key package", e); });
  b.init_private_key = st.column_secret(1);
  b.encryption_private_key = st.column_secret(2);
  b.last_resort = st.column_int64(3) != 0;
  // X25519 private keys, as they were made. A damaged encryption key would
  // otherwise go into the group its Welcome joins, whose rows would then not
  // load.
  const std::pair<const char*, const SecretBytes*> keys[] = {{"init", &b.init_private_key},
                                                              {"encryption", &b.encryption_private_key}};
  // Both private keys must be kKemKeySize bytes. A wrong-length stored key surfaces here as a
  // protocol error naming the key and its size, before any group uses it.
  for (const auto& [name, key] : keys)
    if (key->size() != kKemKeySize)
      return protocol(std::string("stored key package: ") + name + " private key of " + std::to_string(key->size()) +
                      " bytes");
  return std::optional<KeyPackageBundle>(std::move(b));
}

// A ref with no row is not an error; the statement simply matches nothing.
GroupResult<Unit> delete_key_package(Connection& conn, ByteView ref) {
  auto st = QTRY_MAP(conn.cached("DELETE FROM mls_key_packages WHERE ref = ?1"), from_db);
  QTRY_MAP(st.bind_blob(1, ref), from_db);
  QTRY_MAP(st.run(), from_db);
  return Unit{};
}

// Uses the same convention as read_key_package: an empty optional when psk_id is unknown. No
// length check is made on the stored value.
GroupResult<std::optional<SecretBytes>> read_external_psk(Connection& conn, ByteView psk_id) {
  auto st = QTRY_MAP(conn.cached("SELECT psk FROM mls_external_psks WHERE psk_id = ?1"), from_db);
  QTRY_MAP(st.bind_blob(1, psk_id), from_db);
  if (!QTRY_MAP(st.step(), from_db)) return std::optional<SecretBytes>();
  return std::optional<SecretBytes>(st.column_secret(0));
}

}  // namespace detail

// An upsert: storing under an existing psk_id overwrites the old value.
GroupResult<Unit> store_external_psk(Connection& conn, ByteView psk_id, const SecretBytes& psk) {
  auto st = QTRY_MAP(conn.cached("INSERT INTO mls_external_psks (psk_id, psk) VALUES (?1, ?2)\n"
                                 "ON CONFLICT (psk_id) DO UPDATE SET psk = excluded.psk"),
                     detail::from_db);
  QTRY_MAP(st.bind_blob(1, psk_id), detail::from_db);
  QTRY_MAP(st.bind_blob(2, psk.view()), detail::from_db);
  QTRY_MAP(st.run(), detail::from_db);
  return Unit{};
}

// Goes through read_key_package, so a stored bundle with wrong-size keys yields an error here
// rather than false.
GroupResult<bool> has_key_package(Connection& conn, ByteView ref) {
  auto kp = QTRY(detail::read_key_package(conn, ref));
  return kp.has_value();
}

}  // namespace mls
