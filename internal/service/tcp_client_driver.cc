/*
 * Runs the device tables of the driver, with one ModelClient for each table it has running. Start
 * decodes a configuration, keeps the running tables it may keep, stops the rest and makes new
 * clients; Run finds a command's table and sends the command through its client. start_mu_ is held
 * through a whole Start, Stop or destruction, so these take turns, while mu_ covers the table map
 * and the flags that a Run reads and is released before connections are opened or closed. A Run
 * for a table being remade sleeps on started_ until that Start ends.
 */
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

// Wall-clock time, as it is reported outward as the time of a run log; it can jump when the system
// clock is set, so it does not suit measuring a duration.
int64_t NowMillis() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// Text for the log alone: a command that cannot be encoded shows as its id, so logging never fails
// a Run.
std::string ShowCommand(const model::CommandDefinition& c) {
  std::string text;
  if (model::EncodeCommand(c, &text)) return c.id;
  return text;
}

}  // namespace

// config is read again by later Starts, so it has to stay valid after construction.
TcpClientDriver::TcpClientDriver(const Config* config,
                                 std::shared_ptr<apiclient::TableDataApi> apiClient)
    : config_(config), apiClient_(std::move(apiClient)) {}

// Takes start_mu_ because StopLocked expects its caller to hold it; the result is dropped, as a
// destructor has nobody to return it to.
TcpClientDriver::~TcpClientDriver() {
  std::lock_guard<std::mutex> lk(start_mu_);
  (void)StopLocked();
}

// This and the next three requests are refused with a fixed error, and their JSON output is left
// untouched.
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

// Waits for a Start in progress to finish, so the tables which that Start opened are stopped too.
Error TcpClientDriver::Stop(const CallContext&, App&) {
  std::lock_guard<std::mutex> lk(start_mu_);
  return StopLocked();
}

// Stops the tables not named in keep and closes the retired clients of those that are. The caller
// must hold start_mu_, which is what protects cancels_ here.
Error TcpClientDriver::StopLocked(const std::set<std::string>& keep, const Retired& retired) {
  bool closing = false;
  for (const auto& [mc, clients] : retired) closing = closing || !clients.empty();
  // The ids in keep come from KeptTables and so are all running: equal sizes mean there is no
  // table to stop. With 3 running and 3 kept, one retired client is still enough to go on.
  if (models_.size() == keep.size() && !closing) return Error();
  CallContext ctx = logger::NewModuleContext(CallContext(), "启动驱动");
  auto log = logger::WithContext(ctx);
  log.Infof("开始停止驱动");
  std::vector<std::shared_ptr<ModelClient>> stopping;
  {
    // mu_ is held just to take the tables out of the map. Stopping them comes after its release,
    // so a Run looking up its table does not wait for connections to close.
    std::unique_lock<std::shared_mutex> lk(mu_);
    for (auto it = models_.begin(); it != models_.end();) {
      if (keep.count(it->first)) {
        ++it;
        continue;
      }
      stopping.push_back(std::move(it->second));
      it = models_.erase(it);
    }
  }
  for (const auto& mc : stopping) {
    // The reference points into the client, which the stopping list keeps alive until the function
    // returns.
    const std::string& id = mc->modelConf().id;
    mc->Stop();
    if (auto c = cancels_.find(id); c != cancels_.end()) {
      if (c->second) c->second();
      cancels_.erase(c);
    }
  }
  for (const auto& [mc, clients] : retired) mc->CloseClients(clients);
  log.Infof("驱动已停止");
  return Error();
}

// Picks the tables that may run on through a Start, with their merged new configuration: already
// running, listed exactly once, valid, not empty of devices and of the same definition. It reads
// models_ without mu_, which is sound because the map changes only under start_mu_, held by Start.
std::map<std::string, model::Model> TcpClientDriver::KeptTables(
    const model::DriverInstance& instance) const {
  std::map<std::string, int> named;
  // Counts how often an id is listed. For A, B, A the counts are A=2 and B=1, so only B can be
  // kept; A goes through startModel twice and its later entry wins.
  for (const auto& table : instance.models) ++named[table.id];
  std::map<std::string, model::Model> kept;
  for (const auto& table : instance.models) {
    auto running = models_.find(table.id);
    if (running == models_.end() || named[table.id] != 1) continue;
    // The check gets a mutable pointer, so it works on a copy and leaves the instance as decoded
    // for Start, which goes through it again.
    model::Model copy = table;
    if (model::checkModelConfig(&copy.config)) continue;
    model::Model merged = model::mergeConfig(copy);
    if (merged.devices.empty() || !running->second->SameDefinition(merged)) continue;
    kept.emplace(table.id, std::move(merged));
  }
  return kept;
}

