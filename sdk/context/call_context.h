#pragma once
// CallContext: the value handed along every operation. It carries cancellation (a tree: cancelling
// a parent cancels its children), an optional deadline, the log fields of the logging contract and
// outgoing gRPC metadata. It is a cheap immutable value; deriving never changes the parent.

#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "sdk/utils/errors.h"

namespace tcd {

// Log fields a context can carry. Text fields count as absent when empty.
struct LogFields {
  std::string trace_id;
  std::string user_id;
  std::string tag;
  Error stack;
  std::string span_trace_id;  // 32 lowercase hex digits, or empty
  std::string span_id;        // 16 lowercase hex digits, or empty
  std::string service;
  std::string module;
  std::string project;
  std::string table;
  std::string group;
  std::string suggest;
  int focus = 0;
  std::string table_data;
  std::string flow;
  std::string detail;
};

using Metadata = std::vector<std::pair<std::string, std::string>>;

class CallContext {
 public:
  using Clock = std::chrono::steady_clock;

  // The root context: never cancelled, no deadline, no fields.
  CallContext();
  static CallContext Background() { return CallContext(); }

  // A child that is cancelled when the returned cancel function is called or the parent is.
  std::pair<CallContext, std::function<void()>> WithCancel() const;
  // A child with a deadline (the earlier of this one and the parent's).
  std::pair<CallContext, std::function<void()>> WithDeadline(Clock::time_point deadline) const;
  std::pair<CallContext, std::function<void()>> WithTimeout(Clock::duration timeout) const;
  // The same fields and metadata, detached from cancellation and deadline.
  CallContext WithoutCancel() const;

  // Cancellation state.
  bool Done() const;
  // Empty while running; "context canceled" or "context deadline exceeded" once done.
  Error Err() const;
  std::optional<Clock::time_point> Deadline() const;
  // Sleeps up to `d`; returns false early when the context is done (true when the time elapsed).
  bool SleepFor(Clock::duration d) const;
  // Blocks until the context is done.
  void Wait() const;
  // Runs `fn` once when the context is cancelled (at once when it already is). Keep the returned
  // handle alive as long as the callback is wanted; dropping it unregisters the callback.
  // Deadline expiry does not run callbacks; code that must wake on a deadline waits with SleepFor.
  std::shared_ptr<void> OnCancel(std::function<void()> fn) const;

  // Log fields.
  const LogFields& Fields() const;
  CallContext WithFields(std::function<void(LogFields&)> edit) const;

  // Outgoing gRPC metadata (appended in order).
  const Metadata& OutgoingMetadata() const;
  CallContext WithMetadata(std::string key, std::string value) const;

 private:
  struct State;
  std::shared_ptr<State> state_;
  // Empty for none of its own: Fields() and OutgoingMetadata() then read shared empty records.
  std::shared_ptr<const LogFields> fields_;
  std::shared_ptr<const Metadata> metadata_;
};

}  // namespace tcd
