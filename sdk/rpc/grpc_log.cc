/*
 * Passes gRPC's log messages to the process logger: RouteGrpcLogs installs a callback, which maps
 * the severity to a logger level and writes the message with its source position.
 */
#include "sdk/rpc/grpc_log.h"

#include <grpc/support/log.h>

#include "logger/log_context.h"
#include "logger/logger.h"

namespace tcd::rpc {
namespace {

void ToProcessLogger(gpr_log_func_args* args) {
  if (args == nullptr || args->message == nullptr) return;
  // Kept for a severity that matches no case below, so an unexpected one is logged as an error.
  logger::Level level = logger::Level::kError;
  switch (args->severity) {
    case GPR_LOG_SEVERITY_DEBUG:
      level = logger::Level::kDebug;
      break;
    case GPR_LOG_SEVERITY_INFO:
      level = logger::Level::kInfo;
      break;
    case GPR_LOG_SEVERITY_ERROR:
      level = logger::Level::kError;
      break;
  }
  // Built on the first message and then shared; initialisation of a function's static is
  // thread-safe.
  static const CallContext kModule = logger::NewModuleContext(CallContext(), "gRPC");
  auto log = logger::WithContext(kModule);
  if (!log.Enabled(level)) return;
  const char* file = args->file != nullptr ? args->file : "";
  switch (level) {
    case logger::Level::kDebug:
      log.Debugf("%s (%s:%d)", args->message, file, args->line);
      break;
    case logger::Level::kInfo:
      log.Infof("%s (%s:%d)", args->message, file, args->line);
      break;
    default:
      log.Errorf("%s (%s:%d)", args->message, file, args->line);
      break;
  }
}

}  // namespace

void RouteGrpcLogs() { gpr_set_log_function(ToProcessLogger); }

}  // namespace tcd::rpc
