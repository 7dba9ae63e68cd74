// A WebSocket server on loopback for the subscriber's tests: it prints
// its port, then sends each connection the messages named on the command
// line: "text:<data>" as it is, "size:<n>" as n bytes of "x".
const path = require('path');
let WebSocketServer;
try {
  ({WebSocketServer} = require('ws'));
} catch (e) {
  ({WebSocketServer} = require(path.join('/usr/share/nodejs', 'ws')));
}

const wss = new WebSocketServer({host: '127.0.0.1', port: 0,
                                 maxPayload: 64 * 1024 * 1024});
wss.on('listening', () => {
  process.stdout.write(`${wss.address().port}\n`);
});
wss.on('connection', (ws, req) => {
  process.stdout.write(`auth ${req.headers['authorization'] || ''}\n`);
  for (const arg of process.argv.slice(2)) {
    if (arg.startsWith('text:')) ws.send(arg.slice(5));
    if (arg.startsWith('size:')) ws.send(Buffer.alloc(Number(arg.slice(5)), 'x'));
  }
});
