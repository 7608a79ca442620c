// The TLS presentation-language codec of MLS (RFC 9420 section 2.1): big-endian
// integers, opaque vectors and vectors of structures behind the variable-length
// (QUIC-style) length prefix, optional<T>, closed enumerations, and variants
// selected by a tag.
//
// A wire structure declares its fields once with MLS_TLS_FIELDS, in wire order;
// the encoded size, the writer and the reader all walk that one declaration.
// Structures whose layout depends on a field of another structure (framing,
// auth data) specialise `Codec<T>` by hand in their own file.
//
// Reading is strict, because two encodings of one value would let a peer make
// one message hash two ways: length prefixes must be minimal, optional presence
// bytes are 0 or 1, closed enumerations refuse unknown values. A length prefix
// is checked against the remaining input before anything is allocated, so a
// hostile length costs nothing. Readers and writers keep the first error and
// turn every later step into a no-op, so decoders need no error plumbing per
// field; the caller looks at the error once, at the end.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <variant>
#include <vector>

#include "base/result.h"
#include "mls/bytes.h"

namespace mls {

// The codec's error. Its text form is the name, followed for the kinds that
// carry something by that detail in parentheses: a text in double quotes with
// quotes and backslashes escaped, a number bare, e.g. `UnknownValue(6)` or
// `DecodingError("MlsMessage protocol version is not 1.0")`.
class CodecError {
 public:
  enum class Kind : uint8_t {
    EncodingError,        // text
    InvalidVectorLength,  // nothing
    InvalidWriteLength,   // text
    InvalidInput,         // nothing
    DecodingError,        // text
    EndOfStream,          // nothing
    TrailingData,         // nothing
    UnknownValue,         // number
    LibraryError,         // nothing
  };

  static CodecError encoding_error(std::string detail) { return {Kind::EncodingError, std::move(detail)}; }
  static CodecError invalid_vector_length() { return {Kind::InvalidVectorLength}; }
  static CodecError invalid_write_length(std::string detail) {
    return {Kind::InvalidWriteLength, std::move(detail)};
  }
  static CodecError invalid_input() { return {Kind::InvalidInput}; }
  static CodecError decoding_error(std::string detail) { return {Kind::DecodingError, std::move(detail)}; }
  static CodecError end_of_stream() { return {Kind::EndOfStream}; }
  static CodecError trailing_data() { return {Kind::TrailingData}; }
  static CodecError unknown_value(uint64_t value) { return {Kind::UnknownValue, {}, value}; }
  static CodecError library_error() { return {Kind::LibraryError}; }

  Kind kind() const { return kind_; }
  const std::string& detail() const { return detail_; }
  uint64_t value() const { return value_; }

  std::string_view name() const;
  std::string text() const;

  friend bool operator==(const CodecError&, const CodecError&) = default;

 private:
  CodecError(Kind kind, std::string detail = {}, uint64_t value = 0)
      : kind_(kind), detail_(std::move(detail)), value_(value) {}
  Kind kind_;
  std::string detail_;
  uint64_t value_;
};

template <typename T>
using CodecResult = quorin::Result<T, CodecError>;

// The largest length a variable-length prefix can carry: 2^30 - 1.
inline constexpr size_t kMaxVarint = (size_t{1} << 30) - 1;

// Bytes of the shortest prefix for `n`: 1 below 64, 2 below 16384, else 4
// (a length above kMaxVarint cannot be written; the writer reports it).
constexpr size_t varint_size(size_t n) { return n < 64 ? 1 : n < 16384 ? 2 : 4; }

// Reads one wire value from a byte view. The reader can be narrowed to the
// bytes of one vector (`enter`/`leave`), so element loops stop at its end.
class Reader {
 public:
  explicit Reader(ByteView data) : data_(data.data()), end_(data.size()) {}

  bool ok() const { return !error_.has_value(); }
  const std::optional<CodecError>& error() const { return error_; }
  // Keeps the first error only.
  void fail(CodecError e) {
    if (!error_) error_ = std::move(e);
  }

  size_t position() const { return pos_; }
  size_t remaining() const { return ok() ? end_ - pos_ : 0; }
  bool at_end() const { return !ok() || pos_ == end_; }

  // The next n bytes, or nullptr (and EndOfStream) when fewer remain.
  const uint8_t* take(size_t n) {
    if (!ok()) return nullptr;
    if (n > end_ - pos_) {
      fail(CodecError::end_of_stream());
      return nullptr;
    }
    const uint8_t* p = data_ + pos_;
    pos_ += n;
    return p;
  }

