/*
 * Turns configuration documents and environment entries into one settings tree with lower-case
 * keys, and fills the gaps in the client settings from it. Each document is decoded by its key's
 * extension, converted to JSON if it is YAML, and normalized by merging it into an empty object.
 * The same merge then combines the documents, so a later one overrides an earlier one. Lookups
 * rely on the lower-case keys, which is why both the merge and the environment overlay convert
 * names before using them.
 */
#include "apiclient/central_config.h"

#include <yaml-cpp/yaml.h>

#include <algorithm>
#include <cctype>
#include <charconv>
#include <cmath>

#include "apiclient/settings_reader.h"
#include "sdk/utils/format.h"
#include "sdk/utils/json/json_reader.h"

namespace tcd::apiclient {

namespace {

std::string Lower(std::string s) {
  // The character passes through unsigned char because tolower is undefined for negative values,
  // which bytes above 127 can be.
  std::transform(s.begin(), s.end(), s.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return s;
}

std::string Extension(const std::string& key) {
  size_t slash = key.rfind('/');
  size_t dot = key.rfind('.');
  // A dot before the last slash belongs to a directory: "/a.b/c" has no extension, while
  // "/a/PRO.YAML" gives "yaml".
  if (dot == std::string::npos || (slash != std::string::npos && dot < slash)) return "";
  return Lower(key.substr(dot + 1));
}

// A plain YAML scalar in the type YAML 1.2's core schema gives it; quoted ones stay texts.
nlohmann::json YamlScalar(const YAML::Node& node) {
  const std::string& s = node.Scalar();
  // yaml-cpp tags quoted scalars "!", so a quoted "123" or "true" is returned as text before any
  // type is tried.
  if (node.Tag() == "!") return s;
  if (s.empty() || s == "~" || s == "null" || s == "Null" || s == "NULL") return nullptr;
  if (s == "true" || s == "True" || s == "TRUE") return true;
  if (s == "false" || s == "False" || s == "FALSE") return false;
  int64_t i = 0;
  {
    const char* b = s.data();
    const char* e = b + s.size();
    // from_chars does not accept a leading plus sign, so it is stepped over: "+5" becomes 5.
    if (*b == '+') ++b;
    auto r = std::from_chars(b, e, i);
    // The whole scalar must be consumed, so "12ab" remains text. An integer beyond 64 bits, such
    // as 9223372036854775808, fails here and becomes a double below.
    if (b != e && r.ec == std::errc() && r.ptr == e) return i;
  }
  // from_chars would also read words such as "nan" and "infinity"; asking for a digit keeps them
  // as text. A number out of range, like 1e999, stays text too.
  if (s.find_first_of("0123456789") != std::string::npos) {
    double d = 0;
    const char* b = s.data();
    const char* e = b + s.size();
    if (*b == '+') ++b;
    auto r = std::from_chars(b, e, d);
    if (b != e && r.ec == std::errc() && r.ptr == e && std::isfinite(d)) return d;
  }
  return s;
}

Error YamlToJson(const YAML::Node& node, int depth, nlohmann::json* out) {
  // Bounds the recursion, so a deeply nested document yields an error instead of exhausting the
  // stack.
  if (depth > kMaxJsonDepth) return Error::New("yaml: exceeded max depth");
  switch (node.Type()) {
    case YAML::NodeType::Null:
    case YAML::NodeType::Undefined:
      *out = nullptr;
      return {};
    case YAML::NodeType::Scalar:
      *out = YamlScalar(node);
      return {};
    case YAML::NodeType::Sequence: {
      *out = nlohmann::json::array();
      for (const auto& item : node) {
        nlohmann::json v;
        if (Error err = YamlToJson(item, depth + 1, &v)) return err;
        out->push_back(std::move(v));
      }
      return {};
    }
    case YAML::NodeType::Map: {
      *out = nlohmann::json::object();
      for (const auto& entry : node) {
        // Keys use the scalar's raw text and are not typed, so the YAML key 1 becomes "1".
        // Sequences and maps cannot serve as JSON keys and are refused.
        if (!entry.first.IsScalar()) return Error::New("yaml: a map key is not a scalar");
        nlohmann::json v;
        if (Error err = YamlToJson(entry.second, depth + 1, &v)) return err;
        (*out)[entry.first.Scalar()] = std::move(v);
      }
      return {};
    }
  }
  return {};
}

}  // namespace

Error DecodeConfigDocument(const std::string& key, const std::string& value, nlohmann::json* out) {
  std::string ext = Extension(key);
  nlohmann::json doc;
  if (ext == "json") {
    if (Error err = ParseJson(value, &doc)) return err;
  } else if (ext == "yaml" || ext == "yml") {
    // yaml-cpp reports malformed input by throwing; the exception is turned into an Error here and
    // does not reach the callers.
    try {
      YAML::Node node = YAML::Load(value);
      if (Error err = YamlToJson(node, 0, &doc)) return err;
    } catch (const std::exception& e) {
      return Error::New(Sprintf("yaml: %s", e.what()));
    }
    // An empty YAML document holds no settings.
    if (doc.is_null()) doc = nlohmann::json::object();
  } else {
    // Also fails LoadCentralConfig as a whole, so every key under the prefix needs a supported
    // extension.
    return Error::New(Sprintf("unsupported key: %s format: %s", key, ext));
  }
  if (!doc.is_object()) {
    return Error::New(Sprintf("the document of key %s is not an object", key));
  }
  *out = nlohmann::json::object();
  // Merging into an empty object is what lowers the keys at each object level. Objects inside
  // arrays keep their spelling, since arrays are copied whole.
  MergeSettings(doc, out);
  return {};
}

Error LoadCentralConfig(EtcdClient& etcd, const std::string& prefix, nlohmann::json* out) {
  std::vector<EtcdClient::KeyValue> kvs;
  if (Error err = etcd.GetPrefix(CallContext::Background(), prefix, &kvs, nullptr)) return err;
  // Collected in a local, so `out` is untouched if any document fails. A prefix without keys gives
  // an empty object, not an error.
  nlohmann::json merged = nlohmann::json::object();
  for (const auto& kv : kvs) {
    nlohmann::json doc;
    if (Error err = DecodeConfigDocument(kv.key, kv.value, &doc)) return err;
    MergeSettings(doc, &merged);
  }
  *out = std::move(merged);
  return {};
}

void OverlayEnvironment(const std::vector<std::string>& environment, nlohmann::json* tree) {
  if (!tree->is_object()) *tree = nlohmann::json::object();
  for (const std::string& entry : environment) {
    size_t eq = entry.find('=');
    // Only the first '=' separates, so "A=b=c" sets "a" to "b=c". Entries without a name are
    // skipped.
    if (eq == std::string::npos || eq == 0) continue;
    std::string name = Lower(entry.substr(0, eq));
    std::vector<std::string> path;
    size_t start = 0;
    while (true) {
      size_t dot = name.find('.', start);
      path.push_back(
          name.substr(start, dot == std::string::npos ? std::string::npos : dot - start));
      if (dot == std::string::npos) break;
      start = dot + 1;
    }
    // Names with an empty part, such as "a..b" or ".a", have no usable path and are ignored.
    if (std::any_of(path.begin(), path.end(), [](const std::string& p) { return p.empty(); })) {
      continue;
    }
    nlohmann::json* node = tree;
    for (size_t i = 0; i + 1 < path.size(); ++i) {
      nlohmann::json& next = (*node)[path[i]];
      // A scalar in the way gives place to an object: "APP.API.TYPE=project" over {"app":1} gives
      // {"app":{"api":{"type":"project"}}}.
      if (!next.is_object()) next = nlohmann::json::object();
      node = &next;
    }
    (*node)[path.back()] = entry.substr(eq + 1);
  }
}

void MergeSettings(const nlohmann::json& src, nlohmann::json* dst) {
  if (!src.is_object()) return;
  if (!dst->is_object()) *dst = nlohmann::json::object();
  for (auto it = src.begin(); it != src.end(); ++it) {
    std::string key = Lower(it.key());
    auto existing = dst->find(key);
    // A null in `dst` counts as absent, so even an object may take its place. Objects are merged
    // into a fresh one, not copied, so that their inner keys become lower case as well.
    if (existing == dst->end() || existing->is_null()) {
      nlohmann::json copy = nlohmann::json::object();
      if (it->is_object()) {
        MergeSettings(*it, &copy);
        (*dst)[key] = std::move(copy);
      } else {
        (*dst)[key] = *it;
      }
      continue;
    }
    // Compares only object against non-object: a list may replace a text, and a null may replace a
    // number, but a null never replaces an object.
    if (existing->is_object() != it->is_object()) continue;
    if (it->is_object()) {
      MergeSettings(*it, &*existing);
    } else {
      *existing = *it;
    }
  }
}

Error CompleteFromAppApi(const nlohmann::json& api, GrpcClientSettings* s) {
  GrpcClientSettings central;
  // Decoded completely before `s` is touched, so an error leaves the settings unchanged.
  if (Error err = DecodeGrpcClientSettings(&api, &central)) return err;
  auto text = [](std::string* local, const std::string& from) {
    if (local->empty()) *local = from;
  };
  text(&s->etcd_config, central.etcd_config);
  text(&s->type, central.type);
  text(&s->ak, central.ak);
  text(&s->sk, central.sk);
  // The precedence is reversed for this one field: a central project id overrides a local one.
  if (!central.project_id.empty()) s->project_id = central.project_id;
  // Zero and false cannot be told apart from "not set", so a local debug=false does not hold
  // against a central true.
  if (s->timeout == 0) s->timeout = central.timeout;
  if (s->limit == 0) s->limit = central.limit;
  if (!s->debug) s->debug = central.debug;
  for (const auto& [key, value] : central.metadata) {
    auto it = s->metadata.find(key);
    if (it == s->metadata.end() || it->second.empty()) s->metadata[key] = value;
  }
  for (const auto& [name, service] : central.services) {
    // operator[] creates the entry when the service is known only centrally. With a local
    // {"env":""} and a central {"env":"a","zone":"b"}, both central values are taken; a local
    // "env" with a value would stay.
    ServiceSettings& local = s->services[name];
    for (const auto& [key, value] : service.metadata) {
      auto it = local.metadata.find(key);
      if (it == local.metadata.end() || it->second.empty()) local.metadata[key] = value;
    }
  }
  return {};
}

}  // namespace tcd::apiclient
