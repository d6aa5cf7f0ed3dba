#pragma once
// The commands the manager sends on the run, write-tag and batch-run streams, as handed to the
// driver. The command document itself is passed on untouched; only the driver reads it.

#include <string>
#include <vector>

namespace tcd::entity {

// Handed to Driver::Run and Driver::WriteTag.
struct Command {
  std::string table{};      // "table": device table id
  std::string id{};         // "id": device id
  std::string serial_no{};  // "serialNo": serial number of the command
  std::string command{};    // "command": the command document, raw bytes

  bool operator==(const Command&) const = default;
};

// Handed to Driver::BatchRun: one command for several devices of one table.
struct BatchCommand {
  std::string table{};             // "table"
  std::vector<std::string> ids{};  // "ids": device ids
  std::string serial_no{};         // "serialNo"
  std::string command{};           // "command": raw bytes

  bool operator==(const BatchCommand&) const = default;
};

}  // namespace tcd::entity
