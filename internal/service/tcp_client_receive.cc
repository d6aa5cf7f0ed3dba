// The reception of a connection: bytes read as the loop reports them readable, cut into
// packets by the split handler, parsed into records by the parse handler and written as points.
// The points of one loop batch leave together (see mq::PublishBatch). A step whose script waits
// holds up only this connection's reception: its bytes stay in the socket meanwhile.

#include <chrono>
#include <exception>

#include "internal/service/handler_calls.h"
#include "internal/service/record_points.h"
#include "internal/service/tcp_client.h"
#include "internal/service/tcp_client_internal.h"
#include "logger/log_context.h"
#include "logger/logger.h"
#include "sdk/utils/format.h"

namespace tcd {

using namespace client_internal;  // NOLINT(build/namespaces)

namespace {
constexpr uint32_t kReadEvents = EPOLLIN | EPOLLRDHUP;
}  // namespace

void TcpClient::StartReception() {
  std::shared_ptr<tcp::TcpConn> conn = Conn();
  if (!conn) {
    // Closed while the connection handler ran.
    onConnectionStateChange(false);
    return FinishConnectTask();
  }
  logger::WithContext(logger::NewModuleContext(loggerCtx_, "数据解析"))
      .Infof("读取数据: 设备表=%s,服务端=%s. 开始接收数据", modelConf_.id, conn->RemoteAddress());
  established_ = std::chrono::steady_clock::now();
  packets_ = 0;
  splitFailed_ = false;
  framer_ = std::make_unique<tcp::Framer>(maxBufferSize_);
  receiveConn_ = conn;
  receiving_ = false;
  rearm_ = false;
  watcher_ = std::make_shared<SocketWatcher>(shared_from_this(),
                                             [](TcpClient& c, uint32_t) { c.OnReadable(); });
  if (Error e = loop_->Watch(watcher_, conn->fd(), kReadEvents)) {
    watcher_->Drop();
    watcher_.reset();
    // The end is handled as after any other failure of the reception.
    EndReception(tcp::Framer::Stop{Error::New(Sprintf("接收处理失败: %s", e.Text())), false});
  }
}

void TcpClient::OnReadable() {
  if (!framer_) return;
  if (receiving_) {
    // The step under way waits in a script: the bytes stay in the socket until it is done.
    loop_->Modify(*watcher_, 0);
    rearm_ = true;
    return;
  }
  receiving_ = true;
  auto self = shared_from_this();
  tcp::Framer& framer = *framer_;
  std::optional<tcp::Framer::Stop> stop;
  try {
    // The publishes of this step join the loop's batch, which writes them at its end.
    std::span<uint8_t> room;
    if (Error e = framer.Room(&room)) {
      stop = tcp::Framer::Stop{std::move(e), false};
    } else {
      tcp::ReadOutcome r = receiveConn_->ReadNow(room.data(), room.size());
      if (r.n > 0) {
        framer.Commit(r.n);
        stats_->bytes_received.Add(r.n);
        stats_->DataReceived();
      }
      if (r.error) {
        framer.End(r.error);
      } else if (r.eof) {
        framer.End(Error());
      }
      if (r.n > 0 || framer.ended()) {
        stop = framer.Offer(
            [this](std::span<const uint8_t> b, bool ended) { return splitFunc(b, ended); },
            [this](std::span<const uint8_t> packet) {
              processPacket(packet);
              return true;
            });
      }
    }
  } catch (const std::exception& e) {
    // Out of memory on the way (a huge packet or result): the connection ends and is redialled
    // like after any other failure.
    stop = tcp::Framer::Stop{Error::New(Sprintf("接收处理失败: %s", e.what())), false};
  }
  receiving_ = false;
  if (stop) return EndReception(std::move(*stop));
  if (rearm_ && watcher_) {
    rearm_ = false;
    loop_->Modify(*watcher_, kReadEvents);
  }
}

void TcpClient::EndReception(tcp::Framer::Stop stop) {
  auto log = logger::WithContext(logger::NewModuleContext(loggerCtx_, "数据解析"));
  const std::string& table = modelConf_.id;
  std::shared_ptr<tcp::TcpConn> conn = std::move(receiveConn_);
  const std::string remote = conn ? conn->RemoteAddress() : RemoteAddress();
  const uint64_t received = framer_ ? framer_->received() : 0;
  if (watcher_) {
    loop_->Unwatch(watcher_);
    watcher_->Drop();
    watcher_.reset();
  }
  framer_.reset();
  // A connection that ended within a few seconds without a byte, or whose first bytes the split
  // handler failed on, counts as a failed attempt; one that lived or brought packets resets the
  // back-off.
  const bool split_failed = splitFailed_ && packets_ == 0;
  if (split_failed ||
      (received == 0 && std::chrono::steady_clock::now() - established_ < kShortLived)) {
    ++shortLived_;
  } else {
    shortLived_ = 0;
  }
  splitFailing_ = split_failed;
  // The same failure on every reconnection differs only in the local port. A reception ended by
  // the client's own close (Stop, a new Start, a script's client.close) is no read failure.
  int repeated = 0;
  const std::string local = conn ? conn->LocalAddress() : std::string();
  if (stop.error && !closed_.load() &&
      AdmitLine("read " + WithoutText(stop.error.Text(), local), &repeated)) {
    auto s = tcp::TcpClientErrSuggest(stop.error);
    auto line = s.code != 1 ? logger::WithContext(logger::NewErrorContext(
                                  logger::NewModuleContext(loggerCtx_, "数据解析"), s.error))
                            : log;
    line.Errorf("读取数据: 设备表=%s,服务端=%s. 读取数据失败, %+v%s", table, remote, s.error,
                RepeatNote(repeated));
  }
  if (stop.error && !closed_.load()) stats_->NoteError(tcp::TcpClientErrSuggest(stop.error).error);
  stats_->SetState(metrics::LinkState::kDown);
  log.Infof("读取数据: 设备表=%s,服务端=%s. 停止接收数据", table, remote);
  if (conn) (void)conn->Close();
  {
    std::lock_guard<std::mutex> lk(connMu_);
    if (conn_ == conn) conn_.reset();
  }
  const uint64_t gen = gen_;
  onConnectionStateChange(false);
  if (gen != gen_) return;
  CancelTimers();
  int32_t expected = kConnected;
  if (state_.load() == kStopped || !state_.compare_exchange_strong(expected, kStarted))
    return FinishConnectTask();
  // The next run of the connect task, after the loop's other work.
  loop_->Post([self = shared_from_this(), gen] {
    if (self->gen_ == gen) self->BeginConnect();
  });
}

tcp::SplitStep TcpClient::splitFunc(std::span<const uint8_t> data, bool ended) {
  // Loggers are built only on the paths that write: this runs once per packet.
  auto log = [this] {
    return logger::WithContext(logger::NewModuleContext(loggerCtx_, "数据拆包"));
  };
  const std::string& table = modelConf_.id;
  bool debug = logger::ProcessEnabled(logger::Level::kDebug);
  if (debug)
    log().Debugf("拆包处理: 设备表=%s,服务端=%s. 接收到数据, %+v", table, address_, ByteList(data));

  SplitAnswer answer = metrics::TimeScriptCall(
      metrics::Handler::kSplit, [&] { return CallSplitHandler(*splitVM_, data, debug); });
  if (answer.kind == SplitAnswer::kFailed) {
    // A call ended by the client's own shutdown is no failure of the script or the data.
    if (!closed_.load()) {
      CountScriptError(metrics::Handler::kSplit, answer.error);
      splitVM_->RenewIfOverBound();
      int repeated = 0;
      if (AdmitLine("split " + answer.error.Text(), &repeated))
        log().Errorf(
            "拆包处理: 设备表=%s,服务端=%s. 执行数据拆分包脚本失败, 接收到的数据为 %+v, %+v%s",
            table, address_, ByteList(data), answer.error, RepeatNote(repeated));
      splitFailed_ = true;
    }
    return tcp::SplitStep::Fail(answer.error);
  }
  if (debug)
    log().Debugf("拆包处理: 设备表=%s,服务端=%s. 接收到的数据为 %+v, 拆包脚本返回值为, %+v", table,
                 address_, ByteList(data), answer.shown);

  auto no_result = [&] { return ended ? tcp::SplitStep::End() : tcp::SplitStep::Wait(); };
  if (answer.kind == SplitAnswer::kDrop) return tcp::SplitStep::Advance(answer.drop);
  if (answer.kind != SplitAnswer::kPacket) return no_result();
  const int64_t start = answer.start, length = answer.length, next = answer.next;
  if (start < 0 || length <= 0 || next <= 0) return no_result();
  const int64_t L = static_cast<int64_t>(data.size());
  if (start <= L && length <= L - start && next <= L)
    return tcp::SplitStep::Packet(next, static_cast<size_t>(start), static_cast<size_t>(length));
  splitFailed_ = true;
  return tcp::SplitStep::Fail(Error::New(Sprintf("拆包失败, 拆包结果 %v 超出数据长度 %d",
                                                 Sprintf("&{%d %d %d}", start, length, next), L)));
}

void TcpClient::processPacket(std::span<const uint8_t> packet) {
  auto log = [this] {
    return logger::WithContext(logger::NewModuleContext(loggerCtx_, "数据解析"));
  };
  const std::string& table = modelConf_.id;
  stats_->packets.Add();
  ++packets_;
  std::string remote = RemoteAddress();
  const bool debug = logger::ProcessEnabled(logger::Level::kDebug);
  if (debug) {
    log().Debugf("读取数据: 设备表=%s,服务端=%s. 接收到数据 %+v", table, remote, ByteList(packet));
    log().Debugf("读取数据: 设备表=%s,服务端=%s. 接收到数据, %s", table, remote, ByteText(packet));
  }
  std::vector<entity::Point> points;
  if (Error err = parse(packet, &points)) {
    if (closed_.load()) return;
    int repeated = 0;
    if (AdmitLine("packet " + err.Text(), &repeated))
      log().Errorf("读取数据: 设备表=%s,服务端=%s. 脚本处理数据包失败, 数据为 %+v, %+v%s", table,
                   remote, ByteList(packet), err, RepeatNote(repeated));
    return;
  }
  if (points.empty()) {
    if (debug)
      log().Debugf("读取数据: 设备表=%s,服务端=%s. 脚本处理数据未返回有效数据, 数据为 %+v", table,
                   remote, ByteList(packet));
    return;
  }
  // The connection's table and group log fields are the ones point writing sets: handed over
  // with them, it need not copy the fields for every point.
  for (const auto& p : points) {
    if (Error err = clientCtx_->output->WritePoints(loggerCtx_, p)) {
      stats_->publish_failures.Add();
      log().Errorf("读取数据: 设备表=%s,服务端=%s. 发送实时数据失败, 发送内容为 %v, %+v", table,
                   remote, Sprintf("{%s %s %d fields}", p.table, p.id, p.fields.size()), err);
    } else {
      stats_->points_published.Add();
    }
  }
}

Error TcpClient::parse(std::span<const uint8_t> packet, std::vector<entity::Point>* points) {
  auto log = [this] {
    return logger::WithContext(logger::NewModuleContext(loggerCtx_, "数据解析"));
  };
  const std::string& table = modelConf_.id;
  const bool debug = logger::ProcessEnabled(logger::Level::kDebug);
  ParseAnswer answer = metrics::TimeScriptCall(
      metrics::Handler::kParse, [&] { return CallParseHandler(*parseVM_, packet, debug); });
  switch (answer.kind) {
    case ParseAnswer::kFailed:
      if (!closed_.load()) {
        CountScriptError(metrics::Handler::kParse, answer.error);
        parseVM_->RenewIfOverBound();
        int repeated = 0;
        if (AdmitLine("parse " + answer.error.Text(), &repeated))
          log().Errorf("数据解析: 设备表=%s,服务端=%s. 执行数据处理脚本失败, data = %+v, %+v%s",
                       table, address_, ByteList(packet), answer.error, RepeatNote(repeated));
      }
      return answer.error;
    case ParseAnswer::kNothing:
      if (debug)
        log().Debugf(
            "数据解析: 设备表=%s,服务端=%s. 数据处理脚本返回值不是个有效的对象, 不处理, data = "
            "%+v, result = %+v",
            table, address_, ByteList(packet), answer.shown);
      return Error();
    case ParseAnswer::kBadValue: {
      CountScriptError(metrics::Handler::kParse, answer.error);
      int repeated = 0;
      if (AdmitLine("result " + answer.error.Text(), &repeated))
        log().Errorf(
            "数据解析: 设备表=%s,服务端=%s. 数据处理脚本返回值不是个有效的对象, data = %+v, "
            "result = %+v, %+v%s",
            table, address_, ByteList(packet), answer.shown, answer.error, RepeatNote(repeated));
      return Error::Wrap(Sprintf("数据处理脚本返回结果不是个有效的对象, %+v", answer.error),
                         answer.error);
    }
    case ParseAnswer::kRecords:
      stats_->records.Add(answer.records.size());
      break;
  }
  const std::vector<records::ParsedRecord>& records = answer.records;
  if (records.empty()) {
    if (debug)
      log().Debugf(
          "数据解析: 设备表=%s,服务端=%s. 数据处理脚本返回结果为空, data = %+v, result = %+v",
          table, address_, ByteList(packet), answer.shown);
    return Error();
  }
  std::vector<RecordOutcome> outcomes;
  std::shared_ptr<const DeviceMgr> devices = clientCtx_->deviceMgr.get();
  std::vector<entity::Point> made = RecordsToPoints(table, *devices, records, &outcomes);
  size_t next = 0;
  for (size_t i = 0; i < records.size(); ++i) {
    const records::ParsedRecord& r = records[i];
    const RecordOutcome& o = outcomes[i];
    switch (o.kind) {
      case RecordOutcome::kEmptyId:
        log().Warnf("数据解析: 设备表=%s,服务端=%s. 脚本返回结果中的 id 字段为空, result = %v",
                    table, address_, ShowRecord(r));
        continue;
      case RecordOutcome::kUnknownDevice:
        log().Warnf("数据解析: 设备表=%s,服务端=%s. 未找到自定义标识为 '%s' 的设备", table,
                    address_, o.id);
        continue;
      case RecordOutcome::kEmptyValues:
        log().Warnf("数据解析: 设备表=%s,服务端=%s. 脚本返回结果中的 values 为空, result = %+v",
                    table, address_, ShowRecord(r));
        continue;
      case RecordOutcome::kNoTag:
      case RecordOutcome::kPoint:
        break;
    }
    if (debug)
      log().Debugf("数据解析: 设备表=%s,设备=%s,服务端=%s. %+v", table, o.id, address_,
                   ShowTags(o.device->config.tags));
    if (o.kind == RecordOutcome::kNoTag) {
      log().Warnf(
          "数据解析: 设备表=%s,设备=%s,服务端=%s. 未在平台中找到 values 字段中对应的数据点, "
          "请检查数据点标识是否一致并且在平台添加数据后重启驱动. %+v",
          table, o.id, address_, ShowRecord(r));
      continue;
    }
    entity::Point& point = made[next++];
    if (debug) {
      std::string shown;
      for (const auto& f : point.fields) shown += (shown.empty() ? "" : " ") + f.tag.id;
      log().Debugf("数据解析: 设备表=%s,设备=%s,服务端=%s. 最终有效数据点为 %+v", table, o.id,
                   address_, "[" + shown + "]");
    }
    points->push_back(std::move(point));
  }
  return Error();
}

}  // namespace tcd
