#pragma once
// Glue between CallContext and a gRPC client call: deadline, outgoing metadata, cancellation, and
// the text of a failed call's status.

#include <grpcpp/grpcpp.h>

#include <chrono>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "sdk/context/call_context.h"
#include "sdk/rpc/status_text.h"

namespace tcd::apiclient {

using ::tcd::rpc::StatusText;

// Binds one grpc::ClientContext to a CallContext for the life of this object: the earlier of the
// context's deadline and `limit` (when given) becomes the call's deadline, the context's metadata
// is sent with the call (keys in lower case, as the wire carries them), and cancelling the context
// cancels the call. Destroy it before the ClientContext.
class CallBinding {
 public:
  CallBinding(const CallContext& ctx, grpc::ClientContext* call,
              std::optional<std::chrono::nanoseconds> limit, bool with_metadata = true);
  ~CallBinding();
  CallBinding(const CallBinding&) = delete;
  CallBinding& operator=(const CallBinding&) = delete;

 private:
  // Shared with the cancellation callback, which may still run while this object goes away.
  struct Target {
    std::mutex mu;
    grpc::ClientContext* call;
  };
  std::shared_ptr<Target> target_;
  std::shared_ptr<void> on_cancel_;
};

// Converts a steady-clock time point to the system clock that gRPC deadlines use.
std::chrono::system_clock::time_point ToSystemTime(std::chrono::steady_clock::time_point t);

}  // namespace tcd::apiclient
