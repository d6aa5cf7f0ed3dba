#include "internal/service/tcp_client_driver.h"

#include <chrono>
#include <exception>

#include "internal/model/merge.h"
#include "internal/model/schema.h"
#include "internal/service/script/api/work_table.h"
#include "internal/service/script/context/managed_context.h"
#include "logger/log_context.h"
#include "logger/logger.h"
#include "sdk/driver/app.h"
#include "sdk/driver/entity/command.h"
#include "sdk/driver/metrics/driver_stats.h"
#include "sdk/utils/format.h"

namespace tcd {
namespace {

int64_t NowMillis() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

std::string ShowCommand(const model::CommandDefinition& c) {
  std::string text;
  if (model::EncodeCommand(c, &text)) return c.id;
  return text;
}

}  // namespace

TcpClientDriver::TcpClientDriver(const Config* config,
                                 std::shared_ptr<apiclient::TableDataApi> apiClient)
    : config_(config), apiClient_(std::move(apiClient)) {}

TcpClientDriver::~TcpClientDriver() {
  std::unique_lock<std::shared_mutex> lk(mu_);
  (void)StopLocked();
}

Error TcpClientDriver::BatchRun(const CallContext&, App&, const entity::BatchCommand&,
                                nlohmann::json*) {
  return Error::New("不支持批量写入指令");
}
Error TcpClientDriver::Debug(const CallContext&, App&, const std::string&, nlohmann::json*) {
  return Error::New("不支持 debug");
}
Error TcpClientDriver::HttpProxy(const CallContext&, App&, const std::string&, const HeaderMap&,
                                 const std::string&, nlohmann::json*) {
  return Error::New("不支持 HttpProxy");
}
Error TcpClientDriver::WriteTag(const CallContext&, App&, const entity::Command&, nlohmann::json*) {
  return Error::New("不支持数据点写入");
}

Error TcpClientDriver::Schema(const CallContext&, App&, std::string* schema) {
  *schema = model::Schema();
  return Error();
}

Error TcpClientDriver::Stop(const CallContext&, App&) {
  std::unique_lock<std::shared_mutex> lk(mu_);
  return StopLocked();
}

Error TcpClientDriver::StopLocked(const std::set<std::string>& keep) {
  if (models_.size() == keep.size()) return Error();
  CallContext ctx = logger::NewModuleContext(CallContext(), "启动驱动");
  auto log = logger::WithContext(ctx);
  log.Infof("开始停止驱动");
  for (auto it = models_.begin(); it != models_.end();) {
    if (keep.count(it->first)) {
      ++it;
      continue;
    }
    it->second->Stop();
    if (auto c = cancels_.find(it->first); c != cancels_.end()) {
      if (c->second) c->second();
      cancels_.erase(c);
    }
    groups_.erase(it->first);
    it = models_.erase(it);
  }
  log.Infof("驱动已停止");
  return Error();
}

std::set<std::string> TcpClientDriver::UnchangedTables(
    const model::DriverInstance& instance) const {
  std::map<std::string, int> named;
  for (const auto& table : instance.models) ++named[table.id];
  const std::string group = config_->group_id.Load();
  std::set<std::string> keep;
  for (const auto& table : instance.models) {
    auto running = models_.find(table.id);
    if (running == models_.end() || named[table.id] != 1) continue;
    if (auto g = groups_.find(table.id); g == groups_.end() || g->second != group) continue;
    model::Model copy = table;
    if (model::checkModelConfig(&copy.config)) continue;
    if (!(model::mergeConfig(copy) == running->second->modelConf())) continue;
    const auto clients = running->second->clients();
    bool all_up = !clients.empty();
    for (const auto& [address, client] : clients) {
      all_up = all_up && client->stats() && client->stats()->up();
    }
    if (all_up) keep.insert(table.id);
  }
  return keep;
}

Error TcpClientDriver::Start(const CallContext& ctx, App& app, const std::string& config) {
  auto log = logger::WithContext(logger::NewModuleContext(ctx, "启动驱动"));
  log.Infof("启动驱动, %s", config);
  std::unique_lock<std::shared_mutex> lk(mu_);
  model::DriverInstance instance;
  Error decode_err = model::DecodeDriverInstance(config, &instance);
  // An undecodable configuration stops everything, as without the setting.
  const std::set<std::string> keep = config_->driver.keep_unchanged && !decode_err
                                         ? UnchangedTables(instance)
                                         : std::set<std::string>();
  (void)StopLocked(keep);
  if (decode_err) {
    log.Errorf("启动驱动: 解析驱动配置失败, config = %s, %+v", config, decode_err);
    return Error::Wrap(Sprintf("解析驱动配置失败, %+v", decode_err), decode_err);
  }
  if (instance.models.empty()) {
    log.Warnf("启动驱动: 该驱动未关联任何设备表");
    return Error();
  }
  size_t kept_connections = 0;
  size_t started = 0;
  for (const auto& table : instance.models) {
    auto tlog = logger::WithContext(
        logger::NewTableContext(logger::NewModuleContext(ctx, "启动驱动"), table.id));
    if (keep.count(table.id)) {
      const size_t connections = models_[table.id]->clients().size();
      kept_connections += connections;
      tlog.Infof("启动驱动: 表=%s. 设备表配置未变, 保留运行中的 %d 个连接", table.id, connections);
      continue;
    }
    model::Model copy = table;
    if (Error e = model::checkModelConfig(&copy.config)) {
      tlog.Errorf("启动驱动: 表=%s. 设备表的配置不正确, %+v", table.id, e);
      continue;
    }
    model::Model merged = model::mergeConfig(copy);
    if (merged.devices.empty()) {
      tlog.Warnf("启动驱动: 表=%s. 设备表内没有添加任何设备", table.id);
      continue;
    }
    if (Error e = startModel(app, merged)) {
      tlog.Errorf("启动驱动: 表=%s. 启动服务失败, %+v", table.id, e);
    } else {
      ++started;
    }
  }
  if (!keep.empty()) {
    log.Infof("启动驱动: 保留 %d 个设备表和 %d 个连接, 重新启动 %d 个设备表", keep.size(),
              kept_connections, started);
  }
  log.Infof("启动驱动: 完成");
  return Error();
}

Error TcpClientDriver::startModel(App& app, const model::Model& merged) {
  // The clients outlive the request: their context does not derive from it. Each table has its
  // own, so that a table kept by a later Start is not cancelled with the others.
  auto [table_ctx, cancel] = CallContext().WithCancel();
  const std::string group = config_->group_id.Load();
  std::unique_ptr<ModelClient> mc;
  if (Error e = ModelClient::NewModelClient(table_ctx, std::make_shared<AppOutput>(app), apiClient_,
                                            merged, config_->project, group, config_->tcp, &mc)) {
    cancel();
    return Error::Wrap(Sprintf("创建客户端连接失败, %+v", e), e);
  }
  mc->Start();
  // A later table with the same id replaces the earlier one: close the earlier one's connections
  // now, since nothing could reach them afterwards.
  auto it = models_.find(merged.id);
  if (it != models_.end()) it->second->Stop();
  if (auto c = cancels_.find(merged.id); c != cancels_.end() && c->second) c->second();
  models_[merged.id] = std::move(mc);
  cancels_[merged.id] = cancel;
  groups_[merged.id] = group;
  return Error();
}

Error TcpClientDriver::Run(const CallContext& ctx, App& app, const entity::Command& command,
                           nlohmann::json* result) {
  if (result) *result = nullptr;
  auto log = logger::WithContext(logger::NewModuleContext(ctx, "执行指令"));
  Error err;
  try {
    err = RunCommand(ctx, app, command);
  } catch (const std::exception& e) {
    Error panic = Error::WithStack(Error::New(e.what()));
    log.Errorf("执行指令: 设备表=%s,设备=%s,serialNo=%s. 执行指令 panic, %+v", command.table,
               command.id, command.serial_no, panic);
    err = Error::Wrap(Sprintf("执行指令失败, %+v", panic.Text()), panic);
  } catch (...) {
    log.Errorf("执行指令: 设备表=%s,设备=%s,serialNo=%s. 执行指令 panic, %+v", command.table,
               command.id, command.serial_no, "unknown");
    err = Error::New("执行指令失败, unknown");
  }
  CountCommand(command.table, !err);
  return err;
}

void TcpClientDriver::CountCommand(const std::string& table, bool succeeded) {
  // From the registry, not from models_: a Start holds that lock for as long as it makes its
  // tables, and the answer to a Run must not wait for it.
  auto& registry = metrics::StatsRegistry::Process();
  std::shared_ptr<metrics::TableStats> stats = registry.Find(table);
  if (!stats) {
    if (!succeeded) registry.commands_without_table.Add();
    return;
  }
  (succeeded ? stats->commands_succeeded : stats->commands_failed).Add();
}

Error TcpClientDriver::RunCommand(const CallContext& ctx, App& app,
                                  const entity::Command& command) {
  auto log = logger::WithContext(logger::NewModuleContext(ctx, "执行指令"));
  const std::string& table = command.table;
  const std::string& device = command.id;
  const std::string& serial = command.serial_no;
  model::CommandDefinition def;
  if (Error e = model::DecodeCommand(command.command, &def)) {
    log.Errorf("执行指令: 设备表=%s,设备=%s,serialNo=%s. 解析指令参数失败, %+v", table, device,
               serial, e);
    return Error::Wrap(Sprintf("解析指令参数失败, %+v", e), e);
  }
  log.Infof("执行指令: 设备表=%s,设备=%s,serialNo=%s. %+v", table, device, serial,
            ShowCommand(def));
  // The table is held for the whole Run: a Start or Stop meanwhile closes its clients, which
  // fails the send cleanly, but frees nothing the send still uses.
  std::shared_ptr<ModelClient> mc;
  {
    std::shared_lock<std::shared_mutex> lk(mu_);
    if (models_.empty()) {
      log.Warnf(
          "执行指令: 设备表=%s,设备=%s,serialNo=%s. 驱动未关联任何设备表, "
          "请确保添加设备后重启驱动",
          table, device, serial);
      return Error::New("驱动未关联任何设备表, 请确保添加设备后重启驱动");
    }
    auto it = models_.find(table);
    if (it == models_.end()) {
      log.Warnf(
          "执行指令: 设备表=%s,设备=%s,serialNo=%s. 未找到设备关联的客户端连接, "
          "请确保添加设备后重启驱动",
          table, device, serial);
      return Error::New(Sprintf("设备不存在: %s", device));
    }
    mc = it->second;
  }
  Error err = mc->SendCommand(ctx, serial, table, device, def);
  if (err) {
    log.Errorf("执行指令: 设备表=%s,设备=%s,serialNo=%s. 指令发送失败, %+v", table, device, serial,
               err);
    app.LogError(table, device, err.Text());
    entity::Log entry{serial, "Failure", NowMillis(), err.Text()};
    if (Error e = app.RunLog(CallContext(), entry))
      log.Errorf("执行指令: 设备表=%s,设备=%s,serialNo=%s. 上报指令执行结果失败, %+v", table,
                 device, serial, e);
    return err;
  }
  // A run log's members in the order of its fields, as every record is written.
  nlohmann::ordered_json info = {
      {"serialNo", serial}, {"status", "Success"}, {"time", NowMillis()}, {"desc", "执行成功"}};
  app.LogInfo(table, device, info);
  log.Infof("执行指令: 设备表=%s,设备=%s,serialNo=%s. 指令执行成功", table, device, serial);
  return Error();
}

std::map<std::string, std::shared_ptr<ModelClient>> TcpClientDriver::models() const {
  std::shared_lock<std::shared_mutex> lk(mu_);
  return models_;
}

}  // namespace tcd
