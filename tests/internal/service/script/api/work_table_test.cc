// The work-table functions end to end: a device sends script expressions, the driver's parse
// runtime evaluates them against its client object and sends the result objects back.

#include "internal/service/script/api/work_table.h"

#include <gtest/gtest.h>

#include <mutex>
#include <nlohmann/json.hpp>

#include "internal/service/tcp_client_driver.h"
#include "logger/logger.h"
#include "tests/internal/service/fake_app.h"
#include "tests/internal/service/fake_device.h"
#include "tests/internal/service/line_split.h"
#include "tests/internal/service/stop_driver.h"

namespace tcd {
namespace {

using nlohmann::json;
using testing::FakeApp;
using testing::FakeDevice;

constexpr const char* kSplit = testing::kLineSplit;

// A frame "n|expression" is answered with "n|<JSON of the expression's value>"; an Error object
// in `message` travels as {"error": its message}.
constexpr const char* kParse = R"(function handler(client, data) {
  var line = data.toString();
  var bar = line.indexOf('|');
  var r;
  try {
    r = (new Function('client', 'return ' + line.slice(bar + 1)))(client);
  } catch (e) {
    r = {thrown: String(e)};
  }
  if (r && r.message instanceof Error) r.message = {error: r.message.message};
  client.send(Buffer.from(line.slice(0, bar) + '|' + JSON.stringify(r) + '\n'));
  return null;
})";

// Start waits for this line before anything is evaluated. Its line end also serves Eval, which
// looks for an answer right after a newline, so that even the first answer has one before it.
constexpr const char* kConnection = R"(function handler(client, state) {
  if (state) client.send(Buffer.from('ready\n'));
})";

// One table, t1, with one device whose custom id is M1. The driver connects out to `address`,
// where the fake device listens, and the three handlers above do the talking.
json InstanceConfig(const std::string& address) {
  return json{
      {"id", "inst"},
      {"tables",
       {{{"id", "t1"},
         {"device",
          {{"settings",
            {{"address", address},
             {"reconnectInterval", 1},
             {"parseHandler", kParse},
             {"splitHandler", kSplit},
             {"connectionHandler", kConnection},
             {"commandHandler", "function handler() {}"}}}}},
         {"devices", {{{"id", "D1"}, {"device", {{"settings", {{"customID", "M1"}}}}}}}}}}}};
}

// A hand-written platform API client: records every table-data call and gives the programmed
// answer.
class FakeTables : public apiclient::TableDataApi {
 public:
  // `id` stays empty for query and create. `value` holds the query or the row data, and is null
  // for a delete.
  struct Call {
    std::string op, project, table, id;
    json value;
  };

  // Each element of the programmed answer becomes one row, so the answer should be an array. On an
  // error, rows and count stay as the caller passed them.
  Error QueryTableData(const CallContext&, const std::string& project, const std::string& table,
                       const json& query, std::vector<json>* rows, int64_t* count) override {
    std::lock_guard<std::mutex> lk(mu_);
    calls_.push_back({"query", project, table, "", query});
    if (!error_) {
      for (auto& r : answer_) rows->push_back(r);
      *count = static_cast<int64_t>(rows->size());
    }
    return error_;
  }
  Error CreateTableData(const CallContext&, const std::string& project, const std::string& table,
                        const json& data, json* out) override {
    return Record("create", project, table, "", data, out);
  }
  Error UpdateTableData(const CallContext&, const std::string& project, const std::string& table,
                        const std::string& id, const json& data, json* out) override {
    return Record("update", project, table, id, data, out);
  }
  Error DeleteTableData(const CallContext&, const std::string& project, const std::string& table,
                        const std::string& id, json* out) override {
    return Record("delete", project, table, id, nullptr, out);
  }

  // The answer stays in force until the next call of Answer, so one programmed error can serve
  // several calls in a row. Without an error argument the calls succeed.
  void Answer(json answer, Error error = Error()) {
    std::lock_guard<std::mutex> lk(mu_);
    answer_ = std::move(answer);
    error_ = std::move(error);
  }
  // Gives a copy, so a test can look through the calls without holding the lock that the driver's
  // calls also take.
  std::vector<Call> calls() {
    std::lock_guard<std::mutex> lk(mu_);
    return calls_;
  }

 private:
  // Notes the call before looking at the error, so failed calls are counted too; `out` is written
  // only on success.
  Error Record(const char* op, const std::string& project, const std::string& table,
               const std::string& id, const json& value, json* out) {
    std::lock_guard<std::mutex> lk(mu_);
    calls_.push_back({op, project, table, id, value});
    if (!error_) *out = answer_;
    return error_;
  }
  std::mutex mu_;
  std::vector<Call> calls_;
  json answer_;
  Error error_;
};

