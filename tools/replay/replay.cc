/*
 * Runs a captured byte stream through a real TcpClient and prints what comes out. RunReplay
 * prepares the table configuration, compiles the handler scripts and builds the client, then
 * drives a FramingLoop that reads from CaptureSource, asks the client's split handler where
 * packets end and hands each packet to a processing step. That step parses the packet, prints the
 * records and sends the points through ReplayOutput to PrintingMQ, which prints them. The queue,
 * the output and the report share one non-recursive mutex, so it must be released before calling
 * into the client or the output.
 */
#include "tools/replay/replay.h"

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <cstring>
#include <map>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <set>
#include <span>

#include "internal/model/merge.h"
#include "internal/model/model.h"
#include "internal/service/client_context.h"
#include "internal/service/client_output.h"
#include "internal/service/device_mgr.h"
#include "internal/service/script/context/managed_context.h"
#include "internal/service/script/script_vm.h"
#include "internal/service/tcp/framing.h"
#include "internal/service/tcp_client.h"
#include "logger/log_context.h"
#include "logger/logger.h"
#include "sdk/conn/mq/mq.h"
#include "sdk/driver/config.h"
#include "sdk/driver/output/data_output.h"
#include "sdk/driver/output/entity_json.h"
#include "sdk/utils/format.h"
#include "sdk/utils/json/json_writer.h"

namespace tcd::replay {
namespace {

// The separator goes in front of every part but the first: {"a", "b"} gives "a/b", and an empty
// list gives "".
std::string Joined(const std::vector<std::string>& parts) {
  std::string out;
  for (size_t i = 0; i < parts.size(); ++i) out += (i ? "/" : "") + parts[i];
  return out;
}

// A queue that publishes nowhere: every message is printed with its topic instead.
class PrintingMQ : public mq::MQ {
 public:
  // Both references belong to the caller and must outlive the queue. The mutex is the one
  // ReplayOutput and RunReplay print under, which keeps lines whole.
  PrintingMQ(std::ostream& out, std::mutex& mu) : out_(out), mu_(mu) {}

  void Callback(std::shared_ptr<mq::MQCallback>) override {}
  Error Consume(const CallContext&, const std::vector<std::string>&, int, mq::MQHandler) override {
    return Error::New("the replay queue delivers nothing");
  }
  Error Publish(const CallContext&, const std::vector<std::string>& topic,
                const std::string& payload) override {
    // Takes the shared mutex itself, so a caller that already holds it would deadlock.
    std::lock_guard<std::mutex> lk(mu_);
    out_ << "  publish " << Joined(topic) << " " << payload << "\n";
    out_.flush();
    ++published;
    return Error();
  }
  Error UnSubscription(const CallContext&, const std::vector<std::string>&) override {
    return Error();
  }

  // Incremented under mu_, but RunReplay reads it without the lock once the framing loop has
  // returned.
  int published = 0;

 private:
  std::ostream& out_;
  std::mutex& mu_;
};

// Where the replayed table's output goes: points through the real conversion and the printing
// queue; run logs and driver logs are printed as received.
class ReplayOutput final : public ClientOutput {
 public:
  // Keeps the stream and mutex by reference and hands the queue pointer on to output_, so all
  // three must live as long as this object.
  ReplayOutput(std::ostream& out, std::mutex& mu, mq::MQ* mq, const Config& config)
      : out_(out), mu_(mu), output_(mq, config, nullptr) {}

  Error WritePoints(const CallContext& ctx, const entity::Point& p) override {
    // No lock here: the conversion ends in PrintingMQ::Publish, which locks the same mutex.
    return output_.WritePoints(ctx, p);
  }
  Error RunLog(const CallContext&, const entity::Log& l) override {
    Print(Sprintf("run log: serialNo=%s status=%s time=%d desc=%s", l.serial_no, l.status,
                  l.unix_time, l.desc));
    return Error();
  }
  void LogInfo(const std::string& t, const std::string& id,
               const nlohmann::ordered_json& m) override {
    PrintLog("info", t, id, m);
  }
  void LogError(const std::string& t, const std::string& id,
                const nlohmann::ordered_json& m) override {
    PrintLog("error", t, id, m);
  }

 private:
  void Print(const std::string& line) {
    std::lock_guard<std::mutex> lk(mu_);
    out_ << "  " << line << "\n";
    out_.flush();
  }
  void PrintLog(const char* level, const std::string& table, const std::string& id,
                const nlohmann::ordered_json& msg) {
    Print(Sprintf("driver log [%s] table=%s id=%s %s", level, table, id, msg.dump()));
  }

