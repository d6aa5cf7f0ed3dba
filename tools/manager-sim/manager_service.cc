/*
 * Serves the driver's side streams and unary calls over gRPC, and lets other threads push requests
 * down whichever streams the driver has open. A stream handler publishes its stream pointer under
 * mu_, prints answers until reading ends, then takes the pointer back before returning. The Send
 * methods write through that pointer while holding mu_, so a stream cannot end under them and
 * writes do not overlap. The condition variable wakes senders waiting for a stream, for the first
 * Start answer or for shutdown. The configuration text is shared too: it goes out with Start and
 * is searched for table records.
 */
#include "tools/manager-sim/manager_service.h"

#include <nlohmann/json.hpp>

namespace tcd::manager_sim {
namespace {

// The driver sends its identity as lowercase hex of the UTF-8 bytes; anything else is shown as
// it came.
std::string HexDecode(std::string_view hex) {
  // Gives the value of one hex digit, or -1 so that the caller can fall back to the raw text.
  auto digit = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  };
  if (hex.size() % 2 != 0) return std::string(hex);
  std::string out;
  // Two digits make one byte: "6d31" gives 6*16+13=109 and 3*16+1=49, which is "m1". An odd length
  // or a single bad digit returns the whole input unchanged, never a half-decoded string.
  for (size_t i = 0; i < hex.size(); i += 2) {
    int hi = digit(hex[i]), lo = digit(hex[i + 1]);
    if (hi < 0 || lo < 0) return std::string(hex);
    out.push_back(static_cast<char>(hi * 16 + lo));
  }
  return out;
}

// Looks a key up in the call's metadata; gRPC keys are lowercase, so callers must pass them that
// way. A missing key gives an empty string. The value is not null-terminated, hence the explicit
// size.
std::string Metadata(grpc::ServerContext* ctx, const char* key) {
  const auto& md = ctx->client_metadata();
  auto it = md.find(key);
  if (it == md.end()) return "";
  return HexDecode(std::string_view(it->second.data(), it->second.size()));
}

// Payloads are printed on one line whatever they hold.
std::string OneLine(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    if (c == '\n') {
      out += "\\n";
    } else if (c == '\r') {
      out += "\\r";
    } else {
      out.push_back(c);
    }
  }
  return out;
}

void Accept(driver::Response* response) {
  response->set_status(true);
  response->set_code(200);
  response->set_info("ok");
}

}  // namespace

// Cuts at the first three commas only, so the JSON may hold commas of its own:
// t1,d1,s1,{"a":1,"b":2} leaves {"a":1,"b":2} as the command. On failure *error is set and *out is
// left untouched.
bool ParseRunCommand(std::string_view text, RunCommand* out, std::string* error) {
  std::string_view parts[3];
  for (auto& part : parts) {
    size_t comma = text.find(',');
    if (comma == std::string_view::npos) {
      *error = "want table,device,serialNo,commandJSON";
      return false;
    }
    part = text.substr(0, comma);
    text.remove_prefix(comma + 1);
  }
  while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.remove_suffix(1);
  // The serial number may be empty, as in "t1,d1,,{}"; the other three parts may not.
  if (parts[0].empty() || parts[1].empty() || text.empty()) {
    *error = "table, device and command must not be empty";
    return false;
  }
  // accept() only checks the syntax and does not throw; the command is passed on as the text that
  // was typed, not re-serialized.
  if (!nlohmann::json::accept(text)) {
    *error = "the command is not valid JSON: " + std::string(text);
    return false;
  }
  *out = RunCommand{std::string(parts[0]), std::string(parts[1]), std::string(parts[2]),
                    std::string(text)};
  return true;
}

ManagerService::ManagerService(std::string config, Printer print)
    : config_(std::move(config)), print_(std::move(print)) {}

// Handlers and senders print from different threads, and print_mu_ keeps their lines from mixing.
// Some callers hold mu_ here, so the order is mu_ first, then print_mu_. The print callback must
// therefore not call back into methods that print or take mu_.
void ManagerService::Print(const std::string& line) {
  std::lock_guard<std::mutex> lock(print_mu_);
  print_(line);
}

