#include "sdk/driver/output/data_output.h"

#include <algorithm>
#include <cmath>
#include <initializer_list>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <string_view>
#include <utility>
#include <vector>

#include "logger/log_context.h"
#include "logger/logger.h"
#include "sdk/driver/convert/get_value_by_type.h"
#include "sdk/driver/convert/range.h"
#include "sdk/driver/convert/value.h"
#include "sdk/driver/output/entity_json.h"
#include "sdk/driver/output/time_text.h"
#include "sdk/utils/format.h"
#include "sdk/utils/json/json_text.h"
#include "sdk/utils/json/json_value.h"
#include "sdk/utils/json/json_writer.h"
#include "sdk/utils/numberx/decimal.h"
#include "sdk/utils/strings.h"
#include "sdk/utils/unicode_space.h"

namespace tcd::output {
namespace {

using entity::AnyValue;
using numberx::Decimal;

// While driver logs are being dropped, a warning every this many.
constexpr int64_t kLogDropWarnEvery = 1000;

// Converted members of one point, kept in byte order of their names (the order they are written
// in); a later field with the same tag id overwrites the earlier one's members. A sorted vector:
// a point has a handful of members, which mostly arrive in order, and one allocation holds them.
class FieldMap {
 public:
  struct Member {
    std::string key;
    AnyValue value;
  };

  void reserve(size_t n) { members_.reserve(n); }
  bool empty() const { return members_.empty(); }
  std::vector<Member>::const_iterator begin() const { return members_.begin(); }
  std::vector<Member>::const_iterator end() const { return members_.end(); }

  // The member named `key`, made empty when absent.
  AnyValue& operator[](std::string_view key) {
    if (members_.empty() || std::string_view(members_.back().key) < key) {
      return members_.emplace_back(Member{std::string(key), AnyValue()}).value;
    }
    auto it = std::lower_bound(
        members_.begin(), members_.end(), key,
        [](const Member& m, std::string_view k) { return std::string_view(m.key) < k; });
    if (it != members_.end() && it->key == key) return it->value;
    return members_.insert(it, Member{std::string(key), AnyValue()})->value;
  }

 private:
  std::vector<Member> members_;
};

// Releases a derived context when the call returns, whichever way it returns.
class ScopedRelease {
 public:
  explicit ScopedRelease(std::function<void()> fn) : fn_(std::move(fn)) {}
  ~ScopedRelease() {
    if (fn_) fn_();
  }
  ScopedRelease(const ScopedRelease&) = delete;
  ScopedRelease& operator=(const ScopedRelease&) = delete;

