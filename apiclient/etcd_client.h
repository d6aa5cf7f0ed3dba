#pragma once
// A small etcd v3 client over gRPC: prefix reads and prefix watches, with optional password
// login. It is what the central configuration and the service registry need, nothing more.
//
// Start-up creates it from the "etcd" section of the settings tree:
//
//   EtcdSettings es;
//   if (Error err = DecodeEtcdSettings(settings.Section("etcd"), &es))
//     log.Fatalf("读取 etcd 配置失败, %+v", err);
//   std::shared_ptr<EtcdClient> etcd;
//   if (Error err = NewEtcdClient(es, &etcd))
//     log.Fatalf("创建 etcd 客户端失败, config = %+v, %+v", FormatEtcdSettings(es), err);
//
// With no endpoints NewEtcdClient fails with "etcdclient: no available endpoints".

#include <cstdint>
#include <functional>
#include <memory>
#include <nlohmann/json_fwd.hpp>
#include <string>
#include <vector>

#include "sdk/context/call_context.h"
#include "sdk/utils/errors.h"

namespace tcd::apiclient {

struct EtcdSettings {
  std::vector<std::string> endpoints;  // host:port, an http:// in front is accepted
  std::chrono::nanoseconds auto_sync_interval{0};
  std::chrono::nanoseconds dial_timeout{0};
  std::chrono::nanoseconds dial_keep_alive_time{0};
  std::chrono::nanoseconds dial_keep_alive_timeout{0};
  int64_t max_call_send_msg_size = 0;  // bytes, 0: gRPC's default
  int64_t max_call_recv_msg_size = 0;  // bytes, 0: unlimited
  std::string username;
  std::string password;
  bool reject_old_cluster = false;
  bool permit_without_stream = false;
};

// Reads the "etcd" section (keys without regard to case; durations as texts such as "5s" or as
// nanosecond numbers). A missing section gives empty settings.
[[nodiscard]] Error DecodeEtcdSettings(const nlohmann::json* section, EtcdSettings* out);

// The settings in the "%+v" form, the password masked.
std::string FormatEtcdSettings(const EtcdSettings& s);

class EtcdClient {
 public:
  struct KeyValue {
    std::string key;
    std::string value;
    int64_t create_revision = 0;
    int64_t mod_revision = 0;
    int64_t version = 0;
    int64_t lease = 0;
  };

  enum class EventType { kPut, kDelete };
  struct Event {
    EventType type = EventType::kPut;
    KeyValue kv;
  };

  // Receives the events of one watch answer. `resumed` is true for the first call after the
  // watch stream had to be opened again: changes made meanwhile may be missing from `events`
  // (for instance after a compaction), so a holder of derived state should read it again.
  using WatchFn = std::function<void(const std::vector<Event>& events, bool resumed)>;

  // A running watch; destroying it stops the watch and waits for its task.
  class Watch {
   public:
    virtual ~Watch() = default;
  };

  virtual ~EtcdClient() = default;

  // Every key that begins with `prefix` (all keys when empty), in key order, and the store's
  // revision at the time of the read. Waits as long as `ctx` allows.
  [[nodiscard]] virtual Error GetPrefix(const CallContext& ctx, const std::string& prefix,
                                        std::vector<KeyValue>* out, int64_t* revision) = 0;

  // Watches every key that begins with `prefix`, from `start_revision` (0: from now on). `fn`
  // runs on the watch's own task. A broken stream is opened again after a short pause.
  virtual std::unique_ptr<Watch> WatchPrefix(const std::string& prefix, int64_t start_revision,
                                             WatchFn fn) = 0;

  virtual const EtcdSettings& settings() const = 0;
};

// Creates the client. Fails with "etcdclient: no available endpoints" when there is none, with
// "context deadline exceeded" when dialTimeout is set and no endpoint could be connected within
// it, and with the login error when a username is set and the login fails (within dialTimeout).
[[nodiscard]] Error NewEtcdClient(const EtcdSettings& settings, std::shared_ptr<EtcdClient>* out);

}  // namespace tcd::apiclient
