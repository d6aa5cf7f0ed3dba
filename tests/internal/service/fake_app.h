/*
 * Driver threads append points, run logs and leveled logs to public vectors while the test thread
 * waits for them. One mutex guards the appends and each append wakes the waiter, so a test calls
 * WaitFor with a condition on the vectors and then copies what it needs through Locked. Events,
 * warnings and table updates are accepted and forgotten.
 */
#pragma once
// A hand-written App for driver tests: records what the driver reports.

#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <functional>
#include <mutex>
#include <vector>

#include "sdk/driver/app.h"

namespace tcd::testing {

class FakeApp : public App {
 public:
  Error FindDevice(const CallContext&, const std::string&, const std::string&,
                   nlohmann::json*) override {
    return Error::New("not available in tests");
  }
  std::string GetProjectId() const override { return "p1"; }
  void LogDebug(const std::string& t, const std::string& id,
                const nlohmann::ordered_json& m) override {
    Record("debug", t, id, m);
  }
  void LogError(const std::string& t, const std::string& id,
                const nlohmann::ordered_json& m) override {
    Record("error", t, id, m);
  }
  void LogInfo(const std::string& t, const std::string& id,
               const nlohmann::ordered_json& m) override {
    Record("info", t, id, m);
  }
  void LogWarn(const std::string& t, const std::string& id,
               const nlohmann::ordered_json& m) override {
    Record("warn", t, id, m);
  }
  // The entry is stored before run_log_error is returned, so a test that sets an error still sees
  // what was reported.
  Error RunLog(const CallContext&, const entity::Log& l) override {
    std::lock_guard<std::mutex> lk(mu_);
    run_logs.push_back(l);
    cv_.notify_all();
    return run_log_error;
  }
  // The signature promises not to return, so an unexpected call ends the test process.
  [[noreturn]] void Start(std::shared_ptr<Driver>) override { std::abort(); }
  Error UpdateTableData(const CallContext&, const std::string&, const std::string&,
                        const std::map<std::string, nlohmann::json>&) override {
    return Error();
  }
  Error WriteEvent(const CallContext&, const entity::Event&) override { return Error(); }
  Error WritePoints(const CallContext&, const entity::Point& p) override {
    std::lock_guard<std::mutex> lk(mu_);
    points.push_back(p);
    cv_.notify_all();
    return Error();
  }
  Error WriteWarning(const CallContext&, const entity::Warn&) override { return Error(); }
  Error WriteWarningRecovery(const CallContext&, const std::string&, const std::string&,
                             const entity::WarnRecovery&) override {
    return Error();
  }

  struct DriverLog {
    std::string level, table, id;
    nlohmann::json msg;
  };

  // Waits until `done` holds (checked under the lock).
  bool WaitFor(const std::function<bool()>& done,
               std::chrono::milliseconds limit = std::chrono::seconds(10)) {
    // The condition may read the vectors directly but must not call Locked or WaitFor, as the
    // mutex is not recursive. The result is false if the limit passes first.
    std::unique_lock<std::mutex> lk(mu_);
    return cv_.wait_for(lk, limit, done);
  }
  // T has to be named by the caller, since it cannot be deduced from a lambda. Returning by value
  // gives a copy that stays valid after the lock is released.
  template <class T>
  T Locked(const std::function<T()>& read) {
    std::lock_guard<std::mutex> lk(mu_);
    return read();
  }

  std::vector<entity::Point> points;
  std::vector<entity::Log> run_logs;
  std::vector<DriverLog> logs;
  Error run_log_error;

 private:
  // The ordered JSON of the log methods is converted to plain json for this parameter, so the
  // stored message no longer keeps the order of its keys.
  void Record(const char* level, const std::string& t, const std::string& id,
              const nlohmann::json& m) {
    std::lock_guard<std::mutex> lk(mu_);
    logs.push_back({level, t, id, m});
    cv_.notify_all();
  }
  std::mutex mu_;
  std::condition_variable cv_;
};

}  // namespace tcd::testing
