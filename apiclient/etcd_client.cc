/*
 * Reads and watches key prefixes in an etcd v3 cluster over gRPC. NewEtcdClient builds one channel
 * per endpoint, waits for a connection when a dial timeout is set, and logs in when a username is
 * set. Reads and logins run through Invoke, which walks the endpoints, repeats the round while
 * they are unavailable and renews a refused token. A watch has its own thread that reopens its
 * stream and hands events to a callback, using the client's preferred channel and token. It holds
 * a plain pointer to the client, so it must be destroyed before the client.
 */
#include "apiclient/etcd_client.h"

#include <grpcpp/grpcpp.h>

#include <atomic>
#include <climits>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "apiclient/grpc_call.h"
#include "apiclient/settings_reader.h"
#include "etcd/rpc.grpc.pb.h"
#include "sdk/utils/duration.h"
#include "sdk/utils/format.h"

namespace tcd::apiclient {

namespace {

using apiclient::CallBinding;

// etcd's own client sends at most this much per call unless told otherwise.
constexpr int kDefaultMaxSendBytes = 2 * 1024 * 1024;
// Pause before a broken watch stream or an unreachable cluster is tried again.
constexpr auto kRetryPause = std::chrono::milliseconds(500);
// How long creation waits on one endpoint before it looks at the next, within dialTimeout.
constexpr auto kConnectSlice = std::chrono::milliseconds(50);

// The end of the key range that holds every key beginning with `prefix`.
std::string PrefixEnd(const std::string& prefix) {
  std::string end = prefix;
  while (!end.empty()) {
    // char may be signed, so the byte is compared and raised as unsigned. "svc/a" ends at "svc/b",
    // the first key past those with the prefix.
    auto last = static_cast<unsigned char>(end.back());
    if (last < 0xff) {
      end.back() = static_cast<char>(last + 1);
      return end;
    }
    // A 0xff byte cannot be raised, so it is dropped and the one before it is raised: "a\xff"
    // gives "b". An empty prefix, or one of 0xff bytes alone, falls to the open end below.
    end.pop_back();
  }
  // No upper bound: "\0" asks for every key from `key` on.
  return std::string(1, '\0');
}

std::string StripScheme(const std::string& endpoint) {
  for (const char* scheme : {"http://", "https://", "unix://"}) {
    std::string s(scheme);
    if (endpoint.rfind(s, 0) == 0) return endpoint.substr(s.size());
  }
  return endpoint;
}

EtcdClient::KeyValue FromProto(const mvccpb::KeyValue& kv) {
  EtcdClient::KeyValue out;
  out.key = kv.key();
  out.value = kv.value();
  out.create_revision = kv.create_revision();
  out.mod_revision = kv.mod_revision();
  out.version = kv.version();
  out.lease = kv.lease();
  return out;
}

class EtcdClientImpl;

// mu_ guards stopped_ and current_, which the destructor shares with the thread. next_revision_
// and fn_ belong to the thread once it runs, so they need no lock.
class WatchImpl : public EtcdClient::Watch {
 public:
  WatchImpl(EtcdClientImpl* client, std::string prefix, int64_t start_revision,
            EtcdClient::WatchFn fn)
      : client_(client),
        prefix_(std::move(prefix)),
        next_revision_(start_revision),
        fn_(std::move(fn)) {
    thread_ = std::thread([this] { Run(); });
  }

  ~WatchImpl() override {
    {
      // Setting the flag and cancelling under one lock leaves no gap: Run either sees stopped_
      // before it publishes a context, or has published it and gets it cancelled, which ends a
      // blocked Read.
      std::lock_guard<std::mutex> lk(mu_);
      stopped_ = true;
      if (current_) current_->TryCancel();
    }
    cv_.notify_all();
    // Waits for a callback in progress, so fn_ must not destroy its own watch, and the destroying
    // thread must not hold a lock that fn_ takes.
    thread_.join();
  }

 private:
  void Run();
  // Returns false when the watch was stopped.
  bool Pause() {
    std::unique_lock<std::mutex> lk(mu_);
    return !cv_.wait_for(lk, kRetryPause, [this] { return stopped_; });
  }

