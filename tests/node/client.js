// Opens a WebSocket with the ws package, sends one text message and prints the reply.
// Usage: node client.js URL ORIGIN CA_PEM MESSAGE
'use strict';
const fs = require('fs');
const WebSocket = require('ws');

const [url, origin, caFile, message] = process.argv.slice(2);
const ws = new WebSocket(url, { origin, ca: fs.readFileSync(caFile), rejectUnauthorized: true, perMessageDeflate: false });
const timer = setTimeout(() => { console.error('timeout'); process.exit(3); }, 15000);
ws.on('open', () => ws.send(message));
ws.on('message', (data) => {
  process.stdout.write(data.toString('utf8'));
  clearTimeout(timer);
  ws.terminate();
  process.exit(0);
});
ws.on('error', (err) => { console.error(String(err)); process.exit(4); });
