/*
 * Checks the logger from level filtering and field order through to the choice of output and the
 * exit on a fatal error. Most tests install a process-wide logger through Init with an in-memory
 * writer and a fixed clock, which allows whole records to be compared byte for byte. Context
 * helpers store fields in a CallContext, loggers are derived from it, and the record merges those
 * fields with the configured identity. Death tests cover what needs a separate process: the
 * default logger and the fatal calls.
 */
#include "logger/logger.h"

#include <gtest/gtest.h>

#include <atomic>

#include "logger/log_context.h"
#include "logger/rotating_file_writer.h"
#include "tests/logger/test_support.h"

namespace tcd::logger {
namespace {

using testing::CaptureWriter;

// 2024-01-02T03:04:05.25Z
const TimePoint kNow = TimePoint(std::chrono::milliseconds(1704164645250));

class LoggerTest : public ::testing::Test {
 protected:
  // Expected timestamps are written in UTC, so the time zone of the host must not show through.
  LoggerTest() : tz_("UTC0") {}

  // Installs a process logger that writes into `capture_` at a fixed time.
  void Init(LogLevel level = 4, std::string format = "json", Syslog identity = {"p1-s1-d1", "p1"}) {
    // Each call makes a new writer, so Records starts empty again and a test may call Init
    // repeatedly in a loop. Records must not be called before Init, as capture_ is still null
    // then.
    LogSettings s;
    s.level = level;
    s.format = std::move(format);
    s.syslog = std::move(identity);
    capture_ = std::make_shared<CaptureWriter>();
    InitLogger(s, capture_, [] { return kNow; });
  }

  std::vector<std::string> Records() { return capture_->Records(); }