  std::ostream& out_;
  std::mutex& mu_;
  output::DataOutput output_;
};

// Hands the capture to the framing loop in reads of at most `chunk` bytes, then ends the stream
// as a peer that closes the connection would.
class CaptureSource : public tcp::ByteSource {
 public:
  // Holds a reference to the capture, not a copy, so the vector must stay alive and unchanged
  // during the replay.
  CaptureSource(const std::vector<uint8_t>& bytes, size_t chunk) : bytes_(bytes), chunk_(chunk) {}

  // The end is reported by a read of its own, after the last bytes. With 10 bytes and a chunk of 4
  // the reads give 4, 4 and 2 bytes, and the fourth reports eof.
  tcp::ReadOutcome Read(uint8_t* buf, size_t len) override {
    tcp::ReadOutcome r;
    if (pos_ >= bytes_.size()) {
      r.eof = true;
      return r;
    }
    size_t n = std::min(len, bytes_.size() - pos_);
    // A chunk of 0 sets no limit of its own, so a read is then bounded only by the caller's buffer
    // and the bytes left.
    if (chunk_ > 0) n = std::min(n, chunk_);
    std::memcpy(buf, bytes_.data() + pos_, n);
    pos_ += n;
    r.n = n;
    return r;
  }

  size_t fed() const { return pos_; }

 private:
  const std::vector<uint8_t>& bytes_;
  size_t chunk_;
  size_t pos_ = 0;
};

// The bytes as text when they are printable, for a second line under the hex one.
bool Printable(std::span<const uint8_t> b) {
  // Any byte from 0x7f up fails the test, so text that passes is plain ASCII. An empty span passes
  // too; the caller asks only about packets that hold bytes.
  return std::all_of(b.begin(), b.end(), [](uint8_t c) {
    return (c >= 0x20 && c < 0x7f) || c == '\r' || c == '\n' || c == '\t';
  });
}

// Dumping as JSON adds the quotes and escapes CR, LF and tab, which keeps the packet on one line.
// The dump throws on invalid UTF-8, so call this only for bytes that passed Printable.
std::string Quoted(std::span<const uint8_t> b) {
  return nlohmann::json(std::string(b.begin(), b.end())).dump();
}

// What the parse handler returned for an accepted record, rebuilt from its Point: the custom
// identifier, the time as given and the values that matched the device's data points.
std::string RecordText(const entity::Point& p, const std::string& custom_id) {
  JsonWriter w;
  w.BeginObject().Key("id").String(custom_id).Key("time").Int(p.unix_time).Key("values");
  w.BeginObject();
  for (const auto& f : p.fields) {
    w.Key(f.tag.id);
    output::WriteAnyValue(w, f.value);
  }
  w.EndObject().EndObject();
  std::string text;
  // A writer failure becomes the record's text in angle brackets, so one bad value does not end
  // the report.
  if (Error e = w.Finish(&text)) return Sprintf("<%v>", e);
  return text;
}

class StreamWriter : public logger::LogWriter {
 public:
  // The stream is held by reference and must outlive the writer. Writes are serialized by the
  // writer's own mutex, separate from the one that guards the report.
  explicit StreamWriter(std::ostream& s) : s_(s) {}
  void Write(std::string_view record) override {
    std::lock_guard<std::mutex> lk(mu_);
    s_ << record;
    // Adds the line end only when the record lacks one. The empty check comes first because back()
    // on an empty view is undefined.
    if (record.empty() || record.back() != '\n') s_ << '\n';
    s_.flush();
  }

