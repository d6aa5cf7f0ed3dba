/*
 * Fills a tag from its JSON object, including the optional scaling and range records nested in it.
 * DecodeTag reads the plain members itself and passes the two records through
 * DecodeOptionalRecord, which decides whether a record exists before its own decoder runs.
 */
#include "internal/model/tag_decoder.h"

namespace tcd::model {
namespace {

void DecodeTagValue(ObjectView o, entity::TagValue* v) {
  o.Double("minValue", &v->min_value);
  o.Double("maxValue", &v->max_value);
  o.Double("minRaw", &v->min_raw);
  o.Double("maxRaw", &v->max_raw);
}

void DecodeRangeCondition(ObjectView o, entity::RangeCondition* c) {
  o.Text("mode", &c->mode);
  o.Text("condition", &c->condition);
  o.Double("minValue", &c->min_value);
  o.Double("maxValue", &c->max_value);
  o.Double("value", &c->value);
  o.Bool("defaultCondition", &c->default_condition);
  o.Text("invalidType", &c->invalid_type);
}

void DecodeRange(ObjectView o, entity::Range* r) {
  o.Text("method", &r->method);
  o.Double("minValue", &r->min_value);
  o.Double("maxValue", &r->max_value);
  o.List("conditions", &r->conditions, [](ValueReader item, entity::RangeCondition* c) {
    DecodeRangeCondition(item.Object(), c);
  });
  o.Text("active", &r->active);
  o.Double("fixedValue", &r->fixed_value);
  o.Text("invalidAction", &r->invalid_action);
}

// A member given as an object switches the optional record on (even when the object is empty);
// null switches it off.
template <class T, class Decode>
void DecodeOptionalRecord(ValueReader v, std::optional<T>* out, Decode decode) {
  // An absent key keeps whatever the caller had, while null clears it. So {"range": {}} leaves an
  // engaged record with default members, and {"range": null} leaves none.
  if (v.absent()) return;
  if (v.is_null()) {
    out->reset();
    return;
  }
  ObjectView o = v.Object();
  if (!o.present()) return;
  // An existing record is updated in place, so members missing from the JSON keep their values.
  if (!out->has_value()) out->emplace();
  decode(o, &**out);
}

}  // namespace

void DecodeTag(ValueReader value, entity::Tag* tag) {
  ObjectView o = value.Object();
  o.Text("id", &tag->id);
  o.Text("name", &tag->name);
  // Field is used here, not Object, because the helper must tell absent from null.
  DecodeOptionalRecord(o.Field("tagValue"), &tag->tag_value, DecodeTagValue);
  o.Integer("fixed", &tag->fixed);
  o.Double("mod", &tag->mod);
  DecodeOptionalRecord(o.Field("range"), &tag->range, DecodeRange);
}

}  // namespace tcd::model
