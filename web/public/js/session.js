// Which screens this browser shows and whether it may send: the client half of the
// controller's session (announce, take control, watch, time-out).
(function (root) {
  'use strict';
  const ZWeb = root.ZWeb || (root.ZWeb = {});

  const INIT_RETRY_MS = 5000;      // the controller may not be listening yet
  const CONNECT_WAIT_MS = 10000;   // no answer to a connect: start over
  const PRESS_GUARD_MS = 2500;     // a press that brings no new screen unlocks after this

  const TIMEOUT_SCREEN = 'scrSessionTimeout';

  // States: offline, starting (init sent), offered (connect screen shown), connecting,
  // control, monitor, timeout.
  class Session {
    constructor(opts) {
      this.clientId = opts.clientId;
      this.send = opts.send;           // send(kind, payload): kind is 'init' | 'connect' | 'command'
      this.state = 'offline';
      this.controller = '';            // the controlling client id of the last message
      this.commandStatus = '';
      this.lastCommandSeq = 0;
      this.sentAt = 0;
      this.pressUntil = 0;
      this.held = null;                // newest screen kept back while the handshake is shown
      this.listeners = [];
    }

    onChange(fn) { this.listeners.push(fn); }

    setState(s) {
      if (this.state === s) return;
      this.state = s;
      for (const fn of this.listeners) fn(s);
    }

    inControl() { return this.state === 'control'; }

    // The controller still names this browser as controller (a reload in the same tab).
    mayResume() { return this.state === 'monitor' && this.controller !== '' && this.controller === this.clientId; }

    brokerUp(now) { this.sendInit(now); }

    brokerDown() {
      this.pressUntil = 0;
      this.setState('offline');
    }

    sendInit(now) {
      this.sentAt = now;
      this.setState('starting');
      this.send('init', ZWeb.protocol.buildInit(this.clientId));
    }

    sendConnect(now) {
      this.sentAt = now;
      this.setState('connecting');
      this.send('connect', ZWeb.protocol.buildConnect(this.clientId));
    }

    tick(now) {
      if (this.state === 'starting' && now - this.sentAt >= INIT_RETRY_MS) this.sendInit(now);
      else if (this.state === 'connecting' && now - this.sentAt >= CONNECT_WAIT_MS) this.sendInit(now);
    }

    // Decides what a received screen does: returns 'show' or 'ignore'.
    receive(where, screen) {
      this.controller = screen.clientId;
      this.commandStatus = screen.commandStatus;
      this.lastCommandSeq = screen.commandSeqNum;
      const isUserMode = screen.kind === 'userMode';

      if (screen.screenName === TIMEOUT_SCREEN) {
        this.held = null;
        this.pressUntil = 0;
        this.setState('timeout');
        return 'show';
      }
      if (where === 'init') {
        // Every browser hears every answer; only the one awaiting its own takes it.
        if (this.state !== 'starting' || !isUserMode) return 'ignore';
        this.setState(screen.body && screen.body.connectionBtn ? 'offered' : 'monitor');
        return 'show';
      }
      if (isUserMode) {
        // The monitor-only answer to a refused connect, meant for whoever just asked.
        if (this.state !== 'connecting') return 'ignore';
        this.setState('monitor');
        return 'show';
      }
      const mine = screen.clientId !== '' && screen.clientId === this.clientId;
      if (this.state === 'starting' || this.state === 'offered' || this.state === 'connecting' || this.state === 'timeout') {
        if (mine && this.state === 'connecting') {
          this.held = null;
          this.pressUntil = 0;
          this.setState('control');
          return 'show';
        }
        this.held = screen;
        return 'ignore';
      }
      if (this.state === 'offline') return 'ignore';
      this.pressUntil = 0;
      this.setState(mine ? 'control' : 'monitor');
      return 'show';
    }

    takeHeld() {
      const s = this.held;
      this.held = null;
      return s;
    }

    nextCommandSeq() { return this.lastCommandSeq + 1; }

    pressLocked(now) { return now < this.pressUntil; }

    // Sends a command built by the caller; refuses while watching or while a press is pending.
    command(now, message) {
      if (!this.inControl() || this.pressLocked(now)) return false;
      this.pressUntil = now + PRESS_GUARD_MS;
      this.send('command', message);
      return true;
    }
  }

  ZWeb.Session = Session;
  ZWeb.sessionTimes = { INIT_RETRY_MS, CONNECT_WAIT_MS, PRESS_GUARD_MS };
})(typeof window !== 'undefined' ? window : globalThis);
