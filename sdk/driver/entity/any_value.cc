/*
 * Compares reported values deeply, following references to their content instead of comparing
 * pointers.
 */
#include "sdk/driver/entity/any_value.h"

namespace tcd::entity {

bool AnyValue::operator==(const AnyValue& o) const {
  if (kind() != o.kind()) return false;
  if (kind() == Kind::kRef) {
    const Ref& a = AsRef();
    const Ref& b = o.AsRef();
    // Two null references are equal; a null one never equals a set one.
    if (a == nullptr || b == nullptr) return a == b;
    return *a == *b;
  }
  return v_ == o.v_;
}

}  // namespace tcd::entity
