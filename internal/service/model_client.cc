#include "internal/service/model_client.h"

#include <chrono>

#include "internal/service/script/context/managed_context.h"
#include "logger/log_context.h"
#include "logger/logger.h"
#include "sdk/utils/format.h"

namespace tcd {

Error ModelClient::NewModelClient(const CallContext& driverCtx,
                                  std::shared_ptr<ClientOutput> output,
                                  std::shared_ptr<apiclient::TableDataApi> apiClient,
                                  const model::Model& modelConf, const std::string& project,
                                  const std::string& group, const TcpSettings& tcp,
                                  std::unique_ptr<ModelClient>* out) {
  const auto& s = modelConf.config.settings;
  script::HandlerSources sources;
  sources.parseHandler = s.parse_script;
  sources.splitHandler = s.split_script;
  sources.commandHandler = s.command_script;
  sources.connectionHandler = s.connection_script;
  for (const auto& t : s.timers) sources.timers.push_back({t.enabled, t.script});
  auto scripts = std::make_shared<script::Scripts>();
  if (Error e = script::CompileScripts(sources, scripts.get())) return e;

  auto mc = std::unique_ptr<ModelClient>(new ModelClient());
  mc->modelConf_ = modelConf;
  mc->scripts_ = std::move(scripts);
  mc->ctx_ = std::make_shared<ClientContext>();
  mc->ctx_->ctx = driverCtx;
  mc->ctx_->deviceMgr =
      std::make_shared<const DeviceMgr>(DeviceMgr::NewDeviceMgr(modelConf, project, group));
  mc->ctx_->output = std::move(output);
  mc->ctx_->apiClient = std::move(apiClient);
  mc->ctx_->project = project;
  mc->ctx_->group = group;
  mc->ctx_->tcp = tcp;
  mc->ctx_->modelCtx = std::make_shared<script::context::ManagedContext>();
  mc->logger_ =
      logger::NewModuleContext(logger::NewTableContext(CallContext(), modelConf.id), "TCP客户端");
  std::vector<metrics::TableStats::Timer> timers;
  for (size_t i = 0; i < s.timers.size(); ++i)
    timers.push_back({Sprintf("timer-%d", i), s.timers[i].interval, s.timers[i].enabled});
  mc->stats_ = std::make_shared<metrics::TableStats>(modelConf.id, std::move(timers));
  *out = std::move(mc);
  return Error();
}

ModelClient::~ModelClient() { metrics::StatsRegistry::Process().Remove(stats_.get()); }

void ModelClient::Start() {
  auto log = logger::WithContext(logger_);
  const std::string& table = modelConf_.id;
  std::map<std::string, std::shared_ptr<TcpClient>> started;
  metrics::StatsRegistry::Process().Add(stats_);
  // An address whose client could not be made or started never connects: the pages show it down
  // with the reason.
  auto show_failed = [this](std::shared_ptr<metrics::ConnectionStats> conn, const Error& e) {
    conn->SetState(metrics::LinkState::kDown);
    conn->NoteError(e);
    stats_->AddConnection(std::move(conn));
  };
  std::vector<std::pair<std::string, std::vector<std::string>>> connections;
  for (const auto& address : ctx_->deviceMgr->ListAddress())
    connections.emplace_back(address, ctx_->deviceMgr->GetAddressMappingDevices(address));
  std::vector<std::shared_ptr<TcpClient>> made;
  std::vector<Error> errors = TcpClient::NewClients(ctx_, modelConf_, scripts_, connections, &made);
  for (size_t i = 0; i < connections.size(); ++i) {
    const std::string& address = connections[i].first;
    if (Error e = errors[i]) {
      log.Errorf("创建客户端: 设备表=%s. 创建 TCP 客户端失败, 服务器地址 '%s', %+v", table, address,
                 e);
      show_failed(std::make_shared<metrics::ConnectionStats>(address, connections[i].second), e);
      continue;
    }
    std::shared_ptr<TcpClient>& client = made[i];
    if (Error e = client->start()) {
      log.Errorf("创建客户端: 设备表=%s. 启动 TCP 客户端失败, 服务器地址 '%s', %+v", table, address,
                 e);
      show_failed(client->stats(), e);
      continue;
    }
    stats_->AddConnection(client->stats());
    started[address] = std::move(client);
  }
  std::unique_lock<std::shared_mutex> lk(mu_);
  if (stopped_) {
    // Stopped while its clients were being made: they must not outlive the Stop.
    lk.unlock();
    metrics::StatsRegistry::Process().Remove(stats_.get());
    for (auto& [address, client] : started) client->shutdown();
    return;
  }
  clients_ = std::move(started);
}

void ModelClient::Stop() {
  std::map<std::string, std::shared_ptr<TcpClient>> old;
  {
    std::unique_lock<std::shared_mutex> lk(mu_);
    old.swap(clients_);
    stopped_ = true;
  }
  metrics::StatsRegistry::Process().Remove(stats_.get());
  for (auto& [address, client] : old) client->shutdown();
  // A terminated call ends at its script's next step; waiting for it keeps the promise that no
  // script of a stopped table runs afterwards. One bound for all of the table's clients.
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(2);
  for (auto& [address, client] : old) {
    if (!client->WaitScriptsIdle(until)) {
      logger::WithContext(logger_).Warnf("停止客户端: 设备表=%s,服务器地址=%s. 脚本仍在运行",
                                         modelConf_.id, address);
    }
  }
}

bool ModelClient::ContainsDevice(const std::string& deviceId) const {
  return ctx_->deviceMgr->GetCustomId(deviceId).has_value();
}

std::map<std::string, std::shared_ptr<TcpClient>> ModelClient::clients() const {
  std::shared_lock<std::shared_mutex> lk(mu_);
  return clients_;
}

Error ModelClient::SendCommand(const CallContext& ctx, const std::string& serialNo,
                               const std::string& tableId, const std::string& deviceId,
                               const model::CommandDefinition& command) {
  const model::Device* device = ctx_->deviceMgr->GetDeviceByDeviceId(deviceId);
  if (!device) return Error::New("未找到设备, 请确保添加设备后重启驱动");
  std::shared_ptr<TcpClient> client;
  {
    std::shared_lock<std::shared_mutex> lk(mu_);
    // A table stopped (or replaced by a Start) under a running Run.
    if (stopped_) return Error::New("连接未建立或已断开");
    auto it = clients_.find(device->config.settings.address);
    if (it != clients_.end()) client = it->second;
  }
  if (!client) return Error::New("未找到设备关联的连接, 连接未建立或已断开");
  return client->sendCommand(ctx, serialNo, tableId, deviceId, command);
}

}  // namespace tcd
