/*
 * Builds one JSON tree of settings from several layers and then copies it into typed fields. Load
 * parses the flags first, because they name the directory of the file, then lays the file, the
 * environment and the given flags over the defaults and keeps the result in tree_. Decode, Section
 * and FormatMasked only read that tree, so they need a Load that succeeded and was not ended by a
 * request for help. Environment values stay texts in the tree until Decoder converts them to the
 * type of their field. Decoder carries on after an error and reports the first one.
 */
#include "sdk/driver/settings.h"

#include <yaml-cpp/yaml.h>

#include <CLI/CLI.hpp>
#include <algorithm>
#include <cctype>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <limits>
#include <sstream>

#include "sdk/utils/format.h"

namespace tcd {
namespace {

// The longest duration a setting may give (one year).
constexpr Duration kMaxDuration = std::chrono::hours(8760);

using nlohmann::json;

// The cast to unsigned char is required: std::tolower is undefined for negative values other than
// EOF, and a byte of a UTF-8 text can be negative as a plain char.
std::string Lower(std::string s) {
  for (auto& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

std::string Upper(std::string s) {
  for (auto& c : s) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return s;
}

// Built-in defaults, keys in lower case.
json Defaults() {
  return json{
      {"project", "default"},
      {"serviceid", ""},
      {"groupid", ""},
      {"config", "./etc/"},
      {"driver", {{"keepunchanged", false}}},
      {"drivergrpc",
       {{"host", "driver"},
        {"port", 9224},
        {"health", {{"requesttime", "10s"}, {"retry", 3}}},
        {"waittime", "5s"},
        {"timeout", "600s"},
        {"limit", 100}}},
      {"log",
       {{"level", 4},
        {"format", "json"},
        {"output", "stdout"},
        {"outputfile", ""},
        {"maxage", 0},
        {"rotationsize", 0},
        {"rotationcount", 0},
        {"rotationtime", 0}}},
      {"script", {{"isolates", 0}, {"timeout", "10s"}, {"heapLimit", 256}}},
      {"tcp",
       {{"writetimeout", "10s"},
        {"keepalive", {{"idle", "60s"}, {"interval", "10s"}, {"count", 6}}},
        {"reconnectmaxinterval", "60s"}}},
      {"mq",
       {{"type", "mqtt"},
        {"timeout", "60s"},
        {"mqtt",
         {{"host", "mqtt"},
          {"port", 1883},
          {"username", "admin"},
          {"password", "tolvek"},
          {"keepalive", 60},
          {"connecttimeout", 20},
          {"protocolversion", 4},
          {"buffersize", 10000},
          {"qos", 0},
          {"tls",
           {{"enable", false},
            {"cafile", ""},
            {"certfile", ""},
            {"keyfile", ""},
            {"servername", ""},
            {"insecureskipverify", false}}}}},
        {"rabbit",
         {{"host", "rabbit"},
          {"port", 5672},
          {"username", "admin"},
          {"password", "tolvek"},
          {"vhost", ""},
          {"exchange", ""},
          {"queue", ""}}},
        {"kafka",
         {{"brokers", json::array({"kafka:9092"})},
          {"version", ""},
          {"groupid", ""},
          {"clientid", ""},
          {"maxopenrequests", 0},
          {"balancer", ""}}}}},
      {"pprof", {{"enable", false}, {"host", ""}, {"port", ""}}},
  };
}

// YAML scalars become typed JSON values the way a YAML 1.1 reader types them; quoted scalars
// stay texts.
json ScalarToJson(const YAML::Node& n) {
  const std::string& s = n.Scalar();
  // yaml-cpp gives quoted scalars the tag "!", so a quoted "1883" or "true" leaves here as a text
  // before the tests below can type it.
  if (n.Tag() == "!") return s;
  if (s == "~" || s == "null" || s == "Null" || s == "NULL") return nullptr;
  if (s.empty()) return s;
  if (s == "true" || s == "True" || s == "TRUE") return true;
  if (s == "false" || s == "False" || s == "FALSE") return false;
  {
    // Signed is tried first, so ordinary numbers are signed in the tree. Only values above the
    // signed range, such as 9223372036854775808, fall through to unsigned, and still larger ones
    // become floating point.
    int64_t v;
    const char* b = s.data();
    const char* e = b + s.size();
    // std::from_chars accepts no leading plus, so "+5" is read from the 5. A lone "+" leaves
    // nothing to parse and ends up as a text.
    if (*b == '+') ++b;
    auto r = std::from_chars(b, e, v);
    if (r.ec == std::errc() && r.ptr == e) return v;
    uint64_t u;
    r = std::from_chars(b, e, u);
    if (r.ec == std::errc() && r.ptr == e) return u;
  }
  {
    double d;
    auto r = std::from_chars(s.data(), s.data() + s.size(), d);
    // std::from_chars also accepts words such as "inf" and "nan"; requiring a digit keeps those as
    // texts.
    bool has_digit = std::any_of(s.begin(), s.end(), [](char c) { return std::isdigit(c); });
    if (r.ec == std::errc() && r.ptr == s.data() + s.size() && has_digit) return d;
  }
  return s;
}

// Converts recursively. Map keys are put in lower case, which makes the file's spelling
// irrelevant, and two keys that differ only in case become one entry. A key that is not a scalar
// makes yaml-cpp throw, which Load reports as a parse error.
json YamlToJson(const YAML::Node& n) {
  switch (n.Type()) {
    case YAML::NodeType::Map: {
      json obj = json::object();
      for (const auto& kv : n) obj[Lower(kv.first.as<std::string>())] = YamlToJson(kv.second);
      return obj;
    }
    case YAML::NodeType::Sequence: {
      json arr = json::array();
      for (const auto& item : n) arr.push_back(YamlToJson(item));
      return arr;
    }
    case YAML::NodeType::Scalar:
      return ScalarToJson(n);
    default:
      return nullptr;
  }
}

// Only an object laid over an object is merged. A file that gives just mq.mqtt.port therefore
// keeps the default mq.mqtt.host beside it.
void MergeInto(json& base, const json& over) {
  for (auto it = over.begin(); it != over.end(); ++it) {
    auto found = base.find(it.key());
    if (found != base.end() && found->is_object() && it->is_object()) {
      MergeInto(*found, *it);
    } else {
      // Lists are replaced whole, not appended to. A null also replaces: an empty "tcp:" in the
      // file removes all defaults below tcp, and the fields then keep the values they had before
      // decoding.
      base[it.key()] = *it;
    }
  }
}

// Walks the keys the tree already has and asks for each leaf by its full path in upper case, for
// example TCP.KEEPALIVE.IDLE. A variable for a key that neither the defaults nor the file contain
// is not looked up. A variable that is set but empty still replaces the value.
void OverlayEnv(json& node, const std::string& prefix, const Settings::EnvLookup& env) {
  for (auto it = node.begin(); it != node.end(); ++it) {
    std::string key = prefix.empty() ? it.key() : prefix + "." + it.key();
    if (it->is_object() && !it->empty()) {
      OverlayEnv(*it, key, env);
    } else if (auto v = env(Upper(key))) {
      *it = *v;
    }
  }
}

// The order is the priority: config.json wins over config.yaml in the same directory. Load gives
// whichever file is found to the YAML parser.
const char* const kConfigExtensions[] = {"json", "toml", "yaml",   "yml",    "properties", "props",
                                         "prop", "hcl",  "tfvars", "dotenv", "env",        "ini"};

std::optional<std::string> FindConfigFile(const std::string& dir) {
  namespace fs = std::filesystem;
  // With an error code the checks do not throw, so a missing or unreadable directory counts as "no
  // file found".
  std::error_code ec;
  for (const char* ext : kConfigExtensions) {
    fs::path p = fs::path(dir) / (std::string("config.") + ext);
    if (fs::is_regular_file(p, ec)) return p.string();
  }
  fs::path bare = fs::path(dir) / "config";
  if (fs::is_regular_file(bare, ec)) return bare.string();
  return std::nullopt;
}

// --- decoding -------------------------------------------------------------------------------

class Decoder {
 public:
  // Keeps a reference, so the tree must outlive the decoder. The readers below leave their target
  // untouched when the key is missing or null, which lets the initial values of the config structs
  // stand.
  explicit Decoder(const json& tree) : tree_(tree) {}

  // Descends one level per dotted part: "driverGrpc.health.retry" goes through drivergrpc and
  // health to retry. A part that is missing, or a list or plain value in the middle of the path,
  // gives null. The pointer refers into the tree.
  const json* Find(const std::string& dotted) const {
    const json* cur = &tree_;
    std::stringstream ss(Lower(dotted));
    std::string part;
    while (std::getline(ss, part, '.')) {
      if (!cur->is_object()) return nullptr;
      auto it = cur->find(part);
      if (it == cur->end()) return nullptr;
      cur = &*it;
    }
    return cur;
  }

  // Scalars of other types are accepted because YAML types them on its own: an unquoted 6060 for
  // pprof.port arrives as a number and becomes "6060". Booleans become "1" and "0"; lists and maps
  // are errors.
  void Text(const std::string& key, std::string* out) {
    const json* v = Find(key);
    if (!v || v->is_null()) return;
    if (v->is_string())
      *out = v->get<std::string>();
    else if (v->is_boolean())
      *out = v->get<bool>() ? "1" : "0";
    else if (v->is_number_integer())
      *out = std::to_string(v->get<int64_t>());
    else if (v->is_number_unsigned())
      *out = std::to_string(v->get<uint64_t>());
    else if (v->is_number_float())
      *out = Sprintf("%v", v->get<double>());
    else
      Fail(key, "a text", *v);
  }

  // On failure the error is recorded and the target keeps its old value.
  template <class T>
  void Int(const std::string& key, T* out) {
    const json* v = Find(key);
    if (!v || v->is_null()) return;
    std::optional<T> r = ToInt<T>(*v);
    if (!r) return Fail(key, std::is_signed_v<T> ? "an integer" : "an unsigned integer", *v);
    *out = *r;
  }

  // Keeps "not given" apart from zero: the optional is filled only when the key holds a value.
  // After a failed conversion it holds zero, so the result counts only if err() is clear.
  template <class T>
  void OptionalInt(const std::string& key, std::optional<T>* out) {
    const json* v = Find(key);
    if (!v || v->is_null()) return;
    T x{};
    Int(key, &x);
    *out = x;
  }

  // A number is true unless it is zero, so 2 is true, while the text "2" is refused because only
  // the listed spellings count. An unquoted yes is a text in this tree and is refused too.
  void Bool(const std::string& key, bool* out) {
    const json* v = Find(key);
    if (!v || v->is_null()) return;
    if (v->is_boolean()) {
      *out = v->get<bool>();
    } else if (v->is_number()) {
      *out = v->get<double>() != 0;
    } else if (v->is_string()) {
      static const char* const kTrue[] = {"1", "t", "T", "TRUE", "true", "True"};
      // The empty text counts as false, so a variable that is set but empty switches an option
      // off.
      static const char* const kFalse[] = {"0", "f", "F", "FALSE", "false", "False", ""};
      const std::string s = v->get<std::string>();
      if (std::find(std::begin(kTrue), std::end(kTrue), s) != std::end(kTrue))
        *out = true;
      else if (std::find(std::begin(kFalse), std::end(kFalse), s) != std::end(kFalse))
        *out = false;
      else
        Fail(key, "a boolean", *v);
    } else {
      Fail(key, "a boolean", *v);
    }
  }

  void OptionalBool(const std::string& key, std::optional<bool>* out) {
    const json* v = Find(key);
    if (!v || v->is_null()) return;
    bool b = false;
    Bool(key, &b);
    *out = b;
  }

  // Texts such as "10s" go through ParseDuration, while a bare number is a count of Duration's own
  // unit. The value is written before the upper limit is tested, so after an error the target may
  // hold a duration that is too long.
  void Dur(const std::string& key, Duration* out) {
    const json* v = Find(key);
    if (!v || v->is_null()) return;
    if (v->is_string()) {
      Error e = ParseDuration(v->get<std::string>(), out);
      if (e && !err_) err_ = Error::New(Sprintf("'%s' %s", key, e.Text()));
    } else if (auto n = ToInt<int64_t>(*v)) {
      *out = Duration(*n);
    } else {
      return Fail(key, "a duration", *v);
    }
    // Deadlines are the clock's time plus a duration: beyond a year they would wrap around.
    if (*out > kMaxDuration && !err_)
      err_ = Error::New(Sprintf("'%s' expected a duration of at most 8760h, got %s", key,
                                v->is_string() ? v->get<std::string>() : v->dump()));
  }

  // Whole numbers with an upper bound.
  template <class T>
  void IntAtMost(const std::string& key, T most, T* out) {
    // The bound is tested after the conversion and only when the key holds a value; an initial
    // value already in the target is not checked. With a bound of 1024, a script.isolates of 2000
    // is stored but recorded as an error.
    Int(key, out);
    const json* v = Find(key);
    if (v && !v->is_null() && *out > most && !err_)
      err_ = Error::New(Sprintf("'%s' expected at most %d, got %s", key, most, v->dump()));
  }

  // Takes a real list or one comma-separated text: "a:9092,b:9092" gives two entries. Items are
  // not trimmed, so "a, b" yields " b" with its space, and an empty text yields an empty list.
  void TextList(const std::string& key, std::vector<std::string>* out) {
    const json* v = Find(key);
    if (!v || v->is_null()) return;
    // A given list replaces the former entries instead of extending them.
    out->clear();
    if (v->is_string()) {
      // A list given as one text (for example from the environment) is comma-separated.
      std::string s = v->get<std::string>();
      if (s.empty()) return;
      std::stringstream ss(s);
      std::string item;
      while (std::getline(ss, item, ',')) out->push_back(item);
      return;
    }
    if (!v->is_array()) return Fail(key, "a list of texts", *v);
    for (size_t i = 0; i < v->size(); ++i) {
      std::string s;
      // A separate decoder converts the element, so its error carries the indexed key, such as
      // mq.kafka.brokers[1], and is taken over only if none was recorded before.
      Decoder sub((*v)[i]);
      sub.TextAt(key + "[" + std::to_string(i) + "]", (*v)[i], &s);
      if (sub.err_ && !err_) err_ = sub.err_;
      out->push_back(s);
    }
  }

  Error err() const { return err_; }

 private:
  // Text looks values up by key, so the element is wrapped in an object under "v". The inner error
  // would name "v"; Fail records it again under the real key.
  void TextAt(const std::string& key, const json& v, std::string* out) {
    json wrapper = json::object();
    wrapper["v"] = v;
    Decoder d(wrapper);
    d.Text("v", out);
    if (d.err_) Fail(key, "a text", v);
  }

  // Converts without wrapping around: a value outside T's range gives nullopt. With an 8-bit
  // unsigned T, 255 passes and 256 is refused. Floating-point numbers pass only when whole, so 1e3
  // is accepted as 1000 and 1.5 is not.
  template <class T>
  static std::optional<T> ToInt(const json& v) {
    if (v.is_boolean()) return static_cast<T>(v.get<bool>() ? 1 : 0);
    if (v.is_number_integer() || v.is_number_unsigned()) {
      // Unsigned must be tested separately, since is_number_integer is true for both kinds and a
      // large unsigned value read as int64_t would turn negative.
      if (v.is_number_unsigned()) {
        uint64_t u = v.get<uint64_t>();
        if (u > static_cast<uint64_t>(std::numeric_limits<T>::max())) return std::nullopt;
        return static_cast<T>(u);
      }
      int64_t i = v.get<int64_t>();
      if constexpr (std::is_signed_v<T>) {
        if (i < std::numeric_limits<T>::min() || i > std::numeric_limits<T>::max())
          return std::nullopt;
      } else {
        // The test for negative values comes first, because -1 cast to uint64_t would become the
        // largest number there is.
        if (i < 0 || static_cast<uint64_t>(i) > std::numeric_limits<T>::max()) return std::nullopt;
      }
      return static_cast<T>(i);
    }
    if (v.is_number_float()) {
      double d = v.get<double>();
      // A fraction would be cut off silently; such a value is refused instead.
      if (std::trunc(d) != d || d < static_cast<double>(std::numeric_limits<T>::min()) ||
          d > static_cast<double>(std::numeric_limits<T>::max()))
        return std::nullopt;
      return static_cast<T>(d);
    }
    if (v.is_string()) {
      const std::string s = v.get<std::string>();
      T x{};
      const char* b = s.data();
      const char* e = b + s.size();
      if (b != e && *b == '+') ++b;
      auto r = std::from_chars(b, e, x);
      // The whole text must be consumed, so "8883 " and "60s" are refused, as are the empty text
      // and a number too large for T.
      if (r.ec != std::errc() || r.ptr != e || b == e) return std::nullopt;
      return x;
    }
    return std::nullopt;
  }

  // Only the first error is kept; later ones would otherwise hide the one the user meets first.
  void Fail(const std::string& key, const char* want, const json& got) {
    if (err_) return;
    err_ = Error::New(Sprintf("'%s' expected %s, got %s", key, want, got.dump()));
  }

  const json& tree_;
  Error err_;
};

// Appends the value in the notation of Go's maps and slices: {"port": 1883, "host": "mqtt"}
// becomes map[host:mqtt port:1883]. Texts are written without quotes, so the result is for reading
// and cannot be parsed back.
void FormatGoValue(const json& v, std::string& out) {
  if (v.is_object()) {
    out += "map[";
    bool first = true;
    for (auto it = v.begin(); it != v.end(); ++it) {  // nlohmann keeps keys sorted
      if (!first) out += ' ';
      first = false;
      out += it.key();
      out += ':';
      std::string k = it.key();
      // Masking goes by the exact lower-case key at any depth and also covers empty and null
      // values. An object under such a key is printed through the recursion. A new kind of secret
      // needs its key added here, or it appears in clear.
      if ((k == "password" || k == "sk" || k == "token") && !it->is_object()) {
        out += kMaskedSecret;
      } else {
        FormatGoValue(*it, out);
      }
    }
    out += ']';
  } else if (v.is_array()) {
    out += '[';
    for (size_t i = 0; i < v.size(); ++i) {
      if (i) out += ' ';
      FormatGoValue(v[i], out);
    }
    out += ']';
  } else if (v.is_string()) {
    out += v.get<std::string>();
  } else if (v.is_null()) {
    out += "<nil>";
  } else if (v.is_number_float()) {
    out += Sprintf("%v", v.get<double>());
  } else {
    out += v.dump();
  }
}

}  // namespace

// Returns nullopt both on success and when help was asked for. In the second case no file has been
// read and tree_ is unchanged, so the caller must look at the help flag before decoding.
std::optional<SettingsError> Settings::Load(const std::vector<std::string>& args, Settings* out,
                                            EnvLookup env) {
  if (!env) {
    env = [](const std::string& name) -> std::optional<std::string> {
      const char* v = std::getenv(name.c_str());
      if (!v) return std::nullopt;
      return std::string(v);
    };
  }

  // 1. flags
  CLI::App cli("tcp-client-driver");
  cli.allow_windows_style_options(false);
  std::string project = "default", service_id, group_id, config_dir = "./etc/";
  auto* f_project = cli.add_option("--project", project, "项目id")->default_str("default");
  auto* f_service = cli.add_option("--serviceId", service_id, "服务id");
  auto* f_group = cli.add_option("--groupId", group_id, "组id");
  auto* f_config = cli.add_option("--config", config_dir, "配置文件")->default_str("./etc/");
  out->help_text_ = cli.help();
  // This overload of CLI11's parse takes the arguments last to first. They must not include the
  // program name, which would count as an unexpected argument.
  std::vector<std::string> rev(args.rbegin(), args.rend());
  try {
    cli.parse(rev);
  } catch (const CLI::CallForHelp&) {
    // CLI11 derives CallForHelp from ParseError, so this handler has to come before the general
    // one, or a request for help would be reported as an error.
    out->help_ = true;
    return std::nullopt;
  } catch (const CLI::ParseError& e) {
    return SettingsError{SettingsStage::kFlags, Error::New(e.what())};
  }

  // 2. the file
  auto file = FindConfigFile(config_dir);
  if (!file) {
    std::error_code ec;
    std::string abs = std::filesystem::absolute(config_dir, ec).lexically_normal().string();
    return SettingsError{SettingsStage::kFile,
                         Error::New(Sprintf("Config File \"config\" Not Found in \"[%s]\"", abs))};
  }
  json file_tree = json::object();
  try {
    YAML::Node root = YAML::LoadFile(*file);
    // An empty file parses as null and leaves the file layer empty, so the defaults apply. A list
    // or a single value at the top is refused, while an unreadable file makes LoadFile throw and
    // ends in the handler below.
    if (root.IsMap()) {
      file_tree = YamlToJson(root);
    } else if (!root.IsNull()) {
      return SettingsError{SettingsStage::kFile,
                           Error::New(Sprintf("%s: the configuration must be a mapping", *file))};
    }
  } catch (const YAML::Exception& e) {
    return SettingsError{SettingsStage::kFile,
                         Error::New(Sprintf("While parsing config: %s", e.what()))};
  }
  out->file_ = *file;

  // 3. defaults < file < environment < given flags
  json tree = Defaults();
  MergeInto(tree, file_tree);
  OverlayEnv(tree, "", env);
  // count() tells whether the flag was really given. Without this test the flag's default
  // "default" would override a project set in the file or the environment.
  if (f_project->count()) tree["project"] = project;
  if (f_service->count()) tree["serviceid"] = service_id;
  if (f_group->count()) tree["groupid"] = group_id;
  if (f_config->count()) tree["config"] = config_dir;
  out->tree_ = std::move(tree);
  return std::nullopt;
}

// Fills the config field by field, so after an error it is partly changed and should not be used.
// A new setting needs a line here, and also an entry in Defaults if the environment is to set it
// without the file.
Error Settings::Decode(Config* c) const {
  Decoder d(tree_);
  d.Text("serviceId", &c->service_id);
  // The decoder writes to a plain string, while group_id is set through Store. Without a groupId
  // the empty text is stored.
  std::string group;
  d.Text("groupId", &group);
  c->group_id.Store(group);
  d.Text("project", &c->project);
  d.Text("driver.id", &c->driver.id);
  d.Text("driver.name", &c->driver.name);
  d.Bool("driver.keepUnchanged", &c->driver.keep_unchanged);
  auto& g = c->driver_grpc;
  d.Text("driverGrpc.host", &g.host);
  d.Int("driverGrpc.port", &g.port);
  d.Dur("driverGrpc.health.requestTime", &g.health.request_time);
  d.Int("driverGrpc.health.retry", &g.health.retry);
  d.Dur("driverGrpc.waitTime", &g.wait_time);
  d.Dur("driverGrpc.timeout", &g.timeout);
  d.Int("driverGrpc.limit", &g.limit);
  auto& l = c->log;
  d.Int("log.level", &l.level);
  d.Text("log.format", &l.format);
  d.Text("log.output", &l.output);
  d.Text("log.outputFile", &l.output_file);
  d.Int("log.maxAge", &l.max_age);
  d.Int("log.rotationSize", &l.rotation_size);
  d.Int("log.rotationCount", &l.rotation_count);
  d.Int("log.rotationTime", &l.rotation_time);
  d.Text("log.syslog.serviceName", &l.syslog.service_name);
  d.Text("log.syslog.projectId", &l.syslog.project_id);
  auto& m = c->mq;
  d.Text("mq.type", &m.type);
  d.Dur("mq.timeout", &m.timeout);
  d.Text("mq.mqtt.host", &m.mqtt.host);
  d.Int("mq.mqtt.port", &m.mqtt.port);
  d.Text("mq.mqtt.username", &m.mqtt.username);
  d.Text("mq.mqtt.password", &m.mqtt.password);
  d.Int("mq.mqtt.keepAlive", &m.mqtt.keep_alive);
  d.Int("mq.mqtt.connectTimeout", &m.mqtt.connect_timeout);
  d.Int("mq.mqtt.protocolVersion", &m.mqtt.protocol_version);
  d.Int("mq.mqtt.bufferSize", &m.mqtt.buffer_size);
  d.Int("mq.mqtt.qos", &m.mqtt.qos);
  d.Bool("mq.mqtt.tls.enable", &m.mqtt.tls.enable);
  d.Text("mq.mqtt.tls.caFile", &m.mqtt.tls.ca_file);
  d.Text("mq.mqtt.tls.certFile", &m.mqtt.tls.cert_file);
  d.Text("mq.mqtt.tls.keyFile", &m.mqtt.tls.key_file);
  d.Text("mq.mqtt.tls.serverName", &m.mqtt.tls.server_name);
  d.Bool("mq.mqtt.tls.insecureSkipVerify", &m.mqtt.tls.insecure_skip_verify);
  d.Text("mq.rabbit.host", &m.rabbit.host);
  d.Int("mq.rabbit.port", &m.rabbit.port);
  d.Text("mq.rabbit.username", &m.rabbit.username);
  d.Text("mq.rabbit.password", &m.rabbit.password);
  d.Text("mq.rabbit.vHost", &m.rabbit.vhost);
  d.Text("mq.rabbit.exchange", &m.rabbit.exchange);
  d.Text("mq.rabbit.queue", &m.rabbit.queue);
  d.TextList("mq.kafka.brokers", &m.kafka.brokers);
  d.Text("mq.kafka.version", &m.kafka.version);
  d.Text("mq.kafka.groupId", &m.kafka.group_id);
  d.Text("mq.kafka.clientId", &m.kafka.client_id);
  d.Int("mq.kafka.maxOpenRequests", &m.kafka.max_open_requests);
  d.Text("mq.kafka.balancer", &m.kafka.balancer);
  d.OptionalInt("mq.kafka.partition", &m.kafka.partition);
  d.OptionalBool("mq.kafka.autoCommit", &m.kafka.auto_commit);
  d.IntAtMost<int64_t>("script.isolates", 1024, &c->script.isolates);
  d.Dur("script.timeout", &c->script.timeout);
  d.IntAtMost<int64_t>("script.heapLimit", int64_t{1} << 20, &c->script.heap_limit);
  // IntAtMost knows only an upper bound, so the lower one is tested here. An error recorded
  // earlier takes precedence and is returned at the end.
  if (c->script.heap_limit < 16 && d.err().ok())
    return Error::New(
        Sprintf("'script.heapLimit' expected at least 16, got %d", c->script.heap_limit));
  d.Dur("tcp.writeTimeout", &c->tcp.write_timeout);
  d.Dur("tcp.keepAlive.idle", &c->tcp.keep_alive_idle);
  d.Dur("tcp.keepAlive.interval", &c->tcp.keep_alive_interval);
  d.Int("tcp.keepAlive.count", &c->tcp.keep_alive_count);
  d.Dur("tcp.reconnectMaxInterval", &c->tcp.reconnect_max_interval);
  d.Bool("pprof.enable", &c->pprof.enable);
  d.Text("pprof.host", &c->pprof.host);
  d.Text("pprof.port", &c->pprof.port);
  d.Text("pprof.token", &c->pprof.token);
  return d.err();
}

// Finds top-level keys only; a dotted key is not split. The pointer refers into tree_ and must not
// be used after another Load or after the Settings object is gone.
const nlohmann::json* Settings::Section(const std::string& key) const {
  auto it = tree_.find(Lower(key));
  return it == tree_.end() ? nullptr : &*it;
}

std::string Settings::FormatMasked() const {
  std::string out;
  FormatGoValue(tree_, out);
  return out;
}

}  // namespace tcd
