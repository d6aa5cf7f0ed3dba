/*
 * Checks how settings from central etcd documents are decoded, layered and turned into client
 * settings. The first four suites need no server and exercise the steps one by one: decoding,
 * completion, overlay and merge, and printing. The NewClientTest fixture then runs the whole chain
 * through NewClient against a real etcd and skips when no endpoint is configured. An Error tests
 * true on failure, so ASSERT_FALSE around a call means that it succeeded.
 */
#include "apiclient/central_config.h"

#include <gtest/gtest.h>

#include "apiclient/api_client.h"
#include "tests/apiclient/test_etcd.h"

namespace tcd::apiclient {
namespace {

using nlohmann::json;

// The format follows the key's extension, matched without regard to case (".YML"), and object keys
// come back in lower case ("App" gives "app"). Plain YAML scalars become typed values, so 5 is a
// number and true a boolean, while the quoted '7' stays a text. An unknown or absent extension,
// broken text and a top-level array are errors.
TEST(DecodeConfigDocumentTest, DecodesByKeyExtension) {
  struct Case {
    std::string key;
    std::string value;
    bool ok;
    json want;
  };
  const Case cases[] = {
      {"/c/pro.json", R"({"App": {"API": {"ak": "x", "timeout": 5}}})", true,
       json::parse(R"({"app": {"api": {"ak": "x", "timeout": 5}}})")},
      {"/c/pro.yaml", "app:\n  api:\n    ak: x\n    timeout: 5\n    debug: true\n    sk: '7'\n",
       true, json::parse(R"({"app": {"api": {"ak": "x", "timeout": 5, "debug": true,
                                              "sk": "7"}}})")},
      {"/c/pro.YML", "a: 1.5\n", true, json::parse(R"({"a": 1.5})")},
      {"/c/pro.toml", "a = 1", false, {}},
      {"/c/pro", "{}", false, {}},
      {"/c/pro.json", "{broken", false, {}},
      {"/c/pro.json", "[1, 2]", false, {}},
      {"/c/pro.yaml", "a: [1\n", false, {}},
  };
  for (const auto& c : cases) {
    json got;
    Error err = DecodeConfigDocument(c.key, c.value, &got);
    EXPECT_EQ(err.ok(), c.ok) << c.key << " " << c.value << ": " << err.Text();
    // A failed decode makes no promise here about what it leaves in the output, so only the error
    // is checked.
    if (c.ok) {
      EXPECT_EQ(got, c.want) << c.key;
    }
  }
}