 private:
  std::ostream& s_;
  std::mutex mu_;
};

// A number as the split step reads one (numbers, numeric texts); nothing for anything else.
std::optional<double> NumberOf(const entity::AnyValue& v) {
  using K = entity::AnyValue::Kind;
  switch (v.kind()) {
    case K::kInt:
      return static_cast<double>(v.AsInt());
    case K::kUint:
      return static_cast<double>(v.AsUint());
    case K::kFloat32:
      return v.AsFloat32();
    case K::kFloat64:
      return v.AsFloat64();
    case K::kText: {
      char* end = nullptr;
      const double d = std::strtod(v.AsText().c_str(), &end);
      // The whole text must be a number: "12" gives 12, while "12x" stops before the end and ""
      // consumes nothing, so both give no value.
      if (end != v.AsText().c_str() && *end == '\0') return d;
      return std::nullopt;
    }
    default:
      return std::nullopt;
  }
}

}  // namespace

// Returns the first problem found, or "" when there is nothing to report. A result that is not a
// map is not judged, and a member holding null counts as absent.
std::string SplitShapeWarning(const entity::AnyValue& result) {
  if (result.kind() != entity::AnyValue::Kind::kMap) return "";
  const auto& m = result.AsMap();
  auto member = [&](const entity::AnyValue::Map& map, const char* key) -> const entity::AnyValue* {
    auto it = map.find(key);
    return it == map.end() || it->second.is_null() ? nullptr : &it->second;
  };
  if (const entity::AnyValue* drop = member(m, "drop")) {
    // A "drop" that is not a number passes without a warning here, and the check goes on to
    // "package".
    std::optional<double> n = NumberOf(*drop);
    if (n && *n < 0) return Sprintf("\"drop\" is %v: only a drop above 0 discards bytes", *n);
  }
  const entity::AnyValue* package = member(m, "package");
  if (!package) {
    // Catches a flat result such as {start: 0, length: 4, next: 4}. A map with none of these keys,
    // such as {}, gives no warning.
    for (const char* key : {"start", "length", "next"}) {
      if (member(m, key)) {
        return Sprintf("\"%s\" stands outside \"package\": write {package: {start, length, next}}",
                       key);
      }
    }
    return "";
  }
  if (package->kind() != entity::AnyValue::Kind::kMap) return "\"package\" is not an object";
  const auto& p = package->AsMap();
  for (const char* key : {"start", "length", "next"}) {
    const entity::AnyValue* v = member(p, key);
    std::optional<double> n = v ? NumberOf(*v) : std::nullopt;
    if (!n) return Sprintf("package.%s is missing or not a number", key);
    const bool start = std::string_view(key) == "start";
    // The lower bound depends on the key: start may be 0, but a length or next of 0 is reported.
    if (start ? *n < 0 : *n < 1) {
      return Sprintf("package.%s is %v: start must be 0 or more, length and next 1 or more", key,
                     *n);
    }
  }
  return "";
}

namespace {

int HexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  // The cast to unsigned char is needed because tolower is undefined for negative char values.
  c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return -1;
}

}  // namespace

// Two lowercase digits per byte with single spaces between, so the bytes 0x01 and 0xab give "01
// ab". Size 0 gives an empty string.
std::string HexBytes(const uint8_t* data, size_t size) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  for (size_t i = 0; i < size; ++i) {
    if (i) out += ' ';
    out += kDigits[data[i] >> 4];
    out += kDigits[data[i] & 0x0F];
  }
  return out;
}

// Tokens are separated by white space, commas or colons, and # starts a comment up to the line
// end. For example "01 0x0304,ff # end" gives the bytes 01 03 04 ff. On an error `out` keeps the
// bytes of the tokens before the bad one.
Error ParseHex(std::string_view text, std::vector<uint8_t>* out) {
  out->clear();
  size_t line = 1;
  size_t i = 0;
  while (i < text.size()) {
    char c = text[i];
    if (c == '#') {
      while (i < text.size() && text[i] != '\n') ++i;
      // The newline that ends the comment is left unread, so the next pass counts it and line
      // numbers in errors stay right.
      continue;
    }
    if (c == '\n') ++line;
    if (std::isspace(static_cast<unsigned char>(c)) || c == ',' || c == ':') {
      ++i;
      continue;
    }
    // One token: an optional 0x prefix and an even number of hex digits.
    size_t start = i;
    // Without this step the x would end the token after a single digit. A bare "0x" leaves no
    // digits and is refused below.
    if (c == '0' && i + 1 < text.size() && (text[i + 1] == 'x' || text[i + 1] == 'X')) i += 2;
    size_t digits = i;
    while (i < text.size() && HexDigit(text[i]) >= 0) ++i;
    bool ends = i == text.size() || std::isspace(static_cast<unsigned char>(text[i])) ||
                text[i] == ',' || text[i] == ':' || text[i] == '#';
    size_t n = i - digits;
    // Digits are paired only within a token, so "1 2" is refused instead of being read as 12, and
    // "01g2" fails because g is neither a digit nor a separator.
    if (n == 0 || n % 2 != 0 || !ends) {
      // The quoted text runs on to the next white space, so for "1,02" the message shows '1,02'
      // and not just '1'.
      size_t stop = i;
      while (stop < text.size() && !std::isspace(static_cast<unsigned char>(text[stop]))) ++stop;
      return Error::New(Sprintf("line %d: '%s' is not hex bytes", line,
                                std::string(text.substr(start, stop - start))));
    }
    for (size_t k = digits; k < i; k += 2)
      out->push_back(static_cast<uint8_t>(HexDigit(text[k]) * 16 + HexDigit(text[k + 1])));
  }
  return Error();
}