  EtcdClientImpl* client_;
  std::string prefix_;
  // Where the next stream starts; 0 means from the server's present revision on.
  int64_t next_revision_;
  EtcdClient::WatchFn fn_;
  std::mutex mu_;
  std::condition_variable cv_;
  bool stopped_ = false;
  grpc::ClientContext* current_ = nullptr;
  std::thread thread_;
};

// channels_ follows the order of the endpoints and does not change after construction, so it is
// read without a lock. It must not be empty, since Preferred and Invoke index into it;
// NewEtcdClient checks that first.
class EtcdClientImpl : public EtcdClient {
 public:
  explicit EtcdClientImpl(EtcdSettings settings) : settings_(std::move(settings)) {
    grpc::ChannelArguments args;
    // gRPC takes an int here, so larger limits are capped; a plain cast of 3 GiB would come out
    // negative. For receiving, -1 means no limit.
    args.SetMaxSendMessageSize(
        settings_.max_call_send_msg_size > 0
            ? static_cast<int>(std::min<int64_t>(settings_.max_call_send_msg_size, INT_MAX))
            : kDefaultMaxSendBytes);
    args.SetMaxReceiveMessageSize(
        settings_.max_call_recv_msg_size > 0
            ? static_cast<int>(std::min<int64_t>(settings_.max_call_recv_msg_size, INT_MAX))
            : -1);
    if (settings_.dial_keep_alive_time.count() > 0) {
      args.SetInt(GRPC_ARG_KEEPALIVE_TIME_MS, MillisOf(settings_.dial_keep_alive_time));
    }
    if (settings_.dial_keep_alive_timeout.count() > 0) {
      args.SetInt(GRPC_ARG_KEEPALIVE_TIMEOUT_MS, MillisOf(settings_.dial_keep_alive_timeout));
    }
    args.SetInt(GRPC_ARG_KEEPALIVE_PERMIT_WITHOUT_CALLS, settings_.permit_without_stream ? 1 : 0);
    for (const std::string& endpoint : settings_.endpoints) {
      channels_.push_back(grpc::CreateCustomChannel(StripScheme(endpoint),
                                                    grpc::InsecureChannelCredentials(), args));
    }
  }

  const EtcdSettings& settings() const override { return settings_; }

  // Logs in with the username and password; the token goes with every later call.
  Error Login(const CallContext& ctx) {
    etcdserverpb::AuthenticateRequest req;
    req.set_name(settings_.username);
    req.set_password(settings_.password);
    etcdserverpb::AuthenticateResponse resp;
    // Passing false sends no token and also keeps Invoke from starting a renewal inside a renewal.
    grpc::Status st = Invoke(
        ctx, false, [&](const std::shared_ptr<grpc::Channel>& ch, grpc::ClientContext* call) {
          return etcdserverpb::Auth::NewStub(ch)->Authenticate(call, req, &resp);
        });
    if (!st.ok()) return Error::New(StatusText(st));
    std::lock_guard<std::mutex> lk(token_mu_);
    token_ = resp.token();
    return {};
  }

  Error GetPrefix(const CallContext& ctx, const std::string& prefix, std::vector<KeyValue>* out,
                  int64_t* revision) override {
    etcdserverpb::RangeRequest req;
    // etcd takes no empty key. A single zero byte is the lowest key, and with the same byte as
    // range end it selects the whole store.
    req.set_key(prefix.empty() ? std::string(1, '\0') : prefix);
    req.set_range_end(PrefixEnd(prefix));
    etcdserverpb::RangeResponse resp;
    grpc::Status st =
        Invoke(ctx, true, [&](const std::shared_ptr<grpc::Channel>& ch, grpc::ClientContext* call) {
          return etcdserverpb::KV::NewStub(ch)->Range(call, req, &resp);
        });
    if (!st.ok()) return Error::New(StatusText(st));
    // Both outputs are written after a good answer only; on an error they keep what they held.
    out->clear();
    for (const auto& kv : resp.kvs()) out->push_back(FromProto(kv));
    if (revision) *revision = resp.header().revision();
    return {};
  }

  std::unique_ptr<Watch> WatchPrefix(const std::string& prefix, int64_t start_revision,
                                     WatchFn fn) override {
    return std::make_unique<WatchImpl>(this, prefix, start_revision, std::move(fn));
  }

  // The channel calls go to first: the last one that answered.
  std::shared_ptr<grpc::Channel> Preferred() const { return channels_[preferred_.load()]; }

  void AddToken(grpc::ClientContext* call) {
    // A login on another thread may be replacing the token.
    std::lock_guard<std::mutex> lk(token_mu_);
    if (!token_.empty()) call->AddMetadata("token", token_);
  }

  // A lost login (the server restarted or the token expired) is renewed once per call.
  bool TokenRejected(const grpc::Status& st) const {
    // Without a username there is no login to repeat. The message is checked whatever the status
    // code is.
    return !settings_.username.empty() &&
           (st.error_code() == grpc::StatusCode::UNAUTHENTICATED ||
            st.error_message().find("invalid auth token") != std::string::npos);
  }

  void Renew(const CallContext& ctx) {
    // The login gets its own time limit under the caller's context. If it fails, token_ keeps its
    // old value and the repeated call goes out with that.
    auto [login_ctx, cancel] = ctx.WithTimeout(LoginTimeout());
    if (Error err = Login(login_ctx)) {
      // The call that needed it reports the failure.
    }
    cancel();
  }

