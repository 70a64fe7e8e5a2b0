// First-screen time of the operator page on loopback: from the browser's navigation start to
// the first controller screen drawn, for the plain sources (public/) and for the build (dist/),
// each served by the broker's http_dir with the real controller answering. Fresh profile per
// load, so nothing comes from a cache. Prints one line per variant with the median and range.
//   node bench/page_load.mjs [--loads N]
import { existsSync } from 'node:fs';
import { join } from 'node:path';
import { tmpdir } from 'node:os';
import { startStack, stopStack } from '../tests/web/support/stack.mjs';
import { openBrowser } from '../tests/web/support/browser.mjs';
import { WEB_DIR, PUBLIC_DIR } from '../tests/web/support/deps.mjs';

const arg = (name, dflt) => {
  const i = process.argv.indexOf(name);
  return i > 0 ? Number(process.argv[i + 1]) : dflt;
};
const loads = arg('--loads', 9);
const DIST = join(WEB_DIR, 'dist');
if (!existsSync(join(DIST, 'index.html'))) {
  console.error('page_load: no web/dist; run node web/scripts/build.mjs first');
  process.exit(2);
}

// Marks the moment the first screen lands in the page (injected before any page script).
const MARK = `new MutationObserver(function (m, o) {
  var s = document.getElementById('screen');
  if (s && s.firstChild) { window.__firstScreenMs = performance.now(); o.disconnect(); }
}).observe(document, { childList: true, subtree: true });`;

async function measure(url) {
  const b = await openBrowser();
  try {
    await b.page.addInitScript(MARK);
    await b.page.goto(url);
    await b.page.waitForFunction(() => window.__firstScreenMs !== undefined, null, { timeout: 20000 });
    return await b.page.evaluate(() => ({
      first: window.__firstScreenMs,
      loaded: performance.getEntriesByType('navigation')[0].loadEventEnd,
      requests: 1 + performance.getEntriesByType('resource').filter((r) => r.initiatorType !== 'other' || /^http/.test(r.name)).length,
    }));
  } finally {
    await b.close();
  }
}

const median = (a) => { const s = [...a].sort((x, y) => x - y); return s[Math.floor(s.length / 2)]; };
const rows = [];
for (const [name, dir] of [['sources (public/)', PUBLIC_DIR], ['bundle (dist/)', DIST]]) {
  const stack = await startStack({ artifacts: join(tmpdir(), 'zanth-page-load'), httpDir: dir });
  try {
    await measure(stack.broker.httpUrl);  // warm-up: the controller's first answer
    const got = [];
    for (let i = 0; i < loads; i++) got.push(await measure(stack.broker.httpUrl));
    const first = got.map((g) => g.first);
    rows.push({ name, first, loaded: got.map((g) => g.loaded), requests: got[0].requests });
  } finally {
    await stopStack(stack);
  }
}
for (const r of rows) {
  console.log(`${r.name.padEnd(18)} requests ${String(r.requests).padStart(2)}  first screen median ${median(r.first).toFixed(0)} ms ` +
    `(${Math.min(...r.first).toFixed(0)} to ${Math.max(...r.first).toFixed(0)})  load event median ${median(r.loaded).toFixed(0)} ms`);
}
const goal = median(rows[1].first) < 1000;
console.log(`goal first screen within 1 s with the bundle: ${goal ? 'met' : 'NOT met'}`);
