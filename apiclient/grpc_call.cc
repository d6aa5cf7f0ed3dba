/*
 * Carries a CallContext's deadline, metadata and cancellation over to one gRPC call. The cancel
 * callback and the binding share a small locked target, so a late cancel cannot touch a finished
 * call.
 */
#include "apiclient/grpc_call.h"

#include <algorithm>
#include <cctype>

#include "sdk/utils/format.h"

namespace tcd::apiclient {

std::chrono::system_clock::time_point ToSystemTime(std::chrono::steady_clock::time_point t) {
  // The two clocks have unrelated epochs, so only the time left is carried over; a past point
  // stays past.
  auto left = t - std::chrono::steady_clock::now();
  return std::chrono::system_clock::now() +
         std::chrono::duration_cast<std::chrono::system_clock::duration>(left);
}

CallBinding::CallBinding(const CallContext& ctx, grpc::ClientContext* call,
                         std::optional<std::chrono::nanoseconds> limit, bool with_metadata)
    : target_(std::make_shared<Target>()) {
  target_->call = call;
  std::optional<std::chrono::steady_clock::time_point> deadline = ctx.Deadline();
  if (limit) {
    auto by_limit = std::chrono::steady_clock::now() +
                    std::chrono::duration_cast<std::chrono::steady_clock::duration>(*limit);
    deadline = deadline ? std::min(*deadline, by_limit) : by_limit;
  }
  if (deadline) call->set_deadline(ToSystemTime(*deadline));
  if (with_metadata) {
    for (const auto& [key, value] : ctx.OutgoingMetadata()) {
      // gRPC accepts lower-case metadata keys only.
      std::string lower = key;
      std::transform(lower.begin(), lower.end(), lower.begin(),
                     [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
      call->AddMetadata(lower, value);
    }
  }
  std::weak_ptr<Target> weak = target_;
  on_cancel_ = ctx.OnCancel([weak] {
    if (auto t = weak.lock()) {
      std::lock_guard<std::mutex> lk(t->mu);
      if (t->call) t->call->TryCancel();
    }
  });
}

CallBinding::~CallBinding() {
  on_cancel_.reset();
  // A callback already running either finishes TryCancel before this lock is gained or finds null
  // afterwards.
  std::lock_guard<std::mutex> lk(target_->mu);
  target_->call = nullptr;
}

}  // namespace tcd::apiclient
