// Data contexts as the handler scripts of one table use them: the command handler and the parse
// handler run in different runtimes and exchange values through the contexts. The scripts report
// what they see by sending it to the device.

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <regex>

#include "internal/service/script/context/managed_context.h"
#include "internal/service/tcp_client_driver.h"
#include "sdk/driver/entity/command.h"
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

// Sends "ready" once the connection is up, when `state` is truthy. SetUp waits for that line, so
// no test triggers a handler before the device has a working connection.
constexpr const char* kConnection = R"(function handler(client, state) {
  if (state) client.send(Buffer.from('ready\n'));
})";

// The first comma-separated field of a frame picks the branch, and exactly one line goes back for
// each frame, which is what Report relies on. "take" calls getAndRemove twice in a row to show
// that the second call finds nothing. "copy" leaves its value in `globalThis.seen`, so a later
// "again" frame can look at the same copy; "again" therefore needs a "copy" before it.
constexpr const char* kParse = R"(function handler(client, data) {
  var p = data.toString().split(',');
  var c = client.getContext('orders');
  var out = '';
  if (p[0] === 'id') out = 'id:parse:' + __owner_id__;
  if (p[0] === 'take') {
    var first = c.getAndRemove(p[1]);
    out = 'take:' + first + ':' + typeof c.getAndRemove(p[1]);
  }
  if (p[0] === 'copy') {
    var v = c.get('obj');
    globalThis.seen = v;
    out = 'copy:' + v.a + ':' + Object.keys(v).join('|') + ':' + Array.isArray(v.list) + ':' +
          v.list.length + ':' + v.list[2].b + ':' + (v.buf instanceof Buffer) + ':' +
          v.buf.toString() + ':' + Object.keys(v.empty).length + ':' + (v === c.get('obj'));
  }
  if (p[0] === 'odd') {
    var cyc = c.get('cyc'), fake = c.get('fake');
    out = 'odd:' + (cyc instanceof Error) + ':' + cyc.message + ':' + (fake instanceof Error) +
          ':' + fake.message;
  }
  if (p[0] === 'again') out = 'again:' + seen.a + ':' + seen.list.length;
  client.send(Buffer.from(out + '\n'));
  return null;
})";

// `cmd.id` picks the branch, and one line is sent whatever happens. "obj" keeps its object in
// `globalThis.o`, because "mut" later changes that same object and compares identity, so "obj" has
// to run before "mut" in the same runtime. In "remove" the operands are evaluated left to right:
// the contexts are opened again in the middle of the expression, after the removals and before the
// last count is taken.
constexpr const char* kCommand = R"(function handler(client, serial, table, dev, cmd) {
  var c = client.getContext('orders');
  var out = '';
  if (cmd.id === 'id') out = 'id:cmd:' + __owner_id__;
  if (cmd.id === 'put') out = 'put:' + c.put(serial, 'text-' + serial);
  if (cmd.id === 'obj') {
    globalThis.o = {a: 1, list: [1, 'x', {b: 2}], buf: Buffer.from('hi'), empty: {}};
    c.put('obj', o);
    var cyc = {n: 1};
    cyc.self = cyc;
    c.put('cyc', cyc);
    c.put('fake', {buffer: 1});
    out = 'own:' + (c.get('obj') === o);
  }
  if (cmd.id === 'mut') {
    o.a = 3;
    o.list.push(4);
    out = 'mut:' + (c.get('obj') === o) + ':' + c.get('obj').a;
  }
  if (cmd.id === 'errors') {
    var r = [c.put('k').message, c.containsKey('k'), c.put(null, 'v').message,
             c.put(NaN, 'v').message, c.put().message, c.containsKey(undefined),
             typeof c.get('absent'), typeof c.get(), c.put('u', undefined), c.containsKey('u'),
             c.remove(null), c.getAndRemove(undefined)];
    out = 'errors:' + r.join('|');
  }
  if (cmd.id === 'share') {
    var a = client.getContext(7), b = client.getContext('7');
    a.put('x', 'y');
    out = 'share:' + (a !== b) + ':' + b.get('x') + ':' + client.getContextIds().sort().join('|');
  }
  if (cmd.id === 'remove') {
    globalThis.__gone__ = 1;
    globalThis.__device_M1__ = 1;
    client.getContext('gone').put('x', 1);
    client.getDeviceContext('M1').put('x', 1);
    var ids = client.getDeviceContextIds().join('|');
    client.removeContext('gone');
    client.removeDeviceContext('M1');
    out = 'remove:' + typeof __gone__ + ':' + client.getContext('gone').containsKey('x') + ':' +
          typeof __device_M1__ + ':' + client.getDeviceContext('M1').containsKey('x') + ':' +
          ids + ':' + client.getDeviceContextIds().length;
  }
  if (cmd.id === 'clear') {
    c.put('p', 1);
    c.clear();
    out = 'clear:' + c.containsKey('p');
  }
  client.send(Buffer.from(out + '\n'));
  return undefined;
})";

