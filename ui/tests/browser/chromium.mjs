// Debian's headless Chromium (never a downloaded one) and ui/dist served from a loopback server as
// the application's scheme serves it, with the application's content security policy: shared by
// the browser tests and the benchmarks (plain JavaScript, so that node runs it as it is).
import { createHash } from 'node:crypto';
import { readdirSync, readFileSync, statSync } from 'node:fs';
import { createServer } from 'node:http';
import { dirname, extname, join, relative, resolve } from 'node:path';
import { fileURLToPath } from 'node:url';
import { chromium } from 'playwright-core';

export const kDist = resolve(dirname(fileURLToPath(import.meta.url)), '../../dist');
const kChromium = process.env.VELDRO_CHROMIUM ?? '/usr/bin/chromium';
// Headless, and nothing that reaches the network on its own.
const kFlags = [
  '--headless',
  '--no-sandbox',
  '--disable-gpu',
  '--disable-quic',
  '--no-first-run',
  '--disable-background-networking',
  '--disable-component-update',
  '--disable-sync',
  '--disable-default-apps',
  '--disable-extensions',
  '--host-resolver-rules=MAP * ~NOTFOUND, EXCLUDE 127.0.0.1',
];

const kTypes = {
  '.html': 'text/html',
  '.js': 'text/javascript',
  '.css': 'text/css',
  '.svg': 'image/svg+xml',
  '.woff2': 'font/woff2',
  '.txt': 'text/plain',
};

function filesUnder(dir) {
  return readdirSync(dir).flatMap((name) => {
    const path = join(dir, name);
    return statSync(path).isDirectory() ? filesUnder(path) : [path];
  });
}

// The policy the application serves its pages with: every script's hash in script-src.
export function policy() {
  const hashes = filesUnder(kDist)
    .filter((file) => file.endsWith('.js'))
    .map((file) => `'sha256-${createHash('sha256').update(readFileSync(file)).digest('base64')}'`)
    .sort();
  return [
    "default-src 'self'",
    ["script-src 'self'", ...hashes].join(' '),
    "style-src 'self'",
    "img-src 'self' data:",
    'connect-src ipc: http://ipc.localhost',
  ].join('; ');
}

// Serves ui/dist as the application's scheme does: a path is tried as it is, with ".html", with
// "/index.html", and any other path is the setup panel; pages carry the policy.
export async function serveDist() {
  const csp = policy();
  const overrides = new Map();
  const server = createServer((request, response) => {
    let path = decodeURIComponent(new URL(request.url ?? '/', 'http://localhost').pathname);
    if (path.length > 1 && path.endsWith('/')) path = path.slice(0, -1);
    const candidates = [path, `${path}.html`, `${path}/index.html`, '/index.html'];
    for (const candidate of candidates) {
      const file = resolve(kDist, `.${candidate}`);
      const inside = !relative(kDist, file).startsWith('..');
      const override = overrides.get(candidate);
      if (override === undefined && (!inside || !statSync(file, { throwIfNoEntry: false })?.isFile())) continue;
      const headers = { 'Content-Type': kTypes[extname(candidate)] ?? 'application/octet-stream' };
      if (candidate.endsWith('.html')) headers['Content-Security-Policy'] = csp;
      response.writeHead(200, headers);
      response.end(override ?? readFileSync(file));
      return;
    }
    response.writeHead(404).end();
  });
  await new Promise((done) => server.listen(0, '127.0.0.1', done));
  const { port } = server.address();
  return {
    url: `http://127.0.0.1:${port}`,
    overrides,
    close: () => new Promise((done) => server.close(() => done())),
  };
}

export function launch() {
  return chromium.launch({ executablePath: kChromium, headless: true, args: kFlags });
}
