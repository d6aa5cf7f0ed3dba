/*
 * Builds the running state of one device table and keeps one TCP client per server address in step
 * with the table's registry. NewModelClient compiles the handlers and fills the context that the
 * clients share, and Start opens clients for the addresses missing from clients_. A restart that
 * keeps the table runs Retire against the next registry, swaps that in with Update and calls Start
 * again to fill the gaps. mu_ guards clients_ and stopped_, and is let go before a client is
 * started, shut down or sent a command.
 */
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
  // A handler that does not compile ends the call here, with *out untouched and nothing to undo.
  if (Error e = script::CompileScripts(sources, scripts.get())) return e;

  auto mc = std::unique_ptr<ModelClient>(new ModelClient());
  mc->modelConf_ = modelConf;
  mc->scripts_ = std::move(scripts);
  mc->ctx_ = std::make_shared<ClientContext>();
  mc->ctx_->ctx = driverCtx;
  // The registry is const and replaced whole. A reader takes a shared_ptr with get() and keeps
  // that snapshot even if Update swaps in another one meanwhile.
  mc->ctx_->deviceMgr.Replace(
      std::make_shared<const DeviceMgr>(DeviceMgr::NewDeviceMgr(modelConf, project, group)));
  mc->ctx_->output = std::move(output);
  mc->ctx_->apiClient = std::move(apiClient);
  mc->ctx_->project = project;
  mc->ctx_->group = group;
  mc->ctx_->tcp = tcp;
  mc->ctx_->modelCtx = std::make_shared<script::context::ManagedContext>();
  mc->logger_ =
      logger::NewModuleContext(logger::NewTableContext(CallContext(), modelConf.id), "TCP客户端");
  std::vector<metrics::TableStats::Timer> timers;
  // Disabled timers are listed too, so the number in the name is the index in both settings.timers
  // and sources.timers: with the second of three disabled, the names are still timer-0, timer-1
  // and timer-2.
  for (size_t i = 0; i < s.timers.size(); ++i)
    timers.push_back({Sprintf("timer-%d", i), s.timers[i].interval, s.timers[i].enabled});
  mc->stats_ = std::make_shared<metrics::TableStats>(modelConf.id, std::move(timers));
  *out = std::move(mc);
  return Error();
}

// Covers a table dropped without Stop; after a Stop this is a second Remove for the same stats.
ModelClient::~ModelClient() { metrics::StatsRegistry::Process().Remove(stats_.get()); }