 private:
  std::function<void()> fn_;
};

// Decodes one UTF-8 code point at the start of `s`; 0 bytes when the sequence is not valid.
size_t DecodeRune(std::string_view s, char32_t* r) {
  const size_t n = Utf8SequenceLength(reinterpret_cast<const unsigned char*>(s.data()), s.size());
  if (n == 0) return 0;
  const auto b = [&](size_t i) { return static_cast<char32_t>(static_cast<unsigned char>(s[i])); };
  switch (n) {
    case 1:
      *r = b(0);
      break;
    case 2:
      *r = ((b(0) & 0x1F) << 6) | (b(1) & 0x3F);
      break;
    case 3:
      *r = ((b(0) & 0x0F) << 12) | ((b(1) & 0x3F) << 6) | (b(2) & 0x3F);
      break;
    default:
      *r = ((b(0) & 0x07) << 18) | ((b(1) & 0x3F) << 12) | ((b(2) & 0x3F) << 6) | (b(3) & 0x3F);
      break;
  }
  return n;
}

// Unicode white space, so that an id made only of, say, no-break spaces counts as blank too.
bool IsBlank(std::string_view s) {
  while (!s.empty()) {
    char32_t r = 0;
    const size_t n = DecodeRune(s, &r);
    if (n == 0 || !IsUnicodeSpace(r)) return false;
    s.remove_prefix(n);
  }
  return true;
}

std::string LowerHex(const AnyValue::Bytes& bytes) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  out.reserve(bytes.size() * 2);
  for (uint8_t b : bytes) {
    out += kDigits[b >> 4];
    out += kDigits[b & 0x0F];
  }
  return out;
}

// GetValueByType, and a number that JSON cannot hold is refused here with the encoder's own
// error: left in, it would fail the whole point's encoding and lose every other field with it.
Error Normalise(const AnyValue& v, AnyValue* out) {
  AnyValue normalised;
  if (Error err = convert::GetValueByType(v, &normalised)) return err;
  // Only NaN and infinities fail to encode; the encoder is asked for the error text.
  if (normalised.kind() == AnyValue::Kind::kFloat64 && !std::isfinite(normalised.AsFloat64())) {
    std::string unused;
    if (Error err = AppendJsonNumber(unused, normalised.AsFloat64())) return err;
  }
  *out = std::move(normalised);
  return Error();
}

// The parts joined, without the formatting machinery: these keys are built for every field.
std::string Concat(std::initializer_list<std::string_view> parts) {
  size_t size = 0;
  for (std::string_view p : parts) size += p.size();
  std::string out;
  out.reserve(size);
  for (std::string_view p : parts) out.append(p);
  return out;
}

// Converts the fields of one point; everything it logs goes through the point's log context.
class FieldConverter {
 public:
  FieldConverter(const CallContext& log_ctx, const std::string& table_id,
                 const std::string& device_id, ValueCache* cache)
      : log_ctx_(log_ctx), table_id_(table_id), device_id_(device_id), cache_(cache) {}

  void Convert(const entity::Field& f, FieldMap* fields) {
    const entity::Tag& tag = f.tag;
    const AnyValue& value = f.value;
    if (value.is_null()) {
      Log().Warnf("存数据点: 设备表=%s,设备=%s. 设备数据点值为空", table_id_, device_id_);
      return;
    }
    if (IsBlank(tag.id)) {
      Log().Errorf("存数据点: 设备表=%s,设备=%s. 设备数据点标识为空", table_id_, device_id_);
      return;
    }
    std::optional<Decimal> raw;
    switch (value.kind()) {
      case AnyValue::Kind::kInt:
        raw = Decimal::FromInt(value.AsInt());
        break;
      case AnyValue::Kind::kUint:
        raw = Decimal::FromUint(value.AsUint());
        break;
      case AnyValue::Kind::kFloat32:
        raw = Decimal::FromFloat(value.AsFloat32());
        if (!raw) {
          LogInvalidFloat(tag.id, value.AsFloat32());
          return;
        }
        break;
      case AnyValue::Kind::kFloat64:
        raw = Decimal::FromDouble(value.AsFloat64());
        if (!raw) {
          LogInvalidFloat(tag.id, value.AsFloat64());
          return;
        }
        break;
      case AnyValue::Kind::kBytes:
        (*fields)[tag.id] = Sprintf("hex__%s", LowerHex(value.AsBytes()));
        return;
      default: {
        AnyValue out;
        if (Error err = Normalise(value, &out)) {
          LogConversionFailure("存数据点: 设备表=%s,设备=%s,数据点=%s. 设备数据点转类型失败",
                               tag.id, err);
          return;
        }
        (*fields)[tag.id] = std::move(out);
        return;
      }
    }
    ConvertNumber(tag, *raw, fields);
  }

