#include "sdk/utils/json/json_value.h"

#include <nlohmann/json.hpp>
#include <vector>

namespace tcd {
namespace {

// Writes a scalar, or opens a container and returns true.
template <class Json>
bool WriteOrOpen(JsonWriter& w, const Json& v) {
  switch (v.type()) {
    case Json::value_t::null:
      w.Null();
      return false;
    case Json::value_t::boolean:
      w.Bool(v.template get<bool>());
      return false;
    case Json::value_t::number_integer:
      w.Int(v.template get<int64_t>());
      return false;
    case Json::value_t::number_unsigned:
      w.Uint(v.template get<uint64_t>());
      return false;
    case Json::value_t::number_float:
      w.Double(v.template get<double>());
      return false;
    case Json::value_t::string:
      w.String(v.template get_ref<const std::string&>());
      return false;
    case Json::value_t::binary: {
      const auto& bin = v.get_binary();
      w.Bytes(std::span<const uint8_t>(bin.data(), bin.size()));
      return false;
    }
    case Json::value_t::array:
      w.BeginArray();
      return true;
    case Json::value_t::object:
      w.BeginObject();
      return true;
    case Json::value_t::discarded:
      break;
  }
  w.Fail(Error::New("json: unsupported value: discarded"));
  return false;
}

// Iterative, so that the depth of a value received from outside cannot exhaust the thread's stack.
template <class Json>
void WriteAny(JsonWriter& w, const Json& value) {
  struct Frame {
    const Json* container;
    typename Json::const_iterator next;
  };
  std::vector<Frame> stack;
  if (WriteOrOpen(w, value)) stack.push_back(Frame{&value, value.cbegin()});
  while (!stack.empty() && w.ok()) {
    Frame& top = stack.back();
    if (top.next == top.container->cend()) {
      if (top.container->is_object()) {
        w.EndObject();
      } else {
        w.EndArray();
      }
      stack.pop_back();
      continue;
    }
    // nlohmann::json keeps object members in a std::map over std::string, which already iterates
    // in byte order; nlohmann::ordered_json keeps them in the order they were given.
    if (top.container->is_object()) w.Key(top.next.key());
    const Json& item = *top.next;
    ++top.next;
    if (WriteOrOpen(w, item)) stack.push_back(Frame{&item, item.cbegin()});
  }
}

}  // namespace

void WriteJsonValue(JsonWriter& w, const nlohmann::json& value) { WriteAny(w, value); }
void WriteJsonValue(JsonWriter& w, const nlohmann::ordered_json& value) { WriteAny(w, value); }

Error EncodeJson(const nlohmann::json& value, std::string* out) {
  JsonWriter w;
  WriteJsonValue(w, value);
  return w.Finish(out);
}

}  // namespace tcd