// Returns true only if a Start was answered and no shutdown has begun. False means either a
// timeout or a shutdown, and the caller has to check which.
bool ManagerService::WaitStartAnswered(std::chrono::milliseconds timeout) {
  std::unique_lock<std::mutex> lock(mu_);
  // The predicate is also true on shutdown, so that waiters leave early; the flags are then tested
  // again to tell the two cases apart.
  return cv_.wait_for(lock, timeout, [this] { return start_answered_ || shutdown_.load(); }) &&
         start_answered_ && !shutdown_.load();
}

// Waits up to `wait` for the driver to open its run stream, then writes one request. True means
// the request was written, not that the driver has answered; the answer is printed later by
// RunStream.
bool ManagerService::SendRun(const RunCommand& run, std::chrono::milliseconds wait,
                             std::string* error) {
  std::unique_lock<std::mutex> lock(mu_);
  // Waiting releases mu_, which lets RunStream register its stream meanwhile. Once the wait ends,
  // mu_ is held through the Write, because gRPC allows only one outstanding write per stream.
  if (!cv_.wait_for(lock, wait, [this] { return run_stream_ != nullptr || shutdown_.load(); }) ||
      shutdown_.load()) {
    *error = "the driver has no run stream open";
    return false;
  }
  driver::RunRequest request;
  // The number is used up even if the write fails, so an id is not given out twice.
  request.set_request("run-" + std::to_string(next_run_++));
  request.set_tableid(run.table);
  request.set_id(run.device);
  request.set_serialno(run.serial_no);
  request.set_command(run.command);
  if (!run_stream_->Write(request)) {
    *error = "the run stream is closed";
    return false;
  }
  Print("run " + request.request() + " sent: table=" + run.table + " device=" + run.device +
        " serialNo=" + run.serial_no + " command=" + OneLine(run.command));
  return true;
}

// Unlike the other senders this does not wait: without an open start stream it fails at once,
// since StartStream sends a Start itself as soon as one opens.
bool ManagerService::SendStart(std::string* error) {
  std::lock_guard<std::mutex> lock(mu_);
  if (start_stream_ == nullptr) {
    *error = "the driver has no start stream open";
    return false;
  }
  if (!WriteStartLocked(start_stream_)) {
    *error = "the start stream is closed";
    return false;
  }
  return true;
}

// Nothing is sent here. The new text reaches the driver with the next Start, while FindTableData
// searches it from now on.
void ManagerService::SetConfig(std::string config) {
  std::lock_guard<std::mutex> lock(mu_);
  config_ = std::move(config);
}

// Shared sender for the streams served by Drain. `slot` points to the member holding the stream,
// not to the stream, because the member may still be null now and be filled during the wait.
// `what` only describes the request in the printed line.
template <class W, class R>
bool ManagerService::SendOn(grpc::ServerReaderWriter<W, R>** slot, const char* name, W* request,
                            const std::string& what, std::chrono::milliseconds wait,
                            std::string* error) {
  std::unique_lock<std::mutex> lock(mu_);
  if (!cv_.wait_for(lock, wait, [&] { return *slot != nullptr || shutdown_.load(); }) ||
      shutdown_.load()) {
    *error = std::string("the driver has no ") + name + " stream open";
    return false;
  }
  // Each stream name has its own counter, so debug and schema requests are numbered independently.
  // With the debug counter at 2, the next id is "debug-3".
  request->set_request(std::string(name) + "-" + std::to_string(++next_id_[name]));
  if (!(*slot)->Write(*request)) {
    *error = std::string("the ") + name + " stream is closed";
    return false;
  }
  Print(std::string(name) + " " + request->request() + " sent" + (what.empty() ? "" : ": ") + what);
  return true;
}

bool ManagerService::SendSchema(std::chrono::milliseconds wait, std::string* error) {
  driver::SchemaRequest request;
  return SendOn(&schema_stream_, "schema", &request, "", wait, error);
}