  testing::ScopedTimeZone tz_;
  std::shared_ptr<CaptureWriter> capture_;
};

TEST_F(LoggerTest, LevelSettingSelectsWrittenLevels) {
  struct Case {
    LogLevel setting;
    const char* written;  // initials of the levels that come out, most detailed first
  };
  // Errors come out even at 0, and 5 is the only listed setting that shows debug lines. Values
  // above it do not mean more detail: 6 and 100 behave like 4.
  const Case cases[] = {{0, "E"},    {2, "E"},   {3, "WE"},   {4, "IWE"},
                        {5, "DIWE"}, {6, "IWE"}, {100, "IWE"}};
  for (const Case& c : cases) {
    Init(c.setting);
    Debugf("d");
    Infof("i");
    Warnf("w");
    Errorf("e");
    std::string initials;
    // Skips the 9 characters of the "level":" key and takes one letter, so INFO gives I. One
    // record per letter also shows the order of writing.
    for (const std::string& r : Records()) initials += r.substr(r.find("\"level\":\"") + 9, 1);
    EXPECT_EQ(initials, c.written) << "level " << c.setting;
    EXPECT_EQ(IsLevelEnabled(5), c.setting == 5) << "level " << c.setting;
  }
}

TEST_F(LoggerTest, SetLevelReachesLoggersDerivedBefore) {
  Init(4);
  // Derived while the level is 4. The later SetLevel calls still take effect on it, so the level
  // is looked up per call and not frozen in the logger.
  const Logger derived = WithContext(NewModuleContext(CallContext(), "运行驱动")).WithField("k", 1);
  derived.Debugf("hidden");
  SetLevel(5);
  derived.Debugf("shown %s", "now");
  Debugln("package", "level");
  SetLevel(6);
  derived.Debugf("hidden again");
  const auto records = Records();
  // Only the two calls made at level 5 remain; level 6 hides debug lines again.
  ASSERT_EQ(records.size(), 2u);
  EXPECT_NE(records[0].find(R"("level":"DEBUG","msg":"shown now")"), std::string::npos);
  EXPECT_NE(records[1].find(R"("msg":"package level")"), std::string::npos);
}

TEST_F(LoggerTest, ContextFieldsFollowTheCollectorsOrder) {
  Init();
  const CallContext ctx = NewModuleContext(NewGroupContext(CallContext(), "g1"), "启动驱动");
  // The context sets no service or project, so both are filled from the identity given to Init.
  WithContext(ctx).Infof("版本: %s", "v4.0.11");

  LogFields all;
  all.trace_id = "tr";
  all.user_id = "u";
  all.tag = "tg";
  all.span_trace_id = "0af7651916cd43dd8448eb211c80319c";
  all.span_id = "0000000000000000";  // no span id: left out
  all.service = "svc";
  all.module = "m";
  all.project = "p2";
  all.table = "t";
  all.group = "g";
  all.suggest = "s";
  all.focus = 1;
  all.table_data = "dev";
  all.flow = "f";
  all.detail = "d";
  // Replaces the whole field set at once, so that a single record shows the place of each key.
  const CallContext full = CallContext().WithFields([&](LogFields& f) { f = all; });
  // WithField takes alternating keys and values; these extras follow the context fields, with the
  // NewData value last.
  WithContext(full).WithField("k1", "v1", "k2", 2).NewData("x").Warnf("w");
  ErrorContext(ctx, "e %d", 3);

  const auto records = Records();
  ASSERT_EQ(records.size(), 3u);
  EXPECT_EQ(records[0], R"({"time":"2024-01-02T03:04:05.25Z","level":"INFO","msg":"版本: v4.0.11",)"
                        R"("logType":"__syslog__","service":"p1-s1-d1","module":"启动驱动",)"
                        R"("projectId":"p1","group":"g1"})"
                        "\n");
  // The context's own service and project win over the identity: svc and p2 appear instead of
  // p1-s1-d1 and p1.
  EXPECT_EQ(records[1],
            R"({"time":"2024-01-02T03:04:05.25Z","level":"WARN","msg":"w","trace_id":"tr",)"
            R"("user_id":"u","tag":"tg","traceId":"0af7651916cd43dd8448eb211c80319c",)"
            R"("logType":"__syslog__","service":"svc","module":"m","projectId":"p2","table":"t",)"
            R"("group":"g","suggest":"s","focus":1,"tableData":"dev","flow":"f","detail":"d",)"
            R"("k1":"v1","k2":2,"data":"x"})"
            "\n");
  EXPECT_EQ(records[2], R"({"time":"2024-01-02T03:04:05.25Z","level":"ERROR","msg":"e 3",)"
                        R"("logType":"__syslog__","service":"p1-s1-d1","module":"启动驱动",)"
                        R"("projectId":"p1","group":"g1"})"
                        "\n");
}

TEST_F(LoggerTest, NoIdentityMeansNoServiceFields) {
  // With an empty identity, logType, service and projectId are left out altogether and not written
  // as empty values.
  Init(4, "json", {});
  WithContext(NewTDMContext(CallContext(), "t1", "dev1", "数据解析")).Infof("x");
  ASSERT_EQ(Records().size(), 1u);
  EXPECT_EQ(Records()[0], R"({"time":"2024-01-02T03:04:05.25Z","level":"INFO","msg":"x",)"
                          R"("module":"数据解析","table":"t1","tableData":"dev1"})"
                          "\n");
}

TEST_F(LoggerTest, DerivingFromAnotherContextMergesItsFields) {
  Init();
  const Logger table = WithContext(NewTableContext(NewModuleContext(CallContext(), "a"), "t1"));
  // The new context wins where both set a field, so module becomes b, while t1 is kept because the
  // second context has no table.
  table.WithContext(NewModuleContext(CallContext(), "b")).Infof("x");
  // Deriving leaves the original logger alone, so this record still carries module a.
  table.Infof("y");
  const auto records = Records();
  ASSERT_EQ(records.size(), 2u);
  EXPECT_NE(records[0].find(R"("msg":"x","logType":"__syslog__","service":"p1-s1-d1",)"
                            R"("module":"b","projectId":"p1","table":"t1"})"),
            std::string::npos);
  EXPECT_NE(records[1].find(R"("module":"a","projectId":"p1","table":"t1"})"), std::string::npos);
}

TEST_F(LoggerTest, FormatOtherThanJsonWritesTheSameKeysAsText) {
  // The format name is compared with case, so "JSON" gives text output just like an empty name.
  for (const char* format : {"text", "JSON", ""}) {
    Init(4, format);
    WithContext(NewPGTMContext(CallContext(), "", "g1", "t1", "执行指令"))
        .Infoln("a b", 1, 2.5, Error::New("boom"));
    ASSERT_EQ(Records().size(), 1u) << format;
    // The message is quoted because it contains spaces. Text output prints the milliseconds as
    // .250, where JSON shortens them to .25. The empty project passed in is replaced by p1 from
    // the identity.
    EXPECT_EQ(Records()[0],
              "time=2024-01-02T03:04:05.250Z level=INFO msg=\"a b 1 2.5 boom\" "
              "logType=__syslog__ service=p1-s1-d1 module=执行指令 projectId=p1 table=t1 "
              "group=g1\n")
        << format;
  }
}

TEST_F(LoggerTest, DebugLineIsNotBuiltWhenDebugIsOff) {
  Init(4);
  int built = 0;
  // The callback runs when the argument is turned into text, so the counter shows whether any
  // formatting work was done.
  const FmtArg counted = FmtArg::Custom([&built](bool) {
    ++built;
    return std::string("payload");
  });
  const Logger derived = WithContext(NewModuleContext(CallContext(), "数据拆包"));
  Debugf("%v", counted);
  derived.Debugf("%v", counted);
  derived.Debugln(counted);
  derived.DebugContext(CallContext(), "%v", counted);
  DebugContext(CallContext(), "%v", counted);
  // Five debug calls, through the package functions and a derived logger, leave the argument
  // unformatted. Callers can therefore pass costly payloads without checking the level first.
  EXPECT_EQ(built, 0);
  EXPECT_TRUE(Records().empty());

  SetLevel(5);
  derived.Debugf("%v", counted);
  // Exactly one: the payload is formatted once for a record, not once to measure and again to
  // write.
  EXPECT_EQ(built, 1);
  ASSERT_EQ(Records().size(), 1u);
  EXPECT_NE(Records()[0].find(R"("msg":"payload")"), std::string::npos);
}

TEST_F(LoggerTest, ErrorContextAddsSuggestionOnlyForALogErrorItself) {
  Init();
  const Error cause = Error::New("dial tcp 127.0.0.1:1: connection refused");
  const Error notice = NewErrorFocusNotice("检查设备地址", cause);
  // Has a log error as its cause but is not one itself, which is the case where the suggestion
  // must not be picked up.
  const Error wrapping = Error::Wrap("连接服务器: " + notice.Text(), notice);
  struct Case {
    const char* name;
    Error err;
    std::string detail;
    std::string suggest;
    int focus;
  };
  // For a log error the detail is the text of its cause and the advice goes into suggest. The
  // other two put their full text into detail and leave suggest and focus unset.
  const Case cases[] = {
      {"log error", notice, cause.Text(), "检查设备地址", 1},
      {"wrapping a log error", wrapping, wrapping.Text(), "", 0},
      {"plain error", cause, cause.Text(), "", 0},
  };
  const CallContext base = NewModuleContext(CallContext(), "TCP客户端");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const CallContext ctx = NewErrorContext(base, c.err);
    EXPECT_EQ(FromDetailContext(ctx), c.detail);
    EXPECT_EQ(FromSuggestContext(ctx), c.suggest);
    EXPECT_EQ(FromFocusContext(ctx), c.focus);
    EXPECT_EQ(FromModuleContext(ctx), "TCP客户端");
    EXPECT_EQ(FromDetailContext(base), "");  // the parent is untouched
  }
  EXPECT_TRUE(notice.IsLogError());
  // The cause carries a stack trace that can still be reached through the notice.
  EXPECT_FALSE(notice.Cause().Stack().empty());

