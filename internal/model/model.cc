/*
 * Turns configuration text into the nested model structs, and turns one command back into JSON for
 * its handler. DecodeDriverInstance walks from the tables through their devices, with tags,
 * commands and settings read by helpers that table and device share, while DecodeCommand enters
 * the same command helper directly. Each decoder fills a local object and moves it to the caller
 * once the whole text has been accepted. EncodeCommand is the reverse path for commands only, and
 * it keeps unset lists distinct from empty ones.
 */
#include "internal/model/model.h"

#include <span>

#include "internal/model/tag_decoder.h"
#include "sdk/utils/json/json_reader.h"
#include "sdk/utils/json/json_value.h"
#include "sdk/utils/json/json_writer.h"

namespace tcd::model {
namespace {

// Scripts see every number as a float, and so do the logs of a decoded command.
void ReadDynamic(ValueReader v, nlohmann::json* out) {
  v.Any(out);
  // Runs after the value is complete, so numbers nested in arrays or objects can be reached as
  // well. An integer above 2^53 may lose its last digits here: 9007199254740993 becomes
  // 9007199254740992.
  NumbersToDouble(out);
}

void DecodeOp(ObjectView o, Op* op) {
  o.Integer("index", &op->index);
  o.Integer("offset", &op->offset);
  o.Text("area", &op->area);
  o.Text("dataType", &op->data_type);
  o.Bool("single", &op->single);
  o.Text("param", &op->param);
  ReadDynamic(o.Field("Value"), &op->value);
}

void DecodeCommandObject(ObjectView o, CommandDefinition* c) {
  o.Text("id", &c->id);
  o.Text("name", &c->name);
  // Three cases: a given list replaces the old one, null unsets it, and an absent key matches
  // neither branch and leaves the member alone. So "ops": [] ends as an engaged empty vector,
  // while "ops": null ends as nullopt; EncodeCommand writes these as [] and null.
  if (ValueReader ops = o.Field("ops"); ops.present()) {
    std::vector<Op> items;
    ops.List(&items, [](ValueReader item, Op* op) { DecodeOp(item.Object(), op); });
    c->ops = std::move(items);
  } else if (ops.is_null()) {
    c->ops.reset();
  }
  if (ValueReader params = o.Field("params"); params.present()) {
    std::map<std::string, nlohmann::json> members;
    params.Map(&members, ReadDynamic);
    c->params = std::move(members);
  } else if (params.is_null()) {
    c->params.reset();
  }
}

void DecodeCommandList(ObjectView o, std::vector<CommandDefinition>* out) {
  o.List("commands", out,
         [](ValueReader item, CommandDefinition* c) { DecodeCommandObject(item.Object(), c); });
}

void DecodeTagList(ObjectView o, std::vector<entity::Tag>* out) { o.List("tags", out, DecodeTag); }

void DecodeTimer(ObjectView o, TimerConfig* t) {
  o.Bool("enabled", &t->enabled);
  o.Integer("delay", &t->delay_ms);
  o.Integer("interval", &t->interval);
  o.Integer("times", &t->times);
  o.Text("script", &t->script);
}

// Copies values without applying defaults or checking ranges: a table without "bufferSize" arrives
// with buffer_size 0, although the form text speaks of 4096. Code that uses these fields has to
// handle zero and blank.
void DecodeSettings(ObjectView o, TableSettings* s) {
  o.Text("address", &s->address);
  o.Integer("bufferSize", &s->buffer_size);
  o.Integer("reconnectInterval", &s->reconnect_interval);
  o.Text("connectionHandler", &s->connection_script);
  o.Text("parseHandler", &s->parse_script);
  o.Text("splitHandler", &s->split_script);
  o.Text("commandHandler", &s->command_script);
  o.List("timers", &s->timers,
         [](ValueReader item, TimerConfig* t) { DecodeTimer(item.Object(), t); });
}

void DecodeConfig(ObjectView o, TableConfig* c) {
  DecodeTagList(o, &c->tags);
  DecodeCommandList(o, &c->commands);
  DecodeSettings(o.Object("settings"), &c->settings);
}

void DecodeDeviceConfig(ObjectView o, DeviceConfig* c) {
  DecodeTagList(o, &c->tags);
  DecodeCommandList(o, &c->commands);
  // A device can override the address only; handler scripts or timers placed in its settings are
  // ignored, since just these two keys are read.
  ObjectView s = o.Object("settings");
  s.Text("customID", &c->settings.custom_id);
  s.Text("address", &c->settings.address);
}

void DecodeDevice(ObjectView o, Device* d) {
  o.Text("id", &d->id);
  o.Text("project", &d->project_id);
  o.Text("modelId", &d->model_id);
  DecodeDeviceConfig(o.Object("device"), &d->config);
}

void DecodeModel(ObjectView o, Model* m) {
  o.Text("id", &m->id);
  o.Text("project", &m->project_id);
  DecodeConfig(o.Object("device"), &m->config);
  o.List("devices", &m->devices,
         [](ValueReader item, Device* d) { DecodeDevice(item.Object(), d); });
}

void WriteOp(JsonWriter& w, const Op& op) {
  w.BeginObject();
  w.Key("index");
  // A missing index must stay distinguishable from index 0, so it is written as null and the key
  // is still present.
  if (op.index) {
    w.Int(*op.index);
  } else {
    w.Null();
  }
  w.Key("offset").Int(op.offset);
  w.Key("area").String(op.area);
  w.Key("dataType").String(op.data_type);
  w.Key("single").Bool(op.single);
  w.Key("param").String(op.param);
  w.Key("Value");
  WriteJsonValue(w, op.value);
  w.Key("Length").Int(op.length);
  w.Key("ValueBytes");
  if (op.value_bytes.empty()) {
    w.Null();
  } else {
    w.Bytes(op.value_bytes);
  }
  w.EndObject();
}

}  // namespace

Error DecodeDriverInstance(std::string_view text, DriverInstance* out) {
  // Decoding works on a local, so a failure halfway through, say in the third table, returns the
  // error with *out exactly as the caller passed it.
  DriverInstance inst;
  Error err = DecodeJson(text, [&inst](ValueReader root) {
    ObjectView o = root.Object();
    o.Text("id", &inst.id);
    o.Text("name", &inst.name);
    o.Text("driverType", &inst.driver_type);
    o.List("tables", &inst.models,
           [](ValueReader item, Model* m) { DecodeModel(item.Object(), m); });
  });
  if (err) return err;
  *out = std::move(inst);
  return Error();
}

Error DecodeCommand(std::string_view text, CommandDefinition* out) {
  CommandDefinition command;
  Error err = DecodeJson(
      text, [&command](ValueReader root) { DecodeCommandObject(root.Object(), &command); });
  if (err) return err;
  *out = std::move(command);
  return Error();
}

// Writes every member even when it holds nothing, so a handler can rely on the keys but must
// expect null. A command decoded from {} gives "id" and "name" as empty strings and both "ops" and
// "params" as null.
Error EncodeCommand(const CommandDefinition& command, std::string* out) {
  JsonWriter w;
  w.BeginObject();
  w.Key("id").String(command.id);
  w.Key("name").String(command.name);
  w.Key("ops");
  if (command.ops) {
    w.BeginArray();
    for (const Op& op : *command.ops) WriteOp(w, op);
    w.EndArray();
  } else {
    w.Null();
  }
  w.Key("params");
  if (command.params) {
    w.SortedObject(*command.params,
                   [](JsonWriter& jw, const nlohmann::json& v) { WriteJsonValue(jw, v); });
  } else {
    w.Null();
  }
  w.EndObject();
  // Finish hands over the text and reports the writer's error, so the result must be checked
  // before *out is used.
  return w.Finish(out);
}

}  // namespace tcd::model
