/*
 * Turns a gRPC status into one line of text from its code's name and its message; a code without a
 * name appears as its number.
 */
#include "sdk/rpc/status_text.h"

#include "sdk/utils/format.h"

namespace tcd::rpc {
namespace {

// Returns null for a code outside the list, which StatusText checks for. The spellings are part of
// the compared text: "Canceled" has one "l", unlike the enum constant.
const char* CodeName(grpc::StatusCode code) {
  switch (code) {
    case grpc::StatusCode::OK:
      return "OK";
    case grpc::StatusCode::CANCELLED:
      return "Canceled";
    case grpc::StatusCode::UNKNOWN:
      return "Unknown";
    case grpc::StatusCode::INVALID_ARGUMENT:
      return "InvalidArgument";
    case grpc::StatusCode::DEADLINE_EXCEEDED:
      return "DeadlineExceeded";
    case grpc::StatusCode::NOT_FOUND:
      return "NotFound";
    case grpc::StatusCode::ALREADY_EXISTS:
      return "AlreadyExists";
    case grpc::StatusCode::PERMISSION_DENIED:
      return "PermissionDenied";
    case grpc::StatusCode::RESOURCE_EXHAUSTED:
      return "ResourceExhausted";
    case grpc::StatusCode::FAILED_PRECONDITION:
      return "FailedPrecondition";
    case grpc::StatusCode::ABORTED:
      return "Aborted";
    case grpc::StatusCode::OUT_OF_RANGE:
      return "OutOfRange";
    case grpc::StatusCode::UNIMPLEMENTED:
      return "Unimplemented";
    case grpc::StatusCode::INTERNAL:
      return "Internal";
    case grpc::StatusCode::UNAVAILABLE:
      return "Unavailable";
    case grpc::StatusCode::DATA_LOSS:
      return "DataLoss";
    case grpc::StatusCode::UNAUTHENTICATED:
      return "Unauthenticated";
    default:
      return nullptr;
  }
}

}  // namespace

// An OK status is not treated apart and gives "code = OK" too. UNAVAILABLE with the message
// "refused" gives "rpc error: code = Unavailable desc = refused".
std::string StatusText(const grpc::Status& status) {
  const char* name = CodeName(status.error_code());
  // A code of 42 becomes "Code(42)".
  std::string code = name ? name : Sprintf("Code(%d)", static_cast<int>(status.error_code()));
  return Sprintf("rpc error: code = %s desc = %s", code, status.error_message());
}

}  // namespace tcd::rpc
