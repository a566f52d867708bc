#!/usr/bin/env node
// Node's own http server as a chunked peer for client tests. Listens on 127.0.0.1
// (port chosen by the kernel) and prints "READY <port>". Every reply is written in
// several pieces without a length, so Node frames it with chunked transfer coding:
//   GET  /pieces  "alpha", "beta", "gamma" as three writes
//   GET  /large   200000 bytes ("0123456789" repeated) in writes of 30000
//   POST /echo    the request body back, after a first piece "echo:"
// Stops when its parent process goes away or on SIGTERM.
'use strict';
const http = require('http');

const server = http.createServer((req, res) => {
  const body = [];
  req.on('data', (c) => body.push(c));
  req.on('end', () => {
    res.setHeader('Content-Type', 'text/plain');
    if (req.method === 'GET' && req.url === '/pieces') {
      res.write('alpha');
      res.write('beta');
      res.end('gamma');
    } else if (req.method === 'GET' && req.url === '/large') {
      const all = '0123456789'.repeat(20000);
      for (let i = 0; i < all.length; i += 30000) res.write(all.slice(i, i + 30000));
      res.end();
    } else if (req.method === 'POST' && req.url === '/echo') {
      res.write('echo:');
      res.end(Buffer.concat(body));
    } else {
      res.statusCode = 404;
      res.end('not here');
    }
  });
});

server.listen(0, '127.0.0.1', () => {
  process.stdout.write('READY ' + server.address().port + '\n');
});

const parent = process.ppid;
setInterval(() => {
  try {
    process.kill(parent, 0);
  } catch (e) {
    process.exit(0);
  }
}, 500).unref();
process.on('SIGTERM', () => process.exit(0));
