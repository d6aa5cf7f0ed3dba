#pragma once
// GrpcResult: the JSON envelope of every answer the driver sends on a request stream.

#include <cstdint>
#include <nlohmann/json.hpp>
#include <string>

#include "sdk/utils/errors.h"

namespace tcd::link {

inline constexpr int64_t kGrpcResultOk = 200;
inline constexpr int64_t kGrpcResultFailed = 400;

struct GrpcResult {
  int64_t code = kGrpcResultOk;  // "code"
  std::string error;             // "error": empty on success
  nlohmann::json result;         // "result": null on failure
};

// Code 200 with `result` when `err` is empty; otherwise code 400, the error's text and null.
GrpcResult MakeGrpcResult(const Error& err, nlohmann::json result);

// {"code":…,"error":…,"result":…}, all three always present. Fails only when the result holds a
// value JSON cannot carry (NaN, infinities).
Error EncodeGrpcResult(const GrpcResult& r, std::string* out);

// The envelope of an operation's outcome. A result that cannot be encoded turns the answer into
// a failure carrying the encoding error, so the manager always gets a readable envelope.
std::string EncodeOutcome(const Error& err, nlohmann::json result);

}  // namespace tcd::link
