/*
 * Implements the message queue interface on librdkafka. Open checks that a broker answers, the
 * first Publish creates the producer, and every Consume gets a consumer handle and a thread of its
 * own. Publish blocks until the delivery report for its message is served, normally by the poller
 * thread. A subscription that ends while the client stays open tells the observers Lost and then
 * Connect. Close stops the subscriptions first, then drains the producer, and destroys the handles
 * last.
 */
#include "sdk/conn/mq/kafka/kafka_client.h"

#include <librdkafka/rdkafka.h>

#include <array>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <shared_mutex>
#include <stop_token>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "logger/log_context.h"
#include "logger/logger.h"
#include "sdk/conn/mq/kafka/balancer.h"
#include "sdk/conn/mq/topic.h"
#include "sdk/utils/blocking_region.h"
#include "sdk/utils/format.h"

namespace tcd::mq::kafka {
namespace {

constexpr int kMetadataTimeoutMs = 10000;
// Also bounds how long an idle poll delays noticing a stop request.
constexpr int kPollMs = 200;
constexpr int kFlushTimeoutMs = 10000;
// Wait between the end of a subscription and the observers' notification, so that a lasting error
// does not make them resubscribe in a tight loop.
constexpr std::chrono::seconds kResubscribePause{1};

Error KafkaError(rd_kafka_resp_err_t err) { return Error::New(rd_kafka_err2str(err)); }

// Sets one property; false with the library's reason in `err`.
bool Set(rd_kafka_conf_t* conf, const char* name, const std::string& value, Error* err) {
  char errstr[512];
  if (rd_kafka_conf_set(conf, name, value.c_str(), errstr, sizeof(errstr)) != RD_KAFKA_CONF_OK) {
    *err = Error::New(errstr);
    return false;
  }
  return true;
}

// librdkafka's own lines (broker connections, metadata, errors) go through the process logger,
// in its format and at its level, with the module "Kafka". Levels are syslog's.
void ToProcessLogger(const rd_kafka_t*, int level, const char* facility, const char* text) {
  // Built once, on the first line logged; the initialisation of a local static is thread-safe,
  // which matters as the library logs from its own threads.
  static const CallContext kModule = logger::NewModuleContext(CallContext(), "Kafka");
  auto log = logger::WithContext(kModule);
  if (level <= 3) {
    log.Errorf("%s: %s", facility, text);
  } else if (level == 4) {
    log.Warnf("%s: %s", facility, text);
  } else if (level <= 6) {
    log.Infof("%s: %s", facility, text);
  } else {
    log.Debugf("%s: %s", facility, text);
  }
}

// The properties every handle of one client shares.
rd_kafka_conf_t* BaseConf(const KafkaSettings& s, const std::array<int, 4>& version, Error* err) {
  // The caller owns the returned configuration until NewHandle takes it; on failure it is
  // destroyed here and null comes back.
  rd_kafka_conf_t* conf = rd_kafka_conf_new();
  rd_kafka_conf_set_log_cb(conf, ToProcessLogger);
  std::string fallback = version[0] == 0 ? Sprintf("0.%d.%d.%d", version[1], version[2], version[3])
                                         : Sprintf("%d.%d.%d", version[0], version[1], version[2]);
  // Brokers before 0.10 cannot answer ApiVersionRequest; the fallback names what they speak.
  bool api_versions = version[0] > 0 || version[1] >= 10;
  // The chain stops at the first property refused, so err keeps that reason. An empty client id or
  // a zero request limit leaves the library's default in place.
  bool ok = Set(conf, "bootstrap.servers", JoinTopic(s.brokers, ","), err) &&
            Set(conf, "api.version.request", api_versions ? "true" : "false", err) &&
            Set(conf, "broker.version.fallback", fallback, err) &&
            (s.client_id.empty() || Set(conf, "client.id", s.client_id, err)) &&
            (s.max_open_requests == 0 || Set(conf, "max.in.flight.requests.per.connection",
                                             std::to_string(s.max_open_requests), err));
  if (!ok) {
    rd_kafka_conf_destroy(conf);
    return nullptr;
  }
  return conf;
}

// Creates a handle from `conf` (taken over in every case).
rd_kafka_t* NewHandle(rd_kafka_type_t type, rd_kafka_conf_t* conf, Error* err) {
  char errstr[512];
  rd_kafka_t* rk = rd_kafka_new(type, conf, errstr, sizeof(errstr));
  if (rk == nullptr) {
    // rd_kafka_new takes ownership of the configuration only when it succeeds.
    rd_kafka_conf_destroy(conf);
    *err = Error::New(errstr);
  }
  return rk;
}

// A synchronous send waits on this until its delivery report arrives.
struct Delivery {
  // Lives on the stack of Publish and travels through the library as the message's opaque pointer,
  // so Publish must not return before the report of an accepted message has come.
  std::mutex mu;
  std::condition_variable cv;
  bool done = false;
  rd_kafka_resp_err_t err = RD_KAFKA_RESP_ERR_NO_ERROR;