  // Waits until one endpoint is connected, as a blocking dial does; false when `limit` passed
  // first.
  bool Connect(std::chrono::nanoseconds limit) {
    auto deadline = std::chrono::system_clock::now() + limit;
    for (;;) {
      for (size_t i = 0; i < channels_.size(); ++i) {
        // Passing true asks an idle channel to start connecting.
        grpc_connectivity_state state = channels_[i]->GetState(true);
        if (state == GRPC_CHANNEL_READY) {
          preferred_.store(i);
          return true;
        }
        auto now = std::chrono::system_clock::now();
        // Checked after the state, so a channel that became ready during the last wait still
        // counts.
        if (now >= deadline) return false;
        // The wait is what drives the connection attempt forward; it is kept short so that
        // every endpoint gets its turn.
        channels_[i]->WaitForStateChange(state, std::min(deadline, now + kConnectSlice));
      }
    }
  }

  std::chrono::nanoseconds LoginTimeout() const {
    // Invoke repeats until its context ends, so a login needs a limit even when no dial timeout is
    // set.
    return settings_.dial_timeout.count() > 0 ? settings_.dial_timeout : std::chrono::seconds(5);
  }

 private:
  static int MillisOf(std::chrono::nanoseconds d) {
    // Capped to fit gRPC's int: 30 days are 2,592,000,000 ms, above the INT_MAX of 2,147,483,647.
    return static_cast<int>(std::min<int64_t>(
        std::chrono::duration_cast<std::chrono::milliseconds>(d).count(), INT_MAX));
  }

  // Runs `call` on the endpoints in turn, starting with the preferred one. When none can be
  // reached the whole round is repeated until the context ends: the cluster may be starting.
  template <class Fn>
  grpc::Status Invoke(const CallContext& ctx, bool with_token, Fn&& call) {
    // One renewal for the whole call, so a new token that is refused as well cannot cause an
    // endless loop.
    bool renewed = false;
    for (;;) {
      size_t first = preferred_.load();
      grpc::Status st;
      for (size_t i = 0; i < channels_.size(); ++i) {
        // Wraps around: with 3 endpoints and first = 2 the order is 2, 0, 1.
        size_t index = (first + i) % channels_.size();
        // A ClientContext serves a single call, so each attempt makes its own. The binding is
        // declared after it and is therefore destroyed before it, as CallBinding requires.
        grpc::ClientContext gctx;
        CallBinding binding(ctx, &gctx, std::nullopt, false);
        if (with_token) AddToken(&gctx);
        st = call(channels_[index], &gctx);
        // Any other status ends the round, even an error: trying the next endpoint is meant for
        // unreachable ones.
        if (st.error_code() != grpc::StatusCode::UNAVAILABLE) {
          preferred_.store(index);
          break;
        }
      }
      if (with_token && !renewed && TokenRejected(st)) {
        renewed = true;
        Renew(ctx);
        continue;
      }
      if (st.error_code() != grpc::StatusCode::UNAVAILABLE) return st;
      // Here the whole round came back UNAVAILABLE. When the pause reports false, the caller gets
      // the context's error text instead of the last status.
      if (!ctx.SleepFor(kRetryPause)) {
        Error err = ctx.Err();
        return grpc::Status(grpc::StatusCode::DEADLINE_EXCEEDED, err ? err.Text() : "");
      }
      if (ctx.Done()) return st;
    }
  }