  template <typename U>
  U read_uint() {
    const uint8_t* p = take(sizeof(U));
    if (!p) return 0;
    U v = 0;
    for (size_t i = 0; i < sizeof(U); ++i) v = static_cast<U>((v << 8) | p[i]);
    return v;
  }

  // A variable-length prefix in its shortest form.
  size_t read_varint();

  // Reads a length prefix and narrows the reader to that many bytes; returns
  // the outer end for `leave`. A length beyond the input is EndOfStream.
  size_t enter() {
    size_t n = read_varint();
    size_t outer = end_;
    if (ok() && n > end_ - pos_) fail(CodecError::end_of_stream());
    if (ok()) end_ = pos_ + n;
    return outer;
  }
  // Restores the outer end. An element that stopped short of the vector's end
  // cannot happen (element loops run to the end), so nothing is checked here.
  void leave(size_t outer) {
    if (ok()) end_ = outer;
  }

 private:
  const uint8_t* data_;
  size_t pos_ = 0;
  size_t end_;
  std::optional<CodecError> error_;
};

// Appends wire values to a byte string and counts what it wrote.
class Writer {
 public:
  explicit Writer(Bytes& out) : out_(out) {}

  bool ok() const { return !error_.has_value(); }
  const std::optional<CodecError>& error() const { return error_; }
  void fail(CodecError e) {
    if (!error_) error_ = std::move(e);
  }
  // Bytes written by this writer.
  size_t written() const { return written_; }

  template <typename U>
  void write_uint(U v) {
    if (!ok()) return;
    const size_t at = out_.size();
    out_.resize(at + sizeof(U));
    for (size_t i = 0; i < sizeof(U); ++i) out_[at + i] = static_cast<uint8_t>(v >> (8 * (sizeof(U) - 1 - i)));
    written_ += sizeof(U);
  }
  void write_bytes(ByteView v) {
    if (!ok()) return;
    out_.insert(out_.end(), v.begin(), v.end());
    written_ += v.size();
  }
  // The shortest prefix for n; n above kMaxVarint is InvalidVectorLength.
  void write_varint(size_t n);

