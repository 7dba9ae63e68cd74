// Sends a counter with a tag, a gauge and a timing with tags to
// 127.0.0.1:<port> over <udp|tcp>, then closes; exits 0 when all went out.
//   node send.js <port> <udp|tcp>
'use strict';
const StatsD = require('hot-shots');

const [port, protocol] = process.argv.slice(2);
let failed = false;
const client = new StatsD({
  host: '127.0.0.1',
  port: Number(port),
  protocol,
  prefix: 'peer.',
  errorHandler: (err) => {
    console.error('statsd error:', err);
    failed = true;
  },
});
client.increment('hits', 2, { env: 'test' });
client.gauge('level', 42);
client.timing('took', 12);
client.close((err) => {
  if (err || failed) {
    console.error('close error:', err);
    process.exit(1);
  }
  process.exit(0);
});