 private:
  void ConvertNumber(const entity::Tag& tag, const Decimal& raw, FieldMap* fields) {
    const Decimal scaled = convert::Value(tag, raw);
    // The previous value matters only to a range check, which is also all that stores one.
    std::string key;
    std::optional<Decimal> pre_val;
    if (tag.range) {
      key = Concat({table_id_, "__", device_id_, "__", tag.id});
      if (std::optional<double> cached = cache_->Load(key)) pre_val = Decimal::FromDouble(*cached);
    }
    const convert::RangeResult r = convert::Range(tag.range, pre_val, scaled);

    if (r.newValue) {
      AnyValue out;
      if (Error err = Normalise(AnyValue(*r.newValue), &out)) {
        LogConversionFailure("存数据点: 设备表=%s,设备=%s,数据点=%s. 设备数据点转类型失败", tag.id,
                             err);
      } else {
        (*fields)[tag.id] = std::move(out);
        if (r.isSave) cache_->Store(key, *r.newValue);
      }
    }
    if (r.rawValue) {
      AnyValue out;
      if (Error err = Normalise(AnyValue(*r.rawValue), &out)) {
        LogConversionFailure("存数据点: 设备表=%s,设备=%s,数据点=%s. 设备原始数据点转类型失败",
                             tag.id, err);
      } else {
        (*fields)[Concat({tag.id, "__invalid"})] = std::move(out);
      }
    }
    if (!r.invalidType.empty()) (*fields)[Concat({tag.id, "__invalid__type"})] = r.invalidType;
  }

  template <class F>
  void LogInvalidFloat(const std::string& tag_id, F v) {
    Log().Errorf("存数据点: 设备表=%s,设备=%s,数据点=%s,值=%f. 设备数据点值不合法", table_id_,
                 device_id_, tag_id, v);
  }

  void LogConversionFailure(std::string_view format, const std::string& tag_id, const Error& err) {
    logger::WithContext(logger::NewErrorContext(log_ctx_, err))
        .Errorf(format, table_id_, device_id_, tag_id);
  }

  // Built on the first log line: most points log nothing.
  const logger::Logger& Log() {
    if (!log_) log_ = logger::WithContext(log_ctx_);
    return *log_;
  }

  const CallContext& log_ctx_;
  std::optional<logger::Logger> log_;
  const std::string& table_id_;
  const std::string& device_id_;
  ValueCache* cache_;
};

Error EncodeWritePoint(const entity::Point& p, const FieldMap& fields, int64_t time,
                       std::string* out) {
  JsonWriter w;
  w.BeginObject();
  w.Key("id").String(p.id);
  w.Key("cid").String(p.cid);
  w.Key("source").String("device");
  w.Key("fields").BeginObject();
  for (const FieldMap::Member& m : fields) {
    w.Key(m.key);
    WriteAnyValue(w, m.value);
  }
  w.EndObject();
  w.Key("time").Int(time);
  w.Key("fieldTypes");
  if (p.field_types) {
    w.SortedObject(*p.field_types, [](JsonWriter& w, const std::string& v) { w.String(v); });
  } else {
    w.Null();
  }
  w.EndObject();
  return w.Finish(out);
}

void WriteWarnTags(JsonWriter& w, const std::optional<std::vector<entity::WarnTag>>& tags) {
  if (!tags) {
    w.Null();
    return;
  }
  w.BeginArray();
  for (const entity::WarnTag& t : *tags) WriteWarnTag(w, t);
  w.EndArray();
}

Error EncodeWarnSend(const entity::Warn& warn, const std::string& table_id,
                     const entity::ZonedTime& time, std::string* out) {
  JsonWriter w;
  w.BeginObject();
  w.Key("id").String(warn.id);
  w.Key("table").BeginObject().Key("id").String(table_id).EndObject();
  w.Key("tableData").BeginObject();
  w.Key("table").String("").Key("id").String(warn.table_data_id).Key("data").Null();
  w.EndObject();
  w.Key("level").String(warn.level);
  w.Key("ruleid").String(warn.ruleid);
  w.Key("fields");
  WriteWarnTags(w, warn.fields);
  w.Key("type");
  if (warn.warning_type) {
    w.BeginArray();
    for (const std::string& t : *warn.warning_type) w.String(t);
    w.EndArray();
  } else {
    w.Null();
  }
  w.Key("processed").String(warn.processed);
  w.Key("time").String(FormatRfc3339(time));
  w.Key("alert").Bool(warn.alert);
  w.Key("status").String(warn.status);
  w.Key("handle").Bool(warn.handle);
  w.Key("desc").String(warn.desc);
  w.EndObject();
  return w.Finish(out);
}

Error EncodeWarnRecoverySend(const entity::WarnRecovery& recovery, const entity::ZonedTime& time,
                             std::string* out) {
  JsonWriter w;
  w.BeginObject();
  w.Key("id").BeginArray();
  for (const std::string& id : recovery.id) w.String(id);
  w.EndArray();
  w.Key("data").BeginObject();
  w.Key("recoveryTime").String(FormatRfc3339(time));
  w.Key("recoveryFields");
  WriteWarnTags(w, recovery.data.recovery_fields);
  w.EndObject();
  w.EndObject();
  return w.Finish(out);
}

}  // namespace

