/*
 * Turns work-table operations into gRPC calls that carry a project id and an access token, and
 * builds the client that makes them. Building has a fixed order: load the central configuration,
 * lay the environment over it, merge it into the caller's tree, complete the settings, then
 * construct the client. A table call checks its arguments, asks the service client to be ready,
 * and goes through Invoke, which obtains a token, picks a channel and sends. The token request
 * itself also goes through Invoke, but is exempt from needing a token. The held token is shared by
 * concurrent callers under one timed mutex.
 */
#include "apiclient/api_client.h"

#include <grpcpp/grpcpp.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <mutex>

#include "apiclient/central_config.h"
#include "apiclient/grpc_call.h"
#include "apiclient/service_client.h"
#include "apiclient/settings_reader.h"
#include "core/core.grpc.pb.h"
#include "logger/logger.h"
#include "sdk/utils/format.h"
#include "sdk/utils/json/json_reader.h"
#include "sdk/utils/json/json_value.h"
#include "sdk/utils/strings.h"
#include "spm/spm.grpc.pb.h"

// POSIX leaves this declaration to the program. It must stay outside the namespaces, or it would
// name a different variable from the C library's.
extern char** environ;

namespace tcd::apiclient {

namespace {

using apiclient::CallBinding;
using apiclient::ServiceClient;

constexpr char kCore[] = "core";
constexpr char kSpm[] = "spm";
constexpr char kTableDataService[] = "TableDataService";
constexpr char kAppService[] = "AppService";
constexpr char kUserService[] = "UserService";

// NeedsToken compares method names with these constants exactly, and the token requests pass the
// same constants to Invoke. If the two spellings differed, a token request would ask for a token
// while its own thread already holds token_mu_.
constexpr char kSpmGetToken[] = "/spm.UserService/GetToken";
constexpr char kCoreGetToken[] = "/core.AppService/GetToken";
constexpr char kHealthWatch[] = "/grpc.health.v1.Health/Watch";

// Sets the message alone, so code stays 0 and ToError attaches no code.
Error Fail(std::string message) {
  ResponseError e;
  e.message = std::move(message);
  return e.ToError();
}

// The kind name of a JSON value, as a decoder error names what it found.
const char* KindName(const nlohmann::json& v) {
  if (v.is_object()) return "object";
  if (v.is_array()) return "array";
  if (v.is_string()) return "string";
  if (v.is_boolean()) return "bool";
  if (v.is_number()) return "number";
  return "null";
}

// Decodes an answer's result into an object (or null).
Error DecodeObject(const std::string& text, nlohmann::json* out) {
  // Parsed into a local value, so `out` keeps its old content when the text is malformed or has
  // the wrong kind.
  nlohmann::json v;
  if (Error err = ParseJson(text, &v)) return err;
  if (!v.is_object() && !v.is_null()) {
    return Error::New(
        Sprintf("json: cannot unmarshal %s into Go value of type "
                "map[string]interface {}",
                KindName(v)));
  }
  *out = std::move(v);
  return {};
}

// The held access token. expires_at is in Unix seconds, because it is compared with
// options_.now_unix().
struct Token {
  std::string token_type;
  int64_t expires_at = 0;
  std::string access_token;
};

// Both service clients receive the address of settings_, so the settings have to stay in place for
// as long as the object lives. The public table calls share one shape: validate, Ready, build the
// request, Invoke, decode the answer.
class ApiClientImpl : public ApiClient {
 public:
  ApiClientImpl(EtcdClient& etcd, GrpcClientSettings settings, ApiClientOptions options)
      : settings_(std::move(settings)),
        options_(std::move(options)),
        core_(kCore, {kAppService, kTableDataService}, &etcd, &settings_),
        spm_(kSpm, {kUserService}, &etcd, &settings_) {
    // Filled in once here, so the expiry check can call now_unix without testing it for empty.
    if (!options_.now_unix) {
      options_.now_unix = [] {
        return std::chrono::duration_cast<std::chrono::seconds>(
                   std::chrono::system_clock::now().time_since_epoch())
            .count();
      };
    }
  }

