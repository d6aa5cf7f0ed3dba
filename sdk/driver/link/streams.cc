// The seven request streams: each thread keeps one stream open on the current connection and
// starts one thread per request it receives.

#include <exception>
#include <mutex>

#include "logger/log_context.h"
#include "logger/logger.h"
#include "sdk/driver/entity/command.h"
#include "sdk/driver/link/grpc_result.h"
#include "sdk/driver/link/instance.h"
#include "sdk/driver/link/manager_link_impl.h"
#include "sdk/driver/link/stream_identity.h"
#include "sdk/utils/format.h"

namespace tcd::link {
namespace {

// One open stream. Request threads answer on it concurrently, so sends are serialised, one whole
// message at a time; once the send side is closed nothing more reaches gRPC (a write after
// WritesDone aborts the process there).
template <class Out, class In>
struct OpenStream {
  // Declared before rw so that it is destroyed after it: the stream must not outlive its context.
  // The Connection's set holds a second reference while the call is tracked.
  std::shared_ptr<grpc::ClientContext> call = std::make_shared<grpc::ClientContext>();
  std::unique_ptr<grpc::ClientReaderWriter<Out, In>> rw;
  // Guards writes and send_closed. Read does not take it, since gRPC allows one reader and one
  // writer at the same time and a blocked Read would hold up the answers.
  std::mutex write_mu;
  bool send_closed = false;

  Error Send(const Out& message) {
    std::lock_guard<std::mutex> lock(write_mu);
    // The flag is tested first so that Write is not reached after WritesDone; a closed send side
    // and a broken stream both come back as EOF.
    if (send_closed || !rw->Write(message)) return Error::New("EOF");
    return Error();
  }

