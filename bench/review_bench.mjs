#!/usr/bin/env node
// The review dialog with a record near 1 MB, in Debian's headless Chromium as the page tests run
// it (ui/dist under the application's policy, the native side stood in for), on the real clock:
// the long tasks from the key that opens the review until its record is drawn whole and the
// approving control is on (the time to its first row too); with the review
// open at rest, the renderer's main-thread time and its long tasks; in edit mode, the time from a
// key press to the next paint. Two records: an e-mail with a 190 KB body and 2,000 further members,
// and a draft of 2,000 fields of 400 B. It prints figures and asserts nothing.
//
//   cd ui && npm run build && cd .. && node bench/review_bench.mjs [--rounds N] [--rest-seconds N] [--keys N]
import { loadavg } from 'node:os';
import { launch, serveDist } from '../ui/tests/browser/chromium.mjs';

const options = { rounds: 3, 'rest-seconds': 4, keys: 30 };
for (let at = 2; at < process.argv.length; at += 2) {
  const name = process.argv[at].replace(/^--/, '');
  const value = Number(process.argv[at + 1]);
  if (!(name in options) || !Number.isInteger(value) || value < 1) {
    console.error('usage: node bench/review_bench.mjs [--rounds N] [--rest-seconds N] [--keys N]');
    process.exit(2);
  }
  options[name] = value;
}

const kConsole = 'https://console.example.com';
const kNonce = '0123456789abcdef0123456789abcdef';
const kWorker = `wk-${'a'.repeat(32)}`;
const kSession = `ss-${'1'.repeat(32)}`;
const kDraft = 'ad-benchbenchbench01';

// Text of `bytes` bytes in lines of ordinary words.
function prose(bytes, seed) {
  const words = ['factura', 'proveedor', 'importe', 'revisión', 'trimestre', 'pedido', 'entrega', 'cuenta', 'pago', 'contrato'];
  let text = '';
  for (let at = seed; text.length < bytes; ++at) text += words[at % words.length] + ((at % 12) === 11 ? '\n' : ' ');
  return text.slice(0, bytes);
}

function records(now) {
  const standing = {
    id: kDraft, state: 'pending', revision: 1, session_id: kSession,
    created_at: new Date(now - 60_000).toISOString(), expires_at: new Date(now + 3_600_000).toISOString(),
  };
  const members = {};
  for (let at = 0; at < 2000; ++at) members[`nota_${String(at).padStart(4, '0')}`] = prose(380, at);
  const fields = {};
  for (let at = 0; at < 2000; ++at) fields[`campo_${String(at).padStart(4, '0')}`] = prose(400, at);
  return [
    ['e-mail, 190 KB body and 2,000 members', {
      ...standing, kind: 'email', tool: 'email', subject: 'Cierre del trimestre', to: ['direccion@example.com'], body: prose(190_000, 0), ...members,
    }, '.wl-review-email', '.wl-review-email textarea'],
    ['draft, 2,000 fields of 400 B', { ...standing, kind: 'action', tool: 'hoja.actualizar', fields }, '.wl-review-record .wl-facts', '.wl-review-record .wl-fact textarea'],
  ];
}

