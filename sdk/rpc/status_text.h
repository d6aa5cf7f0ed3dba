#pragma once
// The text of a failed gRPC call: "rpc error: code = Unavailable desc = ...", the form the
// platform's services log and compare.

#include <grpcpp/grpcpp.h>

#include <string>

namespace tcd::rpc {

std::string StatusText(const grpc::Status& status);

}  // namespace tcd::rpc
