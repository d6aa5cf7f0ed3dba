// Compiled without RTTI: it subclasses a V8 class and V8 is built without RTTI.
#include "internal/service/script/library_sources.h"

#include <algorithm>

#include "internal/service/script/v8_util.h"
#include "jsruntime/library_bundles.h"

namespace tcd::script::internal {
namespace {

// A text compiled into the binary; it outlives every isolate, so V8 never frees it.
class StaticText final : public v8::String::ExternalOneByteStringResource {
 public:
  explicit StaticText(std::string_view text) : text_(text) {}
  const char* data() const override { return text_.data(); }
  size_t length() const override { return text_.size(); }

 protected:
  // The base class version deletes the object. One resource serves several isolates and its
  // address stays listed in references_, so the first isolate to drop its string would leave the
  // others a dangling pointer.
  void Dispose() override {}

 private:
  std::string_view text_;
};

// A UTF-8 letter beyond ASCII takes several bytes: é is C3 A9, which a one-byte string would show
// as two characters.
bool Ascii(std::string_view text) {
  return std::all_of(text.begin(), text.end(),
                     [](char c) { return static_cast<unsigned char>(c) < 0x80; });
}

}  // namespace

const LibrarySources& LibrarySources::Get() {
  static const LibrarySources* sources = new LibrarySources();
  return *sources;
}

LibrarySources::LibrarySources() {
  for (const jsruntime::LibraryBundle& bundle : jsruntime::LibraryBundles()) {
    if (bundle.source.empty() || !Ascii(bundle.source)) continue;
    resources_.push_back(new StaticText(bundle.source));
    references_.push_back(reinterpret_cast<intptr_t>(resources_.back()));
  }
}

v8::Local<v8::String> LibrarySources::Source(v8::Isolate* isolate, std::string_view text) const {
  for (v8::String::ExternalOneByteStringResource* resource : resources_) {
    // Matched by address and length, not by content, so the caller must pass the bundle's own
    // view; an equal text held elsewhere is copied.
    if (resource->data() != text.data() || resource->length() != text.size()) continue;
    v8::Local<v8::String> external;
    if (v8::String::NewExternalOneByte(isolate, resource).ToLocal(&external)) return external;
  }
  return V8String(isolate, text);
}

}  // namespace tcd::script::internal