  WithContext(NewErrorContext(base, notice)).Errorf("x");
  ASSERT_EQ(Records().size(), 1u);
  EXPECT_NE(Records()[0].find(R"("projectId":"p1","suggest":"检查设备地址","focus":1,)"
                              R"("detail":"dial tcp 127.0.0.1:1: connection refused"})"),
            std::string::npos);

  const CallContext unchanged = NewErrorContext(base, Error());
  // Comparing addresses shows that an empty error adds nothing and the context shares its fields
  // with the parent instead of copying them.
  EXPECT_EQ(&unchanged.Fields(), &base.Fields());
}

TEST_F(LoggerTest, ReadersFallBackToTheIdentity) {
  Init(4, "json", {"p1-s1-d1", "p1"});
  const CallContext empty;
  EXPECT_EQ(FromServiceContext(empty), "p1-s1-d1");
  EXPECT_EQ(FromProjectContext(empty), "p1");
  // Arguments go in the order project, group, table, module. The project set here takes precedence
  // over the identity.
  const CallContext own = NewPGTMContext(empty, "p9", "g", "t", "m");
  EXPECT_EQ(FromProjectContext(own), "p9");
  EXPECT_EQ(FromGroupContext(own), "g");
  EXPECT_EQ(FromTableContext(own), "t");
  EXPECT_EQ(FromStackContext(own).ok(), true);
}

TEST(OutputTest, SettingsSelectTheOutput) {
  const std::string dir = ::testing::TempDir() + "logger_output_test";
  struct Case {
    const char* output;
    std::string file;
    const char* expected;  // "stdout", "stderr" or "file"
  };
  // A file is opened only for the exact name "file" together with a path. Without a path, or with
  // "FILE", output falls back to standard output.
  const Case cases[] = {
      {"stdout", "", "stdout"},         {"", "", "stdout"},
      {"file", "", "stdout"},           {"stderr", "", "stderr"},
      {"file", dir + "/a.log", "file"}, {"FILE", dir + "/a.log", "stdout"},
  };
  for (const Case& c : cases) {
    LogSettings s;
    s.output = c.output;
    s.output_file = c.file;
    const auto w = OpenOutput(s);
    // The standard writers are recognised by pointer, which works because StdoutWriter and
    // StderrWriter return the same object on each call. The cast then tells a file writer from
    // anything else.
    const std::string got = w == StdoutWriter()                          ? "stdout"
                            : w == StderrWriter()                        ? "stderr"
                            : dynamic_cast<RotatingFileWriter*>(w.get()) ? "file"
                                                                         : "other";
    EXPECT_EQ(got, c.expected) << c.output << " " << c.file;
  }
}

TEST(DefaultLoggerDeathTest, PlainLinesOnStandardErrorAtInfo) {
  // Runs in a fresh process so that no earlier InitLogger is in place.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // The pattern is anchored at both ends, so it has to match all of standard error; a stray debug
  // line would break it. _Exit ends the child at once with the expected status, without running
  // static destructors.
  EXPECT_EXIT(
      {
        Debugf("hidden");
        WithContext(NewModuleContext(CallContext(), "启动驱动")).Infof("版本: %s", "v1");
        std::_Exit(0);
      },
      ::testing::ExitedWithCode(0),
      "^[0-9]{4}/[0-9]{2}/[0-9]{2} [0-9]{2}:[0-9]{2}:[0-9]{2} INFO 版本: v1 module=启动驱动\n$");
}

TEST(FatalDeathTest, FatalWritesAnErrorRecordAndExitsWithStatusOne) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  LogSettings s;
  s.output = "stderr";
  s.syslog = {"p-s-d", "p"};
  // Nothing in the block exits by itself, so status 1 can only come from Fatalf. The record is
  // written at ERROR level and must reach standard error before the process ends.
  EXPECT_EXIT(
      {
        InitLogger(s);
        Fatalf("配置解析错误: %v", Error::New("bad"));
      },
      ::testing::ExitedWithCode(1), R"("level":"ERROR","msg":"配置解析错误: bad","logType")");
  // The same holds for a derived logger: its own field is in the record, and the .* skips the
  // identity fields that stand in between.
  EXPECT_EXIT(
      {
        InitLogger(s);
        WithField("k", "v").Fatalln("a", 1);
      },
      ::testing::ExitedWithCode(1), R"("msg":"a 1".*"k":"v")");
}

}  // namespace
}  // namespace tcd::logger
