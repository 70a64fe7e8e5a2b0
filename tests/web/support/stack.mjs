// The real stack for the page: a private broker, the pneumatic simulator and ZANTHCtrl in
// simulation on a fresh data root, all on free loopback ports, each stopped by its pid.
// A watcher client records every operator-session message and real-time record.
import { spawn } from 'node:child_process';
import { existsSync, mkdtempSync, openSync, closeSync, readFileSync, writeFileSync, mkdirSync, rmSync } from 'node:fs';
import { createSocket } from 'node:dgram';
import { connect as tcpConnect } from 'node:net';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { startBroker } from './broker.mjs';
import { requireWeb, WEB_DIR, PUBLIC_DIR } from './deps.mjs';

const mqtt = requireWeb('mqtt');

export const BUILD_DIR = process.env.ZANTH_BUILD_DIR || join(WEB_DIR, '..', 'build', 'asan');
export const CTRL_BIN = join(BUILD_DIR, 'src', 'supervisor', 'ZANTHCtrl');
export const SIM_BIN = join(BUILD_DIR, 'tools', 'pneusim', 'zanth-pneusim');
export const BASE = '/zanth/action/control/';
export const RT_TOPIC = '/zanth/event/status';

// run-tests.sh sets ZANTH_WEB_REQUIRE_STACK=1: there a missing binary is a failure.
export function stackAvailability() {
  const missing = [CTRL_BIN, SIM_BIN].filter((p) => !existsSync(p));
  const required = process.env.ZANTH_WEB_REQUIRE_STACK === '1';
  const why = missing.length ? `real-stack binaries missing: ${missing.join(', ')} (build them with `
    + `cmake --build ${BUILD_DIR} --target ZANTHCtrl zanth-pneusim, or set ZANTH_BUILD_DIR)` : '';
  return { missing, required, why };
}

// The controller's ports are UDP; a port is taken from a bound-then-closed socket.
function freeUdpPort() {
  return new Promise((resolve, reject) => {
    const s = createSocket('udp4');
    s.once('error', reject);
    s.bind(0, '127.0.0.1', () => {
      const { port } = s.address();
      s.close(() => resolve(port));
    });
  });
}

function waitExit(proc, ms) {
  if (proc.exitCode !== null || proc.signalCode !== null) return Promise.resolve(true);
  return new Promise((resolve) => {
    const timer = setTimeout(() => resolve(false), ms);
    proc.once('exit', () => { clearTimeout(timer); resolve(true); });
  });
}

// Our own processes must not outlive this test process, however it ends.
const running = new Set();
process.on('exit', () => {
  for (const p of running) { try { process.kill(p.pid, 'SIGKILL'); } catch (_) { /* already gone */ } }
});

function track(kind, proc) {
  running.add(proc);
  proc.once('exit', () => running.delete(proc));
  if (process.env.ZANTH_WEB_PIDDIR) writeFileSync(join(process.env.ZANTH_WEB_PIDDIR, `${kind}-${proc.pid}`), String(proc.pid));
}

function until(pred, ms, what) {
  const end = Date.now() + ms;
  return new Promise((resolve, reject) => {
    const poll = () => {
      const v = pred();
      if (v) resolve(v);
      else if (Date.now() > end) reject(new Error(`timed out waiting for ${what}`));
      else setTimeout(poll, 50);
    };
    poll();
  });
}

// Records everything the broker carries on the operator topics and the real-time topic.
class Watcher {
  constructor(url) { this.url = url; this.messages = []; this.waiters = []; }

  async start() {
    this.client = mqtt.connect(this.url, { protocolVersion: 4, clean: true, reconnectPeriod: 0, clientId: 'zanth-web-watcher-' + process.pid });
    await new Promise((resolve, reject) => { this.client.once('connect', resolve); this.client.once('error', reject); });
    this.client.on('message', (topic, payload) => {
      const text = payload.toString('utf8');
      let json = null;
      try { json = JSON.parse(text); } catch (e) { json = null; }
      let sub = topic.startsWith(BASE) ? topic.slice(BASE.length) : null;
      // A client's own topics: the kind, and the id it was sent under.
      const own = sub && /^(init|connect|command|gone)\/(.*)$/.exec(sub);
      const sender = own ? own[2] : '';
      if (own) sub = own[1];
      const rec = { topic, sub, sender, text, json, at: Date.now() };
      this.messages.push(rec);
      this.waiters = this.waiters.filter((w) => { if (w.pred(rec)) { w.resolve(rec); return false; } return true; });
    });
    await this.client.subscribeAsync([BASE + '#', RT_TOPIC], { qos: 0 });
  }

  async stop() { if (this.client) await this.client.endAsync(true); }

  mark() { return this.messages.length; }

  // The first message from index `from` on that matches.
  waitFor(pred, { from = 0, ms = 8000, what = 'a message' } = {}) {
    const found = this.messages.slice(from).find(pred);
    if (found) return Promise.resolve(found);
    return new Promise((resolve, reject) => {
      const w = { pred, resolve };
      this.waiters.push(w);
      setTimeout(() => {
        if (!this.waiters.includes(w)) return;
        this.waiters = this.waiters.filter((x) => x !== w);
        reject(new Error(`timed out waiting for ${what}`));
      }, ms);
    });
  }

  // A screen the controller published (on client/init or client/template/...).
  screen(name, opts = {}) {
    return this.waitFor((r) => r.sub && r.sub.startsWith('client/') && r.json?.template?.screenName === name,
      { what: `screen ${name}`, ...opts });
  }

