// A broker that asks for a login: the page offers its login form and connects with it.
import { test, describe, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { startBroker } from '../support/broker.mjs';
import { openBrowser } from '../support/browser.mjs';
import { PUBLIC_DIR } from '../support/deps.mjs';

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