  bool CloseSend() {
    std::lock_guard<std::mutex> lock(write_mu);
    if (send_closed) return true;
    // Set under the lock that Send takes, so an answer waiting for the lock finds the side closed.
    // A repeated CloseSend returns true without a second WritesDone.
    send_closed = true;
    return rw->WritesDone();
  }
};

// The failure that escaped a driver operation, as an error value. Logged at once, with the call
// stack where the text came from an exception object.
Error CaughtFailure(const CallContext& ctx) {
  std::string text;
  bool is_error = false;
  try {
    // Rethrows the exception being handled to sort it by type, so this may be called only inside a
    // catch block; elsewhere the bare throw ends the process.
    throw;
  } catch (const std::exception& e) {
    text = e.what();
    is_error = true;
  } catch (const std::string& s) {
    text = s;
  } catch (const char* s) {
    text = s ? s : "<nil>";
  } catch (...) {
    text = "unknown exception";
  }
  Error err = Error::New(text);
  if (is_error) {
    logger::WithContext(ctx).Errorf("%+v", Error::WithStack(err));
  } else {
    logger::WithContext(ctx).Errorf("%s", text);
  }
  return err;
}

// Items are joined by single spaces inside brackets: a and b give [a b], an empty list gives [].
std::string FormatList(const std::vector<std::string>& items) {
  std::string out = "[";
  for (size_t i = 0; i < items.size(); ++i) {
    if (i > 0) out += ' ';
    out += items[i];
  }
  return out + "]";
}

}  // namespace

void ManagerLink::Impl::startSteam(const CallContext& conn_ctx) {
  struct Label {
    const char* module;
    Error (ManagerLink::Impl::*serve)(const CallContext&);
  };
  // The number of entries must equal kRequiredStreams: with fewer, the health check would find
  // streams missing and drop every connection.
  static constexpr Label kStreams[] = {
      {"Schema", &Impl::SchemaStream},         {"启动驱动", &Impl::StartStream},
      {"执行指令", &Impl::RunStream},          {"写数据点", &Impl::WriteTagStream},
      {"批量执行指令", &Impl::BatchRunStream}, {"调试", &Impl::DebugStream},
      {"Http代理", &Impl::HttpProxyStream},
  };
  for (const Label& label : kStreams) {
    stream_tasks_.Spawn([this, conn_ctx, label] {
      for (;;) {
        if (conn_ctx.Done()) {
          logger::WithContext(conn_ctx).Infof("通过上下文关闭stream检查");
          return;
        }
        // The open stream ends when the connection closes, not with the cancellation.
        CallContext stream_ctx =
            logger::NewModuleContext(WithGroup(conn_ctx.WithoutCancel()), label.module);
        // Already logged by the stream itself.
        (void)(this->*label.serve)(stream_ctx);
        // Reached after each end of a stream, clean or not, so a manager that refuses streams is
        // not asked again at once.
        conn_ctx.SleepFor(config_->driver_grpc.wait_time);
      }
    });
  }
}

// Runs one stream from opening to its end and does not return success: a clean end comes back as
// EOF. open is the stub method that starts the call; handle gets each request on this thread and
// has to return soon, because the next Read waits for it.
template <class Out, class In, class Open, class Handle>
Error ManagerLink::Impl::ServeStream(const CallContext& stream_ctx, const char* prefix, Open open,
                                     Handle handle) {
  logger::Logger log = logger::WithContext(stream_ctx);
  log.Infof("%s: 启动stream", prefix);
  Error err = [&]() -> Error {
    std::shared_ptr<Connection> conn = Current();
    if (!conn) return Error::New("driver manager not connected");
    if (Error e = conn->WaitReady()) return e;
    auto stream = std::make_shared<OpenStream<Out, In>>();
    // Metadata goes out when the call starts, so it must be on the context before the stub method
    // below runs.
    const CallContext identified = WithStreamIdentity(stream_ctx, *config_);
    for (const auto& [key, value] : identified.OutgoingMetadata()) {
      stream->call->AddMetadata(key, value);
    }
    // Tracked before opening, so a Close at this point either cancels the call or makes Track
    // refuse it. Without tracking, the Read loop could stay blocked after the connection is
    // closed.
    if (!conn->Track(stream->call)) return ClosingError();
    stream->rw = (conn->stub().*open)(stream->call.get());
    log.Infof("%s: stream连接成功", prefix);
    stream_count_.fetch_add(1);
    In request;
    // Read blocks until a message arrives and returns false when the manager ends the stream, the
    // call fails or Connection::Close cancels it.
    while (stream->rw->Read(&request)) {
      handle(stream, std::move(request));
      request = In();
    }
    stream_count_.fetch_sub(1);
    // Request threads may still hold the stream. CloseSend waits for a write in progress and makes
    // later sends return EOF, so none runs alongside or after Finish.
    bool closed = stream->CloseSend();
    grpc::Status status = stream->rw->Finish();
    conn->Untrack(stream->call);
    if (!closed && status.ok()) {
      logger::WithContext(logger::NewErrorContext(stream_ctx, Error::New("EOF")))
          .Errorf("%s: stream关闭错误", prefix);
    }
    // A manager that ends the stream cleanly reads as the end of input.
    return status.ok() ? Error::New("EOF") : StatusError(status);
  }();
  if (err) {
    logger::WithContext(logger::NewErrorContext(stream_ctx, err))
        .Errorf("%s: stream创建错误", prefix);
  }
  return err;
}

// Handlers pass a base context derived from Background, so neither the end of the stream nor Stop
// cancels the operation; its own timeout does. The timeout is only visible through ctx: an
// operation that overruns is not interrupted here, and its answer is sent once it returns.
void ManagerLink::Impl::SpawnRequest(CallContext base, const char* send_failure, DebugLine debug,
                                     RequestOp op, Sender send) {
  request_tasks_.Spawn([this, base = std::move(base), send_failure, debug = std::move(debug),
                        op = std::move(op), send = std::move(send)] {
    auto [ctx, cancel] = base.WithTimeout(config_->driver_grpc.timeout);
    logger::Logger log = logger::WithContext(ctx);
    if (debug && log.Enabled(logger::Level::kDebug)) debug(log);
    nlohmann::json result;
    Error err;
    // An exception must not get past this point, or the manager would receive no answer; it
    // becomes an error envelope like any returned error.
    try {
      err = op(ctx, &result);
    } catch (...) {
      err = CaughtFailure(ctx);
    }
    if (Error send_err = send(EncodeOutcome(err, std::move(result)))) {
      logger::WithContext(logger::NewErrorContext(ctx, send_err)).Errorf("%s", send_failure);
    }
    cancel();
  });
}

Error ManagerLink::Impl::SchemaStream(const CallContext& ctx) {
  using Stream = OpenStream<driver::SchemaResult, driver::SchemaRequest>;
  return ServeStream<driver::SchemaResult, driver::SchemaRequest>(
      ctx, "schema", &driver::DriverService::Stub::SchemaStream,
      [this](const std::shared_ptr<Stream>& stream, driver::SchemaRequest request) {
        SpawnRequest(
            WithGroup(logger::NewModuleContext(CallContext::Background(), "Schema")),
            "schema: 配置返回到驱动管理错误",
            [](const logger::Logger& log) { log.Debugf("schema: 接收到查询请求"); },
            [this](const CallContext& c, nlohmann::json* result) {
              std::string schema;
              Error err = driver_->Schema(c, *app_, &schema);
              // The schema text is stored as one JSON string and is not parsed. On an error result
              // stays null.
              if (!err) *result = schema;
              return err;
            },
            [stream, id = request.request()](const std::string& envelope) {
              driver::SchemaResult answer;
              // Answers leave in the order the operations finish, so the request id is echoed to
              // match each one to its request.
              answer.set_request(id);
              answer.set_message(envelope);
              return stream->Send(answer);
            });
      });
}

Error ManagerLink::Impl::StartStream(const CallContext& ctx) {
  using Stream = OpenStream<driver::StartResult, driver::StartRequest>;
  return ServeStream<driver::StartResult, driver::StartRequest>(
      ctx, "start", &driver::DriverService::Stub::StartStream,
      [this](const std::shared_ptr<Stream>& stream, driver::StartRequest request) {
        auto answer = [stream, id = request.request()](const std::string& envelope) {
          driver::StartResult result;
          result.set_request(id);
          result.set_message(envelope);
          return stream->Send(result);
        };
        // Done here on the receive loop, so the tables and the group are in place before the
        // next request of this stream is read.
        CallContext start_ctx = logger::NewModuleContext(CallContext::Background(), "启动驱动");
        logger::WithContext(start_ctx).Debugf("start: 接收到开始请求");
        Instance instance;
        // A config that cannot be decoded is answered at once; log level, group id and tables keep
        // their former values and the driver is not started.
        if (Error err = DecodeInstance(request.config(), &instance)) {
          if (Error send_err = answer(EncodeOutcome(err, nullptr))) {
            logger::WithContext(logger::NewErrorContext(start_ctx, send_err))
                .Errorf("start: 解析配置的错误返回到驱动管理错误");
          }
          return;
        }
        // debug is optional: true sets level 5, false sets 4, and an absent value leaves the level
        // alone.
        if (instance.debug) logger::SetLevel(*instance.debug ? 5 : 4);
        // An empty group id does not clear the one stored earlier. The context is given its group
        // after this store, so the start operation runs under the new id.
        if (!instance.group_id.empty()) config_->group_id.Store(instance.group_id);
        start_ctx = WithGroup(start_ctx);
        // Filled before the request thread starts, so the driver's Start can already resolve
        // tables for its own writes.
        tables_.Reset(instance);
        SpawnRequest(
            start_ctx, "start: 启动驱动结果返回到驱动管理错误", nullptr,
            [this, config = request.config()](const CallContext& c, nlohmann::json*) {
              // The driver gets the config text as received, not the decoded Instance. The result
              // argument is left unused, so a successful start is encoded with null.
              return driver_->Start(c, *app_, config);
            },
            answer);
      });
}

Error ManagerLink::Impl::RunStream(const CallContext& ctx) {
  using Stream = OpenStream<driver::RunResult, driver::RunRequest>;
  return ServeStream<driver::RunResult, driver::RunRequest>(
      ctx, "执行指令", &driver::DriverService::Stub::RunStream,
      [this](const std::shared_ptr<Stream>& stream, driver::RunRequest request) {
        // Copies what is needed out of the request, since it is destroyed when this handler
        // returns while the operation runs on. The values are positional and must follow the field
        // order of entity::Command.
        entity::Command command{request.tableid(), request.id(), request.serialno(),
                                request.command()};
        SpawnRequest(
            WithGroup(logger::NewTDMContext(CallContext::Background(), command.table, command.id,
                                            "执行指令")),
            "执行指令: 执行指令结果返回到驱动管理错误",
            [command](const logger::Logger& log) {
              log.Debugf("执行指令: 设备表=%s,设备=%s,指令=%s", command.table, command.id,
                         command.command);
            },
            [this, command](const CallContext& c, nlohmann::json* result) {
              return driver_->Run(c, *app_, command, result);
            },
            [stream, id = request.request()](const std::string& envelope) {
              driver::RunResult answer;
              answer.set_request(id);
              answer.set_message(envelope);
              return stream->Send(answer);
            });
      });
}

// Shares its message types with RunStream; the stub method and the driver's WriteTag are what set
// it apart.
Error ManagerLink::Impl::WriteTagStream(const CallContext& ctx) {
  using Stream = OpenStream<driver::RunResult, driver::RunRequest>;
  return ServeStream<driver::RunResult, driver::RunRequest>(
      ctx, "写数据点", &driver::DriverService::Stub::WriteTagStream,
      [this](const std::shared_ptr<Stream>& stream, driver::RunRequest request) {
        entity::Command command{request.tableid(), request.id(), request.serialno(),
                                request.command()};
        SpawnRequest(
            WithGroup(logger::NewTDMContext(CallContext::Background(), command.table, command.id,
                                            "写数据点")),
            "写数据点: 写数据点执行结果返回到驱动管理错误",
            [command](const logger::Logger& log) {
              log.Debugf("写数据点: 设备表=%s,设备=%s,指令=%s", command.table, command.id,
                         command.command);
            },
            [this, command](const CallContext& c, nlohmann::json* result) {
              return driver_->WriteTag(c, *app_, command, result);
            },
            [stream, id = request.request()](const std::string& envelope) {
              driver::RunResult answer;
              answer.set_request(id);
              answer.set_message(envelope);
              return stream->Send(answer);
            });
      });
}

Error ManagerLink::Impl::BatchRunStream(const CallContext& ctx) {
  using Stream = OpenStream<driver::BatchRunResult, driver::BatchRunRequest>;
  return ServeStream<driver::BatchRunResult, driver::BatchRunRequest>(
      ctx, "批量执行指令", &driver::DriverService::Stub::BatchRunStream,
      [this](const std::shared_ptr<Stream>& stream, driver::BatchRunRequest request) {
        // One request can name several devices; they go to the driver in a single call and produce
        // one envelope for the whole batch.
        entity::BatchCommand command{
            request.tableid(), std::vector<std::string>(request.id().begin(), request.id().end()),
            request.serialno(), request.command()};
        CallContext base = logger::NewTableContext(
            WithGroup(logger::NewModuleContext(CallContext::Background(), "批量执行指令")),
            command.table);
        SpawnRequest(
            base, "批量执行指令: 批量执行指令结果返回到驱动管理错误",
            [command](const logger::Logger& log) {
              log.Debugf("批量执行指令: 设备表=%s,设备=%+v,指令=%s", command.table,
                         FormatList(command.ids), command.command);
            },
            [this, command](const CallContext& c, nlohmann::json* result) {
              return driver_->BatchRun(c, *app_, command, result);
            },
            [stream, id = request.request()](const std::string& envelope) {
              driver::BatchRunResult answer;
              answer.set_request(id);
              answer.set_message(envelope);
              return stream->Send(answer);
            });
      });
}

// Debug is the message type in both directions, so the envelope goes back in the same data field
// that carried the request.
Error ManagerLink::Impl::DebugStream(const CallContext& ctx) {
  using Stream = OpenStream<driver::Debug, driver::Debug>;
  return ServeStream<driver::Debug, driver::Debug>(
      ctx, "调试", &driver::DriverService::Stub::DebugStream,
      [this](const std::shared_ptr<Stream>& stream, driver::Debug request) {
        SpawnRequest(
            WithGroup(logger::NewModuleContext(CallContext::Background(), "调试")),
            "调试: 调试结果返回到驱动管理错误",
            [data = request.data()](const logger::Logger& log) {
              log.Debugf("调试: 请求数据=%s", data);
            },
            [this, data = request.data()](const CallContext& c, nlohmann::json* result) {
              return driver_->Debug(c, *app_, data, result);
            },
            [stream, id = request.request()](const std::string& envelope) {
              driver::Debug answer;
              answer.set_request(id);
              answer.set_data(envelope);
              return stream->Send(answer);
            });
      });
}

Error ManagerLink::Impl::HttpProxyStream(const CallContext& ctx) {
  using Stream = OpenStream<driver::HttpProxyResult, driver::HttpProxyRequest>;
  return ServeStream<driver::HttpProxyResult, driver::HttpProxyRequest>(
      ctx, "httpProxy", &driver::DriverService::Stub::HttpProxyStream,
      [this](const std::shared_ptr<Stream>& stream, driver::HttpProxyRequest request) {
        // The three lambdas below share one copy of the message, which is not changed after this
        // point and lives until the last of them is gone.
        auto shared = std::make_shared<driver::HttpProxyRequest>(std::move(request));
        SpawnRequest(
            WithGroup(logger::NewModuleContext(CallContext::Background(), "Http代理")),
            "httpProxy: 请求结果返回到驱动管理错误",
            [shared](const logger::Logger& log) {
              log.Debugf("httpProxy: type=%s,header=%s,请求数据=%s", shared->type(),
                         shared->headers(), shared->data());
            },
            [this, shared](const CallContext& c, nlohmann::json* result) {
              HeaderMap headers;
              // Decoded on the request thread, so bad headers are answered as an error for this
              // request alone and the driver is not called.
              if (Error err = DecodeHttpHeaders(shared->headers(), &headers)) {
                return Error::Wrap(Sprintf("httpProxy流错误:%v", err), err);
              }
              return driver_->HttpProxy(c, *app_, shared->type(), headers, shared->data(), result);
            },
            [stream, shared](const std::string& envelope) {
              driver::HttpProxyResult answer;
              answer.set_request(shared->request());
              answer.set_data(envelope);
              return stream->Send(answer);
            });
      });
}

}  // namespace tcd::link
