// Modbus RTU frames from the device: unit, function code, data, CRC-16 (low byte first).
//   03 answer (read holding registers): unit 03 count data... crc  = 5 + count bytes
//   06 answer (write single register):  unit 06 RR RR VV VV crc    = 8 bytes
//   exception (function code | 0x80):   unit fc code crc           = 5 bytes
// Bytes that do not start a frame with a good CRC are skipped one at a time until the stream is
// in step again.
function frameLength(data) {
  var fc = data[1];
  if (fc & 0x80) return 5;
  if (fc === 0x03 || fc === 0x04) return data.length < 3 ? 0 : 5 + data[2];
  if (fc === 0x05 || fc === 0x06 || fc === 0x10) return 8;
  return -1;
}

function handler(client, data) {
  if (data.length < 2) return null;
  var length = frameLength(data);
  if (length < 0) return {drop: 1};
  if (length === 0 || data.length < length) return null;
  var sum = crc.checksumModbus(data.slice(0, length - 2));
  if (sum !== (data[length - 2] | (data[length - 1] << 8))) return {drop: 1};
  return {package: {start: 0, length: length, next: length}};
}
