// How every part of the program reports a failure: the failure's message, as
// the user is to read it, absent on success. A function that also gives a
// value fills it through a reference and returns the error beside it.
//
// The class is [[nodiscard]], so a caller that drops a failure does not
// compile; one that means to ignore it says so with (void).
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>

namespace tavrel {

class [[nodiscard]] error {
 public:
  error() = default;
  error(std::nullopt_t) {}
  error(std::string message) : message_(std::move(message)) {}
  error(const char* message) : message_(message) {}

  explicit operator bool() const { return message_.has_value(); }
  bool has_value() const { return message_.has_value(); }
  const std::string& operator*() const { return *message_; }
  std::string& operator*() { return *message_; }
  const std::string* operator->() const { return &*message_; }
  // The message, or fallback on success.
  std::string value_or(std::string_view fallback) const { return message_ ? *message_ : std::string(fallback); }

  bool operator==(const error&) const = default;

 private:
  std::optional<std::string> message_;
};

}  // namespace tavrel
