// tcp-client-driver: connects to TCP device servers, turns their byte streams into data points
// with handler scripts and publishes them to the platform's message queue.

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <iostream>
#include <string>
#include <vector>

#include "apiclient/api_client.h"
#include "apiclient/etcd_client.h"
#include "internal/service/script/api/work_table.h"
#include "internal/service/script/script_isolate.h"
#include "internal/service/tcp_client_driver.h"
#include "logger/log_context.h"
#include "logger/logger.h"
#include "logger/record.h"
#include "sdk/driver/app.h"
#include "sdk/driver/app_impl.h"
#include "sdk/driver/config.h"
#include "sdk/driver/settings.h"
#include "sdk/rpc/grpc_log.h"
#include "sdk/utils/file_limit.h"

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

  // The identity checks come before anything connects anywhere: without a service id or a
  // driver identity the process must not reach etcd or the platform at all.
  if (config.service_id.empty()) {
    std::fputs("服务id不能为空\n", stderr);
    return 2;
  }
  if (config.driver.id.empty() || config.driver.name.empty()) {
    std::fputs("驱动id或name不能为空\n", stderr);
    return 2;
  }

  tcd::script::ConfigureScriptEngine(
      {.isolates = static_cast<size_t>(std::max<int64_t>(config.script.isolates, 0)),
       .timeout = std::chrono::duration_cast<std::chrono::milliseconds>(config.script.timeout),
       .heap_limit_bytes = static_cast<size_t>(config.script.heap_limit) << 20});

  tcd::CallContext ctx = tcd::logger::NewModuleContext(tcd::CallContext(), "启动驱动");
  auto log = tcd::logger::WithContext(ctx);
  // gRPC's lines (etcd, the platform, the manager) go through the process logger from the first
  // connection on.
  tcd::rpc::RouteGrpcLogs();
  log.Infof("版本: %s", TCD_VERSION);
  log.Infof("启动配置: %+v", settings.FormatMasked());
  // A socket per device connection: the usual soft limit of 1,024 open files is far too low.
  {
    tcd::utils::FileLimit before, after;
    auto shown = tcd::utils::FileLimitText;
    if (tcd::Error err = tcd::utils::RaiseFileLimit(&before, &after)) {
      log.Errorf("提高打开文件数上限失败, 软限制 %s, 硬限制 %s, %+v", shown(before.soft),
                 shown(before.hard), err);
    } else {
      log.Infof("打开文件数上限: 软限制 %s (启动时 %s), 硬限制 %s", shown(after.soft),
                shown(before.soft), shown(after.hard));
    }
  }

  tcd::apiclient::EtcdSettings etcd_settings;
  if (tcd::Error err = tcd::apiclient::DecodeEtcdSettings(settings.Section("etcd"), &etcd_settings))
    log.Fatalf("读取 etcd 配置失败, %+v", err);
  // The etcd client must outlive the API client; both live as long as the process.
  static std::shared_ptr<tcd::apiclient::EtcdClient> etcd;
  if (tcd::Error err = tcd::apiclient::NewEtcdClient(etcd_settings, &etcd))
    log.Fatalf("创建 etcd 客户端失败, config = %+v, %+v",
               tcd::apiclient::FormatEtcdSettings(etcd_settings), err);
  tcd::apiclient::GrpcClientSettings grpc_settings;
  if (tcd::Error err =
          tcd::apiclient::DecodeGrpcClientSettings(settings.Section("grpcClient"), &grpc_settings))
    log.Fatalf("读取 grpc 客户端配置失败, %+v", err);
  nlohmann::json merged = settings.Tree();
  static std::shared_ptr<tcd::apiclient::ApiClient> api;
  std::function<void()> close_api;
  if (tcd::Error err = tcd::apiclient::NewClient(*etcd, grpc_settings, &merged, &api, &close_api))
    log.Fatalf("创建 grpc 客户端失败, config = %+v, %+v",
               tcd::apiclient::FormatGrpcClientSettings(grpc_settings), err);

  std::optional<tcd::StartupFailure> failure;
  std::unique_ptr<tcd::AppImpl> app = tcd::NewApp(&config, &failure);
  if (!app) {
    std::fputs((failure->message + "\n").c_str(), stderr);
    std::fflush(stderr);
    return failure->status;
  }
  auto driver = std::make_shared<tcd::TcpClientDriver>(&config, api);
  app->Start(driver);
}