  void Wait() {
    // A publisher that carries other work (an event loop) hands it on for the wait.
    utils::BlockingRegion region;
    std::unique_lock lock(mu);
    // The flag covers a report that arrives before the wait begins.
    cv.wait(lock, [this] { return done; });
  }
};

// Runs on whichever thread serves the producer's events: the poller, or Close while it flushes and
// purges.
void OnDelivery(rd_kafka_t*, const rd_kafka_message_t* msg, void*) {
  auto* d = static_cast<Delivery*>(msg->_private);
  if (d == nullptr) return;
  std::lock_guard lock(d->mu);
  d->err = msg->err;
  d->done = true;
  // Notified while the lock is held: once it is released, the waiter may return and destroy the
  // condition variable.
  d->cv.notify_all();
}

int32_t OnPartition(const rd_kafka_topic_t* rkt, const void* key, size_t key_len,
                    int32_t partitions, void* rkt_opaque, void*) {
  auto* partitioner = static_cast<KafkaPartitioner*>(rkt_opaque);
  // A message without a key is partitioned as one with an empty key.
  std::string_view k = key ? std::string_view(static_cast<const char*>(key), key_len) : "";
  return partitioner->Partition(rd_kafka_topic_name(rkt), k, partitions);
}

std::string TopicList(const std::string& topic) { return "[" + topic + "]"; }

// One consumer-group subscription, shared with the library's rebalance callback.
struct Subscription {
  std::string topic;  // the Kafka topic
};

// With this callback registered, the library leaves applying the assignment to the application, so
// each path must call an assign or unassign function. It runs inside the subscription thread's
// poll or close call, while the Subscription is still alive.
void OnRebalance(rd_kafka_t* rk, rd_kafka_resp_err_t err,
                 rd_kafka_topic_partition_list_t* partitions, void* opaque) {
  auto* sub = static_cast<Subscription*>(opaque);
  char* member = rd_kafka_memberid(rk);
  std::string member_id = member ? member : "";
  if (member) rd_kafka_mem_free(rk, member);
  // librdkafka keeps the group generation to itself.
  constexpr int kGenerationUnknown = -1;
  // The cooperative protocol passes just the partitions gained or lost and needs the incremental
  // calls; the other protocols replace or clear the whole assignment.
  bool cooperative = std::strcmp(rd_kafka_rebalance_protocol(rk), "COOPERATIVE") == 0;
  if (err == RD_KAFKA_RESP_ERR__ASSIGN_PARTITIONS) {
    logger::Infof("kafka handler setup,topic:%+v,MemberID:%s,GenerationID:%d",
                  TopicList(sub->topic), member_id, kGenerationUnknown);
    if (cooperative) {
      if (rd_kafka_error_t* e = rd_kafka_incremental_assign(rk, partitions)) {
        // The returned error object belongs to the caller and has to be freed.
        rd_kafka_error_destroy(e);
      }
    } else {
      rd_kafka_assign(rk, partitions);
    }
    return;
  }
  logger::Infof("kafka handler cleanup,topic:%+v,MemberID:%s,GenerationID:%d",
                TopicList(sub->topic), member_id, kGenerationUnknown);
  if (cooperative) {
    if (rd_kafka_error_t* e = rd_kafka_incremental_unassign(rk, partitions)) {
      rd_kafka_error_destroy(e);
    }
  } else {
    rd_kafka_assign(rk, nullptr);
  }
}

// Publish holds mu_ shared for its whole wait, which keeps the producer alive until the report
// arrives. Anything that wants mu_ exclusively therefore waits for the running sends.
class KafkaClient final : public MQ {
 public:
  KafkaClient(KafkaSettings settings, std::array<int, 4> version)
      : settings_(std::move(settings)),
        version_(version),
        partitioner_(ParseKafkaBalancer(settings_.balancer)) {}
  ~KafkaClient() override { Close(); }

