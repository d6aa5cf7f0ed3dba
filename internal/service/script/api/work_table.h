#pragma once
// The work-table functions of the script client object: saveWorkTableRow,
// updateWorkTableRowById, queryWorkTable and deleteWorkTableRowById. They let handler scripts read
// and change rows of the platform's data tables through the platform API client, in the name of
// the configured project. Every outcome reaches the script as a plain result object
// ({success, message[, data | code]}); nothing is thrown into the script.
//
// Wiring: the connection's client object installs them (InstallWorkTableMembers) with the platform
// API client its table was given:
//   std::shared_ptr<apiclient::ApiClient> api = ...;
//   TcpClientDriver driver(&config, api);

#include <v8.h>

#include <memory>
#include <string>

#include "apiclient/api_client.h"
#include "sdk/context/call_context.h"
#include "sdk/utils/errors.h"

namespace tcd::script {
class ScriptVM;
}

namespace tcd::script::api {

// What the four functions of one runtime share.
struct WorkTableBinding {
  std::string projectId;
  // The platform API client; null when the process has none (every call then fails cleanly).
  std::shared_ptr<apiclient::TableDataApi> apiClient;
  // The runtime in which the result objects are made.
  ScriptVM* vm = nullptr;
};

// The record of a runtime. Its lines take the runtime's log fields (group, table) at each call,
// so that a group changed by a later Start shows at once, with the module "平台接口".
WorkTableBinding NewWorkTableBinding(ScriptVM& vm, std::string projectId,
                                     std::shared_ptr<apiclient::TableDataApi> api);

// Puts the four functions on `object`, in their fixed order. Runs under the runtime's lock with
// its context entered; the record lives as long as the runtime.
[[nodiscard]] Error InstallWorkTableMembers(ScriptVM& vm, v8::Local<v8::Context> context,
                                            v8::Local<v8::Object> object, WorkTableBinding api);

}  // namespace tcd::script::api
