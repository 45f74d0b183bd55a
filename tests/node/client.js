// Opens a WebSocket with the ws package, sends one text message and prints the reply, then pings
// and closes with status 4001 and prints the pong's payload and the close status the server sent
// back: "REPLY|pong:PAYLOAD|close:CODE".
// Usage: node client.js URL ORIGIN CA_PEM MESSAGE
'use strict';
const fs = require('fs');
const WebSocket = require('ws');

const [url, origin, caFile, message] = process.argv.slice(2);
const ws = new WebSocket(url, { origin, ca: fs.readFileSync(caFile), rejectUnauthorized: true, perMessageDeflate: false });
const timer = setTimeout(() => { console.error('timeout'); process.exit(3); }, 15000);
let out = '';
ws.on('open', () => ws.send(message));
ws.on('message', (data) => {
  out += data.toString('utf8');
  ws.ping('ping-data');
});
ws.on('pong', (data) => {
  out += '|pong:' + data.toString('utf8');
  ws.close(4001);
});
ws.on('close', (code) => {
  process.stdout.write(out + '|close:' + code);
  clearTimeout(timer);
  process.exit(0);
});
ws.on('error', (err) => { console.error(String(err)); process.exit(4); });
