/*
 * Turns V8 values into UTF-8 text, sets properties and runs script source, handing engine
 * exceptions back as strings or Error values. RunScriptText compiles and runs; on failure
 * ExceptionError builds the message from the thrown value, the engine's location and, for library
 * code, the calling frame found by FirstScriptFrame. No function here opens a HandleScope, so the
 * caller needs one open, and the handle returned through `result` lives in it.
 */
#include "internal/service/script/v8_util.h"

#include <cstdint>
#include <cstring>
#include <string_view>

#include "sdk/utils/format.h"

namespace tcd::script {

namespace {

// ORs all bytes together and tests the top bits once at the end. Eleven bytes take one 8-byte
// round and three single ones; a Latin-1 0xE9 among them leaves a 0x80 bit set, so the answer is
// false. Empty text gives true.
bool IsAscii(std::string_view text) {
  const char* p = text.data();
  size_t n = text.size();
  uint64_t high = 0;
  for (; n >= 8; p += 8, n -= 8) {
    uint64_t word;
    // memcpy because the text need not be aligned for uint64_t. Byte order does not matter, as the
    // mask tests the same bit in each byte.
    std::memcpy(&word, p, 8);
    high |= word;
  }
  for (; n > 0; ++p, --n) high |= static_cast<unsigned char>(*p);
  return (high & 0x8080808080808080ULL) == 0;
}

}  // namespace

std::string ToUtf8(v8::Isolate* isolate, v8::Local<v8::Value> value) {
  if (value.IsEmpty()) return std::string();
  if (value->IsString()) {
    // Written straight into the result: Utf8Value would make a copy of its own first.
    auto s = value.As<v8::String>();
    if (s->IsOneByte()) {
      // Latin-1 text, mostly ASCII (JSON of usual results): copied as it is in one pass, unless a
      // character beyond ASCII needs two bytes in UTF-8.
      const int length = s->Length();
      std::string ascii(static_cast<size_t>(length), '\0');
      if (length > 0)
        s->WriteOneByte(isolate, reinterpret_cast<uint8_t*>(ascii.data()), 0, length,
                        v8::String::NO_NULL_TERMINATION);
      // A character such as 0xE9 takes the two bytes C3 A9 in UTF-8, so the copy is dropped and
      // the string encoded anew below.
      if (IsAscii(ascii)) return ascii;
    }
    std::string out(static_cast<size_t>(s->Utf8Length(isolate)), '\0');
    if (!out.empty())
      s->WriteUtf8(isolate, out.data(), static_cast<int>(out.size()), nullptr,
                   v8::String::NO_NULL_TERMINATION);
    return out;
  }
  v8::TryCatch try_catch(isolate);
  v8::String::Utf8Value text(isolate, value);
  // The pointer is null when the value's toString threw, and std::string must not be built from
  // null.
  if (*text == nullptr) return std::string();
  return std::string(*text, text.length());
}

std::string ToText(v8::Local<v8::Context> context, v8::Local<v8::Value> value) {
  v8::Isolate* isolate = context->GetIsolate();
  v8::TryCatch guard(isolate);
  v8::Local<v8::String> s;
  if (!value->ToString(context).ToLocal(&s)) return std::string();
  v8::String::Utf8Value text(isolate, s);
  return std::string(*text, text.length());
}

std::string SetProperty(v8::Local<v8::Context> context, v8::Local<v8::Object> object,
                        std::string_view name, v8::Local<v8::Value> value) {
  v8::Isolate* isolate = context->GetIsolate();
  v8::TryCatch try_catch(isolate);
  if (object->Set(context, V8String(isolate, name), value).FromMaybe(false)) return std::string();
  if (try_catch.HasCaught()) {
    std::string text = ToUtf8(isolate, try_catch.Exception());
    // An empty return means success to the caller, so an exception without text falls through to
    // the general message.
    if (!text.empty()) return text;
  }
  return Sprintf("cannot set property %s", name);
}

namespace {

// The first place of the exception's stack ("    at f (name:line:column)" or
// "    at name:line:column") that lies outside the libraries; empty when there is none.
std::string FirstScriptFrame(v8::Isolate* isolate, v8::Local<v8::Context> context,
                             v8::Local<v8::Value> exception) {
  // Reading "stack" can run script (a getter), which is not possible while execution is being
  // terminated.
  if (isolate->IsExecutionTerminating() || !exception->IsObject()) return "";
  v8::TryCatch quiet(isolate);
  v8::Local<v8::Value> stack;
  if (!exception.As<v8::Object>()->Get(context, V8String(isolate, "stack")).ToLocal(&stack) ||
      !stack->IsString()) {
    return "";
  }
  std::string text = ToUtf8(isolate, stack);
  size_t at = 0;
  while (at < text.size()) {
    size_t end = text.find('\n', at);
    if (end == std::string::npos) end = text.size();
    std::string_view frame(text.data() + at, end - at);
    // Advanced before the filters, so that each `continue` below goes on with the next line.
    at = end + 1;
    const size_t mark = frame.find("at ");
    if (mark == std::string_view::npos) continue;
    std::string_view place = frame.substr(mark + 3);
    if (!place.empty() && place.back() == ')') {
      const size_t open = place.rfind('(');
      if (open == std::string_view::npos) continue;
      // From "f (main.js:12:5)", 16 characters with the parenthesis at 2, this takes 12 characters
      // from 3: "main.js:12:5".
      place = place.substr(open + 1, place.size() - open - 2);
    }
    if (place.rfind("packages/", 0) == 0 || place.find(':') == std::string_view::npos ||
        place.rfind("native", 0) == 0 || place.rfind("<anonymous>", 0) == 0) {
      continue;
    }
    return std::string(place);
  }
  return "";
}

}  // namespace

Error ExceptionError(v8::Isolate* isolate, v8::Local<v8::Context> context,
                     const v8::TryCatch& try_catch) {
  std::string text = ToUtf8(isolate, try_catch.Exception());
  // Reached for an empty handle and for a thrown value whose text is empty or cannot be made.
  if (text.empty()) text = "<nil>";
  v8::Local<v8::Message> message = try_catch.Message();
  if (!message.IsEmpty()) {
    const std::string name = ToUtf8(isolate, message->GetScriptResourceName());
    const int line = message->GetLineNumber(context).FromMaybe(0);
    const int column = message->GetStartColumn(context).FromMaybe(0) + 1;
    if (!name.empty() && line > 0) text += Sprintf(" at %s:%d:%d", name, line, column);
    // Thrown inside a library: the place in the script that called it says more.
    if (name.rfind("packages/", 0) == 0) {
      std::string caller = FirstScriptFrame(isolate, context, try_catch.Exception());
      if (!caller.empty()) text += " (from " + caller + ")";
    }
  }
  return Error::New(std::move(text));
}

Error RunScriptText(v8::Isolate* isolate, v8::Local<v8::Context> context, std::string_view name,
                    std::string_view source, v8::Local<v8::Value>* result) {
  return RunScriptText(isolate, context, name, V8String(isolate, source), result);
}

Error RunScriptText(v8::Isolate* isolate, v8::Local<v8::Context> context, std::string_view name,
                    v8::Local<v8::String> source, v8::Local<v8::Value>* result) {
  // Must exist before the compile step, so that syntax errors and exceptions thrown by the running
  // code are both caught here.
  v8::TryCatch try_catch(isolate);
  v8::ScriptOrigin origin(isolate, V8String(isolate, name));
  v8::Local<v8::Script> script;
  v8::Local<v8::Value> value;
  if (!v8::Script::Compile(context, source, &origin).ToLocal(&script) ||
      !script->Run(context).ToLocal(&value)) {
    if (try_catch.HasCaught()) return ExceptionError(isolate, context, try_catch);
    return Error::New(Sprintf("%s did not run", name));
  }
  // Written only on success; after an error the caller's handle is unchanged.
  if (result != nullptr) *result = value;
  return Error();
}

}  // namespace tcd::script
