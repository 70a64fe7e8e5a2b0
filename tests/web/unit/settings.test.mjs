import { test, describe } from 'node:test';
import assert from 'node:assert/strict';
import { pageWindow } from '../support/dom.mjs';

const win = pageWindow();
const { loadSettings, saveSettings, defaultBrokerUrl } = win.ZWeb.appInternals;

function storage(init = {}) {
  const m = new Map(Object.entries(init));
  return { getItem: (k) => (m.has(k) ? m.get(k) : null), setItem: (k, v) => m.set(k, String(v)), map: m };
}

describe('page settings', () => {
  const urls = [
    [{ protocol: 'http:', host: '10.0.0.5:9001' }, 'ws://10.0.0.5:9001/'],
    [{ protocol: 'https:', host: 'zanth.local' }, 'wss://zanth.local/'],
    [{ protocol: 'file:', host: '' }, 'ws://127.0.0.1:9001/'],
  ];
  for (const [loc, url] of urls) {
    test(`broker URL defaults to the page's own host (${loc.protocol})`, () => assert.equal(defaultBrokerUrl(loc), url));
  }

  test('stored settings are read back; a stored password is never taken', () => {
    const st = storage({ 'zanth.settings': JSON.stringify({ brokerUrl: 'ws://b:1/', topicBase: '/x/y', rtTopic: '/rt', username: 'yard', password: 'leak' }) });
    const s = JSON.parse(JSON.stringify(loadSettings(st, { protocol: 'http:', host: 'h' })));
    assert.deepEqual(s, { brokerUrl: 'ws://b:1/', topicBase: '/x/y/', rtTopic: '/rt', username: 'yard' });
  });

  test('saving writes no password even when one is at hand', () => {
    const st = storage();
    saveSettings(st, { brokerUrl: 'ws://b/', topicBase: '/t/', rtTopic: '/rt', username: 'yard', password: 'secret' });
    assert.ok(!st.map.get('zanth.settings').includes('secret'));
    assert.equal(JSON.parse(st.map.get('zanth.settings')).username, 'yard');
  });

  test('broken stored settings fall back to the defaults', () => {
    const s = loadSettings(storage({ 'zanth.settings': '{not json' }), { protocol: 'http:', host: 'h:9' });
    assert.equal(s.brokerUrl, 'ws://h:9/');
    assert.equal(s.topicBase, '/zanth/action/control/');
    assert.equal(s.rtTopic, '/zanth/event/status');
  });
});
