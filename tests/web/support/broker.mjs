// Starts a private mosquitto on free loopback ports (TCP for the controller side,
// WebSockets plus http_dir for the page) and stops it by its pid.
import { spawn, execFileSync } from 'node:child_process';
import { mkdtempSync, writeFileSync, readFileSync, existsSync, chmodSync } from 'node:fs';
import { createServer, connect } from 'node:net';
import { tmpdir } from 'node:os';
import { join } from 'node:path';

export function freePort() {
  return new Promise((resolve, reject) => {
    const s = createServer();
    s.unref();
    s.on('error', reject);
    s.listen(0, '127.0.0.1', () => {
      const { port } = s.address();
      s.close(() => resolve(port));
    });
  });
}

function waitPort(port, ms) {
  const until = Date.now() + ms;
  return new Promise((resolve, reject) => {
    const attempt = () => {
      const c = connect(port, '127.0.0.1');
      c.once('connect', () => { c.destroy(); resolve(); });
      c.once('error', () => {
        c.destroy();
        if (Date.now() > until) reject(new Error(`port ${port} did not open`));
        else setTimeout(attempt, 50);
      });
    };
    attempt();
  });
}

export function mosquittoPath() {
  for (const p of ['/usr/sbin/mosquitto', '/usr/bin/mosquitto']) if (existsSync(p)) return p;
  return 'mosquitto';
}

// users: { name: password } turns the WebSocket listener into a login-only one; acl (a file)
// adds the board's rules there: client ids tied to logins and that ACL.
export async function startBroker({ httpDir, users, acl } = {}) {
  const dir = mkdtempSync(join(tmpdir(), 'zanth-web-broker-'));
  const tcpPort = await freePort();
  const wsPort = await freePort();
  const lines = [
    'per_listener_settings true',
    `listener ${tcpPort} 127.0.0.1`,
    'allow_anonymous true',
    `listener ${wsPort} 127.0.0.1`,
    'protocol websockets',
  ];
  if (httpDir) lines.push(`http_dir ${httpDir}`);
  if (users) {
    const pw = join(dir, 'passwd');
    writeFileSync(pw, '');
    for (const [u, p] of Object.entries(users)) execFileSync('mosquitto_passwd', ['-b', pw, u, p]);
    // Started as root, mosquitto reads the file after dropping to its own user.
    chmodSync(dir, 0o755);
    chmodSync(pw, 0o644);
    lines.push('allow_anonymous false', `password_file ${pw}`);
    if (acl) {
      const copy = join(dir, 'acl');
      writeFileSync(copy, readFileSync(acl));
      chmodSync(copy, 0o644);
      lines.push('use_username_as_clientid true', `acl_file ${copy}`);
    }
  } else {
    lines.push('allow_anonymous true');
  }
  const conf = join(dir, 'mosquitto.conf');
  writeFileSync(conf, lines.join('\n') + '\n');
  const proc = spawn(mosquittoPath(), ['-c', conf], { stdio: ['ignore', 'ignore', 'pipe'] });
  // Our own broker must not outlive this test process, however the process ends.
  const killOnExit = () => { try { process.kill(proc.pid, 'SIGTERM'); } catch (_) { /* already gone */ } };
  process.on('exit', killOnExit);
  if (process.env.ZANTH_WEB_PIDDIR) writeFileSync(join(process.env.ZANTH_WEB_PIDDIR, `broker-${proc.pid}`), String(proc.pid));
  let log = '';
  proc.stderr.on('data', (d) => { log += d; });
  try {
    await waitPort(tcpPort, 5000);
    await waitPort(wsPort, 5000);
  } catch (e) {
    try { process.kill(proc.pid, 'SIGTERM'); } catch (_) { /* already gone */ }
    throw new Error(`${e.message}\n${log}`);
  }
  return {
    tcpPort, wsPort, pid: proc.pid,
    tcpUrl: `mqtt://127.0.0.1:${tcpPort}`,
    wsUrl: `ws://127.0.0.1:${wsPort}/`,
    httpUrl: `http://127.0.0.1:${wsPort}/`,
    log: () => log,
    stop() {
      process.off('exit', killOnExit);
      return new Promise((resolve) => {
        if (proc.exitCode !== null) { resolve(); return; }
        proc.once('exit', () => resolve());
        process.kill(proc.pid, 'SIGTERM');
      });
    },
  };
}
