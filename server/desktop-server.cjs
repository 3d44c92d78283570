'use strict';
// The desktop shell's local web server: it answers the shell's identity probe and
// serves the page the main window shows. Plain Node.js, no packages.
//
// Environment (set by the shell): HOSTNAME, PORT, OVELO_DESKTOP_INSTANCE_ID,
// OVELO_WEB_PARENT_PID, and optionally OVELO_DESKTOP_COMPILE_CACHE_DIR.
//
// Development and test facility of this demo server only (the shell passes its whole
// environment on, so a test sets these on the shell):
//   OVELO_DEMO_SCRIPT  a JavaScript file that the page loads after its own panel script;
//   OVELO_DEMO_REPORT  a file to which POST /demo/report appends each request body as one line.

const fs = require('node:fs');
const http = require('node:http');
const nodeModule = require('node:module');
const nodePath = require('node:path');

const host = process.env.HOSTNAME || '127.0.0.1';
const port = Number.parseInt(process.env.PORT || '', 10);
const instanceId = process.env.OVELO_DESKTOP_INSTANCE_ID || '';
const parentPid = Number.parseInt(process.env.OVELO_WEB_PARENT_PID || '', 10);
const demoScript = process.env.OVELO_DEMO_SCRIPT || '';
const demoReport = process.env.OVELO_DEMO_REPORT || '';
const demoDir = nodePath.join(__dirname, 'demo');
const maxReportBytes = 1 << 20;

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
  @media (prefers-color-scheme: dark) {
    body { background: radial-gradient(circle at 20% 10%, #2a2547, #16151d 60%); color: #ecebf3; }
    .card { background: rgba(255, 255, 255, 0.06); border-color: rgba(255, 255, 255, 0.1); }
  }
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

// The demo panel's files, served from the "demo" folder next to this script.
const demoFiles = new Map([
  ['/demo/panel.js', ['panel.js', 'text/javascript; charset=utf-8']],
  ['/demo/panel.css', ['panel.css', 'text/css; charset=utf-8']],
  ['/demo/frame.html', ['frame.html', 'text/html; charset=utf-8']],
]);

function demoPageParts() {
  const scripts = ['<script src="/demo/panel.js" defer></script>'];
  if (demoScript) scripts.push('<script src="/demo/script.js" defer></script>');
  return {
    extraHead: `<link rel="stylesheet" href="/demo/panel.css">\n${scripts.join('\n')}`,
    extraBody: '<section class="card panel" id="desktop-panel" aria-label="Desktop bridge"></section>',
  };
}

function notFound(res) {
  res.writeHead(404, { 'content-type': 'text/plain; charset=utf-8' });
  res.end('Not found\n');
}

function sendFile(req, res, file, type) {
  fs.readFile(file, (err, data) => {
    if (err) {
      notFound(res);
      return;
    }
    res.writeHead(200, { 'content-type': type, 'content-length': data.length, 'cache-control': 'no-store' });
    res.end(req.method === 'HEAD' ? undefined : data);
  });
}

// POST /demo/report: one line per request in the report file (scripted runs only),
// taken from this server's own pages alone.
function appendReport(req, res) {
  if (req.headers.origin !== `http://${host}:${port}`) {
    res.writeHead(403, { 'content-type': 'text/plain; charset=utf-8' });
    res.end('Reports come from this server\'s own pages\n');
    return;
  }
  const chunks = [];
  let size = 0;
  req.on('data', (chunk) => {
    size += chunk.length;
    if (size > maxReportBytes) {
      res.writeHead(413, { 'content-type': 'text/plain; charset=utf-8', connection: 'close' });
      res.end('Report too large\n');
      req.destroy();
      return;
    }
    chunks.push(chunk);
  });
  req.on('end', () => {
    if (size > maxReportBytes) return;
    const line = Buffer.concat(chunks).toString('utf8').replace(/[\r\n]+/g, ' ');
    try {
      fs.appendFileSync(demoReport, `${line}\n`);
    } catch (err) {
      res.writeHead(500, { 'content-type': 'text/plain; charset=utf-8' });
      res.end(`${err.message}\n`);
      return;
    }
    res.writeHead(204, { 'cache-control': 'no-store' });
    res.end();
  });
}

function handle(req, res) {
  const path = (req.url || '/').split('?')[0];
  const read = req.method === 'GET' || req.method === 'HEAD';
  if (req.method === 'GET' && path === '/api/desktop/identity') {
    res.writeHead(204, { 'x-ovelo-desktop-instance': instanceId, 'cache-control': 'no-store' });
    res.end();
    return;
  }
  if (read && (path === '/' || path === '/index.html')) {
    const body = renderHomePage(demoPageParts());
    res.writeHead(200, {
      'content-type': 'text/html; charset=utf-8',
      'content-length': Buffer.byteLength(body),
      'cache-control': 'no-store',
    });
    res.end(req.method === 'HEAD' ? undefined : body);
    return;
  }
  if (read && demoFiles.has(path)) {
    const [name, type] = demoFiles.get(path);
    sendFile(req, res, nodePath.join(demoDir, name), type);
    return;
  }
  if (read && path === '/demo/script.js' && demoScript) {
    sendFile(req, res, demoScript, 'text/javascript; charset=utf-8');
    return;
  }
  if (req.method === 'POST' && path === '/demo/report' && demoReport) {
    appendReport(req, res);
    return;
  }
  notFound(res);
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