  Error Open() {
    Error err;
    rd_kafka_conf_t* conf = BaseConf(settings_, version_, &err);
    if (conf == nullptr) return err;
    // This handle serves the broker check and marks the client as open; messages go through
    // producer_, which is created later.
    client_ = NewHandle(RD_KAFKA_PRODUCER, conf, &err);
    if (client_ == nullptr) return err;
    const struct rd_kafka_metadata* metadata = nullptr;
    // Asks about no particular topic, so what counts is whether a broker answers within the
    // timeout. On failure opened_ stays false, and the destructor still frees the handle.
    rd_kafka_resp_err_t rc = rd_kafka_metadata(client_, 0, nullptr, &metadata, kMetadataTimeoutMs);
    if (rc != RD_KAFKA_RESP_ERR_NO_ERROR) return KafkaError(rc);
    rd_kafka_metadata_destroy(metadata);
    opened_ = true;
    return {};
  }

  void Close() {
    // Reached both from the close function returned by NewKafkaClient and from the destructor; the
    // second call does nothing.
    std::call_once(closed_, [this] {
      if (opened_) logger::Infof("关闭kafka客户端");
      {
        std::lock_guard lock(subscriptions_mu_);
        // From here on Consume adds no thread, so the loop below can walk the vector without the
        // lock.
        closing_ = true;
        for (auto& t : subscriptions_) t.request_stop();
      }
      // Joined without subscriptions_mu_: a subscription thread may be notifying an observer that
      // calls Consume, which takes this mutex, and joining under it would deadlock.
      for (auto& t : subscriptions_) {
        if (t.joinable()) t.join();
      }
      Error err;
      {
        // Shared, because senders waiting for their reports hold it shared too; an exclusive lock
        // here would wait for them before the flush or purge could bound their wait.
        std::shared_lock lock(mu_);
        if (producer_ != nullptr) {
          rd_kafka_resp_err_t rc = rd_kafka_flush(producer_, kFlushTimeoutMs);
          if (rc != RD_KAFKA_RESP_ERR_NO_ERROR) {
            err = KafkaError(rc);
            // Wakes the senders still waiting: their messages fail instead of hanging.
            rd_kafka_purge(producer_, RD_KAFKA_PURGE_F_QUEUE | RD_KAFKA_PURGE_F_INFLIGHT);
            rd_kafka_poll(producer_, 0);
          }
        }
      }
      // Granted once the last Publish has left, so no thread is still using the handles.
      std::unique_lock lock(mu_);
      if (poller_.joinable()) {
        // The poller uses the producer handle and must have ended before it is destroyed.
        poller_.request_stop();
        poller_.join();
      }
      if (producer_ != nullptr) rd_kafka_destroy(producer_);
      if (client_ != nullptr) rd_kafka_destroy(client_);
      // A later Publish finds null handles and returns an error, as CreateProducer refuses to work
      // without client_.
      producer_ = nullptr;
      client_ = nullptr;
      if (err) logger::Errorf("关闭kafka客户端错误:%v", err);
    });
  }

  void Callback(std::shared_ptr<MQCallback> observer) override {
    std::unique_lock lock(observers_mu_);
    observers_.push_back(std::move(observer));
  }