// Lists the missing addresses under the shared lock, makes and starts their clients with no lock
// held, then stores them under the exclusive lock. With A, B and C in the registry and A already
// in clients_, only B and C are tried; if C fails to start, the result is 1.
size_t ModelClient::Start() {
  auto log = logger::WithContext(logger_);
  const std::string& table = modelConf_.id;
  std::map<std::string, std::shared_ptr<TcpClient>> started;
  // Later Starts of the same table must not add it again. Stop leaves the flag set.
  if (!shown_) {
    metrics::StatsRegistry::Process().Add(stats_);
    shown_ = true;
  }
  // An address whose client could not be made or started never connects: the pages show it down
  // with the reason.
  auto show_failed = [this](std::shared_ptr<metrics::ConnectionStats> conn, const Error& e) {
    conn->SetState(metrics::LinkState::kDown);
    conn->NoteError(e);
    stats_->AddConnection(std::move(conn));
  };
  std::shared_ptr<const DeviceMgr> devices = ctx_->deviceMgr.get();
  std::vector<std::pair<std::string, std::vector<std::string>>> connections;
  {
    std::shared_lock<std::shared_mutex> lk(mu_);
    for (const auto& address : devices->ListAddress()) {
      if (!clients_.count(address))
        connections.emplace_back(address, devices->GetAddressMappingDevices(address));
    }
  }
  std::vector<std::shared_ptr<TcpClient>> made;
  // errors and made are read by the index of connections below, so a failed address must keep its
  // slot in both.
  std::vector<Error> errors = TcpClient::NewClients(ctx_, modelConf_, scripts_, connections, &made);
  for (size_t i = 0; i < connections.size(); ++i) {
    const std::string& address = connections[i].first;
    if (Error e = errors[i]) {
      log.Errorf("创建客户端: 设备表=%s. 创建 TCP 客户端失败, 服务器地址 '%s', %+v", table, address,
                 e);
      // No client exists here to supply stats, so the failure gets an entry of its own. A client
      // that was made but did not start shows its own stats instead.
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
    // Has to come before the move below, which leaves client null.
    stats_->AddConnection(client->stats());
    started[address] = std::move(client);
  }
  const size_t opened = started.size();
  std::unique_lock<std::shared_mutex> lk(mu_);
  // No method here clears stopped_, so a Start after Stop also ends in this branch and returns 0.
  if (stopped_) {
    // Stopped while its clients were being made: they must not outlive the Stop.
    lk.unlock();
    // Stop may have done its Remove before this Start added the table, so it is taken off again.
    metrics::StatsRegistry::Process().Remove(stats_.get());
    for (auto& [address, client] : started) client->shutdown();
    return 0;
  }
  for (auto& [address, client] : started) clients_[address] = std::move(client);
  return opened;
}

void ModelClient::Stop() {
  std::map<std::string, std::shared_ptr<TcpClient>> old;
  {
    std::unique_lock<std::shared_mutex> lk(mu_);
    // Swapping the map out lets the slow closing run without the lock, while a SendCommand
    // arriving now sees stopped_ and returns an error.
    old.swap(clients_);
    stopped_ = true;
  }
  metrics::StatsRegistry::Process().Remove(stats_.get());
  CloseClients(old);
}

void ModelClient::CloseClients(
    const std::map<std::string, std::shared_ptr<TcpClient>>& clients) const {
  // All clients are told to shut down before the first wait, so their scripts wind down side by
  // side. The deadline is shared: if the first client takes 1.5 s, 0.5 s is left for the rest.
  // Running past it only logs a warning, so a script may still be running on return.
  for (auto& [address, client] : clients) client->shutdown();
  // A terminated call ends at its script's next step; waiting for it keeps the promise that no
  // script of a closed client runs afterwards. One bound for all of them.
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(2);
  for (auto& [address, client] : clients) {
    if (!client->WaitScriptsIdle(until)) {
      logger::WithContext(logger_).Warnf("停止客户端: 设备表=%s,服务器地址=%s. 脚本仍在运行",
                                         modelConf_.id, address);
    }
  }
}

// Compares with the model last taken by Update, so ask before Update replaces it.
bool ModelClient::SameDefinition(const model::Model& merged) const {
  return merged.id == modelConf_.id && merged.project_id == modelConf_.project_id &&
         merged.config == modelConf_.config;
}

std::shared_ptr<const DeviceMgr> ModelClient::NewRegistry(const model::Model& merged) const {
  return std::make_shared<const DeviceMgr>(
      DeviceMgr::NewDeviceMgr(merged, ctx_->project, ctx_->group));
}

// Compares the registry in use with `next`, so it must run before Update; afterwards both would be
// the same and no device change would show. The returned clients are still open, and closing them
// with CloseClients is up to the caller.
std::map<std::string, std::shared_ptr<TcpClient>> ModelClient::Retire(const DeviceMgr& next) {
  std::shared_ptr<const DeviceMgr> now = ctx_->deviceMgr.get();
  // Resolves the custom ids to whole devices, so a changed setting counts even when the ids are
  // the same. The vectors compare in order: devices a, b against b, a retires the client.
  auto devices_at = [](const DeviceMgr& mgr, const std::string& address) {
    std::vector<model::Device> out;
    for (const auto& custom : mgr.GetAddressMappingDevices(address)) {
      if (const model::Device* d = mgr.GetDevice(custom)) out.push_back(*d);
    }
    return out;
  };
  std::map<std::string, std::shared_ptr<TcpClient>> retired;
  std::vector<const metrics::ConnectionStats*> kept;
  {
    std::unique_lock<std::shared_mutex> lk(mu_);
    for (auto it = clients_.begin(); it != clients_.end();) {
      const auto& [address, client] = *it;
      // A client without stats counts as not up and is retired, even if its devices are unchanged.
      const bool up = client->stats() && client->stats()->up();
      if (up && devices_at(*now, address) == devices_at(next, address)) {
        kept.push_back(client->stats().get());
        ++it;
        continue;
      }
      // address and client refer into the map node, so the entry is copied out before erase
      // destroys it.
      retired.insert(*it);
      it = clients_.erase(it);
    }
  }
  // The pages keep the series of the kept connections; the others go (as do addresses whose
  // client could not be made: Start tries them again).
  stats_->KeepConnections(kept);
  return retired;
}

void ModelClient::SetGroup(const std::string& group) {
  if (ctx_->group == group) return;
  // Only connections made later read it, and they are made by the same serialised Starts.
  ctx_->group = group;
  // A shared lock is enough, as the map itself does not change here.
  std::shared_lock<std::shared_mutex> lk(mu_);
  for (const auto& [address, client] : clients_) client->SetGroup(group);
}

// `next` should be the registry that Retire compared with, since the clients it kept were chosen
// by it.
void ModelClient::Update(const model::Model& merged, std::shared_ptr<const DeviceMgr> next) {
  modelConf_ = merged;
  ctx_->deviceMgr.Replace(std::move(next));
}

bool ModelClient::ContainsDevice(const std::string& deviceId) const {
  return ctx_->deviceMgr.get()->GetCustomId(deviceId).has_value();
}

std::map<std::string, std::shared_ptr<TcpClient>> ModelClient::clients() const {
  std::shared_lock<std::shared_mutex> lk(mu_);
  return clients_;
}

// Goes from the device id to the device, from its address to the client. The local `devices` keeps
// the registry alive while `device` is read, and the copied shared_ptr keeps the client alive
// through sendCommand if Stop or Retire takes it out meanwhile.
Error ModelClient::SendCommand(const CallContext& ctx, const std::string& serialNo,
                               const std::string& tableId, const std::string& deviceId,
                               const model::CommandDefinition& command) {
  std::shared_ptr<const DeviceMgr> devices = ctx_->deviceMgr.get();
  const model::Device* device = devices->GetDeviceByDeviceId(deviceId);
  if (!device) return Error::New("未找到设备, 请确保添加设备后重启驱动");
  std::shared_ptr<TcpClient> client;
  {
    std::shared_lock<std::shared_mutex> lk(mu_);
    // A table stopped (or replaced by a Start) under a running Run.
    if (stopped_) return Error::New("连接未建立或已断开");
    auto it = clients_.find(device->config.settings.address);
    if (it != clients_.end()) client = it->second;
  }
  // Reached when the address has no entry in clients_: its client failed to start, or was retired
  // and not yet replaced.
  if (!client) return Error::New("未找到设备关联的连接, 连接未建立或已断开");
  return client->sendCommand(ctx, serialNo, tableId, deviceId, command);
}

}  // namespace tcd