Error ResolveTable(const TableDirectory* directory, const std::string& device_id,
                   std::string* table_id) {
  std::optional<std::string> found;
  if (directory != nullptr) found = directory->FindTable(device_id);
  if (!found) return Error::New("传入表id为空且未在配置中找到");
  if (directory->CountTables(device_id) >= 2) {
    return Error::New("传入表id为空且在配置中找到多个表id");
  }
  *table_id = std::move(*found);
  return Error();
}

DataOutput::DataOutput(mq::MQ* mq, const Config& config, const TableDirectory* tables,
                       WallClock now)
    : mq_(mq), config_(config), tables_(tables), now_(std::move(now)) {
  if (!now_) now_ = [] { return std::chrono::system_clock::now(); };
}

Error DataOutput::WritePoints(const CallContext& ctx, const entity::Point& p) {
  std::string table_id = p.table;
  if (table_id.empty()) {
    if (Error err = ResolveTable(tables_, p.id, &table_id)) return err;
  }
  if (p.id.empty()) return Error::New("设备id为空");
  if (p.fields.empty()) return Error::New("采集数据有空值");

  // The table's and group's log fields, set in one copy of the fields, or none when the caller's
  // context carries them already.
  std::string group = config_.group_id.Load();
  CallContext log_ctx = ctx;
  if (const LogFields& f = ctx.Fields();
      f.table != table_id || (!group.empty() && f.group != group)) {
    log_ctx = ctx.WithFields([&](LogFields& fields) {
      fields.table = table_id;
      if (!group.empty()) fields.group = std::move(group);
    });
  }
  // The caller's cancellation must not cut a publish short; only the queue timeout bounds it.
  auto [publish_ctx, release] = log_ctx.WithoutCancel().WithTimeout(config_.mq.timeout);
  ScopedRelease release_guard(std::move(release));

  FieldMap fields;
  fields.reserve(p.fields.size());
  FieldConverter converter(log_ctx, table_id, p.id, &cache_);
  for (const entity::Field& f : p.fields) converter.Convert(f, &fields);
  if (fields.empty()) return Error::New("数据点为空值");

  const int64_t time =
      p.unix_time != 0
          ? p.unix_time
          : std::chrono::duration_cast<std::chrono::milliseconds>(now_().time_since_epoch())
                .count();
  std::string body;
  if (Error err = EncodeWritePoint(p, fields, time, &body)) return err;

  if (logger::ProcessEnabled(logger::Level::kDebug)) {
    logger::WithContext(log_ctx).Debugf("存数据点: 设备表=%s,设备=%s,数据=%s. 保存数据成功",
                                        table_id, p.id, body);
  }
  return mq_->Publish(publish_ctx, {"data", config_.project, table_id, p.id}, body);
}

