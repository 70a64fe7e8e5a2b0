// A stand-in for the controller's operator session: answers init and connect, keeps a
// screen stack, turns command messages into screens from the fixture registry, and
// records every message it receives so tests can check what the page sent.
import { requireWeb } from './deps.mjs';
import { readFileSync, readdirSync } from 'node:fs';
import { join, dirname } from 'node:path';
import { fileURLToPath } from 'node:url';
import { realtimeText } from './realtime.mjs';

const mqtt = requireWeb('mqtt');

const here = dirname(fileURLToPath(import.meta.url));
export const FIXTURE_DIR = join(here, '..', 'fixtures', 'screens');

export function loadFixtures(dir = FIXTURE_DIR) {
  const reg = new Map();
  for (const f of readdirSync(dir)) {
    if (!f.endsWith('.json')) continue;
    const text = readFileSync(join(dir, f), 'utf8');
    reg.set(f.slice(0, -5), JSON.parse(text));
  }
  return reg;
}

const ACTION_ROW = new Set(['carInfo', 'manualOperations', 'softwareUpdate', 'specialCarSetup', 'table_tabs_actionRow',
  'text_actionRow', 'text_btnGroup_actionRow', 'text_formGroup_actionRow', 'text_table_btnGroup_actionRow', 'popupModal']);
const STUB = new Set(['settings', 'text_timer', 'userMode', 'sendControlRequest']);

export class FakeController {
  constructor({ url, base = '/zanth/action/control/', rtTopic = '/zanth/event/status', functions = {} }) {
    this.url = url;
    this.base = base;
    this.rtTopic = rtTopic;
    this.registry = loadFixtures();
    this.functions = functions;        // UI function name -> screen name
    this.uid = '';
    this.connected = false;
    this.commandSeq = 0;
    this.clientSeq = 0;
    this.status = 'Listening';
    this.stack = [];
    this.received = [];                // { sub, payload, json }
    this.waiters = [];
    this.rtTimer = null;
    this.rtSeq = 0;
  }

  async start() {
    this.client = mqtt.connect(this.url, { protocolVersion: 4, clean: true, reconnectPeriod: 0 });
    await new Promise((resolve, reject) => {
      this.client.once('connect', resolve);
      this.client.once('error', reject);
    });
    // Each client publishes under its own id, as the real controller expects.
    await this.client.subscribeAsync(['init/+', 'connect/+', 'command/+', 'gone/+'].map((s) => this.base + s), { qos: 0 });
    this.client.on('message', (topic, payload) => this.onMessage(topic, payload.toString('utf8')));
  }

  async stop() {
    this.stopRealtime();
    if (this.client) await this.client.endAsync(true);
  }

  render(name) {
    const src = this.registry.get(name);
    if (!src) return null;
    const msg = structuredClone(src);
    msg.clientId = this.uid;
    msg.clientSeqNum = ++this.clientSeq;
    msg.commandSeqNum = this.commandSeq;
    msg.commandStatus = this.status;
    return msg;
  }

  publish(sub, msg) {
    return this.client.publishAsync(this.base + sub, typeof msg === 'string' ? msg : JSON.stringify(msg), { qos: 0, retain: false });
  }

  // Shows a screen as a running procedure would: push, then publish on its kind.
  async show(name) {
    const msg = this.render(name);
    if (!msg) throw new Error('no fixture ' + name);
    this.stack.push(name);
    await this.publish('client/template/' + msg.template.body.name, msg);
    return msg;
  }

  // Publishes a hand-changed screen message as it stands (after filling the session members).
  async showMessage(msg) {
    const m = structuredClone(msg);
    m.clientId = this.uid;
    m.clientSeqNum = ++this.clientSeq;
    m.commandSeqNum = this.commandSeq;
    m.commandStatus = this.status;
    this.stack.push(m.template.screenName);
    await this.publish('client/template/' + m.template.body.name, m);
    return m;
  }

