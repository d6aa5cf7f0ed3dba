// The link's own encodings and tables: answer envelopes, stream identity, HTTP-proxy headers,
// the start configuration it reads and the device-to-table tables.

#include <gtest/gtest.h>

#include <cmath>

#include "sdk/driver/link/device_tables.h"
#include "sdk/driver/link/grpc_result.h"
#include "sdk/driver/link/instance.h"
#include "sdk/driver/link/stream_identity.h"

namespace tcd::link {
namespace {

TEST(GrpcResultTest, EnvelopeKeepsAllThreeKeysInOrder) {
  struct Case {
    const char* name;
    Error err;
    nlohmann::json result;
    std::string want;
  };
  const Case cases[] = {
      {"start succeeded", Error(), nullptr, R"({"code":200,"error":"","result":null})"},
      // The manager decodes the schema string, then decodes that string as JSON.
      {"schema as one string", Error(), R"({"a":1})",
       R"({"code":200,"error":"","result":"{\"a\":1}"})"},
      {"failure drops the result", Error::New("设备<1>&"), nlohmann::json{{"x", 1}},
       R"({"code":400,"error":"设备\u003c1\u003e\u0026","result":null})"},
      {"free map keys sorted", Error(), nlohmann::json{{"b", 1.5}, {"a", {1, 2}}},
       R"({"code":200,"error":"","result":{"a":[1,2],"b":1.5}})"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(EncodeOutcome(c.err, c.result), c.want) << c.name;
  }
}

// JSON has no NaN, so although the operation succeeded the whole envelope turns into a failure
// instead of carrying a broken result.
TEST(GrpcResultTest, UnencodableResultBecomesFailureAnswer) {
  nlohmann::json result = std::nan("");
  std::string out = EncodeOutcome(Error(), result);
  EXPECT_EQ(out, R"({"code":400,"error":"json: unsupported value: NaN","result":null})");
}

TEST(StreamIdentityTest, ValuesAreLowercaseHexOfUtf8) {
  EXPECT_EQ(HexEncode("tcp-client-driver"), "7463702d636c69656e742d647269766572");
  // Three bytes, six digits, per character of the common Chinese range.
  EXPECT_EQ(HexEncode("驱动"), "e9a9b1e58aa8");
  EXPECT_EQ(HexEncode(""), "");

  Config config;
  config.service_id = "s1";
  config.project = "p1";
  config.driver.id = "d";
  config.driver.name = "名";
  // Each value is hex of its bytes: "s1" is 73 31, and the one-character name takes three bytes.
  // The map must match as a whole, so an extra entry would fail too.
  Metadata md = WithStreamIdentity(CallContext(), config).OutgoingMetadata();
  Metadata want = {
      {"serviceid", "7331"}, {"projectid", "7031"}, {"driverid", "64"}, {"drivername", "e5908d"}};
  EXPECT_EQ(md, want);
}

TEST(HttpHeadersTest, DecodesNameToValuesOrFails) {
  // An Error tests true when it holds a failure, so ASSERT_FALSE means that decoding succeeded.
  // The stale entry shows that the output is replaced, not merged.
  HeaderMap headers{{"stale", {"x"}}};
  ASSERT_FALSE(DecodeHttpHeaders("", &headers));
  EXPECT_TRUE(headers.empty()) << "no bytes means no headers";

  ASSERT_FALSE(DecodeHttpHeaders(R"({"Content-Type":["a/b"],"X":["1","2"]})", &headers));
  EXPECT_EQ(headers, (HeaderMap{{"Content-Type", {"a/b"}}, {"X", {"1", "2"}}}));

  // Truncated JSON, a value that is not a list, a top-level array and a list holding a number all
  // fail, and the output keeps its earlier entry.
  for (const char* bad : {"{", R"({"X":"1"})", R"(["X"])", R"({"X":[1]})"}) {
    HeaderMap out{{"keep", {}}};
    EXPECT_TRUE(DecodeHttpHeaders(bad, &out)) << bad;
    EXPECT_EQ(out.size(), 1u) << bad;
  }
}

TEST(InstanceTest, ReadsOnlyWhatTheLinkNeeds) {
  Instance inst;
  // GROUPID still fills group_id, so the key's case does not matter, and unknown keys are skipped.
  // Table t2 has no devices but is counted.
  ASSERT_FALSE(DecodeInstance(
      R"({"id":"i1","GROUPID":"g1","debug":true,"other":{"x":1},
          "tables":[{"id":"t1","devices":[{"id":"d1"},{"id":"d2","name":"n"}]},{"id":"t2"}]})",
      &inst));
  EXPECT_EQ(inst.id, "i1");
  EXPECT_EQ(inst.group_id, "g1");
  EXPECT_EQ(inst.debug, true);
  ASSERT_EQ(inst.tables.size(), 2u);
  ASSERT_EQ(inst.tables[0].devices.size(), 2u);
  EXPECT_EQ(inst.tables[0].devices[1].id, "d2");

  Instance no_debug;
  ASSERT_FALSE(DecodeInstance(R"({"id":"i1"})", &no_debug));
  // An absent debug stays unset, which callers can tell from an explicit false.
  EXPECT_FALSE(no_debug.debug.has_value());

  EXPECT_TRUE(DecodeInstance("not json", &inst));
  // A value of the wrong type is an error and is not taken as absent.
  EXPECT_TRUE(DecodeInstance(R"({"debug":"yes"})", &inst));
}

TEST(DeviceTablesTest, ResolvesDevicesOfTheLastStart) {
  Instance inst;
  ASSERT_FALSE(DecodeInstance(R"({"tables":[
      {"id":"t1","devices":[{"id":"d1"},{"id":"d2"}]},
      {"id":"t2","devices":[{"id":"d1"}]}]})",
                              &inst));
  DeviceTables tables;
  std::string table;
  EXPECT_EQ(tables.ResolveTable("d2", &table).Text(), "传入表id为空且未在配置中找到")
      << "empty until the first Start";

  tables.Reset(inst);
  // d1 is listed under t1 and t2. TableOf gives the later one, TablesOf gives both, and
  // ResolveTable refuses to choose; d2 has a single table and resolves to t1.
  EXPECT_EQ(tables.TableOf("d1"), "t2");
  EXPECT_EQ(tables.TablesOf("d1"), (std::set<std::string>{"t1", "t2"}));
  EXPECT_EQ(tables.ResolveTable("d1", &table).Text(), "传入表id为空且在配置中找到多个表id");
  ASSERT_FALSE(tables.ResolveTable("d2", &table));
  EXPECT_EQ(table, "t1");
  EXPECT_EQ(tables.ResolveTable("d9", &table).Text(), "传入表id为空且未在配置中找到");

  // A later Start replaces everything, it does not add to it.
  ASSERT_FALSE(DecodeInstance(R"({"tables":[{"id":"t3","devices":[{"id":"d1"}]}]})", &inst));
  // d1 was ambiguous before and now resolves to t3, while d2 is no longer known, so both lookups
  // must have dropped the old entries.
  tables.Reset(inst);
  ASSERT_FALSE(tables.ResolveTable("d1", &table));
  EXPECT_EQ(table, "t3");
  EXPECT_FALSE(tables.TableOf("d2").has_value());
}

}  // namespace
}  // namespace tcd::link
