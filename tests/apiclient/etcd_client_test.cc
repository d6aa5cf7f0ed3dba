/*
 * Tests the etcd client from its settings to live reads and watches. The EtcdSettingsTest cases
 * need no server, while the EtcdClientTest fixture connects to the configured endpoint and works
 * under a unique prefix that it deletes afterwards. Keys are written and deleted with the etcdctl
 * helpers, so the client is checked against changes it did not make itself.
 */
#include "apiclient/etcd_client.h"

#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>
#include <nlohmann/json.hpp>

#include "tests/apiclient/test_etcd.h"

namespace tcd::apiclient {
namespace {

using testing::EtcdEndpoint;
using testing::EtcdPut;

TEST(EtcdSettingsTest, DecodesSectionAndMasksPassword) {
  // Keys are in lower case and the size is a text, so decoding must match names without regard to
  // case and convert "1024" to a number. "1m30s" must give 90 seconds.
  auto section = nlohmann::json::parse(R"({"endpoints": ["127.0.0.1:1", "h:2"],
      "dialtimeout": "5s", "dialkeepalivetime": "1m30s", "maxcallsendmsgsize": "1024",
      "username": "u", "password": "secret", "permitwithoutstream": true})");
  EtcdSettings s;
  ASSERT_FALSE(DecodeEtcdSettings(&section, &s));
  EXPECT_EQ(s.endpoints, (std::vector<std::string>{"127.0.0.1:1", "h:2"}));
  EXPECT_EQ(s.dial_timeout, std::chrono::seconds(5));
  EXPECT_EQ(s.dial_keep_alive_time, std::chrono::seconds(90));
  EXPECT_EQ(s.max_call_send_msg_size, 1024);
  EXPECT_TRUE(s.permit_without_stream);
  std::string text = FormatEtcdSettings(s);
  EXPECT_EQ(text.find("secret"), std::string::npos) << text;
  EXPECT_NE(text.find("Password:******"), std::string::npos) << text;
  // Durations print as Go prints them, not as whole seconds.
  EXPECT_NE(text.find("DialTimeout:5s DialKeepAliveTime:1m30s "), std::string::npos) << text;

  // An error here also shows that the mixed-case key is recognised, since an ignored key would let
  // the call succeed.
  auto bad = nlohmann::json::parse(R"({"dialTimeout": "soon"})");
  EXPECT_TRUE(DecodeEtcdSettings(&bad, &s));
}

TEST(EtcdSettingsTest, NoEndpointsFailsCreation) {
  EtcdSettings s;
  // A null section is accepted and leaves the endpoints empty; the failure comes only when a
  // client is created from it.
  ASSERT_FALSE(DecodeEtcdSettings(nullptr, &s));
  std::shared_ptr<EtcdClient> client;
  Error err = NewEtcdClient(s, &client);
  ASSERT_TRUE(err);
  EXPECT_NE(err.Text().find("no available endpoints"), std::string::npos) << err.Text();
  EXPECT_EQ(client, nullptr);
}

// Supplies a connected client and a prefix ending in a slash. When SetUp skips, prefix_ stays
// empty and TearDown deletes nothing.
class EtcdClientTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (EtcdEndpoint().empty()) GTEST_SKIP() << "TCD_TEST_ETCD_ENDPOINT is not set";
    EtcdSettings s;
    s.endpoints = {EtcdEndpoint()};
    ASSERT_FALSE(NewEtcdClient(s, &client_));
    prefix_ = "/tcdtest/" + testing::UniqueName() + "/";
  }
  void TearDown() override {
    if (!prefix_.empty()) testing::EtcdDeletePrefix(prefix_);
  }

  std::shared_ptr<EtcdClient> client_;
  std::string prefix_;
};

TEST_F(EtcdClientTest, GetPrefixReturnsOnlyKeysUnderPrefixInKeyOrder) {
  // Written in reverse, so that the order of the result cannot come from the order of the puts.
  ASSERT_TRUE(EtcdPut(prefix_ + "b", "2"));
  ASSERT_TRUE(EtcdPut(prefix_ + "a", "1"));
  // Dropping the slash gives a sibling: for prefix "/tcdtest/t1/" the key is "/tcdtest/t1x", which
  // shares the name but lies outside the prefix.
  ASSERT_TRUE(EtcdPut(prefix_.substr(0, prefix_.size() - 1) + "x", "outside"));
  std::vector<EtcdClient::KeyValue> kvs;
  int64_t revision = 0;
  ASSERT_FALSE(client_->GetPrefix(CallContext(), prefix_, &kvs, &revision));
  ASSERT_EQ(kvs.size(), 2u);
  EXPECT_EQ(kvs[0].key, prefix_ + "a");
  EXPECT_EQ(kvs[0].value, "1");
  EXPECT_EQ(kvs[1].key, prefix_ + "b");
  // The revision is that of the whole store, so other writers may have moved it beyond the last
  // change to these keys.
  EXPECT_GE(revision, kvs[1].mod_revision);
  // The sibling is outside prefix_, so TearDown would not remove it.
  testing::EtcdDeletePrefix(prefix_.substr(0, prefix_.size() - 1) + "x");
}