 private:
  Bytes& out_;
  size_t written_ = 0;
  std::optional<CodecError> error_;
};

// ---------------------------------------------------------------------------
// Codec<T>: size, write and read of one wire type.

template <typename T, typename = void>
struct Codec;

// Declares a structure's fields in wire order; see the file comment.
#define MLS_TLS_FIELDS(...)                                  \
  template <typename F>                                      \
  decltype(auto) tls_fields(F&& f) {                         \
    return f(__VA_ARGS__);                                   \
  }                                                          \
  template <typename F>                                      \
  decltype(auto) tls_fields(F&& f) const {                   \
    return f(__VA_ARGS__);                                   \
  }

// The same for encode-only views (signed and hashed inputs that borrow their
// fields from other structures).
#define MLS_TLS_CONST_FIELDS(...)                            \
  template <typename F>                                      \
  decltype(auto) tls_fields(F&& f) const {                   \
    return f(__VA_ARGS__);                                   \
  }

template <typename T>
concept TlsStruct = requires(T& t) { t.tls_fields([](auto&&...) {}); };

template <typename T>
size_t tls_size(const T& v) {
  return Codec<T>::size(v);
}
template <typename T>
void tls_write(Writer& w, const T& v) {
  Codec<T>::write(w, v);
}
template <typename T>
void tls_read(Reader& r, T& v) {
  Codec<T>::read(r, v);
}

// Unsigned integers: fixed width, big-endian.
template <typename U>
struct Codec<U, std::enable_if_t<std::is_integral_v<U> && std::is_unsigned_v<U>>> {
  static size_t size(U) { return sizeof(U); }
  static void write(Writer& w, U v) { w.write_uint(v); }
  static void read(Reader& r, U& v) { v = r.read_uint<U>(); }
};

// Closed enumerations: an enum type E declares its known values with
// `constexpr bool tls_known(E)` beside it; any other value is UnknownValue.
template <typename E>
struct Codec<E, std::enable_if_t<std::is_enum_v<E>>> {
  using U = std::underlying_type_t<E>;
  static size_t size(E) { return sizeof(U); }
  static void write(Writer& w, E v) { w.write_uint(static_cast<U>(v)); }
  static void read(Reader& r, E& v) {
    U raw = r.read_uint<U>();
    if (!r.ok()) return;
    v = static_cast<E>(raw);
    if (!tls_known(v)) r.fail(CodecError::unknown_value(raw));
  }
};

// opaque<V>
template <>
struct Codec<Bytes> {
  static size_t size(const Bytes& v) { return varint_size(v.size()) + v.size(); }
  static void write(Writer& w, const Bytes& v) {
    w.write_varint(v.size());
    w.write_bytes(v);
  }
  static void read(Reader& r, Bytes& v) {
    size_t n = r.read_varint();
    const uint8_t* p = r.take(n);
    if (r.ok()) v.assign(p, p + n);
  }
};

// opaque<V> borrowed from elsewhere; encode-only.
template <>
struct Codec<ByteView> {
  static size_t size(ByteView v) { return varint_size(v.size()) + v.size(); }
  static void write(Writer& w, ByteView v) {
    w.write_varint(v.size());
    w.write_bytes(v);
  }
};

// opaque<V> holding key material.
template <>
struct Codec<SecretBytes> {
  static size_t size(const SecretBytes& v) { return varint_size(v.size()) + v.size(); }
  static void write(Writer& w, const SecretBytes& v) {
    w.write_varint(v.size());
    w.write_bytes(v.view());
  }
  static void read(Reader& r, SecretBytes& v) {
    size_t n = r.read_varint();
    const uint8_t* p = r.take(n);
    if (r.ok()) v = SecretBytes(ByteView(p, n));
  }
};

// opaque[N]
template <size_t N>
struct Codec<std::array<uint8_t, N>> {
  static size_t size(const std::array<uint8_t, N>&) { return N; }
  static void write(Writer& w, const std::array<uint8_t, N>& v) { w.write_bytes(v); }
  static void read(Reader& r, std::array<uint8_t, N>& v) {
    if (const uint8_t* p = r.take(N)) std::copy(p, p + N, v.begin());
  }
};

// T<V>: the prefix counts bytes, not elements. Elements are read until the
// vector's bytes are used up; nothing is reserved from the claimed length.
template <typename T>
struct Codec<std::vector<T>, std::enable_if_t<!std::is_same_v<T, uint8_t>>> {
  static size_t content_size(const std::vector<T>& v) {
    size_t n = 0;
    for (const T& e : v) n += tls_size(e);
    return n;
  }
  static size_t size(const std::vector<T>& v) {
    size_t n = content_size(v);
    return varint_size(n) + n;
  }
  static void write(Writer& w, const std::vector<T>& v) {
    w.write_varint(content_size(v));
    for (const T& e : v) tls_write(w, e);
  }
  static void read(Reader& r, std::vector<T>& v) {
    v.clear();
    size_t outer = r.enter();
    while (r.ok() && !r.at_end()) {
      const size_t before = r.position();
      v.emplace_back();
      tls_read(r, v.back());
      // Every wire element takes at least one byte; one that took none would
      // loop here for ever.
      if (r.ok() && r.position() == before) r.fail(CodecError::decoding_error("a vector element of no bytes"));
    }
    r.leave(outer);
  }
};

// optional<T>: a presence byte of 0 or 1.
template <typename T>
struct Codec<std::optional<T>> {
  static size_t size(const std::optional<T>& v) { return 1 + (v ? tls_size(*v) : 0); }
  static void write(Writer& w, const std::optional<T>& v) {
    w.write_uint<uint8_t>(v ? 1 : 0);
    if (v) tls_write(w, *v);
  }
  static void read(Reader& r, std::optional<T>& v) {
    uint8_t present = r.read_uint<uint8_t>();
    if (!r.ok()) return;
    if (present == 0) {
      v.reset();
    } else if (present == 1) {
      v.emplace();
      tls_read(r, *v);
    } else {
      r.fail(CodecError::decoding_error("optional presence byte is " + std::to_string(present) +
                                        ", not 0 or 1"));
    }
  }
};

// Structures declared with MLS_TLS_FIELDS.
template <TlsStruct T>
struct Codec<T> {
  static size_t size(const T& v) {
    return v.tls_fields([](const auto&... f) { return (size_t{0} + ... + tls_size(f)); });
  }
  static void write(Writer& w, const T& v) {
    v.tls_fields([&w](const auto&... f) { (tls_write(w, f), ...); });
  }
  static void read(Reader& r, T& v) {
    v.tls_fields([&r](auto&&... f) { (tls_read(r, f), ...); });
  }
};

// ---------------------------------------------------------------------------
// Variants selected by a tag: `select<tag0, tag1, ...>(variant)` in a field
// list writes the tag of the held alternative, then the alternative; the
// tags name the variant's alternatives in order. A variant may end with one
// more alternative derived from `UnknownSelect<Tag>`: it takes any other tag
// and carries its body as opaque<V>, so types this library does not know
// (proposals, credentials) travel unchanged. Without one, an unknown tag is
// UnknownValue.

template <typename Tag>
struct UnknownSelect {
  Tag type{};
  Bytes data;
  MLS_TLS_FIELDS(data)
  friend bool operator==(const UnknownSelect&, const UnknownSelect&) = default;
};

template <typename Variant, auto... Tags>
struct SelectRef {
  Variant& v;
};

template <auto... Tags, typename Variant>
SelectRef<Variant, Tags...> select(Variant& v) {
  return {v};
}

template <typename T, bool = std::is_enum_v<T>>
struct RawOf {
  using type = T;
};
template <typename T>
struct RawOf<T, true> {
  using type = std::underlying_type_t<T>;
};

template <typename Variant, auto... Tags>
struct Codec<SelectRef<Variant, Tags...>> {
  using V = std::remove_const_t<Variant>;
  using Tag = std::common_type_t<decltype(Tags)...>;
  static constexpr std::array<Tag, sizeof...(Tags)> kTags{Tags...};
  static constexpr size_t kKnown = sizeof...(Tags);
  static constexpr bool kHasUnknown = std::variant_size_v<V> == kKnown + 1;
  static_assert(std::variant_size_v<V> == kKnown || kHasUnknown, "one tag per alternative");

