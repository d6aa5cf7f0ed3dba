/*
 * Holds the process logger and carries out the work behind the Logger class. A Core bundles
 * writer, format, identity, level cell and clock; the current one sits in an atomic holder that
 * InitLogger replaces as a whole. Deriving a logger copies its shared pointers and swaps in new
 * field lists, and Log resolves the core, checks the level, encodes one record and hands it to the
 * writer. A logger made by ProcessLogger keeps its core after a later InitLogger, while a
 * default-constructed one follows the holder. The level is kept twice, in the core's cell and in a
 * process-wide mirror, and both have to be updated together.
 */
#include "logger/logger.h"

#include <atomic>
#include <cstdio>
#include <cstdlib>

#include "logger/log_context.h"
#include "logger/rotating_file_writer.h"

namespace tcd::logger {

// Published as const and shared between threads, so its members must be filled in before it is
// stored in the holder. The level can still change afterwards because const covers the pointer
// here, not the cell it points to.
struct Logger::Core {
  std::shared_ptr<LogWriter> writer;
  RecordFormat format = RecordFormat::kPlain;
  Syslog identity;
  // The fields of an empty context, carried by records of loggers not derived from one.
  std::vector<LogField> identity_fields;
  std::shared_ptr<LevelCell> level;
  Clock clock;
};

namespace {

using CoreHolder = std::atomic<std::shared_ptr<const Logger::Core>>;

// Builds the default core on first use, so logging works before InitLogger. Its identity_fields
// stay empty, and a logger without a context then writes no context fields.
CoreHolder& Holder() {
  // Never destroyed: other tasks may still log while static objects are torn down at exit.
  static CoreHolder* const kHolder = [] {
    auto core = std::make_shared<Logger::Core>();
    core->writer = StderrWriter();
    core->format = RecordFormat::kPlain;
    core->level = std::make_shared<LevelCell>(Level::kInfo);
    return new CoreHolder(std::move(core));
  }();
  return *kHolder;
}

// The process logger's level, mirrored so that a level check needs no reference to its core.
std::atomic<int>& ProcessLevel() {
  // Starts at the same level as the default core in Holder(), so both checks agree before
  // InitLogger.
  static std::atomic<int> level{static_cast<int>(Level::kInfo)};
  return level;
}

// One shared empty list, so that Log can bind a reference when the logger has no fields of its
// own.
const std::shared_ptr<const std::vector<LogField>>& NoFields() {
  static const auto* const kEmpty =
      new std::shared_ptr<const std::vector<LogField>>(std::make_shared<std::vector<LogField>>());
  return *kEmpty;
}

}  // namespace

// Returns an owning pointer: the core stays alive while a record is being written, even if
// InitLogger replaces it meanwhile.
std::shared_ptr<const Logger::Core> Logger::ResolveCore() const {
  return core_ ? core_ : Holder().load();
}

// Builds a new list because the old one may be shared with other loggers. Keys are not
// deduplicated: adding "k" twice writes it twice, in the order given.
Logger Logger::WithFields(std::vector<LogField> fields) const {
  auto all = std::make_shared<std::vector<LogField>>();
  if (fields_) {
    all->reserve(fields_->size() + fields.size());
    *all = *fields_;
  }
  for (LogField& f : fields) all->push_back(std::move(f));
  Logger derived = *this;
  derived.fields_ = std::move(all);
  return derived;
}

// Merges the raw LogFields rather than the record fields, so a value set again replaces the
// earlier one and the fixed order is kept. The record fields are computed once here, with the
// identity of the core current now, and reused by each Log call.
Logger Logger::WithContext(const CallContext& ctx) const {
  auto merged = std::make_shared<const LogFields>(context_ ? MergeLogFields(*context_, ctx.Fields())
                                                           : ctx.Fields());
  Logger derived = *this;
  derived.context_fields_ = std::make_shared<const std::vector<LogField>>(
      ContextFields(*merged, ResolveCore()->identity));
  // Has to follow the ContextFields call above, which still reads *merged.
  derived.context_ = std::move(merged);
  return derived;
}

Logger Logger::NewData(FieldValue data) const {
  std::vector<LogField> fields;
  fields.push_back(LogField{"data", std::move(data)});
  return WithFields(std::move(fields));
}

bool Logger::Enabled(Level level) const { return ResolveCore()->level->Enabled(level); }

Syslog Logger::Identity() const { return ResolveCore()->identity; }

// Resolves the core once, so level, clock, format and writer belong to the same process logger
// even if InitLogger runs concurrently. The level is checked here too because Log can be called
// directly.
void Logger::Log(Level level, std::string_view msg) const {
  const std::shared_ptr<const Core> core = ResolveCore();
  if (!core->level->Enabled(level)) return;
  const TimePoint now = core->clock ? core->clock() : std::chrono::system_clock::now();
  core->writer->Write(EncodeRecord(core->format, now, level, msg,
                                   context_fields_ ? *context_fields_ : core->identity_fields,
                                   fields_ ? *fields_ : *NoFields()));
}

// Three arguments give the format "%v %v %v"; none give an empty message.
std::string Logger::JoinArgs(const std::vector<FmtArg>& args) {
  std::string format;
  for (size_t i = 0; i < args.size(); ++i) format += i == 0 ? "%v" : " %v";
  return FormatArgs(format, args);
}

void Logger::Exit() {
  // Records are already out (writers do not buffer); only stdio used by other parts needs it.
  std::fflush(nullptr);
  // _Exit skips static destructors and atexit handlers, and need not flush stdio, hence the fflush
  // before it.
  std::_Exit(1);
}

std::shared_ptr<LogWriter> OpenOutput(const LogSettings& settings) {
  if (settings.output == "file" && !settings.output_file.empty()) {
    return std::make_shared<RotatingFileWriter>(settings.output_file,
                                                RotationOptions::FromSettings(settings));
  }
  if (settings.output == "stderr") return StderrWriter();
  return StdoutWriter();
}

void InitLogger(const LogSettings& settings) { InitLogger(settings, OpenOutput(settings)); }

void InitLogger(const LogSettings& settings, std::shared_ptr<LogWriter> writer, Clock clock) {
  auto core = std::make_shared<Logger::Core>();
  core->writer = std::move(writer);
  // Settings lead to JSON or text here; the plain format belongs to the default core.
  core->format = settings.format == "json" ? RecordFormat::kJson : RecordFormat::kText;
  core->identity = settings.syslog;
  // Needs the identity assigned just above.
  core->identity_fields = ContextFields(LogFields{}, core->identity);
  core->level = std::make_shared<LevelCell>(LevelFromLogLevel(settings.level));
  core->clock = std::move(clock);
  // Must come before the move below, which leaves `core` null.
  ProcessLevel().store(static_cast<int>(core->level->Get()), std::memory_order_relaxed);
  Holder().store(std::move(core));
}

Logger ProcessLogger() { return Logger(Holder().load()); }

// Updates the cell that Logger::Enabled reads and the mirror that ProcessEnabled reads; with one
// of them left out, the two checks would disagree.
void SetLevel(LogLevel level) {
  Holder().load()->level->Set(LevelFromLogLevel(level));
  ProcessLevel().store(static_cast<int>(LevelFromLogLevel(level)), std::memory_order_relaxed);
}

bool IsLevelEnabled(LogLevel level) { return ProcessEnabled(LevelFromLogLevel(level)); }

bool ProcessEnabled(Level level) {
  return static_cast<int>(level) >= ProcessLevel().load(std::memory_order_relaxed);
}

Syslog Identity() { return Holder().load()->identity; }

Logger WithContext(const CallContext& ctx) { return ProcessLogger().WithContext(ctx); }

Logger NewData(FieldValue data) { return ProcessLogger().NewData(std::move(data)); }

}  // namespace tcd::logger
