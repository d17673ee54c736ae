// An S7 server on loopback for the S7 client's tests, built on the snap7 library (node-snap7).
//
// Usage: node snap7_server.js PORT [DB:SIZE ...]
//
// Listens on 127.0.0.1:PORT (0: a free port) and registers the data blocks given (default
// "1:64"); byte i of every block starts as i & 0xFF. Prints "ready PORT" once listening, then
// answers one line per command read on standard input:
//   get DB OFFSET LEN   the bytes in hex (lower case; empty for LEN 0)
//   set DB OFFSET HEX   "ok" once the bytes are in the block
// A command it cannot carry out gets "error TEXT". Ends on end of input or SIGTERM.
'use strict';

const net = require('net');
const readline = require('readline');
const snap7 = require('node-snap7');

const host = '127.0.0.1';

function fail(text) {
  process.stdout.write(`error ${text}\n`);
  process.exit(2);
}

const args = process.argv.slice(2);
if (args.length < 1 || !/^\d+$/.test(args[0]) || Number(args[0]) > 65535) {
  fail('usage: snap7_server.js PORT [DB:SIZE ...]');
}
const requestedPort = Number(args[0]);
const blocks = new Map();
for (const block of args.length > 1 ? args.slice(1) : ['1:64']) {
  const m = /^(\d+):(\d+)$/.exec(block);
  if (!m || Number(m[2]) < 1 || Number(m[2]) > 65535) fail(`bad block "${block}" (DB:SIZE, SIZE 1..65535)`);
  blocks.set(Number(m[1]), Number(m[2]));
}

const server = new snap7.S7Server();
server.SetEventMask(0);
for (const [db, size] of blocks) {
  const bytes = Buffer.alloc(size);
  for (let i = 0; i < size; ++i) bytes[i] = i & 0xff;
  if (!server.RegisterArea(server.srvAreaDB, db, bytes)) fail(`cannot register DB ${db}: ${server.ErrorText(server.LastError())}`);
}

// snap7 binds the port it is given and cannot say which port the system chose for 0, so a
// free port is found first with a throwaway listener; another process may take it in
// between, hence the few attempts.
function freePort() {
  return new Promise((resolve, reject) => {
    const probe = net.createServer();
    probe.once('error', reject);
    probe.listen(0, host, () => {
      const { port } = probe.address();
      probe.close(() => resolve(port));
    });
  });
}

async function start() {
  const attempts = requestedPort === 0 ? 10 : 1;
  let lastError = '';
  for (let i = 0; i < attempts; ++i) {
    const port = requestedPort === 0 ? await freePort() : requestedPort;
    if (!server.SetParam(server.LocalPort, port)) {
      lastError = server.ErrorText(server.LastError());
      break;
    }
    if (server.StartTo(host)) return port;
    lastError = server.ErrorText(server.LastError());
  }
  throw new Error(`cannot listen on ${host}:${requestedPort}: ${lastError}`);
}

function block(db, offset, length) {
  const size = blocks.get(db);
  if (size === undefined) throw new Error(`no DB ${db}`);
  if (offset + length > size) throw new Error(`DB ${db} has ${size} bytes`);
  return server.GetArea(server.srvAreaDB, db);
}

function number(text) {
  if (!/^\d+$/.test(text)) throw new Error(`not a number: "${text}"`);
  return Number(text);
}

function answer(line) {
  const words = line.trim().split(/\s+/);
  if (words[0] === 'get' && words.length === 4) {
    const [db, offset, length] = words.slice(1).map(number);
    return block(db, offset, length).subarray(offset, offset + length).toString('hex');
  }
  if (words[0] === 'set' && words.length === 4) {
    const [db, offset] = words.slice(1, 3).map(number);
    if (!/^([0-9a-fA-F]{2})+$/.test(words[3])) throw new Error(`not hex bytes: "${words[3]}"`);
    const bytes = Buffer.from(words[3], 'hex');
    const all = block(db, offset, bytes.length);
    bytes.copy(all, offset);
    server.SetArea(server.srvAreaDB, db, all);
    return 'ok';
  }
  throw new Error(`unknown command "${line.trim()}" (get DB OFFSET LEN, set DB OFFSET HEX)`);
}

function stop() {
  server.Stop();
  process.exit(0);
}

start().then(
  (port) => {
    process.on('SIGTERM', stop);
    process.stdout.write(`ready ${port}\n`);
    const input = readline.createInterface({ input: process.stdin });
    input.on('line', (line) => {
      let reply;
      try {
        reply = answer(line);
      } catch (e) {
        reply = `error ${e.message}`;
      }
      process.stdout.write(`${reply}\n`);
    });
    input.on('close', stop);
  },
  (e) => fail(e.message),
);