TEST_F(EtcdClientTest, UnreachableServerEndsWithTheCallerDeadline) {
  EtcdSettings s;
  s.endpoints = {"127.0.0.1:1"};
  std::shared_ptr<EtcdClient> dead;
  // With no dial timeout set, creation succeeds without a reachable server; the failure shows up
  // in the first call, which the context limits to 300 ms.
  ASSERT_FALSE(NewEtcdClient(s, &dead));
  auto [ctx, cancel] = CallContext().WithTimeout(std::chrono::milliseconds(300));
  std::vector<EtcdClient::KeyValue> kvs;
  EXPECT_TRUE(dead->GetPrefix(ctx, prefix_, &kvs, nullptr));
  cancel();
}

TEST_F(EtcdClientTest, DialTimeoutMakesCreationWaitForAReachableEndpoint) {
  struct Case {
    std::vector<std::string> endpoints;
    bool ok;
  };
  // Nothing listens on port 1; a reachable endpoint anywhere in the list is enough.
  const Case cases[] = {
      {{"127.0.0.1:1"}, false},
      {{"127.0.0.1:1", EtcdEndpoint()}, true},
      {{EtcdEndpoint()}, true},
  };
  for (const auto& c : cases) {
    EtcdSettings s;
    s.endpoints = c.endpoints;
    // A dial timeout turns creation into a wait of at most 1.5 seconds for a connection.
    s.dial_timeout = std::chrono::milliseconds(1500);
    std::shared_ptr<EtcdClient> client;
    Error err = NewEtcdClient(s, &client);
    ASSERT_EQ(!err, c.ok) << c.endpoints.size() << ": " << err.Text();
    if (c.ok) {
      std::vector<EtcdClient::KeyValue> kvs;
      // A read proves that the client works even with the dead endpoint first in the list.
      EXPECT_FALSE(client->GetPrefix(CallContext(), prefix_, &kvs, nullptr));
    } else {
      EXPECT_EQ(err.Text(), "context deadline exceeded");
      EXPECT_EQ(client, nullptr);
    }
  }
}

TEST_F(EtcdClientTest, WatchSeesPutAndDeleteUnderPrefix) {
  std::mutex mu;
  std::condition_variable cv;
  std::vector<EtcdClient::Event> seen;
  // The callback shares mu, cv and seen by reference, so watch is declared after them and is
  // destroyed before them.
  auto watch = client_->WatchPrefix(prefix_, 0, [&](const auto& events, bool) {
    std::lock_guard<std::mutex> lk(mu);
    seen.insert(seen.end(), events.begin(), events.end());
    cv.notify_all();
  });
  // The watch starts from "now": retry the put until the watch has seen one.
  std::unique_lock<std::mutex> lk(mu);
  // At most 50 rounds of 200 ms, about 10 seconds of waiting plus the puts themselves.
  for (int i = 0; i < 50 && seen.empty(); ++i) {
    // The lock is released during the put, so the callback can store events meanwhile.
    lk.unlock();
    ASSERT_TRUE(EtcdPut(prefix_ + "k", "v"));
    lk.lock();
    cv.wait_for(lk, std::chrono::milliseconds(200), [&] { return !seen.empty(); });
  }
  ASSERT_FALSE(seen.empty());
  EXPECT_EQ(seen[0].type, EtcdClient::EventType::kPut);
  EXPECT_EQ(seen[0].kv.key, prefix_ + "k");
  EXPECT_EQ(seen[0].kv.value, "v");
  // Drops the puts seen so far. Events of repeated puts may still arrive later, so the wait below
  // looks for a delete anywhere in the list rather than at its front.
  seen.clear();
  lk.unlock();
  ASSERT_TRUE(testing::EtcdDeletePrefix(prefix_));
  lk.lock();
  ASSERT_TRUE(cv.wait_for(lk, std::chrono::seconds(10), [&] {
    for (const auto& e : seen) {
      if (e.type == EtcdClient::EventType::kDelete) return true;
    }
    return false;
  }));
}

}  // namespace
}  // namespace tcd::apiclient
