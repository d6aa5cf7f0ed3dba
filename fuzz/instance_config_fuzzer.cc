// Any bytes go to the decoders of the instance configuration and of a command definition. A
// command that decodes must encode, and the encoding must decode to the same command: the command
// handler and a later Run see what the platform sent.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "fuzz/require.h"
#include "internal/model/model.h"

using tcd::fuzz::Require;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);

  tcd::model::DriverInstance instance;
  if (tcd::model::DecodeDriverInstance(text, &instance).ok()) {
    // Decoding is a pure function of the text.
    tcd::model::DriverInstance again;
    Require(tcd::model::DecodeDriverInstance(text, &again).ok());
    Require(again == instance);
  }

  tcd::model::CommandDefinition command;
  if (tcd::model::DecodeCommand(text, &command).ok()) {
    std::string encoded;
    Require(tcd::model::EncodeCommand(command, &encoded).ok());
    tcd::model::CommandDefinition decoded;
    Require(tcd::model::DecodeCommand(encoded, &decoded).ok());
    Require(decoded == command);
  }
  return 0;
}
