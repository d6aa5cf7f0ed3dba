#pragma once
// The process logger: structured records (JSON or key=value text) carrying the log fields of the
// operation's CallContext. Loggers are immutable values; deriving one (WithContext, WithField,
// NewData) never changes the original, and every logger derived from one process logger shares
// its level cell, so SetLevel reaches them all at once.
//
// Usual use: derive from the operation's context, then write.
//   logger::WithContext(ctx).Infof("连接服务器: 设备表=%s", table_id);

#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "logger/field.h"
#include "logger/level.h"
#include "logger/log_settings.h"
#include "logger/log_writer.h"
#include "logger/record.h"
#include "sdk/context/call_context.h"
#include "sdk/utils/format.h"

namespace tcd::logger {

using Clock = std::function<TimePoint()>;

class Logger {
 public:
  // Writes through whichever process logger is current at the time of each call.
  Logger() = default;

  // Records carry the log fields of `ctx`; fields this logger already has from an earlier
  // context stay unless `ctx` sets them too.
  Logger WithContext(const CallContext& ctx) const;
  // Key/value pairs: WithField("k1", v1, "k2", v2, ...).
  template <class... More>
  Logger WithField(std::string key, FieldValue value, More&&... more) const {
    static_assert(sizeof...(More) % 2 == 0, "WithField takes key/value pairs");
    std::vector<LogField> fields;
    fields.push_back(LogField{std::move(key), std::move(value)});
    AppendPairs(&fields, std::forward<More>(more)...);
    return WithFields(std::move(fields));
  }
  Logger WithFields(std::vector<LogField> fields) const;
  // Adds the field "data".
  Logger NewData(FieldValue data) const;

  bool Enabled(Level level) const;
  // The identity of the process logger this one was derived from.
  Syslog Identity() const;

  // Formatted with the verbs of tcd::Sprintf. Nothing is formatted when the level is off.
  template <class... A>
  void Debugf(std::string_view format, const A&... args) const {
    Logf(Level::kDebug, format, args...);
  }
  template <class... A>
  void Infof(std::string_view format, const A&... args) const {
    Logf(Level::kInfo, format, args...);
  }
  template <class... A>
  void Warnf(std::string_view format, const A&... args) const {
    Logf(Level::kWarn, format, args...);
  }
  template <class... A>
  void Errorf(std::string_view format, const A&... args) const {
    Logf(Level::kError, format, args...);
  }
  template <class... A>
  void Printf(std::string_view format, const A&... args) const {
    Logf(Level::kInfo, format, args...);
  }
  // Writes at error level, then ends the process with status 1.
  template <class... A>
  [[noreturn]] void Fatalf(std::string_view format, const A&... args) const {
    Logf(Level::kError, format, args...);
    Exit();
  }

  // The arguments in their natural form, separated by single spaces.
  template <class... A>
  void Debugln(const A&... args) const {
    Logln(Level::kDebug, args...);
  }
  template <class... A>
  void Infoln(const A&... args) const {
    Logln(Level::kInfo, args...);
  }
  template <class... A>
  void Warnln(const A&... args) const {
    Logln(Level::kWarn, args...);
  }
  template <class... A>
  void Errorln(const A&... args) const {
    Logln(Level::kError, args...);
  }
  template <class... A>
  void Println(const A&... args) const {
    Logln(Level::kInfo, args...);
  }
  template <class... A>
  [[noreturn]] void Fatalln(const A&... args) const {
    Logln(Level::kError, args...);
    Exit();
  }

  // Formatted like Debugf and friends, through a logger derived with the fields of `ctx`.
  template <class... A>
  void DebugContext(const CallContext& ctx, std::string_view format, const A&... args) const {
    LogContextf(ctx, Level::kDebug, format, args...);
  }
  template <class... A>
  void InfoContext(const CallContext& ctx, std::string_view format, const A&... args) const {
    LogContextf(ctx, Level::kInfo, format, args...);
  }
  template <class... A>
  void WarnContext(const CallContext& ctx, std::string_view format, const A&... args) const {
    LogContextf(ctx, Level::kWarn, format, args...);
  }
  template <class... A>
  void ErrorContext(const CallContext& ctx, std::string_view format, const A&... args) const {
    LogContextf(ctx, Level::kError, format, args...);
  }

  // Writes `msg` as it is.
  void Log(Level level, std::string_view msg) const;

  struct Core;

 private:
  friend Logger ProcessLogger();

  explicit Logger(std::shared_ptr<const Core> core) : core_(std::move(core)) {}

  static void AppendPairs(std::vector<LogField>*) {}
  template <class K, class V, class... More>
  static void AppendPairs(std::vector<LogField>* fields, K&& key, V&& value, More&&... more) {
    fields->push_back(
        LogField{std::string(std::forward<K>(key)), FieldValue(std::forward<V>(value))});
    AppendPairs(fields, std::forward<More>(more)...);
  }

