#pragma once
// Process-wide state of the script engine: V8 with its platform, the startup snapshot that holds
// the library state, and the count of isolates against the limit that the kernel's map count
// allows. Every runtime creation initialises the engine on first use.

#include <cstddef>
#include <cstdint>

#include "sdk/utils/errors.h"

namespace tcd::script {

// Initialises V8 once per process and builds the library snapshot. Safe to call from any thread
// and any number of times; the first call does the work (about 0.2 s). When the snapshot cannot be
// built, every runtime runs the library scripts itself instead (slower, same result).
void InitScriptEngine();

// Whether runtimes start from the library snapshot; false after the fallback was taken.
bool LibrarySnapshotInUse();
// Why the snapshot is not in use (empty when it is).
Error LibrarySnapshotError();

// The number of isolates that a process can hold under `max_map_count` (vm.max_map_count).
size_t MaxIsolatesForMapCount(uint64_t max_map_count);
// The limit in force: derived from /proc/sys/vm/max_map_count unless overridden.
size_t IsolateLimit();
// Overrides the limit (tests use a low one); 0 restores the derived limit.
void SetIsolateLimitForTesting(size_t limit);
// Isolates of runtimes that exist now.
size_t LiveIsolates();

}  // namespace tcd::script
