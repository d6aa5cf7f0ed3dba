// Modbus RTU frames from the device: unit, function code, data, CRC-16 (low byte first).
//   03 answer (read holding registers): unit 03 count data... crc  = 5 + count bytes
//   06 answer (write single register):  unit 06 RR RR VV VV crc    = 8 bytes
//   exception (function code | 0x80):   unit fc code crc           = 5 bytes
// The handler looks for the first place in the bytes where a whole frame with a good CRC starts
// and cuts it there: `start` skips the bytes in front of it and `next` consumes them along with
// the frame, so noise never holds up a frame that has arrived (a drop would: after a drop the
// driver offers the rest again only when more bytes arrive). Only when no whole frame is there
// does it drop what cannot be the beginning of one, and waits.
function frameLength(data, at) {
  var fc = data[at + 1];
  if (fc & 0x80) return 5;
  if (fc === 0x03 || fc === 0x04) return at + 2 < data.length ? 5 + data[at + 2] : 0;
  if (fc === 0x05 || fc === 0x06 || fc === 0x10) return 8;
  return -1;
}

function goodFrame(data, at, length) {
  var sum = crc.checksumModbus(data.slice(at, at + length - 2));
  return sum === (data[at + length - 2] | (data[at + length - 1] << 8));
}

function handler(client, data) {
  var waitFrom = -1;  // the first place where a frame may still be arriving
  for (var at = 0; at + 1 < data.length; at++) {
    var length = frameLength(data, at);
    if (length < 0) continue;
    if (length === 0 || at + length > data.length) {
      if (waitFrom < 0) waitFrom = at;
      continue;
    }
    if (goodFrame(data, at, length)) return {package: {start: at, length: length, next: at + length}};
  }
  // No whole frame: everything before the first possible beginning is noise (the last byte may be
  // a unit address whose function code is still to come).
  var keep = waitFrom >= 0 ? waitFrom : data.length - 1;
  return keep > 0 ? {drop: keep} : null;
}