// One table "t1" with a single device "D1" whose customID is "M1"; the handlers sit in the table's
// device settings. The extra brace levels matter to nlohmann::json: a list made of string-keyed
// pairs becomes an object, and one more pair of braces around it makes an array holding that
// object, as in "tags".
json InstanceConfig(const std::string& address) {
  return json{
      {"id", "inst"},
      {"tables",
       {{{"id", "t1"},
         {"device",
          {{"tags", {{{"id", "t"}}}},
           {"settings",
            {{"address", address},
             {"reconnectInterval", 1},
             {"parseHandler", kParse},
             {"splitHandler", kSplit},
             {"connectionHandler", kConnection},
             {"commandHandler", kCommand}}}}},
         {"devices", {{{"id", "D1"}, {"device", {{"settings", {{"customID", "M1"}}}}}}}}}}}};
}

// `id` here is the name the command handler sees as `cmd.id`, carried inside the command's JSON
// text; the `id` field of the entity is the device and stays "D1". `serial` reaches the handler as
// its second argument.
entity::Command MakeCommand(const std::string& id, const std::string& serial = "s1") {
  entity::Command c;
  c.table = "t1";
  c.id = "D1";
  c.serial_no = serial;
  c.command = json{{"id", id}, {"ops", json::array()}}.dump();
  return c;
}

// Member order matters: the driver holds a pointer to `settings_`, so the settings are declared
// before it and destroyed after it. TearDown stops the driver while the app and the device still
// exist.
class ScriptContextTest : public ::testing::Test {
 protected:
  Config settings_;
  FakeApp app_;
  TcpClientDriver driver_{&settings_, nullptr};
  FakeDevice device_;

  void SetUp() override {
    ASSERT_FALSE(driver_.Start(CallContext(), app_, InstanceConfig(device_.address()).dump()));
    ASSERT_TRUE(Received("ready\n"));
  }

  void TearDown() override { testing::StopDriverAndWait(driver_, app_); }

  // Searches the whole text received so far, so it also succeeds for a line that arrived before
  // the call.
  bool Received(const std::string& text) {
    return device_.WaitFor(
        [&](const std::string& r, int) { return r.find(text) != std::string::npos; });
  }
  // Runs a command through the command handler and waits for the line it reports.
  std::string Command(const std::string& id, const std::string& serial = "s1") {
    return Report([&] {
      json result;
      EXPECT_FALSE(driver_.Run(CallContext(), app_, MakeCommand(id, serial), &result));
    });
  }
  // Sends a frame to the parse handler and waits for the line it reports.
  std::string Parse(const std::string& frame) {
    return Report([&] { device_.Send(frame + "\n"); });
  }
  template <class F>
  std::string Report(F trigger) {
    // The length is noted before the trigger runs; taken afterwards, it could already lie behind a
    // fast answer. With "ready\n" received, `from` is 6; after "put:undefined\n" arrives the
    // newline is found at 19 and the 13 characters from 6 are the line. If no complete line comes,
    // the result stays empty and the caller's comparison fails.
    size_t from = device_.received().size();
    trigger();
    std::string line;
    device_.WaitFor([&](const std::string& r, int) {
      size_t nl = r.find('\n', from);
      if (nl == std::string::npos) return false;
      line = r.substr(from, nl - from);
      return true;
    });
    return line;
  }
};

