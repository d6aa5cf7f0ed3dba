#pragma once
// One platform service reached through the etcd service registry: its instances (kept current
// by a watch once the service is first used), the instance filter, and one channel per instance,
// over which calls are spread in turn.

#include <grpcpp/grpcpp.h>

#include <atomic>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "apiclient/api_client.h"
#include "apiclient/etcd_client.h"
#include "sdk/context/call_context.h"
#include "sdk/utils/errors.h"

namespace tcd::apiclient {

// One registry record.
struct ServiceInstance {
  std::string id;
  std::string name;
  std::string version;
  std::map<std::string, std::string> metadata;
  std::string scheme;   // "grpc"
  std::string address;  // host:port of the grpc endpoint
};

// Reads a registry record; false when it is not one of `service` or has no grpc endpoint.
bool ParseInstance(const std::string& service, const std::string& value, ServiceInstance* out);

// Whether `instance` passes `filter`: an empty filter passes everything; otherwise the instance
// needs metadata of its own, every pair of which the filter holds with the same value.
bool PassesFilter(const std::map<std::string, std::string>& filter,
                  const ServiceInstance& instance);

class ServiceClient {
 public:
  // `interfaces` names the service interfaces that a connection to it offers.
  ServiceClient(std::string name, std::set<std::string> interfaces, EtcdClient* etcd,
                const GrpcClientSettings* settings);
  ~ServiceClient();

  const std::string& name() const { return name_; }

  // Connects on first use (one connection even with concurrent callers) and checks that the
  // service offers `interface`. Connecting (reading the registry from etcd, or waiting for
  // another caller who does) ends with the call: at `ctx`'s deadline or the settings' call
  // timeout, whichever comes first, while etcd cannot be reached. Errors: "grpc.Dial error: %s",
  // "客户端是空".
  [[nodiscard]] Error Ready(const CallContext& ctx, const std::string& interface);

  // The channel of the next instance that passes the filter, or a failed status when none does.
  grpc::Status Pick(const CallContext& ctx, std::shared_ptr<grpc::Channel>* out);

  // Stops watching the registry and drops the channels; the next Ready connects again.
  void Close();

 private:
  // Reads the whole registry prefix of the service and replaces the instances.
  Error Reload(const CallContext& ctx, int64_t* revision);
  void Apply(const std::vector<EtcdClient::Event>& events);
  void LogInstances();
  std::shared_ptr<grpc::Channel> ChannelFor(const std::string& address);

  const std::string name_;
  const std::set<std::string> interfaces_;
  EtcdClient* const etcd_;
  const GrpcClientSettings* const settings_;

  std::timed_mutex connect_mu_;  // held while connecting
  bool connected_ = false;
  std::unique_ptr<EtcdClient::Watch> watch_;
  // Ends a registry read that the watch task started when the connection closes.
  std::pair<CallContext, std::function<void()>> life_;

  std::mutex mu_;  // guards the filter, the instances and the channels
  std::map<std::string, std::string> filter_;
  std::map<std::string, ServiceInstance> instances_;                // by registry key
  std::map<std::string, std::shared_ptr<grpc::Channel>> channels_;  // by address
  std::atomic<uint64_t> next_{0};
};

}  // namespace tcd::apiclient