Error DataOutput::WriteWarning(const CallContext& ctx, const entity::Warn& w) {
  std::string table_id = w.table_id;
  if (table_id.empty()) {
    if (Error err = ResolveTable(tables_, w.table_data_id, &table_id)) return err;
  }
  if (w.table_data_id.empty()) return Error::New("设备id为空");
  if (table_id.empty()) return Error::New("表id为空");
  const entity::ZonedTime time = w.time ? *w.time : LocalZonedTime(now_());

  std::string body;
  if (Error err = EncodeWarnSend(w, table_id, time, &body)) return err;
  auto [publish_ctx, release] = ctx.WithoutCancel().WithTimeout(config_.mq.timeout);
  ScopedRelease release_guard(std::move(release));
  return mq_->Publish(publish_ctx, {"warningStorage", config_.project, table_id, w.table_data_id},
                      body);
}

Error DataOutput::WriteWarningRecovery(const CallContext& ctx, const std::string& table_id,
                                       const std::string& data_id, const entity::WarnRecovery& w) {
  if (table_id.empty()) return Error::New("表id为空");
  if (data_id.empty()) return Error::New("设备id为空");
  if (w.id.empty()) return Error::New("报警id为空");
  const entity::ZonedTime time =
      w.data.recovery_time ? *w.data.recovery_time : LocalZonedTime(now_());

  std::string body;
  if (Error err = EncodeWarnRecoverySend(w, time, &body)) return err;
  auto [publish_ctx, release] = ctx.WithoutCancel().WithTimeout(config_.mq.timeout);
  ScopedRelease release_guard(std::move(release));
  return mq_->Publish(publish_ctx, {"warningUpdate", config_.project, table_id, data_id}, body);
}

void DataOutput::LogDebug(const std::string& table_id, const std::string& id,
                          const nlohmann::ordered_json& msg) {
  PublishLog({"logs", config_.project, "debug", table_id, id}, msg);
}

void DataOutput::LogInfo(const std::string& table_id, const std::string& id,
                         const nlohmann::ordered_json& msg) {
  PublishLog({"logs", config_.project, "info", table_id, id}, msg);
}

void DataOutput::LogWarn(const std::string& table_id, const std::string& id,
                         const nlohmann::ordered_json& msg) {
  PublishLog({"logs", config_.project, "warn", table_id, id}, msg);
}

void DataOutput::LogError(const std::string& table_id, const std::string& id,
                          const nlohmann::ordered_json& msg) {
  PublishLog({"logs", config_.project, "error", table_id, id}, msg);
}

void DataOutput::Log(const std::string& topic, const nlohmann::ordered_json& msg) {
  PublishLog({"logs", topic}, msg);
}

void DataOutput::PublishLog(std::vector<std::string> topic, const nlohmann::ordered_json& msg) {
  JsonWriter w;
  w.BeginObject().Key("message");
  WriteJsonValue(w, msg);
  w.Key("time").String(FormatLocalDateTime(now_()));
  w.EndObject();
  std::string body;
  Error err = w.Finish(&body);
  if (err.ok()) {
    // With the MQTT offline buffer on a publish only queues its message, and waits only while
    // the queue is full: a log entry then gives up at once. Otherwise a publish waits for its
    // own result, like every publish at most mq.timeout.
    const bool queued = EqualFoldAscii(config_.mq.type, "mqtt") && config_.mq.mqtt.buffer_size > 0;
    auto [publish_ctx, release] = CallContext::Background().WithTimeout(
        queued ? Duration::zero() : Duration(config_.mq.timeout));
    ScopedRelease release_guard(std::move(release));
    err = mq_->Publish(publish_ctx, topic, body);
  }
  if (err.ok()) return;
  // The process log says so now and then; the count is on the status page and in /metrics.
  const int64_t dropped = logs_dropped_.fetch_add(1, std::memory_order_relaxed) + 1;
  if (dropped == 1 || dropped % kLogDropWarnEvery == 0) {
    logger::Warnf("驱动日志未能发送, 已丢弃(累计 %d 条): %v", dropped, err);
  }
}

}  // namespace tcd::output
