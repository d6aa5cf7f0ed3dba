#pragma once
// gRPC's own log lines (connection failures, resolver errors, and whatever GRPC_VERBOSITY lets
// through) go through the process logger, in its format and at its level, with the module
// "gRPC", instead of gRPC's own lines on standard error.

namespace tcd::rpc {

// Installs the route; safe to call more than once.
void RouteGrpcLogs();

}  // namespace tcd::rpc
