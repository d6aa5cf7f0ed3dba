// tcp-client-driver: connects to TCP device servers, turns their byte streams into data points
// with handler scripts and publishes them to the platform's message queue.

#include <chrono>
#include <cstdio>
#include <iostream>
#include <string>
#include <vector>

#include "internal/service/tcp_client_driver.h"
#include "logger/log_context.h"
#include "logger/logger.h"
#include "logger/record.h"
#include "sdk/driver/app.h"
#include "sdk/driver/app_impl.h"
#include "sdk/driver/config.h"
#include "sdk/driver/settings.h"

#ifndef TCD_VERSION
#define TCD_VERSION "v4.0.11"
#endif

namespace {

// Lines written before the logger exists: local date and time, then the text.
[[noreturn]] void FailEarly(const std::string& text, int status) {
  std::string line =
      tcd::logger::FormatPlainTime(std::chrono::system_clock::now()) + " " + text + "\n";
  std::fputs(line.c_str(), stderr);
  std::fflush(stderr);
  std::exit(status);
}

}  // namespace

int main(int argc, char** argv) {
  // Before any thread exists, so that every thread inherits the mask and the stop signals are
  // taken only by the main thread's wait.
  tcd::BlockStopSignals();

  std::vector<std::string> args(argv + 1, argv + argc);
  tcd::Settings settings;
  if (auto failure = tcd::Settings::Load(args, &settings)) {
    switch (failure->stage) {
      case tcd::SettingsStage::kFlags:
        FailEarly("读取命令行参数错误, " + failure->error.Text(), 1);
      case tcd::SettingsStage::kFile:
        FailEarly("读取配置错误, " + failure->error.Text(), 1);
      case tcd::SettingsStage::kDecode:
        FailEarly("配置解析错误: " + failure->error.Text(), 1);
    }
  }
  if (settings.HelpRequested()) {
    std::cout << settings.Help();
    return 0;
  }
  // The settings record lives as long as the process; every part reads it.
  static tcd::Config config;
  if (tcd::Error err = settings.Decode(&config)) FailEarly("配置解析错误: " + err.Text(), 1);

  tcd::CallContext ctx = tcd::logger::NewModuleContext(tcd::CallContext(), "启动驱动");
  auto log = tcd::logger::WithContext(ctx);
  log.Infof("版本: %s", TCD_VERSION);
  log.Infof("启动配置: %+v", settings.FormatMasked());

  std::optional<tcd::StartupFailure> failure;
  std::unique_ptr<tcd::AppImpl> app = tcd::NewApp(&config, &failure);
  if (!app) {
    std::fputs((failure->message + "\n").c_str(), stderr);
    std::fflush(stderr);
    return failure->status;
  }
  auto driver = std::make_shared<tcd::TcpClientDriver>(&config, nullptr);
  app->Start(driver);
}