// The entry is written in one runtime and taken in the other. `put` returns undefined, hence
// "put:undefined", and the second frame finds nothing even on its first getAndRemove.
TEST_F(ScriptContextTest, AnEntryStoredByTheCommandHandlerIsTakenOnceByTheParseHandler) {
  EXPECT_EQ(Command("put", "SN-1"), "put:undefined");
  EXPECT_EQ(Parse("take,SN-1"), "take:text-SN-1:undefined");
  EXPECT_EQ(Parse("take,SN-1"), "take:undefined:undefined");

  // Each runtime has an identity of its own.
  const std::regex uuid("id:\\w+:[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[0-9a-f]{4}-[0-9a-f]{12}");
  std::string cmd = Command("id");
  std::string parse = Parse("id");
  EXPECT_TRUE(std::regex_match(cmd, uuid)) << cmd;
  EXPECT_TRUE(std::regex_match(parse, uuid)) << parse;
  // "id:cmd:" is 7 characters and "id:parse:" is 9, so the two substrings are the bare identities.
  EXPECT_NE(cmd.substr(7), parse.substr(9));
}

TEST_F(ScriptContextTest, TheOwnerGetsItsObjectAndOtherRuntimesACopy) {
  EXPECT_EQ(Command("obj"), "own:true");
  // The fields in order: `a`, the keys in their original order, list is an array of 3, the nested
  // `b`, `buf` is a Buffer of the reading runtime with the text "hi", no keys in `empty`, and a
  // second get that yields a different object.
  EXPECT_EQ(Parse("copy"), "copy:1:a|list|buf|empty:true:3:2:true:hi:0:false");
  // A cycle cannot be copied; a Buffer-like value whose bytes cannot be read gives the
  // conversion's error.
  std::string odd = Parse("odd");
  // `rfind(text, 0) == 0` is a starts-with check. The next line requires two separate ":true:"
  // parts, one for the cycle and one for the fake buffer, so both values came back as Error
  // objects.
  EXPECT_EQ(odd.rfind("odd:true:在不同的 Runtime 之间复制数据失败, ", 0), 0u) << odd;
  EXPECT_NE(odd.find(":true:"), odd.rfind(":true:")) << odd;
  // The owner reads its own object, so the change to `a` shows without another put. The parse
  // runtime's earlier copy still has a = 1 and 3 list items, while the owner's object now has a =
  // 3 and 4.
  EXPECT_EQ(Command("mut"), "mut:true:3");
  // The copy taken earlier does not follow the owner's changes.
  EXPECT_EQ(Parse("again"), "again:1:3");
}

TEST_F(ScriptContextTest, MemberResultsErrorsAndContextLifetimes) {
  // Array join writes undefined as empty text. That is why `put('u', undefined)`, `remove(null)`
  // and `getAndRemove(undefined)` show up as nothing between or after the bars, while
  // `containsKey('u')` in between is true: an explicit undefined is stored, a missing value
  // argument is refused.
  EXPECT_EQ(Command("errors"),
            "errors:cannot save nil to data|false|"
            "put data to model data failed, the key is invalid|"
            "put data to model data failed, the key is invalid|"
            "put data to model data failed, the key is invalid|false|undefined|undefined||true||");
  EXPECT_EQ(Command("clear"), "clear:false");

  ::testing::internal::CaptureStdout();
  // The number 7 and the string '7' name the same context: `b` reads what `a` stored although the
  // two script objects differ. "orders" was opened by the earlier commands, so the message counts
  // 2 contexts, and equal find and rfind positions mean it was printed once.
  std::string share = Command("share");
  std::string printed = ::testing::internal::GetCapturedStdout();
  EXPECT_EQ(share, "share:true:y:7|orders");
  EXPECT_NE(printed.find("创建上下文, contextId = 7, 共有 2 个上下文对象\r\n"), std::string::npos)
      << printed;
  EXPECT_EQ(printed.find("contextId = 7"), printed.rfind("contextId = 7")) << printed;

  // Removing a context also removes the script global tied to its id, so both typeof checks give
  // undefined. Opening the same id again gives an empty context, and that reopening is why one
  // device id is counted at the end.
  EXPECT_EQ(Command("remove"), "remove:undefined:false:undefined:false:M1:1");
}

}  // namespace
}  // namespace tcd
