// A command becomes one text line for the device: "SET,<customID>,<param>,<value>\n" for each
// operation, e.g. {"id":"interval","ops":[{"param":"interval","value":"5"}]}.
// The operation's content arrives as "Value" (capital V).
function handler(client, serialNo, table, deviceId, command) {
  var ops = command.ops || [];
  if (ops.length === 0) return null;
  var lines = '';
  for (var i = 0; i < ops.length; i++) {
    lines += 'SET,' + deviceId + ',' + (ops[i].param || command.id) + ',' + ops[i].Value + '\n';
  }
  return Buffer.from(lines);
}
