#pragma once
// The JavaScript libraries that every script runtime runs before the user's program. Their texts
// are built from pinned npm packages at build time and compiled into the binary, so a runtime
// never reads them from disk.

#include <span>
#include <string_view>

namespace tcd::jsruntime {

struct LibraryBundle {
  // Source name for compile errors and script locations, e.g. "packages/bcd.js".
  std::string_view name;
  // The one global the script defines when run as non-strict global code.
  std::string_view global;
  // The script text (UTF-8).
  std::string_view source;
};

// The eight library scripts, in the order in which a runtime must run them: bcd, buffer, lodash,
// crypto-js, moment, xml-js, formulajs, iconv-lite. crypto-js captures `globalThis.crypto`
// when it runs, so the runtime defines it (with `getRandomValues`) first.
std::span<const LibraryBundle> LibraryBundles();

// Run once after the libraries: replaces the global `Buffer` (the buffer module object) by its
// class and defines the aliases `_`, `CryptoJS`, `formulajs` and `iconv`.
std::string_view LibraryAliasesScript();

}  // namespace tcd::jsruntime