// Keeps the log records as raw text and parses them only when a test searches for one. The lock is
// there because the driver may log while the test thread reads.
class CaptureWriter : public logger::LogWriter {
 public:
  void Write(std::string_view record) override {
    std::lock_guard<std::mutex> lk(mu_);
    records_.emplace_back(record);
  }
  // The first JSON record whose msg is `msg` (null when there is none).
  json Find(const std::string& msg) {
    std::lock_guard<std::mutex> lk(mu_);
    for (auto& r : records_) {
      // With exceptions turned off, a record that is not JSON gives a discarded value, which is no
      // object and is passed over.
      json j = json::parse(r, nullptr, false);
      if (j.is_object() && j.value("msg", "") == msg) return j;
    }
    return nullptr;
  }

 private:
  std::mutex mu_;
  std::vector<std::string> records_;
};

// Each test sets up settings_ and the fake tables, calls Start once and then drives the script
// through Eval. The request goes from the device through the driver's parse runtime to FakeTables,
// and the result object comes back as a line of text.
class WorkTableTest : public ::testing::Test {
 protected:
  void SetUp() override { settings_.project = "p1"; }
  void TearDown() override {
    // There is no driver to stop when a test ends before Start has made one.
    if (!driver_) return;
    testing::StopDriverAndWait(*driver_, app_);
  }

  // `api` may be null, which is how the test without a platform client runs.
  void Start(std::shared_ptr<apiclient::TableDataApi> api) {
    driver_ = std::make_unique<TcpClientDriver>(&settings_, std::move(api));
    ASSERT_FALSE(driver_->Start(CallContext(), app_, InstanceConfig(device_.address()).dump()));
    ASSERT_TRUE(device_.WaitFor([](const std::string& r, int) { return r == "ready\n"; }));
  }

  // The JSON text of what `expression` gives in the parse runtime.
  std::string Eval(const std::string& expression) {
    // A new number for each call keeps an earlier answer from being taken for this one. The
    // expression may itself contain a bar, since the handler cuts at the first one, but it must
    // fit on one line.
    std::string tag = std::to_string(++sequence_) + "|";
    device_.Send(tag + expression + "\n");
    std::string answer;
    EXPECT_TRUE(device_.WaitFor([&](const std::string& r, int) {
      // The newline in front ties the tag to the start of a line: "1|" must not match inside
      // "11|".
      size_t at = r.find("\n" + tag);
      if (at == std::string::npos) return false;
      // Without the closing newline the answer has arrived only in part, so the wait goes on.
      size_t end = r.find('\n', at + 1);
      if (end == std::string::npos) return false;
      // For "ready\n1|2\n", `at` is 5 and `end` is 9: the text starts at 8 and is 9 - 5 - 1 - 2 =
      // 1 character long, "2".
      answer = r.substr(at + 1 + tag.size(), end - at - 1 - tag.size());
      return true;
    })) << expression;
    // Empty when the wait failed; the expectation above has then already reported the expression.
    return answer;
  }

  // The driver is given the address of settings_ and uses app_ and device_. As driver_ is declared
  // after them it is destroyed first, while they still exist.
  Config settings_;
  FakeApp app_;
  FakeDevice device_;
  std::shared_ptr<FakeTables> tables_ = std::make_shared<FakeTables>();
  std::unique_ptr<TcpClientDriver> driver_;
  int sequence_ = 0;
};

