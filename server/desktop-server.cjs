'use strict';
// The desktop shell's local web server: it answers the shell's identity probe and
// serves the page the main window shows. Plain Node.js, no packages.
//
// Environment (set by the shell): HOSTNAME, PORT, OVELO_DESKTOP_INSTANCE_ID,
// OVELO_WEB_PARENT_PID, and optionally OVELO_DESKTOP_COMPILE_CACHE_DIR.

const http = require('node:http');
const nodeModule = require('node:module');

const host = process.env.HOSTNAME || '127.0.0.1';
const port = Number.parseInt(process.env.PORT || '', 10);
const instanceId = process.env.OVELO_DESKTOP_INSTANCE_ID || '';
const parentPid = Number.parseInt(process.env.OVELO_WEB_PARENT_PID || '', 10);

if (process.env.OVELO_DESKTOP_COMPILE_CACHE_DIR && typeof nodeModule.enableCompileCache === 'function') {
  nodeModule.enableCompileCache(process.env.OVELO_DESKTOP_COMPILE_CACHE_DIR);
}

if (!Number.isInteger(port) || port < 1 || port > 65535) {
  console.error(`desktop-server: PORT must be a port number, got ${JSON.stringify(process.env.PORT)}`);
  process.exit(2);
}

function escapeHtml(text) {
  return String(text).replace(/[&<>"']/g, (c) => `&#${c.charCodeAt(0)};`);
}

// The page the main window shows. `extraBody` is placed at the end of <main>.
function renderHomePage({ extraHead = '', extraBody = '' } = {}) {
  return `<!doctype html>
<html lang="en">
<head>
<meta charset="utf-8">
<meta name="viewport" content="width=device-width, initial-scale=1">
<title>Ovelo Durer</title>
<style>
  :root { color-scheme: light dark; --accent: #6b5bd6; }
  * { box-sizing: border-box; }
  body {
    margin: 0; min-height: 100vh; display: grid; place-items: center;
    font: 15px/1.5 system-ui, -apple-system, "Segoe UI", Cantarell, sans-serif;
    background: radial-gradient(circle at 20% 10%, #ece9ff, #f7f7fb 60%);
    color: #1d1b29;
  }
  @media (prefers-color-scheme: dark) {
    body { background: radial-gradient(circle at 20% 10%, #2a2547, #16151d 60%); color: #ecebf3; }
    .card { background: rgba(255, 255, 255, 0.06); border-color: rgba(255, 255, 255, 0.1); }
  }
  main { width: min(560px, 92vw); }
  .card {
    padding: 32px 36px; border-radius: 18px; background: rgba(255, 255, 255, 0.75);
    border: 1px solid rgba(0, 0, 0, 0.06); box-shadow: 0 12px 40px rgba(40, 30, 90, 0.12);
  }
  .mark {
    width: 48px; height: 48px; border-radius: 14px; display: grid; place-items: center;
    background: linear-gradient(135deg, var(--accent), #c86bd6); color: #fff; font-weight: 700; font-size: 22px;
  }
  h1 { margin: 18px 0 4px; font-size: 26px; letter-spacing: -0.01em; }
  p { margin: 0 0 12px; opacity: 0.8; }
  .status { display: inline-flex; align-items: center; gap: 8px; font-size: 13px; opacity: 0.75; }
  .dot { width: 8px; height: 8px; border-radius: 50%; background: #3cbf7a; box-shadow: 0 0 0 3px rgba(60, 191, 122, 0.2); }
</style>
${extraHead}
</head>
<body>
<main>
  <section class="card">
    <div class="mark" aria-hidden="true">O</div>
    <h1>Ovelo Durer</h1>
    <p>Your workspace is ready. The desktop shell started this local server and checked that it is the one it launched.</p>
    <span class="status"><span class="dot"></span>Local server running on ${escapeHtml(host)}:${port}</span>
  </section>
  ${extraBody}
</main>
</body>
</html>
`;
}

function handle(req, res) {
  const path = (req.url || '/').split('?')[0];
  if (req.method === 'GET' && path === '/api/desktop/identity') {
    res.writeHead(204, { 'x-ovelo-desktop-instance': instanceId, 'cache-control': 'no-store' });
    res.end();
    return;
  }
  if ((req.method === 'GET' || req.method === 'HEAD') && (path === '/' || path === '/index.html')) {
    const body = renderHomePage();
    res.writeHead(200, {
      'content-type': 'text/html; charset=utf-8',
      'content-length': Buffer.byteLength(body),
      'cache-control': 'no-store',
    });
    res.end(req.method === 'HEAD' ? undefined : body);
    return;
  }
  res.writeHead(404, { 'content-type': 'text/plain; charset=utf-8' });
  res.end('Not found\n');
}

const server = http.createServer(handle);

function shutDown(reason) {
  console.log(`desktop-server: stopping (${reason})`);
  server.close();
  process.exit(0);
}

server.on('error', (err) => {
  console.error(`desktop-server: ${err.message}`);
  process.exit(1);
});

server.listen(port, host, () => {
  console.log(`desktop-server: listening on http://${host}:${port} (pid ${process.pid})`);
});

process.on('SIGTERM', () => shutDown('SIGTERM'));

// The shell gives its own pid; when that process is gone, so is the reason to run.
if (Number.isInteger(parentPid) && parentPid > 0) {
  setInterval(() => {
    try {
      process.kill(parentPid, 0);
    } catch (err) {
      if (err.code === 'ESRCH') shutDown(`parent ${parentPid} is gone`);
    }
  }, 1000).unref();
}