// The native side as the page sees it: its window properties, and a command bridge that answers
// the handshake, the notices and every console request from a table of reply texts.
function nativeSide([answers, nonce, worker]) {
  const props = {
    __VELDRO_NATIVE_NONCE: nonce, __VELDRO_NATIVE_VISIBLE: true, __VELDRO_NATIVE_CONTROL_VERSION: 3, __VELDRO_CONNECTOR_AUTHORIZATION_VERSION: 1,
    __VELDRO_UPDATE_VERSION: 1, __VELDRO_LOCAL_DESKTOP_VERSION: 2, __VELDRO_NOTCH_FIT_VERSION: 1,
    __VELDRO_WORKSPACE_ADDRESS: 'https://console.example.com/#/wimble-notch', __VELDRO_INITIAL_ACCESS: 'native-owned-access',
  };
  for (const [name, value] of Object.entries(props)) {
    Object.defineProperty(window, name, { value, writable: false, configurable: name === '__VELDRO_INITIAL_ACCESS' || name === '__VELDRO_NATIVE_VISIBLE' });
  }
  const handshake = { protocol: 3, ui_version: '0.1.21', origin: 'https://console.example.com/', nonce, share_supported: true, notifications_supported: true };
  const encoder = new TextEncoder();
  function Channel() {}
  Channel.prototype.toJSON = () => ({ __channel__: 1 });
  Object.defineProperty(window, '__VELDRO_IPC__', {
    value: Object.freeze({
      Channel,
      async invoke(cmd, args) {
        if (cmd === 'workspace_handshake') return handshake;
        if (cmd === 'workspace_notifications') return { supported: true, enabled: false, authorization: 'authorized' };
        if (cmd !== 'workspace_request') throw new Error(`no ${cmd} here`);
        const text = answers[`${args.method} ${args.path.split('?')[0]}`];
        return text === undefined
          ? { status: 404, content_type: 'application/json', bytes: encoder.encode('{"error":"not_found"}') }
          : { status: 200, content_type: 'application/json', bytes: encoder.encode(text) };
      },
    }),
  });
  // Every long task of the page, from its start.
  window.__longTasks = [];
  new PerformanceObserver((list) => {
    for (const entry of list.getEntries()) window.__longTasks.push({ start: entry.startTime, duration: entry.duration });
  }).observe({ type: 'longtask', buffered: true });
  void worker;
}

// The window follows the layouts the page asks for, as the native side sizes it.
const kLayouts = { peek: [96, 32], compact: [256, 32], card: [656, 168], workspace: [656, 308], review: [800, 620] };
function layoutSize(route) {
  const name = route.replace(/-instant$/, '');
  const fit = /^fit-(\d+)$/.exec(name);
  if (fit) return [656, Math.min(560, Math.max(168, Number(fit[1])))];
  return kLayouts[name];
}

