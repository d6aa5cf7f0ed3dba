// Heartbeat: read the status register 0x0010 of every device behind this connection. The answer
// (unit 03 02 SS SS) becomes the "status" point. Timer scripts have bigEndian and littleEndian.
function handler(client, ids) {
  for (var i = 0; i < ids.length; i++) {
    var request = Buffer.concat([Buffer.from([parseInt(ids[i], 10), 0x03]),
                                 bigEndian.encodeUint16(0x0010), bigEndian.encodeUint16(1)]);
    var sum = crc.checksumModbus(request);
    client.send(Buffer.concat([request, littleEndian.encodeUint16(sum)]));
  }
}