  Error Publish(const CallContext&, const std::vector<std::string>& topic_params,
                const std::string& payload) override {
    if (topic_params.empty()) return Error::New("topic为空");
    const std::string& topic = topic_params[0];
    // The first parameter is the Kafka topic, the others form the key: {"data", "p1", "d1"} is
    // sent to topic "data" with key "p1/d1". A single parameter serves as both.
    std::string key =
        topic_params.size() == 1
            ? topic
            : JoinTopic(std::vector<std::string>(topic_params.begin() + 1, topic_params.end()),
                        "/");
    // mq.kafka.partition is not handed to the library: a partition set on the message would
    // bypass the balancer, which decides on its own.
    std::shared_lock lock(mu_);
    if (producer_ == nullptr) {
      // A shared lock cannot be upgraded, so it is released while CreateProducer takes the
      // exclusive one. Close may run in the gap, hence the second null check.
      lock.unlock();
      if (Error err = CreateProducer()) return err;
      lock.lock();
    }
    if (producer_ == nullptr) return Error::New("客户端为空");

    Delivery delivery;
    rd_kafka_resp_err_t rc = rd_kafka_producev(
        producer_, RD_KAFKA_V_TOPIC(topic.c_str()),
        RD_KAFKA_V_KEY(const_cast<char*>(key.data()), key.size()),
        RD_KAFKA_V_VALUE(const_cast<char*>(payload.data()), payload.size()),
        RD_KAFKA_V_MSGFLAGS(RD_KAFKA_MSG_F_COPY), RD_KAFKA_V_OPAQUE(&delivery), RD_KAFKA_V_END);
    // A message refused here gets no delivery report, and waiting for one would hang.
    if (rc == RD_KAFKA_RESP_ERR_NO_ERROR) {
      delivery.Wait();
      rc = delivery.err;
    }
    if (rc != RD_KAFKA_RESP_ERR_NO_ERROR) {
      Error cause = KafkaError(rc);
      return Error::Wrap(Sprintf("发送消息错误:%w", cause), cause);
    }
    return {};
  }

  Error Consume(const CallContext& ctx, const std::vector<std::string>& topic_params, int split_n,
                MQHandler handler) override {
    if (topic_params.empty()) return Error::New("topic为空");
    // On the heap, because the consumer keeps a raw pointer to it while ownership moves into the
    // thread's function.
    auto sub = std::make_unique<Subscription>(Subscription{topic_params[0]});
    Error cause;
    rd_kafka_t* consumer = NewConsumer(sub.get(), &cause);
    if (consumer == nullptr) return Error::Wrap(Sprintf("创建消费者错误:%w", cause), cause);

    std::lock_guard lock(subscriptions_mu_);
    // Close may have started while the consumer was being created; a thread added now would not be
    // stopped or joined by it.
    if (closing_) {
      rd_kafka_destroy(consumer);
      return Error::New("客户端为空");
    }
    subscriptions_.emplace_back([this, ctx, consumer, sub = std::move(sub),
                                 filter = JoinTopic(topic_params, "/"), split_n,
                                 handler = std::move(handler)](std::stop_token stop) {
      RunSubscription(stop, ctx, consumer, *sub, filter, split_n, handler);
    });
    return {};
  }

  Error UnSubscription(const CallContext&, const std::vector<std::string>& topic_params) override {
    if (topic_params.empty()) return Error::New("topic为空");
    return {};
  }

 private:
  Error CreateProducer() {
    std::unique_lock lock(mu_);
    if (client_ == nullptr) return Error::New("客户端为空");
    // Several publishers can find no producer at once; the first to get the lock creates it and
    // the others use that one.
    if (producer_ != nullptr) return {};
    Error cause;
    rd_kafka_conf_t* conf = BaseConf(settings_, version_, &cause);
    if (conf != nullptr) {
      rd_kafka_conf_set_dr_msg_cb(conf, OnDelivery);
      rd_kafka_topic_conf_t* topic_conf = rd_kafka_topic_conf_new();
      rd_kafka_topic_conf_set_partitioner_cb(topic_conf, OnPartition);
      if (settings_.message_timeout.count() > 0) {
        // A delivery that has not succeeded by then fails, and the library gives the message
        // up: a publish is bounded like every other, and a failed one is not sent later.
        char errstr[512];
        rd_kafka_topic_conf_set(topic_conf, "message.timeout.ms",
                                std::to_string(settings_.message_timeout.count()).c_str(), errstr,
                                sizeof errstr);
      }
      // The pointer stays valid because the partitioner is a member and Close, which the
      // destructor calls, destroys the producer first.
      rd_kafka_topic_conf_set_opaque(topic_conf, &partitioner_);
      rd_kafka_conf_set_default_topic_conf(conf, topic_conf);
      producer_ = NewHandle(RD_KAFKA_PRODUCER, conf, &cause);
    }
    if (producer_ == nullptr) return Error::Wrap(Sprintf("创建生产者错误:%w", cause), cause);
    // Delivery callbacks run only when someone polls, so without this thread Publish would wait
    // forever. The handle is copied into the thread, which therefore needs no lock.
    poller_ = std::jthread([rk = producer_](std::stop_token stop) {
      while (!stop.stop_requested()) rd_kafka_poll(rk, kPollMs);
    });
    return {};
  }

