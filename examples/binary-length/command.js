// The device takes no commands.
function handler(client, serialNo, table, deviceId, command) {
  return null;
}
