#pragma once
// Sources of the frames that the simulator streams to each connection: the lines of a frames
// file, played in a loop, or a generator that makes plausible readings of a device.

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "sdk/utils/errors.h"
#include "tools/device-sim/frame_text.h"

namespace tcd::device_sim {

class FrameSource {
 public:
  virtual ~FrameSource() = default;
  virtual Bytes Next() = 0;
};

// Every connection gets its own source, so each one sees its stream from the start.
using FrameSourceFactory = std::function<std::unique_ptr<FrameSource>()>;

struct GeneratorOptions {
  std::string device_id = "dev1";  // "line" and "length"
  uint8_t unit_id = 1;             // "modbus" slave address
};

// The generator names: "line", "length", "modbus".
std::vector<std::string> GeneratorNames();

// A factory for the named generator, or an error for an unknown name.
Error MakeGeneratorFactory(const std::string& name, const GeneratorOptions& options,
                           FrameSourceFactory* out);

// Plays `frames` in order, starting again after the last one.
FrameSourceFactory MakeListFactory(std::vector<Bytes> frames);

// Modbus RTU CRC-16 (reflected polynomial 0xA001, initial value 0xFFFF). On the wire the low
// byte goes first.
uint16_t ModbusCrc16(const uint8_t* data, size_t size);

}  // namespace tcd::device_sim
