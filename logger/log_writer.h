#pragma once
// Where records go. A writer receives one whole record per call and must write it in one piece,
// so that records of concurrent tasks never interleave.

#include <memory>
#include <string_view>

namespace tcd::logger {

class LogWriter {
 public:
  virtual ~LogWriter() = default;
  virtual void Write(std::string_view record) = 0;
};

// Process-wide writers for the standard streams. Every logger writing to a stream shares the same
// instance and therefore the same lock.
std::shared_ptr<LogWriter> StdoutWriter();
std::shared_ptr<LogWriter> StderrWriter();

// Writes all of `data` to the descriptor, retrying short and interrupted writes.
bool WriteFully(int fd, std::string_view data);

}  // namespace tcd::logger