TEST_F(WorkTableTest, ArgumentsAreCheckedBeforeAnyCall) {
  Start(tables_);
  // Fixes the order of the client's first four members and the number of parameters each function
  // declares.
  EXPECT_EQ(Eval("Object.keys(client).slice(0, 4).map(function (k) {"
                 " return k + '/' + client[k].length; })"),
            R"(["saveWorkTableRow/2","updateWorkTableRowById/3","queryWorkTable/2",)"
            R"("deleteWorkTableRowById/2"])");
  // Three groups of bad data are told apart: undefined, null, NaN and {} count as empty; a filled
  // array, a Date or a function is no valid object; text, 0 and false have the wrong format. Table
  // and record ids made of blanks count as empty.
  const struct {
    const char* call;
    const char* message;
  } cases[] = {
      {"queryWorkTable(' \\t ', {a: 1})", "数据表标识不能为空"},
      {"queryWorkTable('t')", "查询条件不能为空"},
      {"queryWorkTable('t', null)", "查询条件不能为空"},
      {"queryWorkTable('t', NaN)", "查询条件不能为空"},
      {"queryWorkTable('t', {})", "查询条件不能为空"},
      {"queryWorkTable('t', [{a: 1}])", "查询条件不是有效对象"},
      {"queryWorkTable('t', new Date())", "查询条件不是有效对象"},
      {"queryWorkTable('t', function () {})", "查询条件不是有效对象"},
      {"queryWorkTable('t', 'name')", "查询条件格式不正确, 必须为 JSON 对象"},
      {"queryWorkTable('t', 0)", "查询条件格式不正确, 必须为 JSON 对象"},
      {"saveWorkTableRow('', {a: 1})", "数据表标识不能为空"},
      {"saveWorkTableRow('t')", "记录信息不能为空"},
      {"saveWorkTableRow('t', undefined)", "记录信息不能为空"},
      {"saveWorkTableRow('t', false)", "记录信息格式不正确, 必须为 JSON 对象"},
      {"updateWorkTableRowById(' ', 'r', {a: 1})", "数据表标识不能为空"},
      {"updateWorkTableRowById('t', null, {a: 1})", "记录ID不能为空"},
      {"updateWorkTableRowById('t', '  ', {a: 1})", "记录ID不能为空"},
      {"updateWorkTableRowById('t', 'r')", "记录信息不能为空"},
      {"updateWorkTableRowById('t', 'r', 'x')", "数据表记录数据格式不正确, 必须为 JSON 对象"},
      {"deleteWorkTableRowById('', 'r')", "数据表标识不能为空"},
      {"deleteWorkTableRowById('t', null)", "记录ID不能为空"},
      {"deleteWorkTableRowById()", "记录ID不能为空"},
  };
  for (const auto& c : cases) {
    // The whole text is compared, so the order of the members, success before message, is part of
    // what is checked.
    EXPECT_EQ(Eval(std::string("client.") + c.call),
              std::string(R"({"success":false,"message":")") + c.message + "\"}")
        << c.call;
  }
  EXPECT_TRUE(tables_->calls().empty());
}

