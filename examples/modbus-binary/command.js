// Each command writes one holding register (function 06): the operation's "index" is the
// register, its "value" the number, e.g. {"id":"start","ops":[{"index":1,"value":"1"}]}; the
// handler sees the value as "Value". deviceId is the customID, here the unit address.
// The serial number waits in a data context until the device echoes the write; the parse
// handler then reports the outcome.
function handler(client, serialNo, table, deviceId, command) {
  var op = (command.ops || [])[0];
  if (!op) return null;
  var unit = parseInt(deviceId, 10);
  var register = op.index || 0;
  var value = parseInt(op.Value, 10) & 0xFFFF;
  var frame = Buffer.from([unit, 0x06, register >> 8, register & 0xFF, value >> 8, value & 0xFF]);
  var sum = crc.checksumModbus(frame);
  client.getContext('pending-commands').put(deviceId,
                                            {serialNo: serialNo, table: table, register: register});
  return Buffer.concat([frame, Buffer.from([sum & 0xFF, sum >> 8])]);
}
