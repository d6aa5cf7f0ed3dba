/*
 * One object implements three gRPC services and serves them from one server, so all their calls
 * land in one log. Each handler first records its call and then answers from the public fields,
 * which a test sets beforehand; Calls() reads the log back. The log is locked and two switches are
 * atomic, but the prepared answers are plain members, so set them before calls arrive.
 */
#pragma once
// An in-process stand-in for one instance of the platform services "core" (application and
// table-data services) and "spm" (user service), on a loopback port, recording what each call
// carried. Register it in the service registry with RegistryRecord().

#include <grpcpp/grpcpp.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "core/core.grpc.pb.h"
#include "spm/spm.grpc.pb.h"

namespace tcd::testing {

// The values of one metadata key of a call, joined with commas.
inline std::string MetadataValue(const grpc::ServerContext* ctx, const std::string& key) {
  // gRPC delivers metadata keys in lower case, so pass key that way. Values "a" and "b" give
  // "a,b"; an absent key gives an empty text.
  auto range = ctx->client_metadata().equal_range(key);
  std::string out;
  for (auto it = range.first; it != range.second; ++it) {
    if (!out.empty()) out += ",";
    // The value is a view without a terminating zero, so it is copied by pointer and length.
    out += std::string(it->second.data(), it->second.size());
  }
  return out;
}

// Service methods not overridden here answer UNIMPLEMENTED, the default of the generated classes.
// Handlers run on gRPC's threads, at the same time as the test's own thread.
class FakePlatform : public core::AppService::Service,
                     public core::TableDataService::Service,
                     public spm::UserService::Service {
 public:
  struct Call {
    std::string method;
    std::string authorization;
    std::string project;
    // Time left when the call was recorded, not the timeout the caller chose; very large when the
    // call has no deadline.
    double deadline_seconds = 0;
    std::string table;
    // What it holds depends on the method: "ak/sk" for GetToken, the query for Query, the data for
    // Create, "id:data" for Update and the id for Delete.
    std::string body;
  };

  FakePlatform() {
    table_answer.set_status(true);
    grpc::ServerBuilder builder;
    // Port 0 lets the system pick a free port, so several instances can run side by side; port_
    // receives the number once the server has started.
    builder.AddListeningPort("127.0.0.1:0", grpc::InsecureServerCredentials(), &port_);
    // Each base derives from grpc::Service on its own, so the conversion would be ambiguous
    // without the cast.
    builder.RegisterService(static_cast<core::AppService::Service*>(this));
    builder.RegisterService(static_cast<core::TableDataService::Service*>(this));
    builder.RegisterService(static_cast<spm::UserService::Service*>(this));
    server_ = builder.BuildAndStart();
  }
  // A deadline of now cancels running calls at once, which also releases a Query held by
  // hold_until_cancelled. Handlers use mu_ and calls_, so the server has to stop before the
  // members are destroyed.
  ~FakePlatform() override { server_->Shutdown(std::chrono::system_clock::now()); }

  int port() const { return port_; }

  // The registry record of this instance as service `service` with instance id `id`.
  nlohmann::json RegistryRecord(const std::string& service, const std::string& id,
                                const std::map<std::string, std::string>& metadata) const {
    // The http endpoint comes first and does not lead to this server, so a client has to choose by
    // the grpc scheme to get here.
    return {{"id", id},
            {"name", service},
            {"version", "v1"},
            {"metadata", metadata},
            {"endpoints", {"http://127.0.0.1:1", "grpc://127.0.0.1:" + std::to_string(port_)}}};
  }

  // Returns a copy in the order of recording, which stays valid while further calls come in; an
  // empty method selects every call.
  std::vector<Call> Calls(const std::string& method = "") {
    std::lock_guard<std::mutex> lk(mu_);
    std::vector<Call> out;
    for (const auto& c : calls_) {
      if (method.empty() || c.method == method) out.push_back(c);
    }
    return out;
  }

  // The token answers: "tok-<n>" expiring at `token_expires_at`, or `token_answer` when set.
  std::atomic<int64_t> token_expires_at{1000};
  std::optional<api::Response> token_answer;
  // The answer of every table-data method, unless `method_answers` has one for its name
  // ("Query", "Create", "Update", "Delete").
  api::Response table_answer;
  std::map<std::string, api::Response> method_answers;
  // Affects Query alone; the other methods answer at once.
  std::atomic<bool> hold_until_cancelled{false};

  grpc::Status GetToken(grpc::ServerContext* ctx, const api::TokenRequest* req,
                        api::Response* resp) override {
    // Recorded before token_answer is looked at, so a prepared answer, even a refusal, also
    // advances the number in the next "tok-<n>".
    int n = Record(ctx, "GetToken", "", req->ak() + "/" + req->sk());
    if (token_answer) {
      *resp = *token_answer;
      return grpc::Status::OK;
    }
    resp->set_status(true);
    // The result field carries JSON as text, hence the dump().
    resp->set_result(nlohmann::json{{"tokenType", "Bearer"},
                                    {"expiresAt", token_expires_at.load()},
                                    {"accessToken", "tok-" + std::to_string(n)}}
                         .dump());
    return grpc::Status::OK;
  }

  grpc::Status Query(grpc::ServerContext* ctx, const core::QueryDataRequest* req,
                     api::Response* resp) override {
    // Recording comes before the hold, so a test can see in Calls() that the query has arrived
    // while it is still waiting.
    Record(ctx, "Query", req->table(), req->query());
    if (hold_until_cancelled) {
      while (!ctx->IsCancelled()) std::this_thread::sleep_for(std::chrono::milliseconds(10));
      return grpc::Status::CANCELLED;
    }
    *resp = AnswerOf("Query");
    return grpc::Status::OK;
  }
  grpc::Status Create(grpc::ServerContext* ctx, const core::CreateDataRequest* req,
                      api::Response* resp) override {
    Record(ctx, "Create", req->table(), req->data());
    *resp = AnswerOf("Create");
    return grpc::Status::OK;
  }
  grpc::Status Update(grpc::ServerContext* ctx, const core::UpdateDataRequest* req,
                      api::Response* resp) override {
    Record(ctx, "Update", req->table(), req->id() + ":" + req->data());
    *resp = AnswerOf("Update");
    return grpc::Status::OK;
  }
  grpc::Status Delete(grpc::ServerContext* ctx, const core::GetOrDeleteDataRequest* req,
                      api::Response* resp) override {
    Record(ctx, "Delete", req->table(), req->id());
    *resp = AnswerOf("Delete");
    return grpc::Status::OK;
  }

 private:
  api::Response AnswerOf(const std::string& method) {
    auto it = method_answers.find(method);
    return it == method_answers.end() ? table_answer : it->second;
  }

  // Returns how many token calls this instance has answered, this one included.
  int Record(grpc::ServerContext* ctx, const std::string& method, const std::string& table,
             const std::string& body) {
    // Filled in before the lock is taken, so the lock covers only the shared log.
    Call c;
    c.method = method;
    c.authorization = MetadataValue(ctx, "authorization");
    c.project = MetadataValue(ctx, "x-request-project");
    c.deadline_seconds =
        std::chrono::duration<double>(ctx->deadline() - std::chrono::system_clock::now()).count();
    c.table = table;
    c.body = body;
    std::lock_guard<std::mutex> lk(mu_);
    calls_.push_back(c);
    int n = 0;
    // Counts after the append: for GetToken, Query, GetToken the last call returns 2. The table
    // methods ignore the result.
    for (const auto& k : calls_) n += k.method == "GetToken";
    return n;
  }

  int port_ = 0;
  std::unique_ptr<grpc::Server> server_;
  // Guards calls_, which handlers append to while the test reads.
  std::mutex mu_;
  std::vector<Call> calls_;
};

}  // namespace tcd::testing