bool ManagerService::SendWriteTag(const RunCommand& run, std::chrono::milliseconds wait,
                                  std::string* error) {
  driver::RunRequest request;
  request.set_tableid(run.table);
  request.set_id(run.device);
  request.set_serialno(run.serial_no);
  request.set_command(run.command);
  return SendOn(&write_tag_stream_, "writeTag", &request,
                "table=" + run.table + " device=" + run.device + " serialNo=" + run.serial_no +
                    " command=" + OneLine(run.command),
                wait, error);
}

bool ManagerService::SendBatchRun(const BatchRunCommand& run, std::chrono::milliseconds wait,
                                  std::string* error) {
  driver::BatchRunRequest request;
  request.set_tableid(run.table);
  std::string devices;
  for (const std::string& device : run.devices) {
    request.add_id(device);
    // The request carries the ids as separate entries; the joined form, "a;b" for a and b, is only
    // for the printed line.
    devices += (devices.empty() ? "" : ";") + device;
  }
  request.set_serialno(run.serial_no);
  request.set_command(run.command);
  return SendOn(&batch_run_stream_, "batchRun", &request,
                "table=" + run.table + " devices=" + devices + " serialNo=" + run.serial_no +
                    " command=" + OneLine(run.command),
                wait, error);
}

bool ManagerService::SendDebug(const std::string& data, std::chrono::milliseconds wait,
                               std::string* error) {
  driver::Debug request;
  request.set_data(data);
  return SendOn(&debug_stream_, "debug", &request, "data=" + OneLine(data), wait, error);
}

bool ManagerService::SendHttpProxy(const HttpProxyCall& call, std::chrono::milliseconds wait,
                                   std::string* error) {
  driver::HttpProxyRequest request;
  request.set_type(call.type);
  request.set_headers(call.headers);
  request.set_data(call.data);
  return SendOn(
      &http_proxy_stream_, "httpProxy", &request,
      "type=" + call.type + " headers=" + OneLine(call.headers) + " data=" + OneLine(call.data),
      wait, error);
}

// The caller must hold mu_: it guards config_, the Start counter and the stream being written. The
// text is sent as stored, without being parsed.
bool ManagerService::WriteStartLocked(StartRW* stream) {
  driver::StartRequest request;
  request.set_request("start-" + std::to_string(next_start_++));
  request.set_config(config_);
  if (!stream->Write(request)) return false;
  Print("start " + request.request() + " sent: " + std::to_string(config_.size()) +
        " bytes of configuration");
  return true;
}

void ManagerService::Shutdown() {
  {
    // The flag is atomic, yet it is set under mu_. Otherwise a waiter could test it, find it false
    // and go to sleep just after the notification, and so sleep until its timeout.
    std::lock_guard<std::mutex> lock(mu_);
    shutdown_.store(true);
  }
  cv_.notify_all();
}

// Pairs with StreamClosed; a handler must call both, or the count of open streams drifts.
void ManagerService::StreamOpened(const char* name, grpc::ServerContext* ctx) {
  open_streams_.fetch_add(1);
  Print(std::string("stream ") + name + " opened: serviceId=" + Metadata(ctx, "serviceid") +
        " projectId=" + Metadata(ctx, "projectid") + " driverId=" + Metadata(ctx, "driverid") +
        " driverName=" + Metadata(ctx, "drivername"));
}

void ManagerService::StreamClosed(const char* name) {
  open_streams_.fetch_sub(1);
  Print(std::string("stream ") + name + " closed");
}

