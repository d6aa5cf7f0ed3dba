/*
 * Builds the outgoing metadata that identifies the driver, hex-encoding each configured value
 * before attaching it to the context.
 */
#include "sdk/driver/link/stream_identity.h"

namespace tcd::link {

std::string HexEncode(std::string_view bytes) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  out.reserve(bytes.size() * 2);
  // Unsigned, so that bytes above 0x7f do not become negative indexes: 0xe4 gives "e4".
  for (unsigned char c : bytes) {
    out.push_back(kDigits[c >> 4]);
    out.push_back(kDigits[c & 0x0f]);
  }
  return out;
}

CallContext WithStreamIdentity(const CallContext& ctx, const Config& config) {
  return ctx.WithMetadata(kServiceIdKey, HexEncode(config.service_id))
      .WithMetadata(kProjectIdKey, HexEncode(config.project))
      .WithMetadata(kDriverIdKey, HexEncode(config.driver.id))
      .WithMetadata(kDriverNameKey, HexEncode(config.driver.name));
}

}  // namespace tcd::link
