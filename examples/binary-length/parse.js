// A whole frame with a good CRC, from the split handler: AA 55 N, then the payload:
//   unit address (1 byte; the device's customID), then four big-endian 32-bit floats:
//   temperature (°C), pressure (bar), flow (m³/h), level (m).
// Frames with another payload length are skipped.
function handler(client, data) {
  if (data[2] !== 17) return [];
  var p = 3;  // the payload's first byte
  return [{
    id: String(data[p]),
    time: Date.now(),
    values: {
      temp: data.readFloatBE(p + 1),
      pressure: data.readFloatBE(p + 5),
      flow: data.readFloatBE(p + 9),
      level: data.readFloatBE(p + 13)
    }
  }];
}
