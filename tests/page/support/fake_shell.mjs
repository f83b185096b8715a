// Loopback static server for the page files with the fake bridge in place of the shell's one, under the
// same content security policy the shell sends.
import http from 'node:http';
import fs from 'node:fs';
import path from 'node:path';
import { fileURLToPath } from 'node:url';

const here = path.dirname(fileURLToPath(import.meta.url));
const frontend = path.resolve(here, '../../../frontend');
// The chart library the build bundles under vendor/ (gui/CMakeLists.txt), from npm.
const vendor = path.resolve(here, '../../../node_modules/uplot/dist');
const TYPES = { '.html': 'text/html; charset=utf-8', '.js': 'text/javascript; charset=utf-8', '.css': 'text/css; charset=utf-8' };
export const CSP = "default-src 'self'; style-src 'self' 'unsafe-inline';";

export async function startFakeShell() {
  const server = http.createServer((req, res) => {
    const name = new URL(req.url, 'http://x').pathname.replace(/^\/+/, '') || 'index.html';
    const file = name === 'bridge.js' ? path.join(here, 'fake_bridge.js')
      : name.startsWith('vendor/') ? path.join(vendor, name.slice('vendor/'.length)) : path.join(frontend, name);
    // The page's files and its modules in their folders; nothing outside frontend/.
    const safe = name.split('/').every((part) => /^[\w.-]+$/.test(part) && part !== '.' && part !== '..');
    if (!safe || !fs.existsSync(file) || !fs.statSync(file).isFile()) {
      res.writeHead(404).end();
      return;
    }
    res.writeHead(200, { 'Content-Type': TYPES[path.extname(file)] || 'application/octet-stream', 'Content-Security-Policy': CSP, 'Cache-Control': 'no-store' });
    res.end(fs.readFileSync(file));
  });
  await new Promise((resolve) => server.listen(0, '127.0.0.1', resolve));
  return {
    url: `http://127.0.0.1:${server.address().port}/index.html`,
    close: () => new Promise((resolve) => { server.closeAllConnections(); server.close(resolve); }),
  };
}
