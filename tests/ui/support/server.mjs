// A small HTTP server on 127.0.0.1 for the interface tests: the page's files at /app/ui/, the
// default manifest at /platforms/win/manifest.json and fixture manifests beside it, with the
// window's content security policy on every HTML document.

import { createHash } from 'node:crypto';
import { readFile, readdir } from 'node:fs/promises';
import http from 'node:http';
import path from 'node:path';
import { fileURLToPath } from 'node:url';

export const ROOT = path.resolve(path.dirname(fileURLToPath(import.meta.url)), '../../..');
export const UI = path.join(ROOT, 'ui');
export const FIXTURES = path.join(ROOT, 'tests/ui/fixtures');
export const DEFAULT_MANIFEST = path.join(ROOT, 'src/manifest/default_manifest.json');

const TYPES = {
  '.html': 'text/html; charset=utf-8',
  '.css': 'text/css; charset=utf-8',
  '.js': 'text/javascript; charset=utf-8',
  '.json': 'application/json',
  '.woff2': 'font/woff2',
  '.bin': 'application/octet-stream',
};

// One hash per script of the page's folder, as the window's policy lists them.
export async function scriptHashes() {
  const names = (await readdir(UI)).filter((n) => n.endsWith('.js')).sort();
  return Promise.all(names.map(async (n) => `'sha256-${createHash('sha256').update(await readFile(path.join(UI, n))).digest('base64')}'`));
}

// The window's policy, word for word. Its last word is the shell's IPC origin; here this server
// stands in for it, since the preview back ends read their manifest over the page's own channel.
export function productionCsp(ipcOrigin, hashes) {
  return "default-src 'self'; img-src 'self' data:; style-src 'self' 'unsafe-inline'; "
    + `font-src 'self' data:; script-src 'self' ${hashes.join(' ')}; frame-src 'none'; child-src 'none'; `
    + `frame-ancestors 'none'; connect-src ipc: ${ipcOrigin}`;
}

function inside(root, rel) {
  const full = path.resolve(root, rel);
  return full.startsWith(root + path.sep) ? full : null;
}

export async function startServer() {
  const hashes = await scriptHashes();
  const routes = new Map();
  const requests = [];
  let origin = '';

  const send = async (res, file) => {
    let body;
    try {
      body = await readFile(file);
    } catch {
      res.writeHead(404).end('not found');
      return;
    }
    const ext = path.extname(file);
    const headers = { 'content-type': TYPES[ext] ?? 'application/octet-stream', 'cache-control': 'no-store' };
    if (ext === '.html') headers['content-security-policy'] = productionCsp(origin, hashes);
    res.writeHead(200, headers).end(body);
  };

  const server = http.createServer(async (req, res) => {
    const pathname = decodeURIComponent(new URL(req.url, 'http://host').pathname);
    requests.push(pathname);
    const route = routes.get(pathname);
    if (route) return route(req, res);
    if (pathname === '/favicon.ico') return res.writeHead(204).end();
    if (pathname.startsWith('/app/ui/')) {
      const file = inside(UI, pathname.slice('/app/ui/'.length) || 'index.html');
      return file ? send(res, file) : res.writeHead(404).end();
    }
    const platform = /^\/platforms\/([^/]+)\/manifest\.json$/.exec(pathname);
    if (platform) {
      if (platform[1] === 'win') return send(res, DEFAULT_MANIFEST);
      const file = inside(FIXTURES, `platforms/${platform[1]}/manifest.json`);
      return file ? send(res, file) : res.writeHead(404).end();
    }
    res.writeHead(404).end('not found');
  });
  await new Promise((resolve) => server.listen(0, '127.0.0.1', resolve));
  origin = `http://127.0.0.1:${server.address().port}`;

  return {
    origin,
    url: (p) => origin + p,
    requests,
    // Serves one more path with the given handler (req, res).
    route(p, handler) { routes.set(p, handler); },
    close: () => new Promise((resolve) => { server.closeAllConnections?.(); server.close(resolve); }),
  };
}