  template <class... A>
  void Logf(Level level, std::string_view format, const A&... args) const {
    if (!Enabled(level)) return;
    Log(level, FormatArgs(format, std::vector<FmtArg>{FmtArg(args)...}));
  }
  template <class... A>
  void Logln(Level level, const A&... args) const {
    if (!Enabled(level)) return;
    Log(level, JoinArgs(std::vector<FmtArg>{FmtArg(args)...}));
  }
  template <class... A>
  void LogContextf(const CallContext& ctx, Level level, std::string_view format,
                   const A&... args) const {
    if (!Enabled(level)) return;
    WithContext(ctx).Log(level, FormatArgs(format, std::vector<FmtArg>{FmtArg(args)...}));
  }

  static std::string JoinArgs(const std::vector<FmtArg>& args);
  [[noreturn]] static void Exit();
  std::shared_ptr<const Core> ResolveCore() const;

  std::shared_ptr<const Core> core_;  // null: the current process logger
  // The merged log fields of the contexts this logger was derived from, and their record fields.
  // Without a context the record still carries the fields of an empty one (the identity).
  std::shared_ptr<const LogFields> context_;
  std::shared_ptr<const std::vector<LogField>> context_fields_;
  // WithField and NewData pairs, in the order given.
  std::shared_ptr<const std::vector<LogField>> fields_;
};

// Builds the process logger from the settings (level, output, format, identity) and installs it
// in place of the previous one.
void InitLogger(const LogSettings& settings);
// The same, writing to `writer` instead of the configured output; `clock` stamps the records
// (the system clock when empty).
void InitLogger(const LogSettings& settings, std::shared_ptr<LogWriter> writer, Clock clock = {});
// The output the settings select: a rotating file for "file" with a path, standard error for
// "stderr", standard output otherwise.
std::shared_ptr<LogWriter> OpenOutput(const LogSettings& settings);

// The current process logger. Before InitLogger: plain lines on standard error, level info, no
// identity.
Logger ProcessLogger();
void SetLevel(LogLevel level);
bool IsLevelEnabled(LogLevel level);
// Whether the process logger writes `level`: one relaxed load, for checks on every record or
// packet (ProcessLogger() takes a reference on the shared logger, which threads contend for).
bool ProcessEnabled(Level level);
Syslog Identity();

Logger WithContext(const CallContext& ctx);
template <class... More>
Logger WithField(std::string key, FieldValue value, More&&... more) {
  return ProcessLogger().WithField(std::move(key), std::move(value), std::forward<More>(more)...);
}
Logger NewData(FieldValue data);

template <class... A>
void Debugf(std::string_view format, const A&... args) {
  ProcessLogger().Debugf(format, args...);
}
template <class... A>
void Infof(std::string_view format, const A&... args) {
  ProcessLogger().Infof(format, args...);
}
template <class... A>
void Warnf(std::string_view format, const A&... args) {
  ProcessLogger().Warnf(format, args...);
}
template <class... A>
void Errorf(std::string_view format, const A&... args) {
  ProcessLogger().Errorf(format, args...);
}
template <class... A>
void Printf(std::string_view format, const A&... args) {
  ProcessLogger().Printf(format, args...);
}
template <class... A>
[[noreturn]] void Fatalf(std::string_view format, const A&... args) {
  ProcessLogger().Fatalf(format, args...);
}
template <class... A>
void Debugln(const A&... args) {
  ProcessLogger().Debugln(args...);
}
template <class... A>
void Infoln(const A&... args) {
  ProcessLogger().Infoln(args...);
}
template <class... A>
void Warnln(const A&... args) {
  ProcessLogger().Warnln(args...);
}
template <class... A>
void Errorln(const A&... args) {
  ProcessLogger().Errorln(args...);
}
template <class... A>
void Println(const A&... args) {
  ProcessLogger().Println(args...);
}
template <class... A>
[[noreturn]] void Fatalln(const A&... args) {
  ProcessLogger().Fatalln(args...);
}
template <class... A>
void DebugContext(const CallContext& ctx, std::string_view format, const A&... args) {
  ProcessLogger().DebugContext(ctx, format, args...);
}
template <class... A>
void InfoContext(const CallContext& ctx, std::string_view format, const A&... args) {
  ProcessLogger().InfoContext(ctx, format, args...);
}
template <class... A>
void WarnContext(const CallContext& ctx, std::string_view format, const A&... args) {
  ProcessLogger().WarnContext(ctx, format, args...);
}
template <class... A>
void ErrorContext(const CallContext& ctx, std::string_view format, const A&... args) {
  ProcessLogger().ErrorContext(ctx, format, args...);
}

}  // namespace tcd::logger