  const GrpcClientSettings& settings() const override { return settings_; }

  // Not part of the ApiClient interface; callers reach it through the close action that NewClient
  // hands out.
  void Close() {
    core_.Close();
    spm_.Close();
  }

  Error Token(std::string* out) override { return TokenWithin(CallContext::Background(), out); }

  // The token for a call that ends with `ctx` (or the settings' call timeout): fetching it, or
  // waiting for another caller who does, ends with the call.
  Error TokenWithin(const CallContext& ctx, std::string* out) {
    // The earlier of two bounds wins. With a timeout of 30 s and a caller whose deadline is 10 s
    // away, the token request gets 10 s; a caller without a deadline counts as infinitely late and
    // gets 30 s.
    const auto limit = CallLimit(settings_);
    // Only the deadline and cancellation of the call: its metadata are not the token request's.
    auto [call, cancel_call] = CallContext::Background().WithDeadline(
        std::min(ctx.Deadline().value_or(CallContext::Clock::time_point::max()),
                 CallContext::Clock::now() + limit));
    // Held in a local so that the link from the caller's cancellation to this request lasts until
    // the method returns.
    std::shared_ptr<void> end_with_caller = ctx.OnCancel(cancel_call);
    // A shared_ptr runs its deleter even for a null pointer, so this cancels `call` on every
    // return path, early errors included.
    std::shared_ptr<void> end_call(nullptr, [cancel = cancel_call](void*) { cancel(); });
    std::unique_lock<std::timed_mutex> lk(token_mu_, std::defer_lock);
    // The mutex stays held during the whole token request, so a waiter may face a slow fetch. It
    // gives up at its own deadline instead of blocking without end.
    if (!lk.try_lock_until(*call.Deadline()))
      return Fail("获取token客户端错误,grpc.Dial error: context deadline exceeded");
    // Checked after the lock is taken: a caller that waited for another's fetch finds the fresh
    // token here and sends no second request. With expires_at 1000 the token serves at 999 and is
    // replaced at 1000.
    if (has_token_ && options_.now_unix() < token_.expires_at) {
      *out = token_.access_token;
      return {};
    }
    api::TokenRequest req;
    req.set_ak(settings_.ak);
    req.set_sk(settings_.sk);
    api::Response resp;
    Error call_err;
    // The type decides which service issues the token. Each branch calls Ready before Invoke, so
    // that a connection problem is reported with a different text from a failed request.
    if (settings_.type == "tenant") {
      if (Error err = spm_.Ready(call, kUserService)) {
        return Fail(Sprintf("获取token客户端错误,%s", err));
      }
      call_err = Invoke(spm_, call, kSpmGetToken,
                        [&](const std::shared_ptr<grpc::Channel>& ch, grpc::ClientContext* c) {
                          return spm::UserService::NewStub(ch)->GetToken(c, req, &resp);
                        });
    } else if (settings_.type == "project") {
      if (Error err = core_.Ready(call, kAppService)) {
        return Fail(Sprintf("获取token客户端错误,%s", err));
      }
      // The project id goes out exactly as the settings hold it, without the "default" that
      // WithProject puts in for an empty one.
      CallContext token_ctx = call.WithMetadata("x-request-project", settings_.project_id);
      call_err = Invoke(core_, token_ctx, kCoreGetToken,
                        [&](const std::shared_ptr<grpc::Channel>& ch, grpc::ClientContext* c) {
                          return core::AppService::NewStub(ch)->GetToken(c, req, &resp);
                        });
    } else {
      return Fail("未知ak、sk类型");
    }
    if (call_err) return Fail(Sprintf("请求token错误, %s", call_err));
    // A call can succeed in gRPC terms and still be refused by the service, so the answer's own
    // status is checked separately.
    if (!resp.status()) return Fail(Sprintf("响应token不成功, %s %s", resp.info(), resp.detail()));
    // The keyword `struct` is required, since inside this class the plain name Token means the
    // method. Decoding into a local keeps token_ unchanged when the answer is bad.
    struct Token fresh;
    Error err = DecodeJson(resp.result(), [&](ValueReader root) {
      ObjectView o = root.Object();
      // A JSON null is refused here, although DecodeObject accepts one, because a token answer
      // without an object has nothing to hold.
      if (!root.present() || !root.value()->is_object()) {
        root.decoder()->Fail(
            Error::New(Sprintf("json: cannot unmarshal %s into Go value of type Token",
                               root.present() ? KindName(*root.value()) : "null")));
        return;
      }
      o.Text("tokenType", &fresh.token_type);
      o.Integer("expiresAt", &fresh.expires_at);
      o.Text("accessToken", &fresh.access_token);
    });
    if (err) return Fail(Sprintf("解析 token 请求结果错误, %s", err));
    // Reached only after every check has passed and still under the mutex, so other callers see
    // either the previous token or the complete new one.
    token_ = std::move(fresh);
    has_token_ = true;
    *out = token_.access_token;
    return {};
  }

