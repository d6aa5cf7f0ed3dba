/*
 * Supplies the JavaScript assignments that rename library globals.
 */
#include "jsruntime/library_bundles.h"

namespace tcd::jsruntime {

// Must run as non-strict code: strict mode throws on assigning undeclared names.
std::string_view LibraryAliasesScript() {
  return "_ = lodash;\n"
         "CryptoJS = cryptoJs;\n"
         "Buffer = Buffer.Buffer;\n"
         "formulajs = formulajsformulajs;\n"
         "iconv = iconvLite;\n";
}

}  // namespace tcd::jsruntime
