#pragma once
// A formatter for the printf-style texts of this system, with the verbs they use:
//   %s text, %d integer, %f decimal (6 places unless a precision is given), %v natural form,
//   %+v natural form with member names / error causes, %w error text, %x %X hex, %q quoted, %t
//   bool,
//   %% a percent sign. A missing value prints as "<nil>".
// Width, precision and the flags "-", "0", "+", " " are honoured for numbers and texts.

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "sdk/utils/errors.h"

namespace tcd {

class FmtArg {
 public:
  enum class Kind { kNil, kBool, kInt, kUint, kFloat, kText, kError, kCustom };
  // A custom value prints itself; `plus` is true for "%+v".
  using Printer = std::function<std::string(bool plus)>;

  FmtArg() : kind_(Kind::kNil) {}
  FmtArg(std::nullptr_t) : kind_(Kind::kNil) {}
  FmtArg(bool b) : kind_(Kind::kBool), i_(b) {}
  template <class T,
            std::enable_if_t<
                std::is_integral_v<T> && !std::is_same_v<T, bool> && std::is_signed_v<T>, int> = 0>
  FmtArg(T v) : kind_(Kind::kInt), i_(v) {}
  template <class T, std::enable_if_t<std::is_integral_v<T> && !std::is_same_v<T, bool> &&
                                          std::is_unsigned_v<T>,
                                      int> = 0>
  FmtArg(T v) : kind_(Kind::kUint), u_(v) {}
  FmtArg(float v) : kind_(Kind::kFloat), f_(v), f32_(true) {}
  FmtArg(double v) : kind_(Kind::kFloat), f_(v) {}
  FmtArg(const char* s) : kind_(s ? Kind::kText : Kind::kNil), s_(s ? s : "") {}
  FmtArg(std::string_view s) : kind_(Kind::kText), s_(s) {}
  FmtArg(const std::string& s) : kind_(Kind::kText), s_(s) {}
  FmtArg(const Error& e) : kind_(e ? Kind::kError : Kind::kNil), e_(e) {}
  template <class T>
  FmtArg(const std::optional<T>& o) : FmtArg(o ? FmtArg(*o) : FmtArg()) {}

  static FmtArg Custom(Printer p) {
    FmtArg a;
    a.kind_ = Kind::kCustom;
    a.printer_ = std::move(p);
    return a;
  }

  Kind kind() const { return kind_; }
  bool b() const { return i_ != 0; }
  int64_t i() const { return i_; }
  uint64_t u() const { return u_; }
  double f() const { return f_; }
  bool f32() const { return f32_; }
  const std::string& s() const { return s_; }
  const Error& e() const { return e_; }
  const Printer& printer() const { return printer_; }

 private:
  Kind kind_;
  int64_t i_ = 0;
  uint64_t u_ = 0;
  double f_ = 0;
  bool f32_ = false;
  std::string s_;
  Error e_;
  Printer printer_;
};

std::string FormatArgs(std::string_view format, const std::vector<FmtArg>& args);

template <class... A>
std::string Sprintf(std::string_view format, const A&... args) {
  return FormatArgs(format, std::vector<FmtArg>{FmtArg(args)...});
}

// The natural ("%v") form of a float: shortest round-trip digits, exponent form ("1e+06") when
// the decimal exponent is < -4 or >= 6, as Go's %v prints floats.
std::string FormatFloatNatural(double v, bool f32 = false);

// Quotes a text with double quotes and escapes, as "%q" does.
std::string QuoteText(std::string_view s);

}  // namespace tcd