// Covers the precedence between settings already present locally and the central app.api section,
// including metadata merged key by key.
TEST(CompleteFromAppApiTest, CentralValuesFillOnlyWhatIsUnsetExceptProjectId) {
  struct Case {
    const char* name;
    GrpcClientSettings local;
    json api;
    GrpcClientSettings want;
  };
  GrpcClientSettings empty;
  GrpcClientSettings local_ak;
  local_ak.ak = "local-ak";
  local_ak.project_id = "local-p";
  local_ak.timeout = 30;
  // An empty text counts as unset: central "z" fills zone, while env keeps "a" although central
  // has "b".
  local_ak.metadata = {{"env", "a"}, {"zone", ""}};
  local_ak.services["core"].metadata = {{"env", "c"}};

  GrpcClientSettings want_empty;
  want_empty.ak = "cak";
  want_empty.sk = "csk";
  want_empty.project_id = "cp";
  want_empty.timeout = 60;
  want_empty.debug = true;
  want_empty.metadata = {{"env", "b"}, {"zone", "z"}};
  want_empty.services["core"].metadata = {{"env", "d"}, {"rack", "r"}};

  // Starting from the local settings keeps ak "local-ak" and timeout 30 in the expectation; the
  // lines below change only what central may fill or replace.
  GrpcClientSettings want_local = local_ak;
  want_local.sk = "csk";
  // The project id is the exception: the central "cp" wins over the local "local-p".
  want_local.project_id = "cp";
  want_local.debug = true;
  want_local.metadata = {{"env", "a"}, {"zone", "z"}};
  want_local.services["core"].metadata = {{"env", "c"}, {"rack", "r"}};

  // The timeout and debug values are texts on purpose: "60" must become the number 60 and "true"
  // the boolean.
  json api = json::parse(R"({"ak": "cak", "sk": "csk", "projectid": "cp", "timeout": "60",
      "debug": "true", "metadata": {"env": "b", "zone": "z"},
      "services": {"core": {"metadata": {"env": "d", "rack": "r"}}}})");
  GrpcClientSettings keep_project = local_ak;

  const Case cases[] = {
      {"empty local takes every central value", empty, api, want_empty},
      {"set local values stay, projectId is replaced", local_ak, api, want_local},
      {"no central projectId keeps the local one", keep_project, json::parse(R"({"type": "x"})"),
       [&] {
         // Only type is taken from the central document; project_id stays "local-p" because that
         // document has no projectid.
         GrpcClientSettings w = keep_project;
         w.type = "x";
         return w;
       }()},
  };
  for (const auto& c : cases) {
    GrpcClientSettings got = c.local;
    ASSERT_FALSE(CompleteFromAppApi(c.api, &got)) << c.name;
    EXPECT_EQ(FormatGrpcClientSettings(got), FormatGrpcClientSettings(c.want)) << c.name;
    // The formatted text masks the secret key, so a wrong sk would pass the comparison above and
    // needs its own check.
    EXPECT_EQ(got.sk, c.want.sk) << c.name;
  }
  GrpcClientSettings s;
  // A text that is not a number cannot become a timeout, so completion reports an error.
  EXPECT_TRUE(CompleteFromAppApi(json::parse(R"({"timeout": "soon"})"), &s));
}

TEST(MergeSettingsTest, CentralOverridesFileAndEnvironmentOverridesCentral) {
  json central = json::parse(R"({"app": {"api": {"ak": "central", "sk": "s"}}, "log": "flat"})");
  // A variable name is split at its dots and lowered, so APP.API.AK=env sets app.api.ak. The last
  // two entries are malformed: one has no equals sign, the other an empty path segment, and the
  // latter must not create an "a" section.
  OverlayEnvironment({"APP.API.AK=env", "APP.API.TYPE=tenant", "NOEQUALS", "A..B=x"}, &central);
  EXPECT_EQ(central["app"]["api"]["ak"], "env");
  EXPECT_EQ(central["app"]["api"]["type"], "tenant");
  EXPECT_EQ(central["app"]["api"]["sk"], "s");
  EXPECT_FALSE(central.contains("a"));

  json tree = json::parse(R"({"log": {"level": 4}, "app": {"api": {"ak": "file"}, "x": 1}})");
  // Objects merge recursively: ak from central replaces "file", while x, which central does not
  // have, stays 1.
  MergeSettings(central, &tree);
  EXPECT_EQ(tree["app"]["api"]["ak"], "env");
  EXPECT_EQ(tree["app"]["x"], 1);
  // A text never replaces a whole section.
  EXPECT_EQ(tree["log"]["level"], 4);
}

TEST(GrpcClientSettingsTest, FormatMasksSecretKey) {
  GrpcClientSettings s;
  s.ak = "the-ak";
  s.sk = "the-secret";
  std::string text = FormatGrpcClientSettings(s);
  // The secret must not appear anywhere in the text, whereas the ak is printed in full.
  EXPECT_EQ(text.find("the-secret"), std::string::npos) << text;
  EXPECT_NE(text.find("Ak:the-ak"), std::string::npos) << text;
}