  // Unlike the other table calls this one expects a list, so it checks the answer's shape itself
  // instead of using DecodeAnswer. The query is encoded as it comes, with no test for null.
  Error QueryTableData(const CallContext& ctx, const std::string& project_id,
                       const std::string& table, const nlohmann::json& query,
                       std::vector<nlohmann::json>* rows, int64_t* count) override {
    if (table.empty()) return Fail("表为空");
    if (Error err = core_.Ready(ctx, kTableDataService)) {
      return Fail(Sprintf("获取客户端错误,%s", err));
    }
    core::QueryDataRequest req;
    req.set_table(table);
    std::string encoded;
    if (Error err = EncodeJson(query, &encoded)) {
      return Fail(Sprintf("序列化查询参数为空, %s", err));
    }
    req.set_query(encoded);
    api::Response resp;
    Error call_err = Invoke(core_, WithProject(ctx, project_id), "/core.TableDataService/Query",
                            [&](const std::shared_ptr<grpc::Channel>& ch, grpc::ClientContext* c) {
                              return core::TableDataService::NewStub(ch)->Query(c, req, &resp);
                            });
    if (Error err = CheckAnswer(call_err, resp)) return err;
    // Cleared only after the answer is accepted: a failed call leaves the caller's rows alone,
    // whereas an undecodable result leaves them empty.
    rows->clear();
    // An empty result is not parsed and simply means no rows, as does a JSON null.
    if (!resp.result().empty()) {
      nlohmann::json v;
      Error err = ParseJson(resp.result(), &v);
      if (!err && !v.is_array() && !v.is_null()) {
        err = Error::New(
            Sprintf("json: cannot unmarshal %s into Go value of type []map[string]interface {}",
                    KindName(v)));
      }
      if (!err && v.is_array()) {
        for (const auto& item : v) {
          // One item of the wrong kind fails the whole query. For [{"a":1},null,3] the null passes
          // and the 3 gives the error, so a successful result may contain null rows.
          if (!item.is_object() && !item.is_null()) {
            err = Error::New(
                Sprintf("json: cannot unmarshal %s into Go value of type map[string]interface {}",
                        KindName(item)));
            break;
          }
        }
      }
      if (err) return Fail(Sprintf("解析请求结果错误, %s", err));
      if (v.is_array()) rows->assign(v.begin(), v.end());
    }
    // Written only on success; the count comes from the answer and need not equal the number of
    // rows.
    if (count) *count = resp.count();
    return {};
  }

  Error CreateTableData(const CallContext& ctx, const std::string& project_id,
                        const std::string& table, const nlohmann::json& create_data,
                        nlohmann::json* out) override {
    if (table.empty()) return Fail("表为空");
    // Only a JSON null is refused; an empty object is sent on to the service.
    if (create_data.is_null()) return Fail("插入数据为空");
    if (Error err = core_.Ready(ctx, kTableDataService)) {
      return Fail(Sprintf("获取客户端错误,%s", err));
    }
    core::CreateDataRequest req;
    req.set_table(table);
    std::string encoded;
    if (EncodeJson(create_data, &encoded)) return Fail("marshal 插入数据为空");
    req.set_data(encoded);
    api::Response resp;
    Error call_err = Invoke(core_, WithProject(ctx, project_id), "/core.TableDataService/Create",
                            [&](const std::shared_ptr<grpc::Channel>& ch, grpc::ClientContext* c) {
                              return core::TableDataService::NewStub(ch)->Create(c, req, &resp);
                            });
    // `out` is written only when the call, the service's status and the decoding all succeed.
    return DecodeAnswer(call_err, resp, out);
  }

