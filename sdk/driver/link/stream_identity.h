#pragma once
// The identity the driver presents to the manager whenever it opens a request stream. Values travel
// as lowercase hex of their UTF-8 bytes so that Chinese names survive HTTP/2 headers unchanged.

#include <string>
#include <string_view>

#include "sdk/context/call_context.h"
#include "sdk/driver/config.h"

namespace tcd::link {

// gRPC only accepts lowercase metadata keys; the manager reads them without regard to case.
inline constexpr char kServiceIdKey[] = "serviceid";
inline constexpr char kProjectIdKey[] = "projectid";
inline constexpr char kDriverIdKey[] = "driverid";
inline constexpr char kDriverNameKey[] = "drivername";

// Two lowercase hex digits per byte.
std::string HexEncode(std::string_view bytes);

// `ctx` with the service id, project, driver id and driver name of `config` added as outgoing
// metadata.
CallContext WithStreamIdentity(const CallContext& ctx, const Config& config);

}  // namespace tcd::link