// Returns an error only when the configuration cannot be decoded. A table that is invalid, empty
// or fails to start is logged and passed over, and the others still start.
Error TcpClientDriver::Start(const CallContext& ctx, App& app, const std::string& config) {
  auto log = logger::WithContext(logger::NewModuleContext(ctx, "启动驱动"));
  log.Infof("启动驱动, %s", config);
  std::lock_guard<std::mutex> start_lk(start_mu_);
  model::DriverInstance instance;
  Error decode_err = model::DecodeDriverInstance(config, &instance);
  // An undecodable configuration stops everything, as without the setting.
  std::map<std::string, model::Model> kept;
  if (config_->driver.keep_unchanged && !decode_err) kept = KeptTables(instance);
  const std::string group = config_->group_id.Load();
  // A kept table closes the connections whose devices changed before anything is dialled again,
  // and takes its new registry after they are closed: a closing connection never sees it.
  struct KeptTable {
    std::shared_ptr<ModelClient> mc;
    std::shared_ptr<const DeviceMgr> next;
    // Number of connections retired by this Start, needed later to choose the log line.
    size_t closed = 0;
  };
  std::map<std::string, KeptTable> keeping;
  std::set<std::string> keep;
  for (const auto& [id, merged] : kept) keep.insert(id);
  {
    // Both are set under one lock and before any table is stopped: from here a Run for a kept
    // table goes ahead, and one for another table waits instead of finding a half-emptied map.
    std::unique_lock<std::shared_mutex> lk(mu_);
    starting_ = true;
    keeping_ = keep;
  }
  // Ends the waiting of Runs on each way out of Start, early returns and exceptions included. It
  // is declared after start_lk and so destroyed before it: the next Start cannot have set
  // starting_ yet when this clears it.
  struct Started {
    TcpClientDriver* d;
    ~Started() {
      {
        std::unique_lock<std::shared_mutex> lk(d->mu_);
        d->starting_ = false;
        d->keeping_.clear();
      }
      d->started_.notify_all();
    }
  } started_guard{this};
  Retired retired;
  for (const auto& [id, merged] : kept) {
    KeptTable& k = keeping[id];
    // at() finds the id, since KeptTables took it from models_ under the same hold of start_mu_.
    k.mc = models_.at(id);
    k.mc->SetGroup(group);
    k.next = k.mc->NewRegistry(merged);
    auto closing = k.mc->Retire(*k.next);
    k.closed = closing.size();
    retired.emplace_back(k.mc, std::move(closing));
  }
  (void)StopLocked(keep, retired);
  for (auto& [id, k] : keeping) k.mc->Update(kept.at(id), k.next);
  // Reported only now, after the old tables were stopped: with a decode error kept is empty, so
  // the StopLocked above spared none.
  if (decode_err) {
    log.Errorf("启动驱动: 解析驱动配置失败, config = %s, %+v", config, decode_err);
    return Error::Wrap(Sprintf("解析驱动配置失败, %+v", decode_err), decode_err);
  }
  if (instance.models.empty()) {
    log.Warnf("启动驱动: 该驱动未关联任何设备表");
    return Error();
  }
  size_t kept_connections = 0;
  size_t opened = 0;
  size_t started = 0;
  for (const auto& table : instance.models) {
    auto tlog = logger::WithContext(
        logger::NewTableContext(logger::NewModuleContext(ctx, "启动驱动"), table.id));
    if (auto k = keeping.find(table.id); k != keeping.end()) {
      // Counted before Start opens further connections, so that the new ones are not counted as
      // kept.
      const size_t connections = k->second.mc->clients().size();
      const size_t opened_here = k->second.mc->Start();
      kept_connections += connections;
      opened += opened_here;
      // The short line is for a table left wholly alone; one connection closed and one opened, for
      // example, gives the longer line with both numbers.
      if (k->second.closed == 0 && opened_here == 0) {
        tlog.Infof("启动驱动: 表=%s. 设备表配置未变, 保留运行中的 %d 个连接", table.id,
                   connections);
      } else {
        tlog.Infof(
            "启动驱动: 表=%s. 设备表配置未变, 保留运行中的 %d 个连接, 关闭 %d 个, 新建 %d 个",
            table.id, connections, k->second.closed, opened_here);
      }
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
    size_t opened_here = 0;
    if (Error e = startModel(app, merged, &opened_here)) {
      tlog.Errorf("启动驱动: 表=%s. 启动服务失败, %+v", table.id, e);
    } else {
      ++started;
      opened += opened_here;
    }
  }
  if (!keeping.empty()) {
    log.Infof("启动驱动: 保留 %d 个设备表和 %d 个连接, 重新启动 %d 个设备表, 新建 %d 个连接",
              keeping.size(), kept_connections, started, opened);
  }
  log.Infof("启动驱动: 完成");
  return Error();
}

// Makes and starts the client of one table, then enters it in models_. Needs start_mu_ held,
// because cancels_ has no lock of its own.
Error TcpClientDriver::startModel(App& app, const model::Model& merged, size_t* opened) {
  // The clients outlive the request: their context does not derive from it. Each table has its
  // own, so that a table kept by a later Start is not cancelled with the others.
  auto [table_ctx, cancel] = CallContext().WithCancel();
  const std::string group = config_->group_id.Load();
  std::unique_ptr<ModelClient> made;
  if (Error e = ModelClient::NewModelClient(table_ctx, std::make_shared<AppOutput>(app), apiClient_,
                                            merged, config_->project, group, config_->tcp, &made)) {
    // The cancel function is not in cancels_ yet, so a failure has to end the new context here.
    cancel();
    return Error::Wrap(Sprintf("创建客户端连接失败, %+v", e), e);
  }
  std::shared_ptr<ModelClient> mc = std::move(made);
  *opened = mc->Start();
  // A later table with the same id replaces the earlier one: close the earlier one's connections
  // now, since nothing could reach them afterwards.
  std::shared_ptr<ModelClient> earlier;
  {
    std::unique_lock<std::shared_mutex> lk(mu_);
    if (auto it = models_.find(merged.id); it != models_.end()) earlier = it->second;
    models_[merged.id] = mc;
  }
  if (earlier) earlier->Stop();
  // The earlier table's context is cancelled before its entry is overwritten; the other way round
  // its cancel function would be lost.
  if (auto c = cancels_.find(merged.id); c != cancels_.end() && c->second) c->second();
  cancels_[merged.id] = cancel;
  return Error();
}

// Wraps RunCommand so that an exception becomes an error answer instead of leaving the driver, and
// counts the command once whatever the outcome. The result is null in all cases.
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
    // A failed command for a table without statistics goes to a counter of the whole process.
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
  bool none = false;
  {
    std::shared_lock<std::shared_mutex> lk(mu_);
    // The wait gives up the shared lock, so Start can take mu_ exclusively. While a Start keeps A
    // and remakes B, a Run for A passes at once and one for B sleeps until starting_ is false.
    started_.wait(lk, [&] { return !starting_ || keeping_.count(table); });
    // Read under the same lock as the lookup, so that both describe one state of the map; it
    // separates a driver with no tables from an unknown table.
    none = models_.empty();
    if (auto it = models_.find(table); it != models_.end()) mc = it->second;
  }
  if (none) {
    log.Warnf(
        "执行指令: 设备表=%s,设备=%s,serialNo=%s. 驱动未关联任何设备表, "
        "请确保添加设备后重启驱动",
        table, device, serial);
    return Error::New("驱动未关联任何设备表, 请确保添加设备后重启驱动");
  }
  if (!mc) {
    log.Warnf(
        "执行指令: 设备表=%s,设备=%s,serialNo=%s. 未找到设备关联的客户端连接, "
        "请确保添加设备后重启驱动",
        table, device, serial);
    return Error::New(Sprintf("设备不存在: %s", device));
  }
  // Called without mu_: a client's sendCommand blocks until the command is answered, and a Start
  // or Stop must be able to change the map meanwhile.
  Error err = mc->SendCommand(ctx, serial, table, device, def);
  if (err) {
    log.Errorf("执行指令: 设备表=%s,设备=%s,serialNo=%s. 指令发送失败, %+v", table, device, serial,
               err);
    app.LogError(table, device, err.Text());
    entity::Log entry{serial, "Failure", NowMillis(), err.Text()};
    // A fresh context, so the failure is still reported when the request's own context is
    // cancelled. If reporting fails too, that is only logged and the caller gets the send error.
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

// Returns a copy of the map; its shared pointers keep the clients alive for the caller even when a
// Stop removes them from the driver.
std::map<std::string, std::shared_ptr<ModelClient>> TcpClientDriver::models() const {
  std::shared_lock<std::shared_mutex> lk(mu_);
  return models_;
}

}  // namespace tcd
