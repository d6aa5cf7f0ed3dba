// Whole frames with a good CRC come from the split handler. The unit address is the device's
// customID.
//   unit 03 04 TT TT HH HH   temperature and humidity in tenths (the device streams these)
//   unit 03 02 SS SS         the heartbeat's answer: the status register
//   unit 06 RR RR VV VV      a register written by a command: reported to the run log
//   unit 8x EE               an exception: the device's pending command failed
function word(data, at) {
  return (data[at] << 8) | data[at + 1];
}

function handler(client, data) {
  var unit = String(data[0]);
  var fc = data[1];
  if (fc === 0x03 && data[2] === 4) {
    return [{id: unit, time: Date.now(), values: {temp: word(data, 3), hum: word(data, 5)}}];
  }
  if (fc === 0x03 && data[2] === 2) {
    return [{id: unit, time: Date.now(), values: {status: word(data, 3)}}];
  }
  // The command handler left the serial number of the command in this data context.
  var pending = client.getContext('pending-commands');
  if (fc === 0x06) {
    var register = word(data, 2);
    var sent = pending.getAndRemove(unit);
    if (sent && sent.register === register) {
      client.reportCommand(sent.serialNo, sent.table, unit, 'Success',
                           'register ' + register + ' = ' + word(data, 4));
    }
    return [];
  }
  if (fc & 0x80) {
    var failed = pending.getAndRemove(unit);
    if (failed) {
      client.reportCommand(failed.serialNo, failed.table, unit, 'Failure',
                           'exception code ' + data[2]);
    }
  }
  return [];
}
