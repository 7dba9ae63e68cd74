// Sends <count> records to 127.0.0.1:<port> in the given event mode and
// waits for every acknowledgement; exits 0 once all are acknowledged.
//   node send.js <port> <Message|PackedForward|CompressedPackedForward> <count>
'use strict';
const logger = require('fluent-logger');

const [port, mode, countText] = process.argv.slice(2);
const count = Number(countText);
const sender = logger.createFluentSender('peer', {
  host: '127.0.0.1',
  port: Number(port),
  timeout: 10.0,
  reconnectInterval: 600000,
  requireAckResponse: true,
  ackResponseTimeout: 30000,
  eventMode: mode,
});
sender.on('error', (err) => {
  console.error('sender error:', err);
  process.exit(1);
});
let acked = 0;
for (let i = 0; i < count; i++) {
  sender.emit('rec', { message: `fluent ${mode} ${i}` }, (err) => {
    if (err) {
      console.error('emit error:', err);
      process.exit(1);
    }
    if (++acked === count) {
      sender.end();
      process.exit(0);
    }
  });
}
