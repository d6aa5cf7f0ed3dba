/*
 * Plays the manager's end of the gRPC service so that a link can be tested over a real connection.
 * Each stream handler passes its call to a StreamSlot, whose Serve stays on the handler's thread
 * reading answers while the test uses Send and Answers from its own; a mutex and condition
 * variable in the slot join the two. Calls the driver makes itself are stored and answered with
 * whatever the test has set. Listen must succeed before a driver can connect, and Shutdown
 * followed by Listen on the same port acts out a restart.
 */
#pragma once
// An in-process driver manager on 127.0.0.1 for the link tests: it serves DriverService, lets the
// test push requests down each stream the driver opens and collects the answers.

#include <grpcpp/grpcpp.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "proto/driver/driver.grpc.pb.h"

namespace tcd::testing {

using namespace std::chrono_literals;

// Polls `done` until it holds or `limit` passes; guards the tests against hanging, not a timing
// check.
template <class F>
bool WaitFor(F done, std::chrono::milliseconds limit = 15s) {
  // A steady clock keeps the limit right even if the system time is changed.
  auto until = std::chrono::steady_clock::now() + limit;
  // The condition is tested before the deadline, so it is evaluated at least once, even with a
  // limit of zero.
  while (!done()) {
    if (std::chrono::steady_clock::now() > until) return false;
    std::this_thread::sleep_for(5ms);
  }
  return true;
}

using MetadataMap = std::multimap<std::string, std::string>;

// One request stream as the manager sees it. `Req` goes to the driver, `Res` comes back.
template <class Req, class Res>
class StreamSlot {
 public:
  // Holds the stream open for as long as this function runs: returning ends the call. It publishes
  // the stream in rw_, collects answers until the driver stops sending, the call is cancelled or
  // an end was requested, and then withdraws the stream.
  grpc::Status Serve(grpc::ServerContext* ctx, grpc::ServerReaderWriter<Req, Res>* rw) {
    {
      std::lock_guard<std::mutex> lock(mu_);
      MetadataMap md;
      for (const auto& [k, v] : ctx->client_metadata()) {
        // The metadata strings are views into the call, without a terminating null, so they are
        // copied by length to outlive it.
        md.emplace(std::string(k.data(), k.size()), std::string(v.data(), v.size()));
      }
      metadata_.push_back(std::move(md));
      rw_ = rw;
      ++opens_;
    }
    // Wakes a Send that is waiting for the stream to open.
    cv_.notify_all();
    Res answer;
    bool end = false;
    // Read blocks without mu_ held; otherwise Send could not push the request that the answer
    // depends on.
    while (!end && rw->Read(&answer)) {
      std::lock_guard<std::mutex> lock(mu_);
      answers_.push_back(answer);
      end = end_after_answer_;
      // The request to end is used up by one answer, so a stream opened later stays open.
      end_after_answer_ = false;
      cv_.notify_all();
    }
    {
      std::lock_guard<std::mutex> lock(mu_);
      // Must happen before returning, because rw_ points to an object that belongs to this call.
      rw_ = nullptr;
    }
    cv_.notify_all();
    return grpc::Status::OK;
  }

  // Sends `request` on the open stream (waits for one to be open).
  bool Send(const Req& request) {
    // The lock is kept through Write. Serve needs it to clear rw_ and return, so the stream cannot
    // go away in the middle of a write.
    std::unique_lock<std::mutex> lock(mu_);
    if (!cv_.wait_for(lock, 15s, [&] { return rw_ != nullptr; })) return false;
    return rw_->Write(request);
  }

  // Waits for `n` answers in all and returns them.
  std::vector<Res> Answers(size_t n) {
    // The count covers the slot's whole life, including earlier streams: after two answers on a
    // first stream, wait for 3 to see the next one. On timeout it returns the answers so far, so
    // check the size before indexing.
    std::unique_lock<std::mutex> lock(mu_);
    cv_.wait_for(lock, 15s, [&] { return answers_.size() >= n; });
    return answers_;
  }
  std::vector<Res> AnswersNow() {
    std::lock_guard<std::mutex> lock(mu_);
    return answers_;
  }

