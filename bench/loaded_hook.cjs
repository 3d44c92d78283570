'use strict';
// Loaded into the server by the start-up bench (NODE_OPTIONS=--require ...), never by the shell.
//
// - GET /demo/panel.js answers an empty script. The demo panel builds its desktop controls,
//   stores the theme and makes two calls to the shell before the load event only when the
//   page's desktop bridge is there, so with it the programs' pages would not do the same
//   work: the shell's would also do the panel's. Without it the page is the same everywhere.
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
      const path = (req.url || '').split('?')[0];
      if (req.method === 'GET' && path === '/demo/panel.js') {
        res.writeHead(200, { 'content-type': 'text/javascript; charset=utf-8', 'cache-control': 'no-store' });
        res.end();
        return;
      }
      if (req.method === 'GET' && path === '/loaded') {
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