async function openPage(browser, site, record) {
  const context = await browser.newContext({ viewport: { width: 96, height: 32 } });
  const page = await context.newPage();
  const cdp = await context.newCDPSession(page);
  await cdp.send('Page.enable');
  await cdp.send('Performance.enable', { timeDomain: 'threadTicks' });
  cdp.on('Page.frameRequestedNavigation', ({ url }) => {
    const size = url.startsWith(`${kConsole}/`) ? layoutSize(url.replace(/^.*\/__veldro-window__\//, '')) : undefined;
    if (size) void page.setViewportSize({ width: size[0], height: size[1] });
  });
  await page.route(`${kConsole}/**`, (route) => route.abort('aborted'));
  const listing = JSON.stringify([record]);
  const answers = {
    'GET /hosted/compatibility': JSON.stringify({ protocol_version: 1, api_version: '2.4.0', client_protocol_min: 1, client_protocol_max: 1, capabilities: ['workspace.http.v1'] }),
    'GET /hosted/me': JSON.stringify({ role: 'worker', subject_id: kWorker, company_id: 'Acme' }),
    'GET /hosted/tasks': '[]', 'GET /hosted/sessions': '[]', 'GET /hosted/native-permissions': '[]',
    'GET /hosted/action-drafts': listing, [`GET /hosted/action-drafts/${kDraft}`]: JSON.stringify(record),
  };
  await page.addInitScript(nativeSide, [answers, kNonce, kWorker]);
  await page.goto(`${site.url}/native-workspace.html#/wimble-notch`, { waitUntil: 'commit' });
  return { context, page, cdp };
}

const mainThreadMs = async (cdp) => {
  const { metrics } = await cdp.send('Performance.getMetrics');
  return 1000 * (metrics.find((metric) => metric.name === 'TaskDuration')?.value ?? 0);
};

const longTasks = (page, from, to) => page.evaluate(([a, b]) => window.__longTasks.filter((task) => task.start + task.duration > a && task.start < b), [from, to]);

function tasksLine(tasks) {
  if (tasks.length === 0) return 'no long task';
  const durations = tasks.map((task) => task.duration);
  return `${tasks.length} long tasks, max ${Math.max(...durations).toFixed(0)} ms, total ${durations.reduce((a, b) => a + b, 0).toFixed(0)} ms`;
}

const quantile = (sorted, q) => sorted[Math.min(sorted.length - 1, Math.floor(q * sorted.length))];

async function round(browser, site, [name, record, drawn, field]) {
  const { context, page, cdp } = await openPage(browser, site, record);
  try {
    await page.waitForSelector('.notch-handle', { timeout: 30_000 });
    await page.click('.notch-handle');
    await page.waitForSelector('.wl-approval .wl-actions button.wl-primary', { timeout: 30_000 });
    // Past the card's guard against a decision meant for what was there before.
    await page.waitForTimeout(800);
    const pressed = await page.evaluate(() => performance.now());
    await page.keyboard.press('e');
    await page.waitForFunction((selector) => {
      if (!document.querySelector(selector)) return false;
      window.__drawn ??= performance.now();
      return true;
    }, drawn, { polling: 'raf', timeout: 60_000 });
    // Drawn whole and checked by the gate: the approving control turns on.
    await page.waitForFunction(() => {
      const primary = document.querySelector('.wl-review-actions button.wl-primary');
      if (!primary || primary.disabled) return false;
      window.__whole ??= performance.now();
      return true;
    }, undefined, { polling: 'raf', timeout: 60_000 });
    const [shown, whole] = await page.evaluate(() => new Promise((done) => requestAnimationFrame(() => setTimeout(() => done([window.__drawn, window.__whole]), 0))));
    const opening = await longTasks(page, pressed, whole);

    const restFrom = await page.evaluate(() => performance.now());
    const cpuBefore = await mainThreadMs(cdp);
    await page.waitForTimeout(options['rest-seconds'] * 1000);
    const cpu = (await mainThreadMs(cdp)) - cpuBefore;
    const restTo = await page.evaluate(() => performance.now());
    const resting = await longTasks(page, restFrom, restTo);

    // Pressed as a click on it would be; the dialog's own lines may lie over it in a window this small.
    await page.evaluate(() => [...document.querySelectorAll('.wl-review-modes button')].find((button) => button.textContent === 'Editar')?.click());
    await page.waitForSelector(field, { timeout: 30_000 });
    await page.locator(field).first().focus();
    await page.evaluate(() => {
      window.__keys = [];
      window.addEventListener('keydown', (event) => {
        const at = event.timeStamp;
        requestAnimationFrame(() => setTimeout(() => window.__keys.push(performance.now() - at), 0));
      }, { capture: true });
    });
    for (let at = 0; at < options.keys; ++at) {
      await page.keyboard.press('x');
      await page.waitForTimeout(150);
    }
    const keys = (await page.evaluate(() => window.__keys)).sort((a, b) => a - b);
    console.log(`review_bench: ${name}: first drawn ${(shown - pressed).toFixed(0)} ms, whole and ready ${(whole - pressed).toFixed(0)} ms, ${tasksLine(opening)}; ` +
      `at rest ${options['rest-seconds']} s: main thread ${cpu.toFixed(0)} ms (${(cpu / (10 * options['rest-seconds'])).toFixed(1)} %), ${tasksLine(resting)}; ` +
      `key to paint: median ${quantile(keys, 0.5).toFixed(0)} ms, p90 ${quantile(keys, 0.9).toFixed(0)} ms, max ${keys[keys.length - 1].toFixed(0)} ms (${keys.length} keys)`);
  } finally {
    await context.close();
  }
}

const [browser, site] = await Promise.all([launch(), serveDist()]);
try {
  console.log(`review_bench: load average ${loadavg().map((load) => load.toFixed(1)).join(' ')} at the start`);
  const now = Date.now();
  for (const scene of records(now)) {
    for (let at = 0; at < options.rounds; ++at) await round(browser, site, scene);
  }
  console.log(`review_bench: load average ${loadavg().map((load) => load.toFixed(1)).join(' ')} at the end`);
} finally {
  await browser.close();
  await site.close();
}
