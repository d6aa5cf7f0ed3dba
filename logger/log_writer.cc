#include "logger/log_writer.h"

#include <unistd.h>

#include <cerrno>
#include <mutex>

namespace tcd::logger {
namespace {

// Writes straight to the descriptor: nothing is buffered in the process, so a record is out as
// soon as Write returns, even if the process exits right after (Fatalf).
class FdWriter final : public LogWriter {
 public:
  explicit FdWriter(int fd) : fd_(fd) {}

  void Write(std::string_view record) override {
    std::lock_guard<std::mutex> lock(mu_);
    WriteFully(fd_, record);
  }

 private:
  const int fd_;
  std::mutex mu_;
};

}  // namespace

bool WriteFully(int fd, std::string_view data) {
  const char* p = data.data();
  size_t left = data.size();
  while (left > 0) {
    ssize_t n = ::write(fd, p, left);
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    p += n;
    left -= static_cast<size_t>(n);
  }
  return true;
}

std::shared_ptr<LogWriter> StdoutWriter() {
  // Never destroyed: tasks may still log while static objects are torn down at exit.
  static auto* const kWriter = new std::shared_ptr<LogWriter>(std::make_shared<FdWriter>(1));
  return *kWriter;
}

std::shared_ptr<LogWriter> StderrWriter() {
  static auto* const kWriter = new std::shared_ptr<LogWriter>(std::make_shared<FdWriter>(2));
  return *kWriter;
}

}  // namespace tcd::logger
