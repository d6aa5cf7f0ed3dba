#pragma once
// Reading a data-point definition from the configuration. An absent or null numeric member stays
// unset, which the value conversion tells apart from 0.

#include "sdk/driver/entity/tag.h"
#include "sdk/utils/json/json_reader.h"

namespace tcd::model {

// Reads `value` (an object, or absent/null for an empty definition) into `tag`.
void DecodeTag(ValueReader value, entity::Tag* tag);

}  // namespace tcd::model
