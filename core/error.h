// CoreError: the one error type of every device-core operation. The command
// bridge turns it into the IPC error object from its stable code and its
// display text. An error owns its texts.
#pragma once

#include <string>
#include <string_view>

#include "base/result.h"

namespace quorin::core {

class CoreError {
 public:
  // The order is the variant index; codes and texts are looked up by it.
  enum class Kind {
    InvalidInput = 0,      // one text
    IdentityMismatch = 1,  // stored identity, requested identity
    WrongDatabaseKey = 2,  // nothing
    UnknownGroup = 3,      // nothing
    Mls = 4,               // one text
    Storage = 5,           // one text
  };

  static CoreError invalid_input(std::string text) { return {Kind::InvalidInput, std::move(text)}; }
  static CoreError identity_mismatch(std::string stored, std::string requested) {
    return {Kind::IdentityMismatch, std::move(stored), std::move(requested)};
  }
  static CoreError wrong_database_key() { return {Kind::WrongDatabaseKey}; }
  static CoreError unknown_group() { return {Kind::UnknownGroup}; }
  static CoreError mls(std::string text) { return {Kind::Mls, std::move(text)}; }
  static CoreError storage(std::string text) { return {Kind::Storage, std::move(text)}; }

  Kind kind() const { return kind_; }
  // The carried texts; empty for variants that carry fewer.
  const std::string& text() const { return first_; }
  const std::string& second_text() const { return second_; }

  friend bool operator==(const CoreError&, const CoreError&) = default;

 private:
  CoreError(Kind k, std::string a = {}, std::string b = {})
      : kind_(k), first_(std::move(a)), second_(std::move(b)) {}
  Kind kind_;
  std::string first_;
  std::string second_;
};

// "invalid_input", "identity_mismatch", "database_key", "unknown_group",
// "protocol" or "storage".
std::string_view core_error_code(const CoreError& e);
// The display text, e.g. "invalid input: group id must not be empty".
std::string core_error_message(const CoreError& e);

template <typename T>
using CoreResult = Result<T, CoreError>;

// The UTF-8 check of text that arrives as bytes; fails with the texts
// "invalid utf-8 sequence of {} bytes from index {}" or
// "incomplete utf-8 byte sequence from index {}".
CoreResult<std::string> utf8_text(std::string_view bytes);

}  // namespace quorin::core
