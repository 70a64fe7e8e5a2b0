// Page start-up: broker connection, settings and login, and the display of screens.
(function (root) {
  'use strict';
  const ZWeb = root.ZWeb;
  const P = ZWeb.protocol;
  const SETTINGS_KEY = 'zanth.settings';
  const CLIENT_ID_KEY = 'zanth.clientId';

  function defaultBrokerUrl(loc) {
    if (loc && (loc.protocol === 'http:' || loc.protocol === 'https:') && loc.host) {
      return (loc.protocol === 'https:' ? 'wss://' : 'ws://') + loc.host + '/';
    }
    return 'ws://127.0.0.1:9001/';
  }

  // The password is kept for this page only, never written to storage.
  function loadSettings(storage, loc) {
    let s = {};
    try { s = JSON.parse(storage.getItem(SETTINGS_KEY) || '{}') || {}; } catch (e) { s = {}; }
    return {
      brokerUrl: typeof s.brokerUrl === 'string' && s.brokerUrl ? s.brokerUrl : defaultBrokerUrl(loc),
      topicBase: P.normaliseBase(s.topicBase),
      rtTopic: typeof s.rtTopic === 'string' && s.rtTopic ? s.rtTopic : P.DEFAULT_RT_TOPIC,
      username: typeof s.username === 'string' ? s.username : '',
    };
  }

  function saveSettings(storage, s) {
    storage.setItem(SETTINGS_KEY, JSON.stringify({ brokerUrl: s.brokerUrl, topicBase: s.topicBase, rtTopic: s.rtTopic, username: s.username }));
  }

  // With a login the broker makes the client id the login name, so the page uses it too;
  // without one (the demo broker) a random id kept for this tab.
  function clientIdFor(settings, storage) {
    if (settings.username && P.validClientId(settings.username)) return settings.username;
    return makeClientId(storage);
  }

  function makeClientId(storage) {
    let id = storage.getItem(CLIENT_ID_KEY);
    if (!id || !/^[A-Za-z0-9_-]{1,64}$/.test(id)) {
      const bytes = new Uint8Array(6);
      root.crypto.getRandomValues(bytes);
      id = 'zweb-' + Array.from(bytes, (b) => b.toString(16).padStart(2, '0')).join('');
      storage.setItem(CLIENT_ID_KEY, id);
    }
    return id;
  }

  // The rate curves: the measured curve between its two acceptance bounds, the band between
  // them shaded so that a curve leaving the envelope shows at a glance.
  function plotGraph(area, series, xLabel, yLabel) {
    if (!root.uPlot) return;
    const xs = Array.from(new Set([].concat(series.actual, series.lower, series.upper).map((p) => p.x))).sort((a, b) => a - b);
    const col = (list) => { const m = new Map(list.map((p) => [p.x, p.y])); return xs.map((x) => (m.has(x) ? m.get(x) : null)); };
    const width = Math.max(280, area.clientWidth || 600);
    const data = [xs, col(series.actual), col(series.lower), col(series.upper)];
    const many = xs.length > 60;
    // eslint-disable-next-line no-new
    new root.uPlot({
      width, height: 320,
      scales: { x: { time: false } },
      axes: [{ label: xLabel, stroke: '#222' }, { label: yLabel, stroke: '#222' }],
      series: [{ label: xLabel || 'x' },
        { label: 'actual', stroke: '#0050b3', width: 3, points: { show: !many } },
        { label: 'lower', stroke: '#cf1322', width: 2, dash: [8, 6], points: { show: false } },
        { label: 'upper', stroke: '#d46b08', width: 2, dash: [8, 6], points: { show: false } }],
      bands: [{ series: [3, 2], fill: 'rgba(82, 196, 26, 0.12)' }],
    }, data, area);
    area.dataset.band = 'lower-upper';
    const last = series.actual.length ? series.actual[series.actual.length - 1].y : '';
    area.dataset.lastActual = String(last);
  }

  function start() {
    const doc = root.document;
    const $ = (id) => doc.getElementById(id);
    const storage = root.localStorage;
    const settings = loadSettings(storage, root.location);
    let password = '';
    let clientId = clientIdFor(settings, root.sessionStorage);
    let t = P.topics(settings.topicBase, clientId);
    const sanitize = ZWeb.sanitize.makeSanitizer(root.DOMPurify);
    const renderer = ZWeb.render.createRenderer({ document: doc, sanitize, plot: plotGraph });
    const live = new ZWeb.live.LivePanel({ document: doc, root: $('live'), uPlot: root.uPlot });
    const simBanner = new ZWeb.live.SimBanner({ document: doc, root: $('simbanner') });
    const stats = { dropped: 0, capped: 0 };
    let client = null;
    let base = null;       // the screen under a popup
    let popup = null;
    let view = null;       // rendered base and popup
    let unlockTimer = null;

    const session = new ZWeb.Session({
      clientId,
      send(kind, payload) {
        if (!client || !client.connected) return;
        client.publish(t[kind], JSON.stringify(payload), { qos: 0, retain: false });
      },
    });

    $('clientid').textContent = clientId;

    function now() { return root.performance.now(); }

    function setBroker(cls, text) {
      const b = $('broker');
      b.className = 'ind ' + cls;
      b.textContent = text;
    }

    function updateStatus() {
      const c = $('control');
      const s = session.state;
      let text;
      let cls = s;
      if (s === 'control') text = 'IN CONTROL';
      else if (s === 'monitor' && session.mayResume()) text = 'MONITOR MODE — this tab had control: press Resume control';
      else if (s === 'monitor') text = session.controller ? 'MONITOR MODE — in control: ' + session.controller : 'MONITOR MODE — no client in control';
      else if (s === 'offered') text = 'Not in control — press Connect';
      else if (s === 'starting') text = 'Announcing to the controller…';
      else if (s === 'connecting') text = 'Taking control…';
      else if (s === 'timeout') text = 'Session ended';
      else { text = 'Offline'; cls = 'offline'; }
      c.className = 'ctl ' + cls;
      c.textContent = text;
      doc.body.dataset.session = s;
      $('cmdstatus').textContent = session.notice || ZWeb.render.statusWords(session.commandStatus);
      $('takecontrol').hidden = !(s === 'monitor' || s === 'timeout');
      $('takecontrol').textContent = session.mayResume() ? 'Resume control' : (s === 'timeout' ? 'Start again' : 'Take control');
      $('dropped').textContent = stats.dropped ? stats.dropped + ' unreadable message(s) dropped' : '';
    }

    function draw() {
      const readOnly = !session.inControl();
      const holder = $('screen');
      holder.textContent = '';
      view = { base: null, popup: null };
      const mount = (screen, where) => {
        const ctx = {
          readOnly,
          canConnect: session.state === 'offered',
          onPress: onPress,
          onConnect: () => { session.sendConnect(now()); updateStatus(); },
        };
        const r = renderer.render(screen, ctx);
        where.appendChild(r.node);
        for (const fn of r.afterMount) fn();
        return r;
      };
      if (base) view.base = mount(base, holder);
      if (popup) {
        if (view.base) view.base.node.setAttribute('inert', '');
        const overlay = doc.createElement('div');
        overlay.className = 'overlay';
        holder.appendChild(overlay);
        view.popup = mount(popup, overlay);
      }
      holder.classList.toggle('readonly', readOnly);
    }

    function show(screen) {
      // The controller tells every watcher that "another client" is in control; a reloaded tab
      // that still holds the session is told that it is its own.
      if (screen.screenName === 'scrClientMonitorOnly' && session.mayResume() && screen.body) {
        screen = { ...screen, body: { ...screen.body, mainMsg: 'MONITOR MODE: this tab was in control before it reloaded. Press "Resume control" to carry on.' } };
      }
      if (screen.kind === 'popupModal') popup = screen;
      else { base = screen; popup = null; }
      clearTimeout(unlockTimer);
      draw();
    }

    function active() { return view && (view.popup || view.base); }

    function onPress(pressed) {
      const v = active();
      if (!v || !session.inControl()) return;
      const current = v === view.popup ? popup : base;
      if (pressed.role !== 'header' && ZWeb.render.pressValidates(pressed) && v.validate() > 0) return;
      const built = P.buildCommand({
        seq: session.nextCommandSeq(), kind: current.kind, screenName: current.screenName,
        pressed, state: v.state(),
      });
      if (built.dropped.checkboxes || built.dropped.forms) stats.capped++;
      if (!session.command(now(), built.message)) return;
      // One press, one command: everything stays locked until a new screen or the guard ends.
      v.setLocked(true);
      clearTimeout(unlockTimer);
      unlockTimer = setTimeout(() => { if (active() === v) v.setLocked(false); }, ZWeb.sessionTimes.PRESS_GUARD_MS);
    }

    session.onChange(() => {
      updateStatus();
      if (base || popup) draw();
    });

    function onMessage(topic, payload) {
      const textData = typeof payload === 'string' ? payload : new TextDecoder().decode(payload);
      if (topic === settings.rtTopic) {
        const rec = live.update(textData, now());
        if (rec.ok) simBanner.show(rec.timeScale);
        return;
      }
      const where = P.classifyTopic(t, topic);
      if (!where) return;
      if (textData.length === 0) return;
      const parsed = P.parseScreen(textData);
      if (!parsed.ok) { stats.dropped++; updateStatus(); return; }
      const decision = session.receive(where, parsed.screen);
      if (decision === 'show') show(parsed.screen);
      updateStatus();
    }

    function connectBroker() {
      if (client) { try { client.end(true); } catch (e) { /* already closed */ } }
      clientId = clientIdFor(settings, root.sessionStorage);
      session.clientId = clientId;
      $('clientid').textContent = clientId;
      t = P.topics(settings.topicBase, clientId);
      setBroker('connecting', 'Broker: connecting');
      // The broker's client id is the one in the topics; the will tells the controller that
      // this page is gone, so another may take control.
      const opts = {
        protocolVersion: 4, clean: true, reconnectPeriod: 2000, connectTimeout: 8000, keepalive: 30, clientId,
        will: { topic: t.gone, payload: JSON.stringify(P.buildGone(clientId)), qos: 0, retain: false },
      };
      if (settings.username) { opts.username = settings.username; opts.password = password; }
      const c = root.mqtt.connect(settings.brokerUrl, opts);
      client = c;
      if (ZWeb.results) ZWeb.results.attach(c, settings.topicBase, clientId);
      c.on('connect', () => {
        if (client !== c) return;
        // Connected once the screens can arrive: after the subscription, with the init sent.
        c.subscribe([t.subscription, settings.rtTopic], { qos: 0 }, () => {
          if (client !== c) return;
          setBroker('up', 'Broker: connected');
          session.brokerUp(now());
          updateStatus();
        });
      });
      c.on('message', (topic, payload) => { if (client === c) onMessage(topic, payload); });
      c.on('close', () => {
        if (client !== c) return;
        if (!c.refused) setBroker('down', 'Broker: disconnected');
        session.brokerDown();
      });
      c.on('error', (err) => {
        if (client !== c) return;
        const code = err && err.code;
        // Refused for credentials: ask for a login instead of retrying.
        if (code === 4 || code === 5 || code === 134 || code === 135) {
          c.refused = true;
          c.end(true);
          setBroker('down', 'Broker: login required');
          openLogin(code === 4 || code === 134 ? 'User name or password not accepted.' : 'The broker asks for a login.');
        }
      });
    }

    function openLogin(reason) {
      $('loginreason').textContent = reason || '';
      $('loginuser').value = settings.username;
      $('loginpass').value = '';
      $('login').hidden = false;
      $('loginuser').focus();
    }

    $('loginform').addEventListener('submit', (e) => {
      e.preventDefault();
      settings.username = $('loginuser').value.trim();
      password = $('loginpass').value;
      saveSettings(storage, settings);
      $('login').hidden = true;
      connectBroker();
    });

    $('settingsbtn').addEventListener('click', () => {
      $('setbroker').value = settings.brokerUrl;
      $('setbase').value = settings.topicBase;
      $('setrt').value = settings.rtTopic;
      $('setuser').value = settings.username;
      $('settings').hidden = false;
    });
    $('settingscancel').addEventListener('click', () => { $('settings').hidden = true; });
    $('settingsform').addEventListener('submit', (e) => {
      e.preventDefault();
      settings.brokerUrl = $('setbroker').value.trim() || defaultBrokerUrl(root.location);
      settings.topicBase = P.normaliseBase($('setbase').value);
      settings.rtTopic = $('setrt').value.trim() || P.DEFAULT_RT_TOPIC;
      const user = $('setuser').value.trim();
      if (user !== settings.username) password = '';
      settings.username = user;
      saveSettings(storage, settings);
      $('settings').hidden = true;
      base = null; popup = null; draw();
      connectBroker();
    });

    $('takecontrol').addEventListener('click', () => {
      session.askControl(now());
      updateStatus();
    });

    setInterval(() => {
      session.tick(now());
      live.tick(now());
      if (session.state === 'monitor' && session.held) show(session.takeHeld());
    }, 500);
    root.addEventListener('resize', () => live.resize());

    updateStatus();
    connectBroker();
    ZWeb.app = { session, settings, stats, get client() { return client; } };
  }

  ZWeb.appInternals = { loadSettings, saveSettings, defaultBrokerUrl, clientIdFor };
  if (root.document && root.mqtt) {
    if (root.document.readyState === 'loading') root.document.addEventListener('DOMContentLoaded', start);
    else start();
  }
})(typeof window !== 'undefined' ? window : globalThis);