  rd_kafka_t* NewConsumer(Subscription* sub, Error* err) {
    rd_kafka_conf_t* conf = BaseConf(settings_, version_, err);
    if (conf == nullptr) return nullptr;
    // Offsets are stored only once the handler has returned.
    if (!Set(conf, "group.id", settings_.group_id, err) ||
        !Set(conf, "enable.auto.offset.store", "false", err) ||
        (settings_.auto_commit.has_value() &&
         !Set(conf, "enable.auto.commit", *settings_.auto_commit ? "true" : "false", err))) {
      rd_kafka_conf_destroy(conf);
      return nullptr;
    }
    rd_kafka_conf_set_opaque(conf, sub);
    rd_kafka_conf_set_rebalance_cb(conf, OnRebalance);
    rd_kafka_t* rk = NewHandle(RD_KAFKA_CONSUMER, conf, err);
    // Sends the handle's other events to the consumer queue, so one consumer poll serves messages
    // and callbacks alike.
    if (rk != nullptr) rd_kafka_poll_set_consumer(rk);
    return rk;
  }

  // Runs on the subscription's own thread and owns the consumer handle. It ends on a stop request,
  // a finished context or an error; the last two go on to notify the observers.
  void RunSubscription(std::stop_token stop, const CallContext& ctx, rd_kafka_t* consumer,
                       const Subscription& sub, const std::string& filter, int split_n,
                       const MQHandler& handler) {
    logger::Infof("订阅数据,topic:%s", sub.topic);
    Error failure;
    rd_kafka_topic_partition_list_t* topics = rd_kafka_topic_partition_list_new(1);
    // No fixed partition: the consumer group assigns them.
    rd_kafka_topic_partition_list_add(topics, sub.topic.c_str(), RD_KAFKA_PARTITION_UA);
    rd_kafka_resp_err_t rc = rd_kafka_subscribe(consumer, topics);
    rd_kafka_topic_partition_list_destroy(topics);
    if (rc != RD_KAFKA_RESP_ERR_NO_ERROR) {
      failure = KafkaError(rc);
      logger::Errorf("订阅数据,消费错误,topic:%s,错误:%v", sub.topic, failure);
    }
    while (failure.ok() && !stop.stop_requested()) {
      if (ctx.Done()) {
        logger::Infof("订阅数据,上下文消费错误停止,topic:%s", sub.topic);
        break;
      }
      rd_kafka_message_t* msg = rd_kafka_consumer_poll(consumer, kPollMs);
      // Nothing arrived within the poll time; the loop goes back to test the stop request and the
      // context.
      if (msg == nullptr) continue;
      if (msg->err == RD_KAFKA_RESP_ERR__PARTITION_EOF) {
        rd_kafka_message_destroy(msg);
        continue;
      }
      if (msg->err != RD_KAFKA_RESP_ERR_NO_ERROR) {
        failure = KafkaError(msg->err);
        logger::Errorf("订阅数据,收到错误,topic:%s,错误:%v", sub.topic, failure);
        rd_kafka_message_destroy(msg);
        break;
      }
      // Rebuilds the path that Publish split: topic "data" and key "p1/d1" give "data/p1/d1",
      // which is matched against the joined filter.
      std::string received = rd_kafka_topic_name(msg->rkt);
      received += "/";
      if (msg->key) received.append(static_cast<const char*>(msg->key), msg->key_len);
      if (mqttMatch(filter, received)) {
        std::string value =
            msg->payload ? std::string(static_cast<const char*>(msg->payload), msg->len) : "";
        // A std::exception from the handler is logged and the offset is still stored below, so one
        // bad message does not end the subscription.
        try {
          handler(received, SplitN(received, "/", split_n), value);
        } catch (const std::exception& e) {
          logger::Errorf("%s", e.what());
        }
      }
      // The stored offset is that of the next message to read: after offset 41 it is 42. Messages
      // that the filter skips are stored too, or the group would read them again after a restart.
      rd_kafka_topic_partition_list_t* done = rd_kafka_topic_partition_list_new(1);
      rd_kafka_topic_partition_list_add(done, rd_kafka_topic_name(msg->rkt), msg->partition)
          ->offset = msg->offset + 1;
      (void)rd_kafka_offsets_store(consumer, done);
      rd_kafka_topic_partition_list_destroy(done);
      rd_kafka_message_destroy(msg);
    }
    // Leaves the group and may call OnRebalance for the partitions given up, so it comes before
    // the handle's destruction and while sub still exists.
    rd_kafka_consumer_close(consumer);
    rd_kafka_destroy(consumer);
    if (stop.stop_requested()) return;  // the client is closing

    if (failure) {
      logger::Errorf("订阅数据错误,收到管道信息,topic:%+v,错误:%v", TopicList(sub.topic), failure);
    } else {
      logger::Infof("订阅数据,发起停止,topic:%+v", TopicList(sub.topic));
    }
    std::mutex mu;
    std::condition_variable_any cv;
    std::unique_lock lock(mu);
    // An interruptible sleep: the predicate stays false, so the wait ends on the timeout or on a
    // stop request, and the second test tells which.
    if (cv.wait_for(lock, stop, kResubscribePause, [] { return false; }) || stop.stop_requested()) {
      return;
    }
    NotifyObservers();
  }