std::shared_ptr<logger::LogWriter> StreamLogWriter(std::ostream& stream) {
  return std::make_shared<StreamWriter>(stream);
}

// Returns 1 when the replay cannot be set up and 0 once the capture has been run, whatever the
// scripts made of it. The counts are in `summary`, which may be null.
int RunReplay(const ReplayOptions& options, std::ostream& out, ReplaySummary* summary) {
  ReplaySummary local;
  ReplaySummary& sum = summary ? *summary : local;
  // Clears counts from an earlier run, so a caller that reuses its summary sees zeros after a
  // failed setup.
  sum = ReplaySummary();
  auto fail = [&](const std::string& what, const Error& e) {
    out << "error: " << what << ": " << Sprintf("%+v", e) << "\n";
    out.flush();
    return 1;
  };

  // The table as the driver's Start prepares it.
  model::DriverInstance instance;
  if (Error e = model::DecodeDriverInstance(options.config_text, &instance))
    return fail("the configuration cannot be read", e);
  if (instance.models.empty())
    return fail("the configuration", Error::New("it has no table (\"tables\" is empty)"));
  // Points into instance.models, so the instance has to outlive every use of `table`.
  const model::Model* table = &instance.models.front();
  if (!options.table.empty()) {
    table = nullptr;
    for (const auto& m : instance.models)
      if (m.id == options.table) table = &m;  // the last one wins, as in the driver
    if (!table)
      return fail("the configuration", Error::New(Sprintf("no table '%s'", options.table)));
  }
  // The check takes a mutable pointer to the configuration, so it gets a copy and the decoded
  // instance stays as it was read.
  model::Model checked = *table;
  if (Error e = model::checkModelConfig(&checked.config))
    return fail(Sprintf("table '%s' is not configured correctly", table->id), e);
  model::Model merged = model::mergeConfig(checked);
  if (merged.devices.empty())
    return fail(Sprintf("table '%s'", table->id), Error::New("it has no device"));

  Config config;
  // The option wins over the table's project, and the fixed name is used only when both are empty.
  config.project = !options.project.empty()     ? options.project
                   : !merged.project_id.empty() ? merged.project_id
                                                : "replay";
  config.group_id.Store(options.group);
  config.mq.timeout = std::chrono::seconds(10);

  // What ModelClient builds for a table.
  const auto& s = merged.config.settings;
  script::HandlerSources sources;
  sources.parseHandler = s.parse_script;
  sources.splitHandler = s.split_script;
  sources.commandHandler = s.command_script;
  sources.connectionHandler = s.connection_script;
  for (const auto& t : s.timers) sources.timers.push_back({t.enabled, t.script});
  auto scripts = std::make_shared<script::Scripts>();
  if (Error e = script::CompileScripts(sources, scripts.get()))
    return fail("a handler script does not compile", e);

  std::mutex out_mu;
  PrintingMQ mq(out, out_mu);
  auto output = std::make_shared<ReplayOutput>(out, out_mu, &mq, config);
  // From here on each return calls cancel first, including the failure paths; a new early return
  // has to do the same.
  auto [driver_ctx, cancel] = CallContext().WithCancel();
  auto ctx = std::make_shared<ClientContext>();
  ctx->ctx = driver_ctx;
  auto mgr = std::make_shared<const DeviceMgr>(
      DeviceMgr::NewDeviceMgr(merged, config.project, options.group));
  ctx->deviceMgr.Replace(mgr);
  ctx->output = output;
  ctx->project = config.project;
  ctx->group = options.group;
  // Data contexts live in memory, as in the driver (they start empty).
  ctx->modelCtx = std::make_shared<script::context::ManagedContext>();

  std::string address = options.address;
  // Without an address option the first listed address is used, or the placeholder name "replay"
  // when the table lists none.
  if (address.empty()) {
    auto all = mgr->ListAddress();
    address = all.empty() ? "replay" : all.front();
  }
  std::shared_ptr<TcpClient> client;
  if (Error e = TcpClient::newClient(ctx, merged, scripts, address,
                                     mgr->GetAddressMappingDevices(address), &client)) {
    cancel();
    return fail("a handler script cannot be loaded", e);
  }
  if (Error e = client->BindClientObjects()) {
    cancel();
    return fail("the client object cannot be bound", e);
  }
  // A second connection of the same scripts, kept apart from the replay: it tries what the split
  // handler would make of the bytes a drop leaves behind.
  std::shared_ptr<TcpClient> probe;
  // The || binds the probe's objects only if the client was created. A failure on either side is
  // not fatal: the probe is dropped, and the replay runs without the extra notes that depend on
  // it.
  if (TcpClient::newClient(ctx, merged, scripts, address, mgr->GetAddressMappingDevices(address),
                           &probe) ||
      probe->BindClientObjects()) {
    probe.reset();
  }

  out << "replay: table=" << merged.id << " address=" << address << " project=" << config.project
      << " bufferSize=" << client->maxBufferSize() << " capture=" << options.capture.size()
      << " bytes";
  if (options.chunk > 0) out << " chunk=" << options.chunk;
  out << "\n";
  out.flush();

  // Per packet, what the driver's reception task does with it, with the report in between.
  auto process = [&](std::span<const uint8_t> packet) {
    {
      // The inner block frees out_mu before parse runs. Output from a script, such as a driver log
      // line, goes through ReplayOutput, which locks the same mutex and would hang otherwise.
      std::lock_guard<std::mutex> lk(out_mu);
      // An empty packet marks the end of the stream. It is not counted in the summary, but it
      // still goes to the parse handler below.
      if (packet.empty()) {
        out << "end of stream: empty packet\n";
      } else {
        ++sum.packets;
        out << "packet " << sum.packets << " (" << packet.size()
            << " bytes): " << HexBytes(packet.data(), packet.size()) << "\n";
        if (Printable(packet)) out << "  text: " << Quoted(packet) << "\n";
      }
      out.flush();
    }
    std::vector<entity::Point> points;
    if (Error err = client->parse(packet, &points)) {
      // Counts the failure and still returns true, as every path of this step does, so a bad
      // packet is treated like a good one as far as the loop can tell.
      ++sum.script_errors;
      std::lock_guard<std::mutex> lk(out_mu);
      out << "  parse error: " << Sprintf("%+v", err) << "\n";
      out.flush();
      return true;
    }
    if (points.empty()) {
      std::lock_guard<std::mutex> lk(out_mu);
      out << "  no points\n";
      out.flush();
      return true;
    }
    {
      // All records of a packet are printed before the first publish line. The lock ends with this
      // block because WritePoints leads to Publish, which takes it again.
      std::lock_guard<std::mutex> lk(out_mu);
      for (const auto& p : points) {
        // Falls back to the device id when it has no custom identifier.
        std::string custom = mgr->GetCustomId(p.id).value_or(p.id);
        out << "  record " << RecordText(p, custom) << " -> device " << p.id << "\n";
      }
      out.flush();
    }
    for (const auto& p : points) {
      // Points are sent one by one, so a refused point is counted and reported while the rest of
      // the packet's points are still tried.
      if (Error err = output->WritePoints(CallContext(), p)) {
        ++sum.publish_failures;
        logger::WithContext(logger::NewModuleContext(client->loggerCtx(), "数据解析"))
            .Errorf("读取数据: 设备表=%s,服务端=%s. 发送实时数据失败, 发送内容为 %v, %+v",
                    merged.id, address,
                    Sprintf("{%s %s %d fields}", p.table, p.id, p.fields.size()), err);
        std::lock_guard<std::mutex> lk(out_mu);
        out << "  publish failed: " << Sprintf("%+v", err) << "\n";
        out.flush();
      }
    }
    return true;
  };

  CaptureSource source(options.capture, options.chunk);
  tcp::FramingLoop loop(client->maxBufferSize());
  uint64_t consumed = 0;  // bytes of the stream the split handler has consumed
  size_t left = 0;        // bytes offered and not consumed after the last split call
  bool stall_told = false;
  std::set<std::string> shapes_told;
  tcp::FramingLoop::Stop stop = loop.Run(
      source,
      [&](std::span<const uint8_t> b, bool ended) {
        // `b` is the data offered to the handler on this call, and `consumed` is still the stream
        // offset of its first byte until the end of this lambda.
        tcp::SplitStep step = client->splitFunc(b, ended);
        if (step.kind == tcp::SplitStep::Kind::kError && step.error) {
          std::lock_guard<std::mutex> lk(out_mu);
          out << "split error: " << Sprintf("%+v", step.error) << "\n";
          out.flush();
        }
        // Limits the advance to the bytes offered: 12 on a 10-byte buffer counts as 10, and an
        // error step counts as 0. Without the clamp, b.size() - advance below could wrap around.
        const size_t advance = step.kind == tcp::SplitStep::Kind::kAdvance
                                   ? static_cast<size_t>(std::clamp<int64_t>(
                                         step.advance, 0, static_cast<int64_t>(b.size())))
                                   : 0;
        // After a drop the driver offers the rest again only when more bytes arrive: a packet
        // the handler could cut from it now waits for them (or, at the end, is never cut).
        if (advance > 0 && !step.has_packet && advance < b.size() && probe && !stall_told) {
          // With 10 bytes offered and 3 dropped, the probe sees the remaining 7. Only the probe is
          // asked, so this extra call does not hand a packet to the replay itself.
          tcp::SplitStep next = probe->splitFunc(b.subspan(advance), ended);
          if (next.kind == tcp::SplitStep::Kind::kAdvance && next.has_packet) {
            stall_told = true;
            std::lock_guard<std::mutex> lk(out_mu);
            out << "note: at stream offset " << consumed << " the split handler dropped " << advance
                << " bytes and left " << (b.size() - advance)
                << " from which it would cut a packet at once, but after a drop the driver offers "
                   "the rest again only when more bytes arrive (or once more at the end of the "
                   "stream). Return {package: {start, length, "
                   "next}} with start past the bytes to skip (next consumes them too) instead of "
                   "a drop whenever a whole packet is there. (Said once.)\n";
            out.flush();
          }
        }
        // A result read as "wait for more bytes" may be one only by its shape: the same call in
        // the second runtime shows what the handler returned.
        if (step.kind == tcp::SplitStep::Kind::kAdvance && advance == 0 && !step.has_packet &&
            probe && probe->splitRuntime()) {
          entity::AnyValue raw;
          // Calls the handler directly to get its raw return value, since the step no longer shows
          // its shape. The negation means the call succeeded; a failed call gives no warning.
          if (!probe->splitRuntime()->CallWithClient(
                  {entity::AnyValue(entity::AnyValue::Bytes(b.begin(), b.end()))}, &raw)) {
            std::string why = SplitShapeWarning(raw);
            // The set makes each distinct text appear once. The text can include the offending
            // number, so a drop of -1 and a drop of -2 are reported separately.
            if (!why.empty() && shapes_told.insert(why).second) {
              std::lock_guard<std::mutex> lk(out_mu);
              out << "warning: at stream offset " << consumed
                  << " the split handler's result counts as no result (wait for more bytes) "
                     "because of its shape: "
                  << why << "\n";
              out.flush();
            }
          }
        }
        // Updated only after the messages above, which quote the offset where this call's bytes
        // began.
        consumed += advance;
        // Overwritten on every call, so after the loop it holds what the last split call left
        // behind; it stays 0 if the handler was never called.
        left = b.size() - advance;
        // The loop gets the handler's step unchanged; the clamped advance serves only the report's
        // own counting.
        return step;
      },
      process);
  sum.unconsumed = left;
  // Taken from the queue, so it counts the messages published, not the records printed above.
  sum.points = mq.published;
  // An early stop is reported but does not return: the timer note and the summary still follow.
  if (stop.error) {
    sum.stopped_early = true;
    // A split handler failure has its own line above; this is the stop the driver would log.
    out << "reception stopped: " << Sprintf("%+v", stop.error) << "\n";
    out << "  " << source.fed() << " of " << options.capture.size()
        << " bytes fed; the driver would reconnect and start over with an empty buffer\n";
  }
  for (const auto& t : s.timers) {
    // One note is enough, however many timers are enabled.
    if (t.enabled) {
      out << "note: timers are not run by a replay\n";
      break;
    }
  }
  out << "summary: " << sum.packets << " packets, " << sum.points << " points published, "
      << sum.publish_failures << " refused, " << sum.script_errors << " parse errors"
      << (sum.stopped_early ? ", reception stopped early" : "") << ", " << sum.unconsumed
      << " bytes left unconsumed\n";
  out.flush();
  // Cancels the context shared by the client and the probe, after the last use of either.
  cancel();
  return 0;
}

}  // namespace tcd::replay
