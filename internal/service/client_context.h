#pragma once
// ClientContext: what every connection and script runtime of one table shares: the driver's
// cancellation, the device registry, the output, the platform API client and the data contexts.

#include <memory>
#include <string>

#include "internal/service/client_output.h"
#include "internal/service/device_mgr.h"
#include "sdk/context/call_context.h"
#include "sdk/driver/config.h"

namespace tcd {

namespace apiclient {
class TableDataApi;
}
namespace script::context {
class ManagedContext;
}

struct ClientContext {
  // The table's context: cancelled when the table stops (by the driver's Stop, or by a Start that
  // does not keep it).
  CallContext ctx;
  DeviceRegistry deviceMgr;
  // Where points, run logs and driver logs go.
  std::shared_ptr<ClientOutput> output;
  // The platform API client, for the work-table functions of the scripts (may be null).
  std::shared_ptr<apiclient::TableDataApi> apiClient;
  // The table's data contexts, for the data-context functions of the scripts (may be null).
  std::shared_ptr<script::context::ManagedContext> modelCtx;
  // The driver's project and group settings, for log fields.
  std::string project;
  std::string group;
  // Write deadline, keep-alive and reconnect back-off of the table's connections.
  TcpSettings tcp;
};

}  // namespace tcd
