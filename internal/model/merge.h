#pragma once
// From a table as configured to the merged model that the running table works on: the table's
// settings are checked and given their defaults, and every device gets its effective tags,
// custom identifier and server address.

#include "internal/model/model.h"
#include "sdk/utils/errors.h"

namespace tcd::model {

// Receive buffer size and reconnect interval used when a table gives 0 or less.
inline constexpr int64_t kDefaultBufferSize = 4096;
inline constexpr int64_t kDefaultReconnectInterval = 30;
// The largest "bufferSize" a table may ask for (64 MiB): a packet larger than that is no device's.
inline constexpr int64_t kMaxBufferSize = int64_t{64} << 20;

// Fails when one of the four handler scripts is blank (the first one missing is reported) and
// otherwise writes the defaults of the buffer size and the reconnect interval into
// `config->settings`. Addresses and timer scripts are checked later, per device and on compiling.
[[nodiscard]] Error checkModelConfig(TableConfig* config);

// The merged model of a checked table. Each device gets:
//   - its own tags followed by the table's tags whose id it does not have yet (or the table's
//     tags as they are when it has none of its own); its own commands only;
//   - as custom identifier ("customID") the trimmed customID, else its device id;
//   - as address the trimmed device address, else the trimmed table address;
//   - the table's project and id.
// The table's own block is left as it is.
Model mergeConfig(const Model& model);

}  // namespace tcd::model
