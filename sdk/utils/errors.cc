/*
 * Errors are handles to shared nodes, and a handle without a node means no error. Wrapping adds a
 * new node that points to its cause, so a chain runs from the outermost text inwards; Code and
 * Detailed walk it in that order.
 */
#include "sdk/utils/errors.h"

#include <cxxabi.h>
#include <execinfo.h>

#include <cstdlib>

namespace tcd {
namespace {
// Gives the accessors a string to refer to when there is no node.
const std::string& EmptyText() {
  static const std::string kEmpty;
  return kEmpty;
}
}  // namespace

Error Error::New(std::string text) {
  auto d = std::make_shared<Data>();
  d->text = std::move(text);
  return Error(std::move(d));
}

// The cause's text is not added to `text`; the caller has to include it.
Error Error::Wrap(std::string text, Error cause) {
  auto d = std::make_shared<Data>();
  d->text = std::move(text);
  d->cause = cause.data_;
  return Error(std::move(d));
}

// No error stays no error, so a result can be passed through unchecked.
Error Error::WithStack(Error err) {
  if (!err) return err;
  auto d = std::make_shared<Data>();
  d->text = err.Text();
  d->cause = err.data_;
  // Leaves out the frames of CurrentStack and WithStack themselves.
  d->stack = CurrentStack(2);
  return Error(std::move(d));
}

// A node is made even when `err` is none; its text and cause then stay empty.
Error Error::NewLogError(std::string suggest, int focus, Error err) {
  auto d = std::make_shared<Data>();
  d->log_error = true;
  d->suggest = std::move(suggest);
  d->focus = focus;
  if (err) {
    Error wrapped = WithStack(err);
    d->text = wrapped.Text();
    d->cause = wrapped.data_;
  }
  return Error(std::move(d));
}

const std::string& Error::Text() const { return data_ ? data_->text : EmptyText(); }
Error Error::Cause() const { return data_ ? Error(data_->cause) : Error(); }
const std::string& Error::Stack() const { return data_ ? data_->stack : EmptyText(); }
bool Error::IsLogError() const { return data_ && data_->log_error; }
const std::string& Error::Suggest() const { return data_ ? data_->suggest : EmptyText(); }
int Error::Focus() const { return data_ ? data_->focus : 0; }

// The outermost code wins: 7 wrapped around 5 gives 7.
std::optional<int> Error::Code() const {
  for (const Data* d = data_.get(); d; d = d->cause.get()) {
    if (d->code) return d->code;
  }
  return std::nullopt;
}

// Changes a copy of the node, since other handles may share the original.
Error Error::WithCode(int code) const {
  auto d = std::make_shared<Data>(data_ ? *data_ : Data{});
  d->code = code;
  return Error(std::move(d));
}

std::string Error::Detailed() const {
  // The outermost text (which already holds its causes' texts, as "%w" builds them), then every
  // call stack recorded along the chain.
  std::string out = Text();
  for (const Data* d = data_.get(); d; d = d->cause.get()) {
    if (!d->stack.empty()) {
      out += "\n";
      out += d->stack;
    }
  }
  return out;
}

std::string CurrentStack(int skip) {
  void* frames[64];
  int n = backtrace(frames, 64);
  char** symbols = backtrace_symbols(frames, n);
  std::string out;
  for (int i = skip; i < n && symbols; ++i) {
    std::string line = symbols[i];
    // "binary(mangled+0x12) [0x...]": demangle the function name where possible.
    auto open = line.find('(');
    auto plus = line.find('+', open == std::string::npos ? 0 : open);
    // An entry without a function name, "binary(+0x12)", has nothing to demangle and is kept as it
    // is.
    if (open != std::string::npos && plus != std::string::npos && plus > open + 1) {
      std::string mangled = line.substr(open + 1, plus - open - 1);
      int status = 0;
      char* demangled = abi::__cxa_demangle(mangled.c_str(), nullptr, nullptr, &status);
      // Plain C names such as "main" fail to demangle and keep their text.
      if (status == 0 && demangled) {
        line = line.substr(0, open + 1) + demangled + line.substr(plus);
      }
      std::free(demangled);
    }
    if (!out.empty()) out += "\n";
    out += "\t" + line;
  }
  // The symbols are one allocated block, so the single strings must not be freed.
  std::free(symbols);
  return out;
}

}  // namespace tcd