  Error UpdateTableData(const CallContext& ctx, const std::string& project_id,
                        const std::string& table, const std::string& id,
                        const nlohmann::json& update_data, nlohmann::json* out) override {
    // The arguments are checked in the order table, data, id, before any service is contacted;
    // with several missing, the first one decides the error text.
    if (table.empty()) return Fail("表为空");
    if (update_data.is_null()) return Fail("更新数据为空");
    if (id.empty()) return Fail("id为空");
    if (Error err = core_.Ready(ctx, kTableDataService)) {
      return Fail(Sprintf("获取客户端错误,%s", err));
    }
    core::UpdateDataRequest req;
    req.set_table(table);
    req.set_id(id);
    std::string encoded;
    if (EncodeJson(update_data, &encoded)) return Fail("marshal 更新数据为空");
    req.set_data(encoded);
    api::Response resp;
    Error call_err = Invoke(core_, WithProject(ctx, project_id), "/core.TableDataService/Update",
                            [&](const std::shared_ptr<grpc::Channel>& ch, grpc::ClientContext* c) {
                              return core::TableDataService::NewStub(ch)->Update(c, req, &resp);
                            });
    return DecodeAnswer(call_err, resp, out);
  }

  Error DeleteTableData(const CallContext& ctx, const std::string& project_id,
                        const std::string& table, const std::string& id,
                        nlohmann::json* out) override {
    if (table.empty()) return Fail("表为空");
    if (id.empty()) return Fail("id为空");
    if (Error err = core_.Ready(ctx, kTableDataService)) {
      return Fail(Sprintf("获取客户端错误,%s", err));
    }
    core::GetOrDeleteDataRequest req;
    req.set_table(table);
    req.set_id(id);
    api::Response resp;
    Error call_err = Invoke(core_, WithProject(ctx, project_id), "/core.TableDataService/Delete",
                            [&](const std::shared_ptr<grpc::Channel>& ch, grpc::ClientContext* c) {
                              return core::TableDataService::NewStub(ch)->Delete(c, req, &resp);
                            });
    return DecodeAnswer(call_err, resp, out);
  }

 private:
  // Returns a derived context and leaves the caller's own as it was, so the project id applies to
  // this one call.
  static CallContext WithProject(const CallContext& ctx, const std::string& project_id) {
    return ctx.WithMetadata("x-request-project", project_id.empty() ? "default" : project_id);
  }

  static Error CheckAnswer(const Error& call_err, const api::Response& resp) {
    // The call error has to be tested first, since `resp` holds a meaningful answer only when the
    // call went through.
    if (call_err) return Fail(Sprintf("请求错误, %s", call_err));
    if (!resp.status()) return Fail(Sprintf("响应不成功, %s", resp.detail()));
    return {};
  }

  static Error DecodeAnswer(const Error& call_err, const api::Response& resp, nlohmann::json* out) {
    if (Error err = CheckAnswer(call_err, resp)) return err;
    if (Error err = DecodeObject(resp.result(), out)) {
      return Fail(Sprintf("解析请求结果错误, %s", err));
    }
    return {};
  }

  // Whether a call needs a token from the token source (see Invoke).
  static bool NeedsToken(std::string_view method, const CallContext& ctx) {
    // These methods must go out without a token. For the two GetToken calls this is what stops
    // Invoke and TokenWithin from calling each other in a circle.
    if (method == kSpmGetToken || method == kCoreGetToken || method == kHealthWatch) return false;
    for (const auto& [key, value] : ctx.OutgoingMetadata()) {
      // A caller's own authorization wins over the held token, however the key is spelled:
      // "Authorization" with a value means no token is fetched, with an empty value it means one
      // is.
      if (EqualFoldAscii(key, "authorization") && !value.empty()) return false;
    }
    return true;
  }