TEST_F(WorkTableTest, CallsReachThePlatformAndAnswersBecomeResultObjects) {
  // The logger gets its writer before the driver starts, so that the messages of the calls below
  // end up in `capture`.
  auto capture = std::make_shared<CaptureWriter>();
  logger::InitLogger(logger::LogSettings{}, capture);
  settings_.group_id.Store("g1");
  Start(tables_);

  tables_->Answer(json::array({{{"a", 1}}, {{"b", "x"}}}));
  // The blanks around the table name are dropped: the recorded call has "t1".
  EXPECT_EQ(Eval("client.queryWorkTable(' t1 ', {name: 'a', n: [1, 2.5], d: {}})"),
            R"({"success":true,"message":"OK","data":[{"a":1},{"b":"x"}]})");

  tables_->Answer({{"InsertedID", "r1"}});
  // An empty array passes as a row and reaches the platform unchanged, whereas a query must not be
  // empty.
  EXPECT_EQ(Eval("client.saveWorkTableRow('t2', [])"),
            R"({"success":true,"message":"OK","data":"r1"})");
  // The row is created, but its id cannot be told to the script.
  tables_->Answer({{"n", 1}});
  EXPECT_EQ(Eval("client.saveWorkTableRow('t2', {v: true, w: null})"),
            R"({"success":false,"message":"未从返回结果中找到 InsertedID 字段"})");

  tables_->Answer({{"ModifiedCount", 1}});
  // The numeric record id 5 travels as the text "5".
  EXPECT_EQ(Eval("client.updateWorkTableRowById('t3', 5, {v: 'x'})"),
            R"({"success":true,"message":"OK"})");
  // An error object inside a successful answer still makes the result a failure, with its code and
  // message copied over.
  tables_->Answer({{"error", {{"code", 40001}, {"message", "x"}}}});
  EXPECT_EQ(Eval("client.updateWorkTableRowById('t3', ' r2 ', {v: 'x'})"),
            R"({"success":false,"code":40001,"message":"x"})");

  tables_->Answer({{"DeletedCount", 1}});
  EXPECT_EQ(Eval("client.deleteWorkTableRowById('t4', 'r3')"),
            R"({"success":true,"message":"OK"})");
  // An error that is no object is shown as its JSON text, quotes included and with the angle
  // brackets escaped. JSON.stringify then escapes those quotes and backslashes once more. The log
  // entry checked below has the plain text.
  tables_->Answer({{"error", "gone <now>"}});
  EXPECT_EQ(Eval("client.deleteWorkTableRowById('t4', 'r3')"),
            R"({"success":false,"message":"\"gone \\u003cnow\\u003e\""})");

  // Here the call itself fails. The script gets an Error object as message, which the parse
  // handler turns into {"error": ...}, and all four functions must do the same.
  tables_->Answer(nullptr, Error::New("响应不成功, d"));
  for (const char* call :
       {"queryWorkTable('t', {a: 1})", "saveWorkTableRow('t', {a: 1})",
        "updateWorkTableRowById('t', 'r', {a: 1})", "deleteWorkTableRowById('t', 'r')"}) {
    EXPECT_EQ(Eval(std::string("client.") + call),
              R"({"success":false,"message":{"error":"响应不成功, d"}})")
        << call;
  }

  // Keys are logged in sorted order, d, n, name, not in the script's order. Find compares the
  // whole message, so this entry, without a result, is distinct from the one with the result
  // checked next.
  json before = capture->Find("查询数据表数据: 数据表=t1,查询条件=map[d:map[] n:[1 2.5] name:a]");
  ASSERT_TRUE(before.is_object());
  EXPECT_EQ(before["level"], "INFO");
  EXPECT_EQ(before["module"], "平台接口");
  EXPECT_EQ(before["table"], "t1");
  EXPECT_EQ(before["group"], "g1");
  EXPECT_TRUE(capture
                  ->Find("查询数据表数据: 数据表=t1,查询条件=map[d:map[] n:[1 2.5] name:a]. "
                         "查询结果为 [map[a:1] map[b:x]]")
                  .is_object());
  json failed = capture->Find("删除数据表记录: 数据表=t4. 记录ID r3, gone <now>");
  ASSERT_TRUE(failed.is_object());
  EXPECT_EQ(failed["level"], "ERROR");
  EXPECT_EQ(failed["table"], "t1");  // the runtime's table, not the one asked for

  auto calls = tables_->calls();
  // Seven calls with their own expectations, then four that got the error.
  ASSERT_EQ(calls.size(), 11u);
  for (auto& c : calls) EXPECT_EQ(c.project, "p1");
  EXPECT_EQ(calls[0].op, "query");
  EXPECT_EQ(calls[0].table, "t1");
  EXPECT_EQ(calls[0].value, json({{"name", "a"}, {"n", {1, 2.5}}, {"d", json::object()}}));
  // The comparison above treats 1 and 1.0 as equal, so the integer type needs its own check.
  EXPECT_TRUE(calls[0].value["n"][0].is_number_integer());
  EXPECT_EQ(calls[1].op, "create");
  EXPECT_EQ(calls[1].value, json::array());
  EXPECT_EQ(calls[2].value, json({{"v", true}, {"w", nullptr}}));
  EXPECT_EQ(calls[3].op, "update");
  EXPECT_EQ(calls[3].id, "5");
  EXPECT_EQ(calls[3].value, json({{"v", "x"}}));
  EXPECT_EQ(calls[4].id, "r2");
  EXPECT_EQ(calls[5].op, "delete");
  EXPECT_EQ(calls[5].table, "t4");
  EXPECT_EQ(calls[5].id, "r3");
}

TEST_F(WorkTableTest, AnEmptyProjectIsPassedOnForThePlatformClientToDefault) {
  settings_.project = "";
  Start(tables_);
  tables_->Answer(json::array());
  // No rows must give an empty list in data, not null.
  EXPECT_EQ(Eval("client.queryWorkTable('t', {a: 1})"),
            R"({"success":true,"message":"OK","data":[]})");
  auto calls = tables_->calls();
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].project, "");
}

TEST_F(WorkTableTest, WithoutAPlatformClientEveryCallFailsInItsResult) {
  Start(nullptr);
  // The arguments are valid, so the failure can only come from the absent client.
  for (const char* call :
       {"queryWorkTable('t', {a: 1})", "saveWorkTableRow('t', {a: 1})",
        "updateWorkTableRowById('t', 'r', {a: 1})", "deleteWorkTableRowById('t', 'r')"}) {
    EXPECT_EQ(Eval(std::string("client.") + call),
              R"({"success":false,"message":{"error":"获取客户端错误,客户端是空"}})")
        << call;
  }
  // The script goes on after a failed call.
  EXPECT_EQ(Eval("1 + 1"), "2");
}

}  // namespace
}  // namespace tcd