  // The manager ends the stream normally once the next answer arrives.
  void EndAfterNextAnswer() {
    std::lock_guard<std::mutex> lock(mu_);
    end_after_answer_ = true;
  }

  // Counts reopened streams too, so a value of 2 shows that the driver connected this stream
  // again.
  int opens() {
    std::lock_guard<std::mutex> lock(mu_);
    return opens_;
  }
  bool open() {
    std::lock_guard<std::mutex> lock(mu_);
    return rw_ != nullptr;
  }
  // Metadata is kept after its stream ends; the result is empty if no stream was ever opened.
  MetadataMap LastMetadata() {
    std::lock_guard<std::mutex> lock(mu_);
    return metadata_.empty() ? MetadataMap() : metadata_.back();
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  // Null while no stream is open; guarded by mu_ like the other fields.
  grpc::ServerReaderWriter<Req, Res>* rw_ = nullptr;
  std::vector<Res> answers_;
  std::vector<MetadataMap> metadata_;
  bool end_after_answer_ = false;
  int opens_ = 0;
};

class FakeManager final : public driver::DriverService::Service {
 public:
  // Stops the server before the members are destroyed. mu_ and the recorded calls are declared
  // after server_ and would go first, while handlers could still be using them.
  ~FakeManager() override { Shutdown(); }

  StreamSlot<driver::SchemaRequest, driver::SchemaResult> schema;
  StreamSlot<driver::StartRequest, driver::StartResult> start;
  StreamSlot<driver::RunRequest, driver::RunResult> run;
  StreamSlot<driver::RunRequest, driver::RunResult> write_tag;
  StreamSlot<driver::BatchRunRequest, driver::BatchRunResult> batch_run;
  StreamSlot<driver::Debug, driver::Debug> debug;
  StreamSlot<driver::HttpProxyRequest, driver::HttpProxyResult> http_proxy;

  // Starts serving on 127.0.0.1, on a free port unless `port` is given (a restart).
  bool Listen(int port = 0) {
    grpc::ServerBuilder builder;
    // Port 0 lets the system choose. The port actually bound is written to port_ when the server
    // starts, and stays there after Shutdown, so Listen(port()) reopens the same address.
    builder.AddListeningPort("127.0.0.1:" + std::to_string(port), grpc::InsecureServerCredentials(),
                             &port_);
    builder.RegisterService(this);
    server_ = builder.BuildAndStart();
    return server_ != nullptr && port_ > 0;
  }
  // Ends every call at once and stops listening.
  void Shutdown() {
    // Makes a second call harmless, such as the destructor's after a test has already shut down.
    if (!server_) return;
    // A deadline of now cancels the running calls, which makes Read fail in each Serve and lets
    // the handlers return. Wait then blocks until they have, so a handler still sleeping in Record
    // delays it.
    server_->Shutdown(std::chrono::system_clock::now());
    server_->Wait();
    server_.reset();
  }
  int port() const { return port_; }

  // Each slot is locked in turn, so the sum is not one snapshot. Poll it with WaitFor while
  // streams are opening or closing.
  int OpenStreams() {
    return schema.open() + start.open() + run.open() + write_tag.open() + batch_run.open() +
           debug.open() + http_proxy.open();
  }
  int StreamOpens() {
    return schema.opens() + start.opens() + run.opens() + write_tag.opens() + batch_run.opens() +
           debug.opens() + http_proxy.opens();
  }

  // What the manager answers; tests change these.
  void SetHealth(driver::HealthCheckResponse response) {
    std::lock_guard<std::mutex> lock(mu_);
    health_ = std::move(response);
  }
  void SetResponse(driver::Response response) {
    std::lock_guard<std::mutex> lock(mu_);
    response_ = std::move(response);
  }

  int health_calls() {
    std::lock_guard<std::mutex> lock(mu_);
    return health_calls_;
  }
  std::optional<driver::HealthCheckRequest> last_health() {
    std::lock_guard<std::mutex> lock(mu_);
    return last_health_;
  }
  // How long each of the driver's own calls (event, command log, table data) waits before its
  // answer.
  std::atomic<std::chrono::milliseconds> unary_delay{std::chrono::milliseconds(0)};
  // Unary calls received, by method name, in order.
  std::vector<std::pair<std::string, std::string>> unary_calls() {
    std::lock_guard<std::mutex> lock(mu_);
    return unary_;
  }