  // One call on the next usable instance of `service`, with the call deadline, the caller's
  // metadata and the access token. Returns the token error or the call's status text.
  template <class Fn>
  Error Invoke(ServiceClient& service, const CallContext& ctx, std::string_view method, Fn&& call) {
    std::string token;
    bool with_token = NeedsToken(method, ctx);
    if (with_token) {
      // Fetched before a channel is picked, so no instance is chosen for a call that cannot be
      // authorized. The fetch is bound to the same context and ends with it.
      if (Error err = TokenWithin(ctx, &token)) return err;
    }
    std::shared_ptr<grpc::Channel> channel;
    grpc::Status picked = service.Pick(ctx, &channel);
    if (!picked.ok()) return Error::New(StatusText(picked));
    grpc::ClientContext gctx;
    // Metadata is left out of the binding because the loop below copies it with changes. Being
    // declared after gctx, the binding is destroyed before the context it refers to.
    CallBinding binding(ctx, &gctx, CallLimit(settings_),
                        /*with_metadata=*/false);
    // gRPC requires metadata keys in lower case, so a caller's "X-Request-Project" has to be
    // converted before it is added.
    for (const auto& [key, value] : ctx.OutgoingMetadata()) {
      std::string lower = key;
      std::transform(lower.begin(), lower.end(), lower.begin(),
                     [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
      // An empty authorization is the caller's "none"; the token takes its place.
      if (lower == "authorization" && value.empty()) continue;
      gctx.AddMetadata(lower, value);
    }
    // AddMetadata appends instead of replacing. NeedsToken and the skipped empty entry together
    // make sure that the token is the only authorization sent.
    if (with_token) gctx.AddMetadata("authorization", token);
    grpc::Status st = call(channel, &gctx);
    if (!st.ok()) return Error::New(StatusText(st));
    return {};
  }

  // Declared before core_ and spm_, which take its address: members are constructed in this order
  // and destroyed in reverse, so the settings outlive both service clients.
  GrpcClientSettings settings_;
  ApiClientOptions options_;
  ServiceClient core_;
  ServiceClient spm_;

  // Guards has_token_ and token_. It is a timed mutex so that TokenWithin can bound its wait by
  // the call's deadline.
  std::timed_mutex token_mu_;
  bool has_token_ = false;
  struct Token token_;
};

std::vector<std::string> ProcessEnvironment() {
  std::vector<std::string> env;
  // The array ends with a null pointer; an environment pointer that is itself null gives an empty
  // list.
  for (char** e = environ; e != nullptr && *e != nullptr; ++e) env.emplace_back(*e);
  return env;
}

}  // namespace

Error ResponseError::ToError() const {
  // An inner error supplies the text and stays wrapped for callers to inspect; `message` is then
  // not used.
  Error e = err ? Error::Wrap(err.Text(), err) : Error::New(message);
  return code != 0 ? e.WithCode(code) : e;
}

// Errors gather in the reader `r` and are examined once at the end. `out` is assigned only after
// that, so a bad section never leaves half-read settings behind.
Error DecodeGrpcClientSettings(const nlohmann::json* section, GrpcClientSettings* out) {
  GrpcClientSettings s;
  apiclient::SettingsReader r(section);
  r.Text("etcdConfig", &s.etcd_config);
  r.TextMap("metadata", &s.metadata);
  // A null "services" counts as absent, while any other value that is not a map is an error.
  if (const nlohmann::json* services = r.Sub("services"); services && !services->is_null()) {
    if (!services->is_object()) {
      r.Fail(Error::New(Sprintf("'services' expected a map, got %s", services->dump())));
    } else {
      for (auto it = services->begin(); it != services->end(); ++it) {
        apiclient::SettingsReader sr(&*it);
        if (!it->is_object() && !it->is_null()) {
          r.Fail(
              Error::New(Sprintf("'services[%s]' expected a map, got %s", it.key(), it->dump())));
          break;
        }
        ServiceSettings service;
        sr.TextMap("metadata", &service.metadata);
        // Each service has a reader of its own, whose error would be lost unless it is handed to
        // `r`.
        if (sr.error()) {
          r.Fail(sr.error());
          break;
        }
        s.services[it.key()] = std::move(service);
      }
    }
  }
  r.Text("type", &s.type);
  r.Text("projectId", &s.project_id);
  r.Text("ak", &s.ak);
  r.Text("sk", &s.sk);
  r.Uint("timeout", &s.timeout);
  r.Int("limit", &s.limit);
  r.Bool("debug", &s.debug);
  if (r.error()) return r.error();
  *out = std::move(s);
  return {};
}

// The mask has a fixed length, so it does not reveal how long the key is, and an empty key stays
// empty, so a log still shows that none was given.
std::string FormatGrpcClientSettings(const GrpcClientSettings& s) {
  std::string services = "map[";
  bool first = true;
  for (const auto& [name, service] : s.services) {
    // The separator goes before every entry but the first, giving "map[core:{...} spm:{...}]" in
    // the map's sorted order.
    if (!first) services += ' ';
    first = false;
    services += name + ":{Metadata:" + apiclient::FormatTextMap(service.metadata) + "}";
  }
  services += ']';
  return Sprintf(
      "{EtcdConfig:%s Metadata:%s Services:%s Type:%s ProjectId:%s Ak:%s Sk:%s Timeout:%d "
      "Limit:%d Debug:%t}",
      s.etcd_config, apiclient::FormatTextMap(s.metadata), services, s.type, s.project_id, s.ak,
      s.sk.empty() ? "" : "******", s.timeout, s.limit, s.debug);
}

Error NewClient(EtcdClient& etcd, const GrpcClientSettings& settings, nlohmann::json* settings_tree,
                std::shared_ptr<ApiClient>* out, std::function<void()>* close,
                ApiClientOptions options) {
  GrpcClientSettings s = settings;
  // Needed before the load, as this is the prefix that is read.
  if (s.etcd_config.empty()) s.etcd_config = kDefaultEtcdConfig;

  nlohmann::json central;
  if (Error err = apiclient::LoadCentralConfig(etcd, s.etcd_config, &central)) {
    return Error::Wrap(Sprintf("加载配置中心错误, %s", err), err);
  }
  // Laid over the central values before the merge, so for the same key the environment beats the
  // central configuration, which in turn beats the local tree. An `environment` that is set but
  // empty turns the overlay off.
  apiclient::OverlayEnvironment(options.environment ? *options.environment : ProcessEnvironment(),
                                &central);
  if (!central.is_object()) {
    Error err = Error::New("the central configuration is not a map");
    return Error::Wrap(Sprintf("配置解析错误, %s", err), err);
  }
  if (settings_tree == nullptr) {
    Error err = Error::New("no settings to merge into");
    return Error::Wrap(Sprintf("合并配置错误, %s", err), err);
  }
  // Changes the caller's tree in place, and the change remains even if completing the settings
  // fails afterwards.
  apiclient::MergeSettings(central, settings_tree);

  // Looked up in the merged tree, so app.api entries that exist only locally take part too. A
  // section that is missing, empty or not an object leaves the settings as they are.
  const nlohmann::json* api = apiclient::FindKey(apiclient::FindKey(settings_tree, "app"), "api");
  if (api != nullptr && api->is_object() && !api->empty()) {
    if (Error err = apiclient::CompleteFromAppApi(*api, &s)) {
      return Error::Wrap(Sprintf("复制配置错误, %s", err), err);
    }
  }
  // Has to follow the completion, which fills in a timeout only while it is 0; setting 120 earlier
  // would shut out the central value.
  if (s.timeout == 0) s.timeout = kDefaultCallTimeoutSeconds;

  auto client = std::make_shared<ApiClientImpl>(etcd, std::move(s), std::move(options));
  if (close) {
    // The weak pointer keeps the close action from prolonging the client's life, and calling it
    // after the client is gone does nothing.
    std::weak_ptr<ApiClientImpl> weak = client;
    *close = [weak] {
      if (auto c = weak.lock()) c->Close();
    };
  }
  *out = std::move(client);
  return {};
}

}  // namespace tcd::apiclient
