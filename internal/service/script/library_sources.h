#pragma once
// The library texts as the script sources of every isolate. A source stays in V8's heap for as
// long as its script lives (lazily compiled functions are compiled from it), so each isolate would
// hold a copy of about a megabyte; an external string over the binary's own text is shared by all.

#include <v8.h>

#include <cstdint>
#include <string_view>
#include <vector>

namespace tcd::script::internal {

class LibrarySources {
 public:
  // The process's one instance, made on first use for the texts of jsruntime::LibraryBundles().
  static const LibrarySources& Get();

  // Addresses of the external string resources. They belong in the external references of the
  // snapshot creator and of every isolate made from the snapshot: a snapshot keeps a string with
  // a registered resource external instead of copying its text.
  const std::vector<intptr_t>& references() const { return references_; }

  // `text` as a V8 string: external when it is one of the library texts and pure ASCII (V8's
  // one-byte strings are Latin-1, the texts UTF-8), a copy otherwise.
  v8::Local<v8::String> Source(v8::Isolate* isolate, std::string_view text) const;

 private:
  LibrarySources();

  std::vector<v8::String::ExternalOneByteStringResource*> resources_;
  std::vector<intptr_t> references_;
};

}  // namespace tcd::script::internal
