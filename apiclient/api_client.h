#pragma once
// The platform API client: the driver's way to the platform services "core" (work tables,
// project tokens) and "spm" (tenant tokens). It completes its settings from the central
// configuration in etcd, finds service instances in the etcd service registry, connects to a
// service on first use, and puts an access token on every call.
//
// Start-up, after the etcd client exists (see etcd_client.h):
//
//   GrpcClientSettings gs;
//   if (Error err = DecodeGrpcClientSettings(settings.Section("grpcClient"), &gs))
//     log.Fatalf("读取 grpc 客户端配置失败, %+v", err);
//   nlohmann::json tree = settings.Tree();  // receives the central configuration
//   std::shared_ptr<ApiClient> api;
//   std::function<void()> close_api;
//   if (Error err = NewClient(*etcd, gs, &tree, &api, &close_api))
//     log.Fatalf("创建 grpc 客户端失败, config = %+v, %+v", FormatGrpcClientSettings(gs), err);

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "apiclient/etcd_client.h"
#include "sdk/context/call_context.h"
#include "sdk/utils/errors.h"

namespace tcd::apiclient {

// The central configuration's key (a prefix) when the settings name none.
inline constexpr char kDefaultEtcdConfig[] = "/lumora/config/pro.json";
// Registry records live under "/microservices/<service>/<instance id>".
inline constexpr char kRegistryPrefix[] = "/microservices";
inline constexpr uint64_t kDefaultCallTimeoutSeconds = 120;
inline constexpr int64_t kDefaultMessageLimitMiB = 100;

struct ServiceSettings {
  // Instance filter for this service; when not empty it replaces the common one.
  std::map<std::string, std::string> metadata;
};

// The "grpcClient" section.
struct GrpcClientSettings {
  std::string etcd_config;
  std::map<std::string, std::string> metadata;
  std::map<std::string, ServiceSettings> services;
  std::string type;  // "tenant" or "project"
  std::string project_id;
  std::string ak;
  std::string sk;
  uint64_t timeout = 0;  // seconds per call; 0 becomes 120
  int64_t limit = 0;     // MiB per message; 0 means 100
  bool debug = false;
};

// The bound of one call from the settings' timeout (ten years stand for "no limit" without
// overflowing the clock).
inline std::chrono::seconds CallLimit(const GrpcClientSettings& s) {
  return std::chrono::seconds(std::min<uint64_t>(s.timeout, 315360000));
}

// Reads a "grpcClient"-shaped subtree (keys without regard to case). A missing section gives
// empty settings.
[[nodiscard]] Error DecodeGrpcClientSettings(const nlohmann::json* section,
                                             GrpcClientSettings* out);

// The settings in the "%+v" form, the secret key masked.
std::string FormatGrpcClientSettings(const GrpcClientSettings& s);

// The errors of this client: the text is the inner error's when there is one, else Message.
struct ResponseError {
  int code = 0;
  std::string message;
  int status_code = 0;
  Error err;
  std::string field;
  nlohmann::json data;

  Error ToError() const;
};

// The work-table calls that scripts make. Every call carries the metadata "x-request-project"
// with `project_id` ("default" when empty) and decodes the answer's result JSON. The errors'
// texts are the ones the scripts show: "表为空", "id为空", "插入数据为空", "更新数据为空",
// "获取客户端错误,%s", "请求错误, %s", "响应不成功, %s", "解析请求结果错误, %s", ...
class TableDataApi {
 public:
  virtual ~TableDataApi() = default;

  // `rows` receives the result's list of objects (empty when the answer has no result),
  // `count` (optional) the answer's count.
  [[nodiscard]] virtual Error QueryTableData(const CallContext& ctx, const std::string& project_id,
                                             const std::string& table, const nlohmann::json& query,
                                             std::vector<nlohmann::json>* rows, int64_t* count) = 0;
  // A null `create_data` counts as absent. `out` receives the answer object (null for a JSON
  // null).
  [[nodiscard]] virtual Error CreateTableData(const CallContext& ctx, const std::string& project_id,
                                              const std::string& table,
                                              const nlohmann::json& create_data,
                                              nlohmann::json* out) = 0;
  [[nodiscard]] virtual Error UpdateTableData(const CallContext& ctx, const std::string& project_id,
                                              const std::string& table, const std::string& id,
                                              const nlohmann::json& update_data,
                                              nlohmann::json* out) = 0;
  [[nodiscard]] virtual Error DeleteTableData(const CallContext& ctx, const std::string& project_id,
                                              const std::string& table, const std::string& id,
                                              nlohmann::json* out) = 0;
};

class ApiClient : public TableDataApi {
 public:
  // The access token for the next call: the held one while it has not expired, else a new one
  // from "spm" (type "tenant") or "core" (type "project"). Concurrent callers share one request.
  [[nodiscard]] virtual Error Token(std::string* out) = 0;
  // The settings after completion from the central configuration.
  virtual const GrpcClientSettings& settings() const = 0;
};

struct ApiClientOptions {
  // Unix time in seconds, against which token expiry is checked; the system clock when empty.
  std::function<int64_t()> now_unix;
  // "NAME=value" entries laid over the central configuration; the process environment when
  // unset.
  std::optional<std::vector<std::string>> environment;
};

// Reads the central configuration under settings.etcd_config from `etcd`, lays the environment
// over it, merges the result into `settings_tree` (the lower-case settings tree; central values
// win), completes the settings from its section app.api, and returns the client with its close
// action, which closes every service connection that was opened. No service is contacted here.
// Errors: "加载配置中心错误, %w", "配置解析错误, %w", "合并配置错误, %w", "复制配置错误, %w".
[[nodiscard]] Error NewClient(EtcdClient& etcd, const GrpcClientSettings& settings,
                              nlohmann::json* settings_tree, std::shared_ptr<ApiClient>* out,
                              std::function<void()>* close, ApiClientOptions options = {});

}  // namespace tcd::apiclient
