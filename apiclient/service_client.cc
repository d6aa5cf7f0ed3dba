/*
 * Finds the instances of one service in the etcd registry and spreads calls over them. The first
 * Ready reads the registry prefix, then starts a watch whose callback keeps the instances current
 * through Apply, or through Reload after a break. Pick filters them and returns a channel, made on
 * first use and kept by address. connect_mu_ covers connecting and closing, mu_ the data; where
 * both are held, connect_mu_ is taken first, and the watch callback takes mu_ alone. The etcd
 * client and the settings are plain pointers and must outlive this object.
 */
#include "apiclient/service_client.h"

#include <algorithm>
#include <chrono>
#include <climits>

#include "apiclient/settings_reader.h"
#include "logger/logger.h"
#include "sdk/utils/format.h"
#include "sdk/utils/json/json_reader.h"

namespace tcd::apiclient {

namespace {

constexpr int64_t kMiB = 1024 * 1024;

// There is no slash at the end, so the prefix for "user" also matches keys of "user-admin"; the
// name check in ParseInstance drops those records.
std::string RegistryPrefix(const std::string& service) {
  return std::string(kRegistryPrefix) + "/" + service;
}

}  // namespace

bool ParseInstance(const std::string& service, const std::string& value, ServiceInstance* out) {
  ServiceInstance inst;
  std::vector<std::string> endpoints;
  Error err = DecodeJson(value, [&](ValueReader root) {
    ObjectView o = root.Object();
    o.Text("id", &inst.id);
    o.Text("name", &inst.name);
    o.Text("version", &inst.version);
    o.Map("metadata", &inst.metadata, [](ValueReader v, std::string* s) { v.Text(s); });
    o.List("endpoints", &endpoints, [](ValueReader v, std::string* s) { v.Text(s); });
  });
  if (err || inst.name != service) return false;
  static const std::string kScheme = "grpc://";
  for (const std::string& endpoint : endpoints) {
    if (endpoint.rfind(kScheme, 0) != 0) continue;
    std::string hostport = endpoint.substr(kScheme.size());
    // Anything after the authority (a path or a query) is not part of the address.
    size_t end = hostport.find_first_of("/?#");
    if (end != std::string::npos) hostport.resize(end);
    if (hostport.empty()) continue;
    inst.scheme = "grpc";
    inst.address = hostport;
    *out = std::move(inst);
    return true;
  }
  return false;
}

bool PassesFilter(const std::map<std::string, std::string>& filter,
                  const ServiceInstance& instance) {
  if (filter.empty()) return true;
  if (instance.metadata.empty()) return false;
  // The check runs over the instance's pairs, not the filter's. With the filter {a:1, b:2}, an
  // instance with {a:1} passes, while one with {a:1, c:3} fails.
  for (const auto& [key, value] : instance.metadata) {
    auto it = filter.find(key);
    if (it == filter.end() || it->second != value) return false;
  }
  return true;
}

ServiceClient::ServiceClient(std::string name, std::set<std::string> interfaces, EtcdClient* etcd,
                             const GrpcClientSettings* settings)
    : name_(std::move(name)),
      interfaces_(std::move(interfaces)),
      etcd_(etcd),
      settings_(settings) {}

ServiceClient::~ServiceClient() { Close(); }

Error ServiceClient::Ready(const CallContext& ctx, const std::string& interface) {
  {
    auto [call, cancel_call] = ctx.WithTimeout(CallLimit(*settings_));
    std::unique_lock<std::timed_mutex> lk(connect_mu_, std::defer_lock);
    // Waiting for another caller's connection attempt counts against this call's own time limit.
    if (!lk.try_lock_until(*call.Deadline())) {
      cancel_call();
      return Error::New("grpc.Dial error: context deadline exceeded");
    }
    if (!connected_) {
      std::string config = FormatGrpcClientSettings(*settings_);
      logger::Infof("%s grpc client cc, %+v", name_, config);
      auto service = settings_->services.find(name_);
      {
        std::lock_guard<std::mutex> inst_lk(mu_);
        // The service's own metadata replaces the general metadata; the two are not merged.
        filter_ = service != settings_->services.end() && !service->second.metadata.empty()
                      ? service->second.metadata
                      : settings_->metadata;
      }
      logger::Infof("grpc create conn,serviceName: %s config: %+v", name_, config);
      life_ = CallContext::Background().WithCancel();
      int64_t revision = 0;
      // The first read belongs to the call that needs it: it ends with the call.
      if (Error err = Reload(call, &revision)) {
        life_.second();
        cancel_call();
        return Error::New(Sprintf("grpc.Dial error: %s", err));
      }
      // The watch starts right after the revision that was read: a read at 41 is followed from 42,
      // so no change between the two is lost or applied twice.
      watch_ = etcd_->WatchPrefix(
          RegistryPrefix(name_), revision + 1,
          [this, life = life_.first](const std::vector<EtcdClient::Event>& events, bool resumed) {
            if (!resumed) return Apply(events);
            // Changes may have been missed while the watch was down.
            int64_t ignored = 0;
            // The events passed along are not applied, since the full read covers them. If it
            // fails, the previous instances stay in use.
            if (Error err = Reload(life, &ignored)) logger::Warnf("discovery %s: %s", name_, err);
          });
      connected_ = true;
    }
    cancel_call();
  }
  if (interfaces_.count(interface) == 0) return Error::New("客户端是空");
  return {};
}

Error ServiceClient::Reload(const CallContext& ctx, int64_t* revision) {
  std::vector<EtcdClient::KeyValue> kvs;
  // Read before mu_ is taken, so Pick is not held up by etcd, and a failed read leaves the
  // instances as they were.
  if (Error err = etcd_->GetPrefix(ctx, RegistryPrefix(name_), &kvs, revision)) return err;
  {
    std::lock_guard<std::mutex> lk(mu_);
    instances_.clear();
    for (const auto& kv : kvs) {
      ServiceInstance inst;
      if (ParseInstance(name_, kv.value, &inst)) instances_[kv.key] = std::move(inst);
    }
  }
  // LogInstances locks mu_ itself, and a std::mutex cannot be locked twice by one thread, so the
  // block above must end first.
  LogInstances();
  return {};
}

void ServiceClient::Apply(const std::vector<EtcdClient::Event>& events) {
  {
    std::lock_guard<std::mutex> lk(mu_);
    for (const auto& ev : events) {
      ServiceInstance inst;
      if (ev.type == EtcdClient::EventType::kPut && ParseInstance(name_, ev.kv.value, &inst)) {
        instances_[ev.kv.key] = std::move(inst);
      } else {
        // A put whose record no longer parses removes the instance just as a delete does.
        instances_.erase(ev.kv.key);
      }
    }
    // Channels of instances that left are not needed any more.
    std::set<std::string> live;
    // Collected by address because two registry keys may share one; the channel stays while either
    // is left. A caller that already holds a dropped channel keeps it alive through its
    // shared_ptr.
    for (const auto& [key, inst] : instances_) live.insert(inst.address);
    for (auto it = channels_.begin(); it != channels_.end();) {
      it = live.count(it->first) ? std::next(it) : channels_.erase(it);
    }
  }
  LogInstances();
}

void ServiceClient::LogInstances() {
  if (!settings_->debug) return;
  std::string list = "[";
  {
    std::lock_guard<std::mutex> lk(mu_);
    bool first = true;
    for (const auto& [key, inst] : instances_) {
      if (!first) list += ' ';
      first = false;
      list +=
          Sprintf("{ID:%s Name:%s Version:%s Metadata:%s Endpoints:[%s://%s]}", inst.id, inst.name,
                  inst.version, FormatTextMap(inst.metadata), inst.scheme, inst.address);
    }
  }
  list += ']';
  logger::Infof("discovery %s instances: %s", name_, list);
}

// The caller must hold mu_, as Pick does.
std::shared_ptr<grpc::Channel> ServiceClient::ChannelFor(const std::string& address) {
  auto it = channels_.find(address);
  if (it != channels_.end()) return it->second;
  int64_t limit = settings_->limit > 0 ? settings_->limit : kDefaultMessageLimitMiB;
  // The limit is in MiB and must fit an int: 4 gives 4,194,304 bytes, while 2047 and above give
  // INT_MAX, since 2048 MiB would overflow.
  int bytes = limit >= INT_MAX / kMiB ? INT_MAX : static_cast<int>(limit * kMiB);
  grpc::ChannelArguments args;
  args.SetMaxReceiveMessageSize(bytes);
  args.SetMaxSendMessageSize(bytes);
  auto channel = grpc::CreateCustomChannel(address, grpc::InsecureChannelCredentials(), args);
  channels_[address] = channel;
  return channel;
}

grpc::Status ServiceClient::Pick(const CallContext& ctx, std::shared_ptr<grpc::Channel>* out) {
  std::lock_guard<std::mutex> lk(mu_);
  bool debug = logger::ProcessLogger().Enabled(logger::Level::kDebug);
  if (debug) {
    std::string md;
    for (const auto& [k, v] : ctx.OutgoingMetadata()) md += (md.empty() ? "" : " ") + k + ":" + v;
    logger::Debugf("client context: %+v metadata %+v", "map[" + md + "]", FormatTextMap(filter_));
  }
  // The pointers lead into instances_, so they are valid only while mu_ is held.
  std::vector<const ServiceInstance*> usable;
  for (const auto& [key, inst] : instances_) {
    if (debug) {
      logger::Debugf("client metadata nodes, Scheme: %s, Metadata: %+v, Address: %s", inst.scheme,
                     FormatTextMap(inst.metadata), inst.address);
    }
    if (PassesFilter(filter_, inst)) usable.push_back(&inst);
  }
  if (usable.empty()) {
    return grpc::Status(grpc::StatusCode::UNAVAILABLE,
                        Sprintf("no instance of service %s is available", name_));
  }
  // Takes turns in registry key order: with 3 usable instances the picks go 0, 1, 2, 0. The count
  // is shared by all callers, so a change in the list shifts the turn.
  const ServiceInstance* chosen = usable[next_.fetch_add(1) % usable.size()];
  *out = ChannelFor(chosen->address);
  return grpc::Status::OK;
}

void ServiceClient::Close() {
  std::unique_ptr<EtcdClient::Watch> watch;
  {
    std::lock_guard<std::timed_mutex> lk(connect_mu_);
    if (!connected_) return;
    connected_ = false;
    // Cancelled before the watch is destroyed, so that a Reload running in its callback ends early
    // instead of holding up the join.
    if (life_.second) life_.second();
    watch = std::move(watch_);
  }
  // Destroying the watch waits for its callback, which may need mu_; doing this under mu_ could
  // deadlock. Clearing comes afterwards, so that this callback cannot fill the instances again.
  watch.reset();
  std::lock_guard<std::mutex> lk(mu_);
  instances_.clear();
  channels_.clear();
}

}  // namespace tcd::apiclient
