// The controller's own screen templates (screens/*.json), wrapped the way the controller
// publishes them, must draw, and every press on them must build a command it can parse.
import { test, describe } from 'node:test';
import assert from 'node:assert/strict';
import { readdirSync, readFileSync, existsSync } from 'node:fs';
import { join } from 'node:path';
import { pageWindow, mount } from '../support/dom.mjs';
import { WEB_DIR } from '../support/deps.mjs';

const SCREENS = join(WEB_DIR, '..', 'screens');
const win = pageWindow();
const files = existsSync(SCREENS) ? readdirSync(SCREENS).filter((f) => f.endsWith('.json')).sort() : [];

function message(file) {
  const src = JSON.parse(readFileSync(join(SCREENS, file), 'utf8'));
  return {
    src,
    msg: { clientId: 'me', clientSeqNum: 1, commandSeqNum: 0, commandStatus: 'ClientConnected',
      template: { screenName: src.screenName, ...src.template } },
  };
}

describe('controller screen templates', { skip: files.length === 0 && 'no screens/ directory' }, () => {
  for (const file of files) {
    test(file, () => {
      const { src, msg } = message(file);
      const m = mount(win, msg);
      assert.equal(m.node.dataset.kind, src.kind);
      const buttons = Array.from(m.node.querySelectorAll('button')).filter((b) => !b.disabled && !b.classList.contains('connect'));
      for (const b of buttons) {
        const before = m.presses.length;
        b.click();
        if (m.presses.length === before) continue; // a choice, not a press
        const pressed = m.presses[m.presses.length - 1];
        const c = m.command(1);
        if (pressed.role === 'header' || pressed.item.optype === 'previous') {
          assert.equal(c.template, undefined);
          assert.equal(c.button.opname, String(pressed.item.opname ?? ''));
          continue;
        }
        assert.equal(c.template.name, src.kind);
        const groups = [c.template.leftGroup, c.template.rightGroup, c.template].filter(Boolean);
        const boxes = groups.reduce((n, g) => n + (g.checkboxValues ? g.checkboxValues.length : 0), 0);
        const forms = groups.reduce((n, g) => n + (g.formValues ? g.formValues.length : 0), 0);
        assert.ok(boxes <= 16 && forms <= 8, `${boxes} boxes, ${forms} forms`);
        const sent = groups.map((g) => g.actionBtnSelected || g.menuBtnSelected).find((x) => x && x.text === String(pressed.item.text ?? ''));
        assert.ok(sent, `press of "${pressed.item.text}" is in the command`);
        assert.equal(sent.optype, String(pressed.item.optype ?? ''));
        assert.equal(sent.opname, String(pressed.item.opname ?? ''));
      }
    });
  }
});