// Body of a stream handler: it publishes the stream in *slot, prints answers until Read fails, and
// clears the slot. `message` picks the text to print from an answer. The stream object lives only
// as long as the handler, so returning before the slot is cleared would leave senders a dangling
// pointer.
template <class W, class R, class Message>
grpc::Status ManagerService::Drain(const char* name, grpc::ServerContext* ctx,
                                   grpc::ServerReaderWriter<W, R>* rw, Message message,
                                   grpc::ServerReaderWriter<W, R>** slot) {
  StreamOpened(name, ctx);
  {
    std::lock_guard<std::mutex> lock(mu_);
    *slot = rw;
  }
  // Wakes a SendOn that is already waiting for this stream.
  cv_.notify_all();
  R answer;
  while (rw->Read(&answer)) {
    Print(std::string("answer ") + name + " " + answer.request() + " " + OneLine(message(answer)));
    answer = R();
  }
  {
    // Writers hold mu_, so none is still using the stream once it is taken away here.
    std::lock_guard<std::mutex> lock(mu_);
    // A driver that reconnects may have put a newer stream in the slot before this one ended; the
    // comparison keeps the old handler from removing it.
    if (*slot == rw) *slot = nullptr;
  }
  StreamClosed(name);
  return grpc::Status::OK;
}

grpc::Status ManagerService::HealthCheck(grpc::ServerContext*,
                                         const driver::HealthCheckRequest* request,
                                         driver::HealthCheckResponse* response) {
  // Checks come every few seconds; the first one is enough to show the driver is there.
  health_checks_.fetch_add(1);
  // exchange() hands the old value to exactly one caller as false, so the line is printed once
  // even if the first checks arrive together.
  if (!health_seen_.exchange(true)) {
    Print("health check: service=" + request->service() + " projectId=" + request->projectid() +
          " driverId=" + request->driverid());
  }
  response->set_status(driver::HealthCheckResponse::SERVING);
  return grpc::Status::OK;
}

grpc::Status ManagerService::Event(grpc::ServerContext*, const driver::Request* request,
                                   driver::Response* response) {
  Print("event " + OneLine(request->data()));
  Accept(response);
  return grpc::Status::OK;
}

grpc::Status ManagerService::CommandLog(grpc::ServerContext*, const driver::Request* request,
                                        driver::Response* response) {
  Print("command log " + OneLine(request->data()));
  Accept(response);
  return grpc::Status::OK;
}

grpc::Status ManagerService::UpdateTableData(grpc::ServerContext*, const driver::Request* request,
                                             driver::Response* response) {
  Print("table data update " + OneLine(request->data()));
  // The record as updated: here simply the fields that were sent.
  nlohmann::json body = nlohmann::json::parse(request->data(), nullptr, false);
  // Parsing was told not to throw, so bad input gives a value that is not an object and the result
  // is {}. A body of {"data":{"x":1}} gives {"x":1}.
  nlohmann::json data =
      body.is_object() && body.contains("data") ? body["data"] : nlohmann::json::object();
  Accept(response);
  response->set_result(data.dump());
  return grpc::Status::OK;
}

grpc::Status ManagerService::FindTableData(grpc::ServerContext*,
                                           const driver::TableDataRequest* request,
                                           driver::Response* response) {
  // Devices are looked up in the instance configuration, the only records this manager has.
  std::string text;
  {
    // Copied so that parsing and searching run without mu_, and a concurrent SetConfig cannot
    // change the text midway.
    std::lock_guard<std::mutex> lock(mu_);
    text = config_;
  }
  nlohmann::json config = nlohmann::json::parse(text, nullptr, false);
  if (config.is_object() && config["tables"].is_array()) {
    for (const auto& table : config["tables"]) {
      if (!table.is_object() || !table["devices"].is_array()) continue;
      // An empty table id in the request means that every table is searched; the first device with
      // the wanted id wins.
      if (!request->tableid().empty() && table.value("id", "") != request->tableid()) continue;
      for (const auto& device : table["devices"]) {
        if (device.is_object() && device.value("id", "") == request->tabledataid()) {
          Print("table data find table=" + request->tableid() + " id=" + request->tabledataid() +
                ": found");
          Accept(response);
          response->set_result(device.dump());
          return grpc::Status::OK;
        }
      }
    }
  }
  Print("table data find table=" + request->tableid() + " id=" + request->tabledataid() +
        ": not found");
  // A missing record is reported inside the response; the RPC itself still succeeds.
  response->set_status(false);
  response->set_code(404);
  response->set_info("record not found");
  return grpc::Status::OK;
}

