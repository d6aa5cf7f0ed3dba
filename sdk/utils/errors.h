#pragma once
// Errors are values: an empty Error means success. A non-empty one has a text, an optional cause
// (kept by Wrap, like a "%w" verb), an optional call stack and optional operator hints.

#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace tcd {

class [[nodiscard]] Error {
 public:
  Error() = default;

  // A plain error with the given text.
  static Error New(std::string text);
  // An error with the given text that keeps `cause` as its cause (text is usually built with the
  // cause's text in it, as "%w" does).
  static Error Wrap(std::string text, Error cause);
  // Wraps `err` with the current call stack; the text stays the text of `err`.
  static Error WithStack(Error err);
  // An operator-facing error: suggestion, focus mark, and the wrapped error with its call stack.
  // Its text is the text of `err` (empty when err is empty).
  static Error NewLogError(std::string suggest, int focus, Error err);

  bool ok() const { return data_ == nullptr; }
  explicit operator bool() const { return data_ != nullptr; }

  // The error's text; empty for success.
  const std::string& Text() const;
  // The error that this one wraps, or an empty Error.
  Error Cause() const;
  // The call stack captured when the error was wrapped, if any.
  const std::string& Stack() const;
  // The text followed by the call stacks recorded along the cause chain (the "%+v" form).
  std::string Detailed() const;

  // True when this error itself (not one it wraps) is a LogError.
  bool IsLogError() const;
  const std::string& Suggest() const;
  int Focus() const;

  // An optional numeric code that some layers attach (script conversion, requests).
  std::optional<int> Code() const;
  Error WithCode(int code) const;

 private:
  struct Data {
    std::string text;
    std::shared_ptr<const Data> cause;
    std::string stack;
    bool log_error = false;
    std::string suggest;
    int focus = 0;
    std::optional<int> code;
  };
  explicit Error(std::shared_ptr<const Data> d) : data_(std::move(d)) {}
  std::shared_ptr<const Data> data_;
};

// The current call stack, one frame per line (best effort, symbol names where available).
std::string CurrentStack(int skip = 1);

}  // namespace tcd
