#pragma once
// The script client object: the first argument of every handler call and the global `client` of
// every runtime of a connection. Its own members (send, getDeviceId, reportCommand, close) are
// defined here; the work-table and data-context members are added by their modules through
// RegisterClientMembers, each in its slot, so that the object's member order stays fixed.

#include <v8.h>

#include <memory>

#include "internal/service/client_context.h"
#include "internal/service/script/script_vm.h"
#include "sdk/utils/errors.h"

namespace tcd {

class TcpClient;

// Builds the client object of a runtime bound to `client` and defines it as the global `client`.
[[nodiscard]] Error BuildClientObject(script::ScriptVM& vm, v8::Local<v8::Context> context,
                                      TcpClient& client, v8::Local<v8::Value>* out);

// The TcpClient a runtime was bound to (from inside a native function), or null.
TcpClient* BoundClient(script::ScriptVM& vm);

}  // namespace tcd
