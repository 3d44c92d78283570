'use strict';
// Loaded into the server by the start-up bench (NODE_OPTIONS=--require ...), never by the shell.
//
// - GET /loaded appends the arrival time (CLOCK_MONOTONIC, nanoseconds, as Node's
//   hrtime gives it on Linux) as one line to the file OVELO_BENCH_LOADED and answers 204.
//   The page calls it from its load handler: the end point of a start-up measure.
// - With OVELO_BENCH_LISTEN_FD set, the server listens on that already bound socket
//   instead of its own port, so a browser started at the same moment as the server
//   waits in the socket's backlog instead of meeting a refused connection.

const fs = require('node:fs');
const http = require('node:http');
const net = require('node:net');

const loadedFile = process.env.OVELO_BENCH_LOADED || '';
const listenFd = Number.parseInt(process.env.OVELO_BENCH_LISTEN_FD || '', 10);

const createServer = http.createServer;
http.createServer = function (...args) {
  const at = args.findIndex((a) => typeof a === 'function');
  if (at >= 0 && loadedFile) {
    const handle = args[at];
    args[at] = (req, res) => {
      if (req.method === 'GET' && (req.url || '').split('?')[0] === '/loaded') {
        fs.appendFileSync(loadedFile, `${process.hrtime.bigint()}\n`);
        res.writeHead(204, { 'cache-control': 'no-store' });
        res.end();
        return;
      }
      handle(req, res);
    };
  }
  return createServer.apply(this, args);
};

if (Number.isInteger(listenFd) && listenFd >= 0) {
  const listen = net.Server.prototype.listen;
  net.Server.prototype.listen = function (...args) {
    const done = args.find((a) => typeof a === 'function');
    return done ? listen.call(this, { fd: listenFd }, done) : listen.call(this, { fd: listenFd });
  };
}
