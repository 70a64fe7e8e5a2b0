// Loads the page's scripts into a jsdom window exactly as the browser runs them
// (classic scripts on one global), without the broker connection.
import { readFileSync } from 'node:fs';
import { join } from 'node:path';
import { requireWeb, WEB_DIR, PUBLIC_DIR } from './deps.mjs';
import { loadFixtures } from './fake-controller.mjs';

const { JSDOM } = requireWeb('jsdom');
// app.js starts only where the broker library is loaded, so here it just defines its helpers.
const SCRIPTS = ['js/sanitize.js', 'js/protocol.js', 'js/session.js', 'js/render.js', 'js/live.js', 'js/app.js'];
const purifySrc = readFileSync(join(WEB_DIR, 'node_modules', 'dompurify', 'dist', 'purify.min.js'), 'utf8');

export function pageWindow() {
  const dom = new JSDOM('<!doctype html><html><body><div id="screen"></div><div id="live"></div></body></html>',
    { url: 'http://127.0.0.1:9001/', runScripts: 'outside-only' });
  const win = dom.window;
  win.eval(purifySrc);
  for (const s of SCRIPTS) win.eval(readFileSync(join(PUBLIC_DIR, s), 'utf8'));
  return win;
}

export const fixtures = loadFixtures();

// Renders a fixture (or a screen message) and collects what a press would send.
export function mount(win, msgOrName, opts = {}) {
  const msg = typeof msgOrName === 'string' ? fixtures.get(msgOrName) : msgOrName;
  if (!msg) throw new Error('no fixture ' + msgOrName);
  const parsed = win.ZWeb.protocol.parseScreen(JSON.stringify(msg));
  if (!parsed.ok) throw new Error(parsed.error);
  const screen = parsed.screen;
  const sanitize = win.ZWeb.sanitize.makeSanitizer(win.DOMPurify);
  const plots = [];
  const renderer = win.ZWeb.render.createRenderer({ document: win.document, sanitize, plot: (area, series, x, y) => plots.push(JSON.parse(JSON.stringify({ series, x, y }))) });
  const presses = [];
  const connects = [];
  const view = renderer.render(screen, {
    readOnly: !!opts.readOnly,
    canConnect: !!opts.canConnect,
    onPress: (p) => presses.push(p),
    onConnect: () => connects.push(1),
  });
  const holder = win.document.getElementById('screen');
  holder.textContent = '';
  holder.appendChild(view.node);
  for (const fn of view.afterMount) fn();
  const q = (sel) => view.node.querySelector(sel);
  const buttonByText = (text) => Array.from(view.node.querySelectorAll('button')).find((b) => b.textContent === text);
  // Plain data out of the page's realm, so deepStrictEqual compares structure only.
  const command = (seq = 1) => {
    const p = presses[presses.length - 1];
    const built = win.ZWeb.protocol.buildCommand({ seq, kind: screen.kind, screenName: screen.screenName, pressed: p, state: view.state() });
    return JSON.parse(JSON.stringify(built.message));
  };
  return { screen, view, presses, connects, plots, q, buttonByText, command, node: view.node };
}
