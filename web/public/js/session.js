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
      this.asking = false;             // the operator asked for control with Take control
      this.notice = '';                // why the last request for control was not granted
    }

    // The operator's Take control / Resume control / Start again.
    askControl(now) {
      this.notice = '';
      if (this.mayResume()) { this.sendConnect(now); return; }
      this.asking = true;
      this.sendInit(now);
    }

    refused(controller) {
      this.notice = controller
        ? 'Take-over refused: ' + controller + ' is still in control. Control passes to another page only once that page\'s connection is gone or its session has ended.'
        : 'Take-over refused by the controller; try again in a moment.';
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
        const offered = !!(screen.body && screen.body.connectionBtn);
        if (!offered && this.asking) this.refused(screen.clientId);
        this.asking = false;
        this.setState(offered ? 'offered' : 'monitor');
        return 'show';
      }
      if (isUserMode) {
        // The monitor-only answer to a refused connect, meant for whoever just asked.
        if (this.state !== 'connecting') return 'ignore';
        this.refused(screen.clientId);
        this.setState('monitor');
        return 'show';
      }
      const mine = screen.clientId !== '' && screen.clientId === this.clientId;
      // After "Session ended" a new session of another page is followed as a watcher.
      if (this.state === 'timeout' && screen.clientId !== '' && !mine) {
        this.held = null;
        this.setState('monitor');
        return 'show';
      }
      if (this.state === 'starting' || this.state === 'offered' || this.state === 'connecting' || this.state === 'timeout') {
        if (mine && this.state === 'connecting') {
          this.held = null;
          this.pressUntil = 0;
          this.notice = '';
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