// Gives each test its own etcd key, so that runs sharing a server do not see each other's
// documents.
class NewClientTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // A skip here ends SetUp early, but gtest still runs TearDown; prefix_ is then empty, which is
    // why TearDown tests it before deleting.
    if (testing::EtcdEndpoint().empty()) GTEST_SKIP() << "TCD_TEST_ETCD_ENDPOINT is not set";
    EtcdSettings es;
    es.endpoints = {testing::EtcdEndpoint()};
    ASSERT_FALSE(NewEtcdClient(es, &etcd_));
    // This is a complete document key and also the prefix of further ones, such as
    // ".../pro.json.more.yaml", so a single prefix delete removes them all.
    prefix_ = "/tcdtest/" + testing::UniqueName() + "/pro.json";
  }
  void TearDown() override {
    if (!prefix_.empty()) testing::EtcdDeletePrefix(prefix_);
  }

  Error Create(GrpcClientSettings s, json* tree, std::vector<std::string> env = {}) {
    ApiClientOptions options;
    options.environment = std::move(env);
    return NewClient(*etcd_, s, tree, &client_, &close_, options);
  }

  std::shared_ptr<EtcdClient> etcd_;
  std::string prefix_;
  std::shared_ptr<ApiClient> client_;
  std::function<void()> close_;
};

TEST_F(NewClientTest, MergesCentralDocumentsAndCompletesSettings) {
  ASSERT_TRUE(
      testing::EtcdPut(prefix_, R"({"app": {"api": {"ak": "cak", "sk": "csk", "projectId": "cp"}},
                   "mq": {"type": "kafka"}})"));
  // The key begins with etcd_config, so the prefix read finds this document too, and its own
  // extension selects YAML.
  ASSERT_TRUE(testing::EtcdPut(prefix_ + ".more.yaml", "app:\n  api:\n    type: project\n"));
  GrpcClientSettings s;
  s.etcd_config = prefix_;
  s.ak = "local";
  s.project_id = "lp";
  json tree = json::parse(R"({"mq": {"type": "mqtt", "timeout": "60s"}})");
  // Four sources meet here: local settings, two central documents, an environment entry and the
  // file tree. Local ak wins over "cak", the type comes from the second document and the limit
  // from the environment text "7".
  ASSERT_FALSE(Create(s, &tree, {"APP.API.LIMIT=7"}));
  const GrpcClientSettings& got = client_->settings();
  EXPECT_EQ(got.ak, "local");
  EXPECT_EQ(got.sk, "csk");
  EXPECT_EQ(got.project_id, "cp");
  EXPECT_EQ(got.type, "project");
  EXPECT_EQ(got.limit, 7);
  // No source gives app.api.timeout, so the default applies; the "60s" in the tree belongs to mq.
  EXPECT_EQ(got.timeout, kDefaultCallTimeoutSeconds);
  EXPECT_EQ(tree["mq"]["type"], "kafka");
  EXPECT_EQ(tree["mq"]["timeout"], "60s");
  close_();
}

// One document under the prefix with an unsupported extension is enough to fail the whole
// creation; it is not skipped.
TEST_F(NewClientTest, UndecodableDocumentFailsCreation) {
  ASSERT_TRUE(testing::EtcdPut(prefix_ + ".toml", "a = 1"));
  GrpcClientSettings s;
  s.etcd_config = prefix_;
  json tree = json::object();
  Error err = Create(s, &tree);
  ASSERT_TRUE(err);
  // Searching backwards from position 0 can match only at the start, so this tests that the text
  // begins with the message.
  EXPECT_EQ(err.Text().rfind("加载配置中心错误, ", 0), 0u) << err.Text();
}

TEST_F(NewClientTest, NoEtcdConfigReadsTheDefaultKey) {
  // The default key is shared by every run against this server: only this test writes it.
  ASSERT_TRUE(testing::EtcdPut(kDefaultEtcdConfig, R"({"app": {"api": {"ak": "from-default"}}})"));
  json tree = json::object();
  Error err = Create(GrpcClientSettings{}, &tree);
  // Deleted before the assertion, because a fatal failure would leave the test early and TearDown
  // removes only keys under prefix_.
  testing::Etcdctl({"del", kDefaultEtcdConfig});
  ASSERT_FALSE(err) << err.Text();
  EXPECT_EQ(client_->settings().ak, "from-default");
}

}  // namespace
}  // namespace tcd::apiclient