  sent(sub, opts = {}) { return this.waitFor((r) => r.sub === sub, { what: `a ${sub} message`, ...opts }); }

  realtime(from = 0) { return this.messages.slice(from).filter((r) => r.topic === RT_TOPIC); }
}

// Text lines on the simulator's control port.
class SimControl {
  constructor(port) { this.port = port; this.buf = ''; this.replies = []; }

  async open() {
    this.sock = tcpConnect(this.port, '127.0.0.1');
    await new Promise((resolve, reject) => { this.sock.once('connect', resolve); this.sock.once('error', reject); });
    this.sock.setEncoding('utf8');
    this.sock.on('data', (d) => {
      this.buf += d;
      let i;
      while ((i = this.buf.indexOf('\n')) >= 0) {
        const line = this.buf.slice(0, i).replace(/\r$/, '');
        this.buf = this.buf.slice(i + 1);
        const r = this.replies.shift();
        if (r) r(line);
      }
    });
  }

  send(line) {
    return new Promise((resolve, reject) => {
      const timer = setTimeout(() => reject(new Error(`no reply from the simulator to "${line}"`)), 5000);
      this.replies.push((reply) => {
        clearTimeout(timer);
        if (reply.startsWith('OK')) resolve(reply);
        else reject(new Error(`simulator refused "${line}": ${reply}`));
      });
      this.sock.write(line + '\n');
    });
  }

  close() { if (this.sock) this.sock.destroy(); }
}

// timeScale (1 to 50) runs the simulator and the controller that much faster.
// httpDir: what the broker serves as the page (the sources by default; the bench gives dist/).
export async function startStack({ artifacts, timeScale = 1, httpDir = PUBLIC_DIR }) {
  mkdirSync(artifacts, { recursive: true });
  const stack = {};
  const root = mkdtempSync(join(tmpdir(), 'zanth-web-root-'));
  stack.root = root;
  try {
    stack.broker = await startBroker({ httpDir });
    stack.simPort = await freeUdpPort();
    stack.ccpPort = await freeUdpPort();

    stack.watcher = new Watcher(stack.broker.tcpUrl);
    await stack.watcher.start();

    const simLog = join(artifacts, 'pneusim.log');
    const scaleArgs = timeScale !== 1 ? ['--time-scale', String(timeScale)] : [];
    const sim = spawn(SIM_BIN, ['--no-stdin', '--port', String(stack.simPort), '--control-port', '0', ...scaleArgs], { stdio: ['ignore', 'pipe', 'pipe'] });
    track('sim', sim);
    stack.sim = sim;
    let simOut = '';
    sim.stdout.setEncoding('utf8');
    sim.stdout.on('data', (d) => { simOut += d; });
    sim.stderr.on('data', (d) => { simOut += d; });
    sim.on('exit', () => writeFileSync(simLog, simOut));
    const m = await until(() => /pneusim: control on 127\.0\.0\.1:(\d+)/.exec(simOut), 5000, 'the simulator banner');
    stack.simControl = new SimControl(Number(m[1]));
    await stack.simControl.open();

    const outFd = openSync(join(artifacts, 'ZANTHCtrl.stdout.log'), 'w');
    const errFd = openSync(join(artifacts, 'ZANTHCtrl.stderr.log'), 'w');
    const ctl = spawn(CTRL_BIN, ['-S', ...scaleArgs], {
      stdio: ['ignore', outFd, errFd],
      env: {
        ...process.env,
        ZANTH_ROOT: root,
        ZANTH_MQTT_PORT: String(stack.broker.tcpPort),
        ZANTH_SIM_PORT: String(stack.simPort),
        ZANTH_CCP_PORT: String(stack.ccpPort),
      },
    });
    closeSync(outFd);
    closeSync(errFd);
    track('ctl', ctl);
    stack.ctl = ctl;
    stack.ctlExit = new Promise((resolve) => ctl.once('exit', (code, signal) => resolve({ code, signal })));
    stack.ctlErr = () => readFileSync(join(artifacts, 'ZANTHCtrl.stderr.log'), 'utf8');
    // Up once its real-time publisher is on the broker.
    await stack.watcher.waitFor((r) => r.topic === RT_TOPIC, { ms: 20000, what: 'the first real-time record from ZANTHCtrl' });
  } catch (e) {
    await stopStack(stack);
    throw e;
  }
  return stack;
}

// SIGTERM and wait (the controller ends within about 12 s); SIGKILL only when it did not.
export async function stopStack(stack) {
  const result = {};
  if (stack.ctl) {
    if (stack.ctl.exitCode === null && stack.ctl.signalCode === null) stack.ctl.kill('SIGTERM');
    const t0 = Date.now();
    result.ctlEnded = await waitExit(stack.ctl, 15000);
    result.ctlStopMs = Date.now() - t0;
    if (!result.ctlEnded) { stack.ctl.kill('SIGKILL'); await waitExit(stack.ctl, 3000); }
    result.ctlExit = await stack.ctlExit;
  }
  if (stack.simControl) stack.simControl.close();
  if (stack.sim) {
    if (stack.sim.exitCode === null && stack.sim.signalCode === null) stack.sim.kill('SIGTERM');
    if (!await waitExit(stack.sim, 5000)) { stack.sim.kill('SIGKILL'); await waitExit(stack.sim, 3000); }
  }
  if (stack.watcher) await stack.watcher.stop().catch(() => {});
  if (stack.broker) await stack.broker.stop();
  if (stack.root) rmSync(stack.root, { recursive: true, force: true });
  return result;
}
