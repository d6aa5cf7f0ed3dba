#pragma once
// Keeps every log record of the process, to look for the lines a case must (not) write.

#include <mutex>
#include <string>
#include <string_view>

#include "logger/logger.h"

namespace tcd::testing {

class CapturedLog : public logger::LogWriter {
 public:
  void Write(std::string_view record) override {
    std::lock_guard<std::mutex> lk(mu_);
    text_.append(record);
  }
  bool Contains(const std::string& part) {
    std::lock_guard<std::mutex> lk(mu_);
    return text_.find(part) != std::string::npos;
  }
  int Count(const std::string& part) {
    std::lock_guard<std::mutex> lk(mu_);
    int n = 0;
    for (size_t at = text_.find(part); at != std::string::npos; at = text_.find(part, at + 1)) ++n;
    return n;
  }

 private:
  std::mutex mu_;
  std::string text_;
};

}  // namespace tcd::testing