  // Every observer hears Lost before the first hears Connect. observers_mu_ is held shared
  // throughout, so an observer must not call Callback from here, as that needs the lock
  // exclusively.
  void NotifyObservers() {
    std::shared_lock lock(observers_mu_);
    logger::Infof("lost callback");
    for (const auto& observer : observers_) {
      if (Error err = observer->Lost(*this)) logger::Fatalf("lost callback err, %s", err);
    }
    logger::Infof("connect callback");
    for (const auto& observer : observers_) {
      if (Error err = observer->Connect(*this)) logger::Fatalf("connect callback err, %s", err);
    }
  }

  // Declared before partitioner_, whose initialiser reads the balancer name from it.
  const KafkaSettings settings_;
  const std::array<int, 4> version_;
  KafkaPartitioner partitioner_;
  bool opened_ = false;  // the brokers answered: there is a client to close
  std::once_flag closed_;

  std::shared_mutex mu_;  // guards the handles: creation and destruction exclusive, use shared
  rd_kafka_t* client_ = nullptr;
  rd_kafka_t* producer_ = nullptr;
  std::jthread poller_;  // serves the producer's delivery reports

  std::shared_mutex observers_mu_;
  std::vector<std::shared_ptr<MQCallback>> observers_;

  std::mutex subscriptions_mu_;
  bool closing_ = false;
  // A finished subscription's thread object stays here until Close joins it.
  std::vector<std::jthread> subscriptions_;
};

}  // namespace

// Fails on an empty broker list, an unreadable version or brokers that do not answer; the result
// then holds a null client and the error.
MQClient NewKafkaClient(const KafkaSettings& settings) {
  if (settings.brokers.empty()) return MQClient{nullptr, nullptr, Error::New("kafka地址为空")};
  std::array<int, 4> version{};
  if (Error err = ParseKafkaVersion(settings.version, &version)) {
    return MQClient{nullptr, nullptr, err};
  }
  auto client = std::make_shared<KafkaClient>(settings, version);
  if (Error cause = client->Open()) {
    return MQClient{nullptr, nullptr, Error::Wrap(Sprintf("创建kafka客户端错误:%w", cause), cause)};
  }
  // The close function shares ownership, so the client lives at least as long as that function is
  // kept.
  return MQClient{client, [client] { client->Close(); }, {}};
}

}  // namespace tcd::mq::kafka
