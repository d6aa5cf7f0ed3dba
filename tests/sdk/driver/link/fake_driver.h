/*
 * Supplies the two objects a link needs in a test: an App that refuses work and a Driver that
 * keeps a log of its calls. Each driver operation first passes a line of text to Note, which also
 * checks which App came with it, and then answers from a hook or with a fixed result. Tests read
 * the log through calls and foreign_apps; these and Note share one mutex, so operations may arrive
 * on other threads while a test is looking.
 */
#pragma once
// A driver and an application that only record what the link hands them.

#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "sdk/driver/app.h"
#include "sdk/driver/driver.h"
#include "sdk/driver/entity/command.h"

namespace tcd::testing {

// The link only passes the App along to the driver; nothing here is expected to be called.
class NullApp final : public App {
 public:
  // Fails rather than returning an empty success, so a stray call shows up as an error. The other
  // overrides that return Error do the same.
  Error FindDevice(const CallContext&, const std::string&, const std::string&,
                   nlohmann::json*) override {
    return Error::New("unexpected");
  }
  std::string GetProjectId() const override { return "p1"; }
  void LogDebug(const std::string&, const std::string&, const nlohmann::ordered_json&) override {}
  void LogError(const std::string&, const std::string&, const nlohmann::ordered_json&) override {}
  void LogInfo(const std::string&, const std::string&, const nlohmann::ordered_json&) override {}
  void LogWarn(const std::string&, const std::string&, const nlohmann::ordered_json&) override {}
  Error RunLog(const CallContext&, const entity::Log&) override { return Error::New("unexpected"); }
  // Aborts because a [[noreturn]] function must not come back to its caller.
  [[noreturn]] void Start(std::shared_ptr<Driver>) override { std::abort(); }
  Error UpdateTableData(const CallContext&, const std::string&, const std::string&,
                        const std::map<std::string, nlohmann::json>&) override {
    return Error::New("unexpected");
  }
  Error WriteEvent(const CallContext&, const entity::Event&) override {
    return Error::New("unexpected");
  }
  Error WritePoints(const CallContext&, const entity::Point&) override {
    return Error::New("unexpected");
  }
  Error WriteWarning(const CallContext&, const entity::Warn&) override {
    return Error::New("unexpected");
  }
  Error WriteWarningRecovery(const CallContext&, const std::string&, const std::string&,
                             const entity::WarnRecovery&) override {
    return Error::New("unexpected");
  }
};

// Each operation calls the matching hook when set; otherwise it succeeds with a null result.
class FakeDriver final : public Driver {
 public:
  using CommandHook =
      std::function<Error(const CallContext&, const entity::Command&, nlohmann::json*)>;

  // The hooks are read without mu_, so set them before calls can arrive. They run after Note has
  // released the lock, so a hook may block or call calls() itself.
  CommandHook on_run;
  std::function<Error(const CallContext&, const std::string&)> on_start;
  std::function<Error(std::string*)> on_schema;
  std::function<Error(const std::string& type, const HeaderMap&, const std::string& data,
                      nlohmann::json*)>
      on_http_proxy;

  // Has no hook. The ids are joined with commas for the log and their number is the result: ids a
  // and b are noted as "a,b" and answered with 2.
  Error BatchRun(const CallContext&, App& app, const entity::BatchCommand& command,
                 nlohmann::json* result) override {
    Note(app, "BatchRun:" + command.table + ":" + Join(command.ids) + ":" + command.serial_no +
                  ":" + command.command);
    *result = command.ids.size();
    return Error();
  }
  // Notes the call, then fails with a fixed message and leaves result untouched, which gives tests
  // a ready failure path.
  Error Debug(const CallContext&, App& app, const std::string& data,
              nlohmann::json* result) override {
    Note(app, "Debug:" + data);
    return Error::New("调试不支持");
  }
  // Just the type goes into the log; the headers and data are visible to the hook alone.
  Error HttpProxy(const CallContext&, App& app, const std::string& type, const HeaderMap& header,
                  const std::string& data, nlohmann::json* result) override {
    Note(app, "HttpProxy:" + type);
    return on_http_proxy ? on_http_proxy(type, header, data, result) : Error();
  }
  // The call is noted before the hook runs, so a command whose hook fails or is still blocking
  // already appears in calls().
  Error Run(const CallContext& ctx, App& app, const entity::Command& command,
            nlohmann::json* result) override {
    Note(app, "Run:" + command.table + ":" + command.id + ":" + command.serial_no + ":" +
                  command.command);
    return on_run ? on_run(ctx, command, result) : Error();
  }
  Error Schema(const CallContext&, App& app, std::string* schema) override {
    Note(app, "Schema");
    return on_schema ? on_schema(schema) : Error();
  }
  Error Start(const CallContext& ctx, App& app, const std::string& config) override {
    Note(app, "Start:" + config);
    return on_start ? on_start(ctx, config) : Error();
  }
  Error Stop(const CallContext&, App& app) override {
    Note(app, "Stop");
    return Error();
  }
  // Answers {"ok":true} without a hook. Unlike Run, the logged line leaves out the serial number.
  Error WriteTag(const CallContext&, App& app, const entity::Command& command,
                 nlohmann::json* result) override {
    Note(app, "WriteTag:" + command.table + ":" + command.id + ":" + command.command);
    *result = {{"ok", true}};
    return Error();
  }

  // Returns a copy, so the caller can inspect it while further calls are being added.
  std::vector<std::string> calls() {
    std::lock_guard<std::mutex> lock(mu_);
    return calls_;
  }
  // Calls that came with an App other than the one given to the link.
  int foreign_apps() {
    std::lock_guard<std::mutex> lock(mu_);
    return foreign_apps_;
  }
  // Set this before the first call; while it is null, each call counts as foreign.
  App* expected_app = nullptr;

 private:
  static std::string Join(const std::vector<std::string>& v) {
    std::string out;
    for (const auto& s : v) out += (out.empty() ? "" : ",") + s;
    return out;
  }
  // Compares addresses, not contents: another App object counts as foreign even if it behaves the
  // same. The count and the log change under one lock.
  void Note(App& app, std::string call) {
    std::lock_guard<std::mutex> lock(mu_);
    if (&app != expected_app) ++foreign_apps_;
    calls_.push_back(std::move(call));
  }

  std::mutex mu_;
  std::vector<std::string> calls_;
  int foreign_apps_ = 0;
};

}  // namespace tcd::testing
