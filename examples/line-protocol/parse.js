// "dev1,23.5,41.2": the device's own name (its customID), temperature in °C, humidity in %.
// One record per line; lines that do not fit are skipped.
function handler(client, data) {
  var parts = data.toString().trim().split(',');
  if (parts.length < 3) return [];
  var temp = parseFloat(parts[1]);
  var hum = parseFloat(parts[2]);
  if (isNaN(temp) || isNaN(hum)) return [];
  return [{id: parts[0], time: Date.now(), values: {temp: temp, hum: hum}}];
}
