// The MCP client of the tests: connects to a service's /mcp endpoint over
// streamable HTTP with an API key and prints one JSON line:
//   node client.js <url> <key> list
//     {"tools":[...]} as the server listed them
//   node client.js <url> <key> call <tool> <arguments as JSON>
//     the tool result ({"content":[...],"isError":...})
// Exits 1 with the error on stderr when connecting or the call fails at
// the protocol level.
'use strict';

const { Client } = require('@modelcontextprotocol/sdk/client/index.js');
const { StreamableHTTPClientTransport } =
    require('@modelcontextprotocol/sdk/client/streamableHttp.js');

async function main() {
  const [url, key, command, tool, args] = process.argv.slice(2);
  const transport = new StreamableHTTPClientTransport(new URL(url), {
    requestInit: { headers: { Authorization: `Bearer ${key}` } },
  });
  const client = new Client({ name: 'quorvane-test', version: '1.0.0' });
  await client.connect(transport);
  let out;
  if (command === 'list') {
    out = await client.listTools();
    out.server = client.getServerVersion();
    out.instructions = client.getInstructions();
    out.capabilities = client.getServerCapabilities();
  } else if (command === 'call') {
    out = await client.callTool({ name: tool, arguments: JSON.parse(args || '{}') });
  } else {
    throw new Error(`unknown command ${command}`);
  }
  process.stdout.write(JSON.stringify(out) + '\n');
  await client.close();
}

main().catch((err) => {
  process.stderr.write(String(err && err.stack || err) + '\n');
  process.exit(1);
});
