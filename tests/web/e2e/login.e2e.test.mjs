// A broker that asks for a login: the page offers its login form and connects with it.
import { test, describe, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { join } from 'node:path';
import { startBroker } from '../support/broker.mjs';
import { openBrowser } from '../support/browser.mjs';
import { PUBLIC_DIR, WEB_DIR } from '../support/deps.mjs';
import { FakeController } from '../support/fake-controller.mjs';

let broker, br;

before(async () => { broker = await startBroker({ httpDir: PUBLIC_DIR, users: { yard: 'secret-4711' } }); });
after(async () => {
  if (br) await br.close();
  if (broker) await broker.stop();
});

describe('broker login', { concurrency: false }, () => {
  test('the login form appears when the broker refuses an anonymous client', async () => {
    br = await openBrowser();
    await br.page.goto(broker.httpUrl);
    await br.page.locator('#login').waitFor({ state: 'visible' });
    assert.equal(await br.page.textContent('#broker'), 'Broker: login required');
    await br.shot('20-login');
  });

  test('a wrong password brings the form back with a reason', async () => {
    await br.page.fill('#loginuser', 'yard');
    await br.page.fill('#loginpass', 'wrong');
    await br.page.click('#loginform button[type=submit]');
    await br.page.locator('#login').waitFor({ state: 'visible' });
    assert.match(await br.page.textContent('#loginreason'), /not accepted|asks for a login/);
  });

  test('the right login connects, and the password is not stored', async () => {
    await br.page.fill('#loginuser', 'yard');
    await br.page.fill('#loginpass', 'secret-4711');
    await br.page.click('#loginform button[type=submit]');
    await br.page.waitForFunction(() => document.getElementById('broker').textContent === 'Broker: connected');
    assert.equal(await br.page.evaluate(() => document.body.dataset.session), 'starting');
    const stored = await br.page.evaluate(() => JSON.stringify({ ...localStorage }) + JSON.stringify({ ...sessionStorage }));
    assert.ok(!stored.includes('secret-4711'), stored);
    assert.ok(stored.includes('yard'));
  });
});

// The board's broker rules on the page's listener: the client id is the login name and each
// login may publish only under its own id. The page works under them, and a second page
// cannot press under the first one's id.
describe('on the board broker\'s rules', { concurrency: false }, () => {
  let board, ctl, pa, pb;
  before(async () => {
    board = await startBroker({
      httpDir: PUBLIC_DIR, users: { tablet1: 'pw-one', tablet2: 'pw-two' },
      acl: join(WEB_DIR, '..', 'config', 'mosquitto-board.acl'),
    });
    ctl = new FakeController({ url: board.tcpUrl });
    await ctl.start();
  });
  after(async () => {
    if (pb) await pb.close();
    if (pa) await pa.close();
    if (ctl) await ctl.stop();
    if (board) await board.stop();
  });

  async function logIn(user, password) {
    const b = await openBrowser();
    await b.page.goto(board.httpUrl);
    await b.page.locator('#login').waitFor({ state: 'visible' });
    await b.page.fill('#loginuser', user);
    await b.page.fill('#loginpass', password);
    await b.page.click('#loginform button[type=submit]');
    return b;
  }

  test('the page announces, takes control and presses under its login name', async () => {
    const init = ctl.next('init', 15000);
    pa = await logIn('tablet1', 'pw-one');
    assert.equal((await init).sender, 'tablet1');
    assert.equal(await pa.page.textContent('#clientid'), 'tablet1');
    await pa.page.locator('button.connect').waitFor();
    const connect = ctl.next('connect');
    await pa.page.click('button.connect');
    assert.equal((await connect).sender, 'tablet1');
    await pa.page.waitForSelector('[data-screen="scr001MainMenu"]');
    const cmd = ctl.next('command');
    await pa.page.click('button:has-text("Diagnostics")');
    assert.equal((await cmd).sender, 'tablet1');
    await pa.page.waitForSelector('[data-screen="scrDiagnostics"]');
  });

  test('a second page cannot publish under the first one\'s id; its own topic is all it has', async () => {
    const init = ctl.next('init', 15000);
    pb = await logIn('tablet2', 'pw-two');
    assert.equal((await init).sender, 'tablet2');
    await pb.page.waitForFunction(() => document.body.dataset.session === 'monitor');
    const before = ctl.received.length;
    const forged = JSON.stringify({ commandSeqNum: 9, button: { id: '0', type: 'header', text: 'Back', optype: 'previous', opname: '' } });
    await pb.page.evaluate(([t, m]) => window.ZWeb.app.client.publish(t, m), ['/zanth/action/control/command/tablet1', forged]);
    await pb.page.evaluate(([t, m]) => window.ZWeb.app.client.publish(t, m), ['/zanth/action/control/command', forged]);
    await pb.page.evaluate(([t, m]) => window.ZWeb.app.client.publish(t, m), ['/zanth/action/control/command/tablet2', forged]);
    await ctl.waitFor((r) => r.sub === 'command' && r.sender === 'tablet2' && ctl.received.indexOf(r) >= before);
    await pb.page.waitForTimeout(500);
    const got = ctl.received.slice(before).filter((r) => r.sub === 'command').map((r) => r.topic);
    assert.deepEqual(got, ['/zanth/action/control/command/tablet2']);
    assert.equal(await pa.page.locator('[data-screen="scrDiagnostics"]').count(), 1, 'the forged Back moved nothing');
  });

  test('the controlling page leaves its last will when its connection dies', async () => {
    const gone = ctl.next('gone', 15000);
    await pa.close();
    pa = null;
    const g = await gone;
    assert.equal(g.sender, 'tablet1');
    assert.deepEqual(g.json, { id: 'tablet1' });
  });
});