  static size_t size(const SelectRef<Variant, Tags...>& s) {
    return sizeof(Tag) + std::visit([](const auto& alt) { return tls_size(alt); }, s.v);
  }
  static void write(Writer& w, const SelectRef<Variant, Tags...>& s) {
    size_t i = s.v.index();
    if constexpr (kHasUnknown) {
      if (i == kKnown) {
        const auto& u = std::get<kKnown>(s.v);
        tls_write(w, u.type);
        tls_write(w, u);
        return;
      }
    }
    tls_write(w, kTags[i]);
    std::visit([&w](const auto& alt) { tls_write(w, alt); }, s.v);
  }
  static void read(Reader& r, SelectRef<Variant, Tags...>& s) {
    using U = typename RawOf<Tag>::type;
    U raw = r.read_uint<U>();
    if (!r.ok()) return;
    Tag tag = static_cast<Tag>(raw);
    if (!read_known(r, s.v, tag, std::make_index_sequence<kKnown>{})) {
      if constexpr (kHasUnknown) {
        auto& u = s.v.template emplace<kKnown>();
        u.type = tag;
        tls_read(r, u);
      } else {
        r.fail(CodecError::unknown_value(raw));
      }
    }
  }

 private:
  template <size_t... I>
  static bool read_known(Reader& r, V& v, Tag tag, std::index_sequence<I...>) {
    return ((kTags[I] == tag ? (tls_read(r, v.template emplace<I>()), true) : false) || ...);
  }
};

// ---------------------------------------------------------------------------
// Whole values.

// The exact encoded length.
template <typename T>
size_t encoded_size(const T& v) {
  return tls_size(v);
}

// Encodes into one buffer reserved at the exact length. Fails when a vector is
// too long, or when the writer's count and the output disagree.
template <typename T>
CodecResult<Bytes> encode(const T& v) {
  Bytes out;
  out.reserve(encoded_size(v));
  Writer w(out);
  tls_write(w, v);
  if (!w.ok()) return quorin::Err{*w.error()};
  if (w.written() != out.size())
    return quorin::Err{CodecError::encoding_error("Expected that " + std::to_string(w.written()) +
                                                  " bytes were written but the output holds " +
                                                  std::to_string(out.size()) + " bytes")};
  return out;
}

// Decodes exactly one value from the whole input; bytes left over are
// TrailingData.
template <typename T>
CodecResult<T> decode(ByteView data) {
  Reader r(data);
  T v{};
  tls_read(r, v);
  if (!r.ok()) return quorin::Err{*r.error()};
  if (!r.at_end()) return quorin::Err{CodecError::trailing_data()};
  return v;
}

}  // namespace mls