grpc::Status ManagerService::SchemaStream(
    grpc::ServerContext* ctx,
    grpc::ServerReaderWriter<driver::SchemaRequest, driver::SchemaResult>* stream) {
  // The lambda names the field that holds the answer text: message() here, data() for the debug
  // and HTTP proxy streams.
  return Drain(
      "schema", ctx, stream, [](const driver::SchemaResult& r) { return r.message(); },
      &schema_stream_);
}

// Has its own loop because, unlike Drain, it must write a Start before reading and note the
// answers.
grpc::Status ManagerService::StartStream(grpc::ServerContext* ctx, StartRW* stream) {
  StreamOpened("start", ctx);
  {
    std::lock_guard<std::mutex> lock(mu_);
    start_stream_ = stream;
    // A failed write is only reported: the read loop below then ends by itself and the usual
    // cleanup runs.
    if (!WriteStartLocked(stream)) Print("start: the stream closed before the request was sent");
  }
  driver::StartResult answer;
  while (stream->Read(&answer)) {
    Print("answer start " + answer.request() + " " + OneLine(answer.message()));
    {
      std::lock_guard<std::mutex> lock(mu_);
      // Any answer counts, whatever it says. The flag is not cleared when the stream closes, so it
      // stays set across reconnects.
      start_answered_ = true;
    }
    cv_.notify_all();
    answer = driver::StartResult();
  }
  {
    std::lock_guard<std::mutex> lock(mu_);
    if (start_stream_ == stream) start_stream_ = nullptr;
  }
  StreamClosed("start");
  return grpc::Status::OK;
}

// Follows the same steps as Drain, with run_stream_ as the slot that SendRun waits for; a newer
// run stream replaces an older one.
grpc::Status ManagerService::RunStream(grpc::ServerContext* ctx, RunRW* stream) {
  StreamOpened("run", ctx);
  {
    std::lock_guard<std::mutex> lock(mu_);
    run_stream_ = stream;
  }
  cv_.notify_all();
  driver::RunResult answer;
  while (stream->Read(&answer)) {
    Print("answer run " + answer.request() + " " + OneLine(answer.message()));
    answer = driver::RunResult();
  }
  {
    // Writers hold mu_, so none is still using the stream once it is taken away here.
    std::lock_guard<std::mutex> lock(mu_);
    if (run_stream_ == stream) run_stream_ = nullptr;
  }
  StreamClosed("run");
  return grpc::Status::OK;
}

grpc::Status ManagerService::WriteTagStream(grpc::ServerContext* ctx, RunRW* stream) {
  return Drain(
      "writeTag", ctx, stream, [](const driver::RunResult& r) { return r.message(); },
      &write_tag_stream_);
}

grpc::Status ManagerService::BatchRunStream(
    grpc::ServerContext* ctx,
    grpc::ServerReaderWriter<driver::BatchRunRequest, driver::BatchRunResult>* stream) {
  return Drain(
      "batchRun", ctx, stream, [](const driver::BatchRunResult& r) { return r.message(); },
      &batch_run_stream_);
}

grpc::Status ManagerService::DebugStream(
    grpc::ServerContext* ctx, grpc::ServerReaderWriter<driver::Debug, driver::Debug>* stream) {
  return Drain(
      "debug", ctx, stream, [](const driver::Debug& r) { return r.data(); }, &debug_stream_);
}

grpc::Status ManagerService::HttpProxyStream(
    grpc::ServerContext* ctx,
    grpc::ServerReaderWriter<driver::HttpProxyRequest, driver::HttpProxyResult>* stream) {
  return Drain(
      "httpProxy", ctx, stream, [](const driver::HttpProxyResult& r) { return r.data(); },
      &http_proxy_stream_);
}

}  // namespace tcd::manager_sim
