#pragma once
// ModelClient: the running form of one device table. It owns what the table's connections share
// (compiled handlers, data contexts, device registry, the ClientContext) and one TcpClient per
// distinct server address, and routes each command to the client of the device's address.

#include <map>
#include <memory>
#include <shared_mutex>
#include <string>

#include "internal/model/model.h"
#include "internal/service/client_context.h"
#include "internal/service/script/script_vm.h"
#include "internal/service/tcp_client.h"
#include "sdk/driver/metrics/driver_stats.h"

namespace tcd {

class ModelClient {
 public:
  // Compiles the table's handlers and builds its registry; the compile error is returned.
  [[nodiscard]] static Error NewModelClient(const CallContext& driverCtx,
                                            std::shared_ptr<ClientOutput> output,
                                            std::shared_ptr<apiclient::TableDataApi> apiClient,
                                            const model::Model& modelConf,
                                            const std::string& project, const std::string& group,
                                            const TcpSettings& tcp,
                                            std::unique_ptr<ModelClient>* out);

  ~ModelClient();

  // Opens a connection (in the background) for every address of the registry that has none yet:
  // all of them the first time, after Update the new ones and those Retire took out. Failures per
  // address are logged. Returns how many were opened. The table shows on the profiling server's
  // pages from the first Start on.
  size_t Start();
  // Closes every client and forgets them; the table leaves the pages.
  void Stop();

  // What a Start that keeps the table does, in this order (the caller serialises Starts):
  // Whether `merged` defines the table as it runs: every setting, handler, tag, timer and command
  // definition alike (its devices may differ).
  bool SameDefinition(const model::Model& merged) const;
  // The registry `merged` makes (its left-out devices are logged, once).
  std::shared_ptr<const DeviceMgr> NewRegistry(const model::Model& merged) const;
  // Takes out the clients that `next` changes: their address lost, gained or changed a device
  // (id, custom identifier, merged tags, commands, order at the address), or they are not up
  // (closed by their script, still dialling). The others stay, with their socket, runtimes,
  // timers and buffered bytes.
  std::map<std::string, std::shared_ptr<TcpClient>> Retire(const DeviceMgr& next);
  // Closes clients taken out by Retire, and waits (bounded) until none of their scripts runs.
  void CloseClients(const std::map<std::string, std::shared_ptr<TcpClient>>& clients) const;
  // The group id of a Start that keeps the table, for the log fields of everything it runs. Call
  // it before NewRegistry, whose lines carry it.
  void SetGroup(const std::string& group);
  // Takes `merged` and its registry `next` as the table's own, in one swap for the readers.
  void Update(const model::Model& merged, std::shared_ptr<const DeviceMgr> next);

  bool ContainsDevice(const std::string& deviceId) const;
  [[nodiscard]] Error SendCommand(const CallContext& ctx, const std::string& serialNo,
                                  const std::string& tableId, const std::string& deviceId,
                                  const model::CommandDefinition& command);

  const model::Model& modelConf() const { return modelConf_; }
  // The clients by address (a copy, for tests and tools).
  std::map<std::string, std::shared_ptr<TcpClient>> clients() const;

 private:
  std::shared_ptr<ClientContext> ctx_;
  model::Model modelConf_;
  std::shared_ptr<const script::Scripts> scripts_;
  CallContext logger_;
  mutable std::shared_mutex mu_;
  std::map<std::string, std::shared_ptr<TcpClient>> clients_;
  bool stopped_ = false;
  bool shown_ = false;  // on the pages
  std::shared_ptr<metrics::TableStats> stats_;
};

}  // namespace tcd
