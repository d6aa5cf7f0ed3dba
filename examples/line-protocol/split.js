// Packets are text lines "id,temp,hum" ended by a line feed. The built-in splitter cuts off one
// line at a time; the line feed is consumed and not part of the packet.
var splitLines = createDelimiterSplitFn('\n');

function handler(client, data) {
  return splitLines(client, data);
}
