#pragma once
// The built-ins as runtime options: they put the engine-independent checksums, byte codecs and
// frame splitters into a runtime as script functions.

#include "internal/service/script/script_vm.h"

namespace tcd::script::bindings {

// The global `crc` with checksum16, checksum32, checksum64 and checksumModbus (every runtime);
// its table caches belong to the runtime.
OptionPtr CrcOption();
// The globals `bigEndian` and `littleEndian` with the three decoders and three encoders each
// (timer runtimes).
OptionPtr ByteCodecOption();
// The globals createDelimiterSplitFn, createFixedLengthSplitFn and createStartEndDelimiterSplitFn
// (split runtime).
OptionPtr SplitterOption();

}  // namespace tcd::script::bindings
