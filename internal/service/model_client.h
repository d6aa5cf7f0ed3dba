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

  // Opens the table's connections (in the background); failures per address are logged. The table
  // shows on the profiling server's pages from now on.
  void Start();
  // Closes every client and forgets them; the table leaves the pages.
  void Stop();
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
  std::shared_ptr<metrics::TableStats> stats_;
};

}  // namespace tcd
