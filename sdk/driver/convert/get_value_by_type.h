#pragma once
// Normalisation of a value into the form written into a message.

#include "sdk/driver/entity/any_value.h"
#include "sdk/utils/errors.h"

namespace tcd::convert {

// Sets `out` to the published form of `v`: a text stays a text; integers of every width, floats
// and booleans become a 64-bit float (true is 1, false 0, a 32-bit float through its shortest
// decimal form); a reference is followed one level first. Any other kind (nothing, byte string,
// list, map, a reference to a reference) is an error and leaves `out` unchanged.
[[nodiscard]] Error GetValueByType(const entity::AnyValue& v, entity::AnyValue* out);

}  // namespace tcd::convert