  async timeout() {
    const msg = this.render('scrSessionTimeout');
    await this.publish('client/template/', msg);
    this.uid = '';
    this.connected = false;
    this.status = 'ClientConnTerminated';
  }

  onMessage(topic, text) {
    const rest = topic.slice(this.base.length);
    const slash = rest.indexOf('/');
    const sub = slash < 0 ? rest : rest.slice(0, slash);
    const sender = slash < 0 ? '' : rest.slice(slash + 1);
    let json = null;
    try { json = JSON.parse(text); } catch (e) { json = null; }
    const rec = { sub, sender, topic, payload: text, json };
    this.received.push(rec);
    this.handle(rec).catch((e) => console.error('fake controller:', e));
    this.waiters = this.waiters.filter((w) => {
      if (w.pred(rec)) { w.resolve(rec); return false; }
      return true;
    });
  }

  waitFor(pred, ms = 5000) {
    const found = this.received.find(pred);
    if (found) return Promise.resolve(found);
    return new Promise((resolve, reject) => {
      const w = { pred, resolve };
      this.waiters.push(w);
      setTimeout(() => { this.waiters = this.waiters.filter((x) => x !== w); reject(new Error('timed out waiting for a client message')); }, ms);
    });
  }

  // Waits for the next message of this subtopic after the ones seen so far.
  next(sub, ms) {
    const seen = this.received.length;
    return this.waitFor((r) => r.sub === sub && this.received.indexOf(r) >= seen, ms);
  }

  async handle({ sub, sender, json }) {
    if (!json) return;
    if (sub === 'gone') return;
    if (sub === 'init') {
      const id = typeof json.id === 'string' && json.id === sender ? json.id : null;
      const may = id !== null && !this.connected && (this.uid === '' || this.uid === id);
      await this.publish('client/init', this.render(may ? 'scrClientInit' : 'scrClientMonitorOnly'));
    } else if (sub === 'connect') {
      const t = json.template;
      const id = t && t.name === 'userMode' && t.connectReqId === sender ? t.connectReqId : null;
      if (id === null || (this.uid !== '' && this.uid !== id)) {
        await this.publish('client/template/', this.render('scrClientMonitorOnly'));
        return;
      }
      this.uid = id;
      this.connected = true;
      this.status = 'ClientConnected';
      this.stack = [];
      await this.show('scr001MainMenu');
    } else if (sub === 'command') {
      if (sender !== this.uid || typeof json.commandSeqNum !== 'number') return;
      this.commandSeq = json.commandSeqNum;
      const name = json.template && typeof json.template.name === 'string' ? json.template.name : '';
      if (STUB.has(name)) return;
      const t = json.template || {};
      let btn = null;
      if (ACTION_ROW.has(name)) {
        const pick = (g) => g && (g.actionBtnSelected || g.menuBtnSelected);
        btn = json.button || pick(t.leftGroup) || pick(t.rightGroup) || pick(t) || null;
      } else {
        btn = json.button || null;
      }
      if (!btn) return;
      await this.operate(btn);
    }
  }

  async operate(btn) {
    if (btn.optype === 'previous') {
      if (this.stack.length > 1) this.stack.pop();
      const prev = this.stack[this.stack.length - 1] || 'scr001MainMenu';
      await this.show(prev);
    } else if (btn.optype === 'screen') {
      if (this.registry.has(btn.opname)) await this.show(btn.opname);
    } else if (btn.optype === 'function') {
      const target = this.functions[btn.opname];
      if (target) await this.show(target);
    }
  }

  commands() { return this.received.filter((r) => r.sub === 'command').map((r) => r.json); }

  startRealtime(periodMs = 200, state = () => ({})) {
    this.stopRealtime();
    this.rtTimer = setInterval(() => {
      this.client.publish(this.rtTopic, realtimeText({ seq: ++this.rtSeq, ...state(this.rtSeq) }), { qos: 0 });
    }, periodMs);
  }

  stopRealtime() {
    if (this.rtTimer) clearInterval(this.rtTimer);
    this.rtTimer = null;
  }
}
