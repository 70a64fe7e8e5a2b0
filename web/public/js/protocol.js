// Topics and message shapes shared with the controller's operator session.
(function (root) {
  'use strict';
  const ZWeb = root.ZWeb || (root.ZWeb = {});

  const DEFAULT_BASE = '/zanth/action/control/';
  const DEFAULT_RT_TOPIC = '/zanth/event/status';
  // The controller drops a whole command that reports more than this.
  const MAX_CHECKBOXES = 16;
  const MAX_FORM_ENTRIES = 8;
  const FAILURE_COLOR = '#fa9696';

  function normaliseBase(base) {
    let b = typeof base === 'string' && base.trim() !== '' ? base.trim() : DEFAULT_BASE;
    if (!b.endsWith('/')) b += '/';
    return b;
  }

  // A client publishes only under its own id (the board broker's ACL holds it to that); the
  // controller carries out commands only from the controlling client's topic.
  function topics(base, clientId) {
    const b = normaliseBase(base);
    const id = typeof clientId === 'string' ? clientId : '';
    return {
      base: b,
      init: b + 'init/' + id,
      connect: b + 'connect/' + id,
      command: b + 'command/' + id,
      gone: b + 'gone/' + id,
      clientInit: b + 'client/init',
      templatePrefix: b + 'client/template/',
      subscription: b + 'client/#',
    };
  }

  // Ids the controller accepts: they appear in every screen.
  const CLIENT_ID_RE = /^[A-Za-z0-9._@:-]{1,64}$/;
  function validClientId(id) { return typeof id === 'string' && CLIENT_ID_RE.test(id); }

  // The last will the broker publishes when this page's connection dies without a word.
  function buildGone(clientId) {
    return { id: clientId };
  }

  // 'init' for answers to an init, 'template' for every screen, null for anything else.
  function classifyTopic(t, topic) {
    if (topic === t.clientInit) return 'init';
    if (typeof topic === 'string' && topic.startsWith(t.templatePrefix)) return 'template';
    return null;
  }

  function isObject(v) {
    return v !== null && typeof v === 'object' && !Array.isArray(v);
  }

  // Turns a controller message into a screen record, or explains why it is unusable.
  function parseScreen(text) {
    let msg;
    try {
      msg = JSON.parse(text);
    } catch (e) {
      return { ok: false, error: 'not JSON' };
    }
    if (!isObject(msg)) return { ok: false, error: 'not an object' };
    const template = msg.template;
    if (!isObject(template)) return { ok: false, error: 'no template object' };
    const body = isObject(template.body) ? template.body : null;
    if (!body) return { ok: false, error: 'no body' };
    const seq = Number(msg.commandSeqNum);
    // A few templates repeat "screenName" in upper case after the one the controller
    // inserts first; the first is the registry name.
    const first = /"template"\s*:\s*\{\s*"screenName"\s*:\s*"([^"\\]*)"/.exec(text);
    return {
      ok: true,
      screen: {
        clientId: typeof msg.clientId === 'string' ? msg.clientId : '',
        clientSeqNum: Number.isFinite(Number(msg.clientSeqNum)) ? Number(msg.clientSeqNum) : 0,
        commandSeqNum: Number.isFinite(seq) && seq >= 0 ? Math.floor(seq) : 0,
        commandStatus: typeof msg.commandStatus === 'string' ? msg.commandStatus : '',
        screenName: first ? first[1] : (typeof template.screenName === 'string' ? template.screenName : ''),
        kind: typeof body.name === 'string' ? body.name : '',
        header: isObject(template.header) ? template.header : null,
        body,
      },
    };
  }

  function text(v) {
    if (typeof v === 'string') return v;
    if (v === undefined || v === null) return '';
    return String(v);
  }

  function idOf(item) {
    const id = item && item.id;
    if (typeof id === 'number' || typeof id === 'string') return id;
    return '';
  }

  function buttonRecord(item, role, selected) {
    return {
      id: idOf(item),
      type: text(item && item.type) || role,
      text: text(item && item.text),
      optype: text(item && item.optype),
      opname: text(item && item.opname),
      selected: !!selected,
    };
  }

  function buildInit(clientId) {
    return { id: clientId };
  }

  function buildConnect(clientId) {
    return { template: { name: 'userMode', connectReqId: clientId } };
  }

  // A header press, and an action that goes back, travel as the header "button" without
  // a template name: only that path reaches the controller's "previous" handling, and a
  // template name of a passive kind (timer screens) would swallow the press.
  function goesAsHeader(pressed) {
    return pressed.role === 'header' || text(pressed.item && pressed.item.optype) === 'previous';
  }

  const GROUP_ORDER = ['leftGroup', 'rightGroup', ''];

  // state.groups[group] = { radio, choice, checkboxes: [{item, selected}], forms: [{item, value}] }
  function buildCommand(opts) {
    const { seq, kind, screenName, pressed, state } = opts;
    const out = { commandSeqNum: seq };
    if (goesAsHeader(pressed)) {
      out.button = buttonRecord(pressed.item, pressed.role === 'header' ? 'header' : 'action', false);
      return { message: out, dropped: { checkboxes: 0, forms: 0 } };
    }
    const tpl = { name: kind };
    if (screenName) tpl.screenName = screenName;
    out.template = tpl;
    let boxes = 0;
    let forms = 0;
    const dropped = { checkboxes: 0, forms: 0 };
    const groups = (state && state.groups) || {};
    for (const g of GROUP_ORDER) {
      const gs = groups[g];
      const isPressedGroup = (pressed.group || '') === g;
      if (!gs && !isPressedGroup) continue;
      const target = g === '' ? tpl : (tpl[g] = {});
      if (gs) {
        if (gs.radio) target.radioBtnSelected = buttonRecord(gs.radio, 'radio', true);
        if (gs.choice) target.menuBtnSelected = buttonRecord(gs.choice, 'menu', true);
        if (gs.checkboxes && gs.checkboxes.length) {
          const list = [];
          for (const c of gs.checkboxes) {
            if (boxes >= MAX_CHECKBOXES) { dropped.checkboxes++; continue; }
            list.push(buttonRecord(c.item, 'checkbox', c.selected));
            boxes++;
          }
          if (list.length) target.checkboxValues = list;
        }
        if (gs.forms && gs.forms.length) {
          const list = [];
          for (const f of gs.forms) {
            if (forms >= MAX_FORM_ENTRIES) { dropped.forms++; continue; }
            list.push({ id: idOf(f.item), type: text(f.item.type), label: text(f.item.label), value: f.value });
            forms++;
          }
          if (list.length) target.formValues = list;
        }
      }
      if (isPressedGroup) {
        const rec = buttonRecord(pressed.item, pressed.role, true);
        if (pressed.role === 'menu') target.menuBtnSelected = rec;
        else target.actionBtnSelected = rec;
      }
    }
    return { message: out, dropped };
  }

  ZWeb.protocol = {
    DEFAULT_BASE, DEFAULT_RT_TOPIC, MAX_CHECKBOXES, MAX_FORM_ENTRIES, FAILURE_COLOR,
    normaliseBase, topics, classifyTopic, parseScreen, buildInit, buildConnect, buildCommand,
    buttonRecord, goesAsHeader, validClientId, buildGone,
  };
})(typeof window !== 'undefined' ? window : globalThis);
