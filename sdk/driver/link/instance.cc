/*
 * Decodes the Start configuration and the proxy headers from JSON. Both functions fill a local
 * object and move it to the caller's only on success, so a failed decode leaves the output as it
 * was.
 */
#include "sdk/driver/link/instance.h"

#include "sdk/utils/json/json_reader.h"

namespace tcd::link {

Error DecodeInstance(std::string_view text, Instance* out) {
  Instance inst;
  Error err = DecodeJson(text, [&inst](ValueReader root) {
    ObjectView o = root.Object();
    o.Text("id", &inst.id);
    o.Bool("debug", &inst.debug);
    o.Text("groupId", &inst.group_id);
    o.List("tables", &inst.tables, [](ValueReader v, InstanceTable* t) {
      ObjectView table = v.Object();
      table.Text("id", &t->id);
      table.List("devices", &t->devices,
                 [](ValueReader d, InstanceDevice* dev) { d.Object().Text("id", &dev->id); });
    });
  });
  if (err) return err;
  *out = std::move(inst);
  return Error();
}

Error DecodeHttpHeaders(std::string_view text, HeaderMap* out) {
  HeaderMap headers;
  // Empty text skips the parser and still replaces the output with an empty map. Otherwise
  // {"A":["x","y"]} gives header A two values, in that order.
  if (!text.empty()) {
    Error err = DecodeJson(text, [&headers](ValueReader root) {
      root.Map(&headers, [](ValueReader v, std::vector<std::string>* values) {
        v.List(values, [](ValueReader item, std::string* s) { item.Text(s); });
      });
    });
    if (err) return err;
  }
  *out = std::move(headers);
  return Error();
}

}  // namespace tcd::link
