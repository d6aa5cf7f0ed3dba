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
// The longest "reconnectInterval" (one day, in seconds). Far beyond any real use, and far below
// what the clocks hold: a larger value would wrap around and redial without pause.
inline constexpr int64_t kMaxReconnectInterval = 86400;
// A timer's bounds: its "interval" (30 days, in seconds), its "delay" (30 days, in milliseconds)
// and its "times". A timer out of bounds does not start; the others of its table run.
inline constexpr int64_t kMaxTimerInterval = int64_t{30} * 86400;
inline constexpr int64_t kMaxTimerDelayMs = kMaxTimerInterval * 1000;
inline constexpr int64_t kMaxTimerTimes = 2147483647;

// Fails when one of the four handler scripts is blank (the first one missing is reported) or the
// buffer size or the reconnect interval is above its bound, and otherwise writes their defaults
// into `config->settings`. Addresses and timers are checked later, per device, on compiling and
// when a timer starts (TimerBoundError).
[[nodiscard]] Error checkModelConfig(TableConfig* config);

// Why a timer cannot run with its interval, delay or count (above its bound), or no error.
[[nodiscard]] Error TimerBoundError(const TimerConfig& timer);

// The merged model of a checked table. Each device gets:
//   - its own tags followed by the table's tags whose id it does not have yet (or the table's
//     tags as they are when it has none of its own); its own commands only;
//   - as custom identifier ("customID") the trimmed customID, else its device id;
//   - as address the trimmed device address, else the trimmed table address;
//   - the table's project and id.
// The table's own block is left as it is.
Model mergeConfig(const Model& model);

}  // namespace tcd::model