  // Not subject to unary_delay, so health checks keep being answered while other calls are held
  // up.
  grpc::Status HealthCheck(grpc::ServerContext*, const driver::HealthCheckRequest* request,
                           driver::HealthCheckResponse* response) override {
    std::lock_guard<std::mutex> lock(mu_);
    ++health_calls_;
    last_health_ = *request;
    *response = health_;
    return grpc::Status::OK;
  }
  grpc::Status Event(grpc::ServerContext*, const driver::Request* request,
                     driver::Response* response) override {
    return Record("Event", request->SerializeAsString(), response);
  }
  grpc::Status CommandLog(grpc::ServerContext*, const driver::Request* request,
                          driver::Response* response) override {
    return Record("CommandLog", request->SerializeAsString(), response);
  }
  grpc::Status UpdateTableData(grpc::ServerContext*, const driver::Request* request,
                               driver::Response* response) override {
    return Record("UpdateTableData", request->SerializeAsString(), response);
  }
  // The stored body is a serialized TableDataRequest, unlike the other three, which store a
  // Request; parse it by method name.
  grpc::Status FindTableData(grpc::ServerContext*, const driver::TableDataRequest* request,
                             driver::Response* response) override {
    return Record("FindTableData", request->SerializeAsString(), response);
  }

  grpc::Status SchemaStream(
      grpc::ServerContext* c,
      grpc::ServerReaderWriter<driver::SchemaRequest, driver::SchemaResult>* rw) override {
    return schema.Serve(c, rw);
  }
  grpc::Status StartStream(
      grpc::ServerContext* c,
      grpc::ServerReaderWriter<driver::StartRequest, driver::StartResult>* rw) override {
    return start.Serve(c, rw);
  }
  grpc::Status RunStream(
      grpc::ServerContext* c,
      grpc::ServerReaderWriter<driver::RunRequest, driver::RunResult>* rw) override {
    return run.Serve(c, rw);
  }
  grpc::Status WriteTagStream(
      grpc::ServerContext* c,
      grpc::ServerReaderWriter<driver::RunRequest, driver::RunResult>* rw) override {
    return write_tag.Serve(c, rw);
  }
  grpc::Status BatchRunStream(
      grpc::ServerContext* c,
      grpc::ServerReaderWriter<driver::BatchRunRequest, driver::BatchRunResult>* rw) override {
    return batch_run.Serve(c, rw);
  }
  grpc::Status DebugStream(grpc::ServerContext* c,
                           grpc::ServerReaderWriter<driver::Debug, driver::Debug>* rw) override {
    return debug.Serve(c, rw);
  }
  grpc::Status HttpProxyStream(
      grpc::ServerContext* c,
      grpc::ServerReaderWriter<driver::HttpProxyRequest, driver::HttpProxyResult>* rw) override {
    return http_proxy.Serve(c, rw);
  }

 private:
  // Shared by the four unary calls. The body is kept as serialized bytes so that different request
  // types fit in one list.
  grpc::Status Record(const char* method, std::string body, driver::Response* response) {
    // Sleeps before taking mu_, so other handlers and the test's accessors are not blocked. A
    // delayed call therefore appears in unary_calls() once its delay is over.
    if (auto delay = unary_delay.load(); delay.count() > 0) std::this_thread::sleep_for(delay);
    std::lock_guard<std::mutex> lock(mu_);
    unary_.emplace_back(method, std::move(body));
    *response = response_;
    return grpc::Status::OK;
  }

  std::unique_ptr<grpc::Server> server_;
  int port_ = 0;
  std::mutex mu_;
  driver::HealthCheckResponse health_;
  driver::Response response_;
  int health_calls_ = 0;
  // Empty until the first health check arrives, which sets it apart from a request with default
  // fields.
  std::optional<driver::HealthCheckRequest> last_health_;
  std::vector<std::pair<std::string, std::string>> unary_;
};

}  // namespace tcd::testing
