/*
 * Turns an operation's outcome into the JSON text of its answer. EncodeOutcome builds the
 * envelope, encodes it, and on an encoding error builds and encodes a second one that carries that
 * error.
 */
#include "sdk/driver/link/grpc_result.h"

#include "sdk/utils/json/json_value.h"
#include "sdk/utils/json/json_writer.h"

namespace tcd::link {

GrpcResult MakeGrpcResult(const Error& err, nlohmann::json result) {
  // An error wins over a result: whatever the operation had already filled in is dropped.
  if (err) return GrpcResult{kGrpcResultFailed, err.Text(), nullptr};
  return GrpcResult{kGrpcResultOk, "", std::move(result)};
}

Error EncodeGrpcResult(const GrpcResult& r, std::string* out) {
  JsonWriter w;
  w.BeginObject().Key("code").Int(r.code).Key("error").String(r.error).Key("result");
  WriteJsonValue(w, r.result);
  w.EndObject();
  return w.Finish(out);
}

std::string EncodeOutcome(const Error& err, nlohmann::json result) {
  std::string out;
  Error enc = EncodeGrpcResult(MakeGrpcResult(err, std::move(result)), &out);
  if (enc) {
    // Drops anything the failed attempt may have left in the text.
    out.clear();
    // A failure envelope holds only texts and null, so it always encodes.
    (void)EncodeGrpcResult(MakeGrpcResult(enc, nullptr), &out);
  }
  return out;
}

}  // namespace tcd::link
