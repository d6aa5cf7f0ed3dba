// Frames from the device: AA 55, a length byte N, N payload bytes, then the CRC-16/MODBUS of
// everything before it (AA 55 N payload), low byte first. A frame is 5 + N bytes.
//
// The handler cuts the first whole frame with a good CRC wherever it starts: `start` skips any
// noise in front of it and `next` consumes that noise along with the frame. It drops bytes only
// when no whole frame is there, because after a drop the driver offers the rest again only when
// more bytes arrive.
function handler(client, data) {
  var waitFrom = -1;  // the first header whose frame may still be arriving
  for (var at = 0; at + 1 < data.length; at++) {
    if (data[at] !== 0xaa || data[at + 1] !== 0x55) continue;
    if (at + 3 > data.length) {  // the length byte is still to come
      if (waitFrom < 0) waitFrom = at;
      continue;
    }
    var length = 5 + data[at + 2];
    if (at + length > data.length) {
      if (waitFrom < 0) waitFrom = at;
      continue;
    }
    var sum = crc.checksumModbus(data.slice(at, at + length - 2));
    if (sum === data.readUInt16LE(at + length - 2)) {
      return {package: {start: at, length: length, next: at + length}};
    }
    // A bad CRC: a header inside noise, or a damaged frame; look further.
  }
  // No whole frame. Keep what may begin one: from the first header still arriving, or the last
  // byte when it is AA (its 55 may be on the way).
  var keep = waitFrom >= 0 ? waitFrom : data.length - (data[data.length - 1] === 0xaa ? 1 : 0);
  return keep > 0 ? {drop: keep} : null;
}