  EtcdSettings settings_;
  std::vector<std::shared_ptr<grpc::Channel>> channels_;
  std::atomic<size_t> preferred_{0};
  std::mutex token_mu_;
  std::string token_;
};

// Each turn opens one stream, reads it until it ends, pauses, and opens the next at
// next_revision_. resumed stays true over failed attempts until fn_ has been told once.
void WatchImpl::Run() {
  bool resumed = false;
  while (true) {
    grpc::ClientContext gctx;
    client_->AddToken(&gctx);
    {
      std::lock_guard<std::mutex> lk(mu_);
      if (stopped_) return;
      current_ = &gctx;
    }
    auto stub = etcdserverpb::Watch::NewStub(client_->Preferred());
    auto stream = stub->Watch(&gctx);
    etcdserverpb::WatchRequest req;
    auto* create = req.mutable_create_request();
    create->set_key(prefix_.empty() ? std::string(1, '\0') : prefix_);
    create->set_range_end(PrefixEnd(prefix_));
    create->set_start_revision(next_revision_);
    bool rejected = false;
    if (stream->Write(req)) {
      etcdserverpb::WatchResponse resp;
      while (stream->Read(&resp)) {
        // Fixes the resume point as soon as the watch exists: with the store at revision 41 it
        // becomes 42. Without this, a break before the first event would restart from "now" and
        // skip the changes made in between.
        if (resp.created() && next_revision_ == 0) {
          next_revision_ = resp.header().revision() + 1;
        }
        if (resp.canceled()) {
          // A compacted start revision cannot be served: start over from now and let the holder
          // read the whole state again.
          if (resp.compact_revision() > 0) next_revision_ = 0;
          rejected = resp.cancel_reason().find("auth") != std::string::npos;
          break;
        }
        if (resp.events_size() > 0) {
          std::vector<EtcdClient::Event> events;
          events.reserve(resp.events_size());
          for (const auto& ev : resp.events()) {
            EtcdClient::Event e;
            e.type = ev.type() == mvccpb::Event::DELETE ? EtcdClient::EventType::kDelete
                                                        : EtcdClient::EventType::kPut;
            e.kv = FromProto(ev.kv());
            events.push_back(std::move(e));
            // An event at revision 45 makes a reopened stream start at 46, so it is not delivered
            // twice.
            next_revision_ = std::max(next_revision_, ev.kv().mod_revision() + 1);
          }
          // Called without mu_, so the destructor can set stopped_ and cancel while fn_ runs.
          fn_(events, resumed);
          resumed = false;
        } else if (resp.created() && resumed) {
          // A reopened watch may stay quiet for long, so the holder is told at once, with no
          // events, that it should read the state again.
          fn_({}, true);
          resumed = false;
        }
      }
    }
    // After a cancelled watch the stream itself may still be open, and Finish would wait for its
    // end.
    gctx.TryCancel();
    grpc::Status st = stream->Finish();
    {
      std::lock_guard<std::mutex> lk(mu_);
      // gctx dies at the end of this turn; the destructor must not find a pointer to it
      // afterwards.
      current_ = nullptr;
      if (stopped_) return;
    }
    if (rejected || client_->TokenRejected(st)) client_->Renew(CallContext::Background());
    resumed = true;
    if (!Pause()) return;
  }
}

}  // namespace

Error DecodeEtcdSettings(const nlohmann::json* section, EtcdSettings* out) {
  // Filled apart from *out, which stays unchanged when reading fails.
  EtcdSettings s;
  apiclient::SettingsReader r(section);
  r.TextList("endpoints", &s.endpoints);
  r.Duration("autoSyncInterval", &s.auto_sync_interval);
  r.Duration("dialTimeout", &s.dial_timeout);
  r.Duration("dialKeepAliveTime", &s.dial_keep_alive_time);
  r.Duration("dialKeepAliveTimeout", &s.dial_keep_alive_timeout);
  r.Int("maxCallSendMsgSize", &s.max_call_send_msg_size);
  r.Int("maxCallRecvMsgSize", &s.max_call_recv_msg_size);
  r.Text("username", &s.username);
  r.Text("password", &s.password);
  r.Bool("rejectOldCluster", &s.reject_old_cluster);
  r.Bool("permitWithoutStream", &s.permit_without_stream);
  if (r.error()) return r.error();
  *out = std::move(s);
  return {};
}

std::string FormatEtcdSettings(const EtcdSettings& s) {
  std::string endpoints = "[";
  for (size_t i = 0; i < s.endpoints.size(); ++i) {
    if (i) endpoints += ' ';
    endpoints += s.endpoints[i];
  }
  endpoints += ']';
  return Sprintf(
      "{Endpoints:%s AutoSyncInterval:%s DialTimeout:%s DialKeepAliveTime:%s "
      "DialKeepAliveTimeout:%s MaxCallSendMsgSize:%d MaxCallRecvMsgSize:%d Username:%s "
      "Password:%s RejectOldCluster:%t PermitWithoutStream:%t}",
      endpoints, FormatDuration(s.auto_sync_interval), FormatDuration(s.dial_timeout),
      FormatDuration(s.dial_keep_alive_time), FormatDuration(s.dial_keep_alive_timeout),
      s.max_call_send_msg_size, s.max_call_recv_msg_size, s.username,
      s.password.empty() ? "" : "******", s.reject_old_cluster, s.permit_without_stream);
}

Error NewEtcdClient(const EtcdSettings& settings, std::shared_ptr<EtcdClient>* out) {
  if (settings.endpoints.empty()) return Error::New("etcdclient: no available endpoints");
  auto client = std::make_shared<EtcdClientImpl>(settings);
  // With a dial timeout the cluster must be reachable now; without one, start-up waits for it
  // in its first read.
  if (settings.dial_timeout.count() > 0 && !client->Connect(settings.dial_timeout)) {
    return Error::New("context deadline exceeded");
  }
  // Unlike in Renew, a failed login here is returned, and *out is left unset.
  if (!settings.username.empty()) {
    auto [ctx, cancel] = CallContext::Background().WithTimeout(client->LoginTimeout());
    Error err = client->Login(ctx);
    cancel();
    if (err) return err;
  }
  *out = std::move(client);
  return {};
}

}  // namespace tcd::apiclient
