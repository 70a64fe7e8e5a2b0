// Draws one controller screen into DOM nodes and reports the operator's choices on it.
(function (root) {
  'use strict';
  const ZWeb = root.ZWeb || (root.ZWeb = {});

  function isObject(v) { return v !== null && typeof v === 'object' && !Array.isArray(v); }
  function str(v) { return typeof v === 'string' ? v : (v === undefined || v === null ? '' : String(v)); }
  function truthy(v) { return v === true || v === 1 || (typeof v === 'string' && /^(true|1|yes|on|active|selected)$/i.test(v.trim())); }
  function asArray(v) { return Array.isArray(v) ? v : (v === undefined || v === null || v === '' ? [] : [v]); }

  // A list that may come bare or wrapped in an object under one of the given keys.
  function itemsOf(v, keys) {
    if (Array.isArray(v)) return v;
    if (isObject(v)) {
      for (const k of keys) if (Array.isArray(v[k])) return v[k];
      if ('id' in v || 'text' in v || 'label' in v) return [v];
    }
    return [];
  }
  function titleOf(v) { return isObject(v) ? v.groupTitle : undefined; }

  const NUMERIC_TYPES = /^(number|numeric|integer|int|float|decimal|double)$/i;
  const INTEGER_TYPES = /^(integer|int)$/i;
  const CANCEL_TEXT = /^\s*(quit|back|cancel|exit|main menu|previous)\b/i;
  // Presses that fill or leave a form rather than hand it in: no check of its entries.
  const NO_CHECK_TEXT = /^\s*(reset|last car|special car setup)\s*$/i;
  const UNIT_WORDS = /^(ms|s|sec|psi|cim|in|inch|inches|%|mv|v|min)$/i;

  // The unit an entry is given in: from "(unit)" or a trailing unit word in its label, else
  // from the last word of its error text ("... in ms").
  function unitOf(item) {
    const label = str(item.label).trim();
    let m = /\(([^()]{1,8})\)\s*$/.exec(label);
    if (m && UNIT_WORDS.test(m[1].trim())) return m[1].trim();
    m = /\s(\S+)$/.exec(label);
    if (m && UNIT_WORDS.test(m[1])) return m[1];
    const r = rulesOf(item);
    m = /\s(\S+?)\.?$/.exec(r.errorText);
    if (m && UNIT_WORDS.test(m[1])) return m[1];
    return '';
  }

  function createRenderer(deps) {
    const doc = deps.document;
    const sanitize = deps.sanitize;
    const plot = deps.plot || null;
    const baseHref = deps.baseHref || (doc.location ? doc.location.href : undefined);

    function el(tag, cls, textContent) {
      const e = doc.createElement(tag);
      if (cls) e.className = cls;
      if (textContent !== undefined) e.textContent = textContent;
      return e;
    }
    function rich(tag, cls, html) {
      const e = el(tag, cls);
      e.innerHTML = sanitize(html);
      return e;
    }

    // One screen: builds nodes, keeps the live controls, answers for their state.
    function render(screen, ctx) {
      const readOnly = !!ctx.readOnly;
      const groups = {};
      const buttons = [];
      const forms = [];
      const body = screen.body || {};
      const kind = screen.kind;

      function group(name) {
        return groups[name] || (groups[name] = { radios: [], choices: [], checkboxes: [], forms: [] });
      }

      function button(item, role, groupName, extraCls) {
        const b = el('button', 'zbtn ' + (extraCls || ''), str(item.text));
        b.type = 'button';
        b.dataset.role = role;
        if (item.variant === 'outlined') b.classList.add('outlined');
        const disabled = truthy(item.disabled);
        b.dataset.itemDisabled = disabled ? '1' : '';
        b.disabled = readOnly || disabled;
        b.addEventListener('click', () => {
          if (b.disabled) return;
          ctx.onPress({ item, role, group: groupName });
        });
        buttons.push(b);
        return b;
      }

      function textGroup(list, cls) {
        const box = el('div', cls || 'textgroup');
        for (const t of asArray(list)) {
          const html = isObject(t) ? t.text : t;
          if (html === undefined || html === null || html === '') continue;
          box.appendChild(rich('div', 'text', html));
        }
        return box;
      }

      function actionRow(list, groupName) {
        const row = el('div', 'actionrow');
        for (const item of itemsOf(list, ['items', 'actionItems', 'btnItems'])) {
          if (!isObject(item)) continue;
          row.appendChild(button(item, 'action', groupName, 'action'));
        }
        return row;
      }

      function choiceGroup(items, groupName, title, defaultType) {
        // A group without items draws nothing, not an empty frame.
        if (!items.some(isObject)) return doc.createDocumentFragment();
        const box = el('fieldset', 'btngroup');
        if (title) box.appendChild(rich('legend', '', title));
        const g = group(groupName);
        const grid = el('div', 'btnitems');
        box.appendChild(grid);
        for (const item of items) {
          if (!isObject(item)) continue;
          const type = str(item.type) || defaultType;
          if (type === 'checkbox') {
            const label = el('label', 'check');
            const input = el('input');
            input.type = 'checkbox';
            input.checked = truthy(item.selected);
            input.disabled = readOnly || truthy(item.disabled);
            label.appendChild(input);
            label.appendChild(el('span', '', str(item.text)));
            g.checkboxes.push({ item, input });
            grid.appendChild(label);
          } else if (type === 'radio') {
            const label = el('label', 'radio');
            const input = el('input');
            input.type = 'radio';
            input.name = 'r-' + (groupName || 'body') + '-' + g.radios.length;
            input.checked = truthy(item.selected);
            input.disabled = readOnly || truthy(item.disabled);
            label.appendChild(input);
            label.appendChild(el('span', '', str(item.text)));
            g.radios.push({ item, input });
            grid.appendChild(label);
          } else if (str(item.optype) !== '') {
            const b = button(item, 'menu', groupName, 'menu');
            if (truthy(item.btnState)) { b.classList.add('on'); b.setAttribute('aria-pressed', 'true'); }
            grid.appendChild(b);
          } else {
            // A menu item without an operation only records a choice for the next press.
            const b = el('button', 'zbtn menu choice', str(item.text));
            b.type = 'button';
            b.setAttribute('aria-pressed', truthy(item.selected) ? 'true' : 'false');
            b.disabled = readOnly || truthy(item.disabled);
            const entry = { item, node: b };
            g.choices.push(entry);
            b.addEventListener('click', () => {
              if (b.disabled) return;
              for (const c of g.choices) c.node.setAttribute('aria-pressed', c === entry ? 'true' : 'false');
            });
            grid.appendChild(b);
          }
        }
        // Radios of one group are one choice; give them one name.
        const name = 'r-' + (groupName || 'body') + '-' + Math.random().toString(36).slice(2, 8);
        for (const r of g.radios) r.input.name = name;
        return box;
      }

      function formField(item, groupName) {
        const wrap = el('div', 'field');
        const id = 'f-' + Math.random().toString(36).slice(2, 10);
        const label = el('label', '', str(item.label));
        label.htmlFor = id;
        wrap.appendChild(label);
        const type = str(item.type).toLowerCase();
        let input;
        const current = str(item.value) !== '' ? item.value : item.valueDefault;
        if (type === 'select' || Array.isArray(item.list)) {
          input = el('select');
          const list = asArray(item.list).filter(isObject);
          let matched = false;
          list.forEach((opt, i) => {
            const o = el('option', '', str(opt.text !== undefined ? opt.text : opt.value));
            o.value = String(i);
            if (!matched && current !== undefined && current !== null && str(opt.value) === str(current)) {
              o.selected = true;
              matched = true;
            }
            input.appendChild(o);
          });
          input._options = list;
        } else {
          input = el('input');
          input.type = 'text';
          const vType = rulesOf(item).inputType;
          if (NUMERIC_TYPES.test(vType)) input.inputMode = INTEGER_TYPES.test(vType) ? 'numeric' : 'decimal';
          input.value = str(current);
          input.autocomplete = 'off';
        }
        input.id = id;
        input.disabled = readOnly || truthy(item.disabled);
        const unit = input.tagName === 'SELECT' ? '' : unitOf(item);
        if (unit) {
          const row = el('div', 'withunit');
          row.appendChild(input);
          row.appendChild(el('span', 'unit', unit));
          wrap.appendChild(row);
        } else {
          wrap.appendChild(input);
        }
        const err = el('div', 'fielderror');
        err.setAttribute('role', 'alert');
        wrap.appendChild(err);
        const entry = { item, input, err, wrap };
        group(groupName).forms.push(entry);
        forms.push(entry);
        return wrap;
      }

      function formList(list, groupName, title) {
        if (!list.some(isObject)) return doc.createDocumentFragment();
        const box = el('fieldset', 'formgroup');
        if (title) box.appendChild(rich('legend', '', title));
        for (const item of list) if (isObject(item)) box.appendChild(formField(item, groupName));
        return box;
      }

      function table(t) {
        const wrap = el('div', 'tablewrap');
        const tbl = el('table', 'datatable');
        const head = asArray(t && t.headerData);
        if (head.length) {
          const tr = el('tr');
          for (const h of head) tr.appendChild(el('th', '', str(h)));
          const thead = el('thead');
          thead.appendChild(tr);
          tbl.appendChild(thead);
        }
        const tbody = el('tbody');
        for (const row of asArray(t && t.rowData)) {
          const tr = el('tr');
          for (const c of asArray(row)) tr.appendChild(el('td', '', str(c)));
          tbody.appendChild(tr);
        }
        tbl.appendChild(tbody);
        wrap.appendChild(tbl);
        return wrap;
      }

      function image(img, title) {
        const fig = el('figure', 'image');
        const src = isObject(img) ? ZWeb.sanitize.safeUrl(img.src, baseHref) : null;
        if (src) {
          const i = el('img');
          i.src = src;
          i.alt = str(title);
          const w = Number(img.width), h = Number(img.height);
          if (Number.isFinite(w) && w > 0 && w < 4096) i.width = w;
          if (Number.isFinite(h) && h > 0 && h < 4096) i.height = h;
          fig.appendChild(i);
        }
        if (title) fig.appendChild(rich('figcaption', '', title));
        return fig;
      }

      function graph(g) {
        const fig = el('figure', 'graph');
        const series = {};
        for (const k of ['actual', 'lower', 'upper']) {
          series[k] = asArray(g && g[k]).filter((p) => isObject(p) && Number.isFinite(Number(p.x)) && Number.isFinite(Number(p.y)))
            .map((p) => ({ x: Number(p.x), y: Number(p.y) }));
        }
        fig.dataset.points = [series.actual.length, series.lower.length, series.upper.length].join(',');
        const area = el('div', 'graphplot');
        fig.appendChild(area);
        const xLabel = str(g && g.xAxisLabel), yLabel = str(g && g.yAxisLabel);
        if (plot && (series.actual.length || series.lower.length || series.upper.length)) {
          ctx.afterMount = ctx.afterMount || [];
          ctx.afterMount.push(() => plot(area, series, xLabel, yLabel));
        } else if (!series.actual.length && !series.lower.length && !series.upper.length) {
          area.appendChild(el('p', 'nodata', 'No curve data.'));
        }
        const cap = el('figcaption', '', [yLabel, xLabel].filter(Boolean).join(' / '));
        fig.appendChild(cap);
        return fig;
      }

      function userMode(b) {
        const box = el('div', 'usermode');
        if (b.mainMsg) box.appendChild(rich('div', 'mainmsg', b.mainMsg));
        box.appendChild(textGroup(b.textGroup1, 'textgroup tg1'));
        if (isObject(b.connectionBtn)) {
          const c = b.connectionBtn;
          const btn = el('button', 'zbtn connect');
          btn.type = 'button';
          btn.appendChild(el('span', 'l1', str(c.textline1)));
          btn.appendChild(el('span', 'l2', str(c.textline2)));
          btn.disabled = !ctx.canConnect;
          btn.addEventListener('click', () => { if (!btn.disabled && ctx.onConnect) ctx.onConnect(); });
          buttons.push(btn);
          box.appendChild(btn);
        }
        box.appendChild(textGroup(b.textGroup2, 'textgroup tg2'));
        if (isObject(b.link) && b.link.text) {
          const href = ZWeb.sanitize.safeUrl(b.link.href, baseHref);
          if (href) {
            const a = el('a', 'link', str(b.link.text));
            a.href = href;
            a.target = '_blank';
            a.rel = 'noopener noreferrer';
            box.appendChild(a);
          } else {
            box.appendChild(el('span', 'link', str(b.link.text)));
          }
        }
        if (b.systemInfo !== undefined && b.systemInfo !== '') {
          const info = el('div', 'systeminfo');
          const lines = isObject(b.systemInfo) ? Object.values(b.systemInfo) : asArray(b.systemInfo);
          for (const l of lines) info.appendChild(el('div', '', isObject(l) ? str(l.text) : str(l)));
          box.appendChild(info);
        }
        return box;
      }

      // The members a group or body may carry, drawn in one fixed order.
      function parts(obj, groupName) {
        const box = el('div', 'parts');
        if (!isObject(obj)) return box;
        if (obj.textGroup !== undefined) box.appendChild(textGroup(obj.textGroup));
        if (isObject(obj.timer)) {
          const t = el('div', 'timer');
          t.setAttribute('role', 'timer');
          t.appendChild(el('span', 'timeval', str(obj.timer.timeVal)));
          box.appendChild(t);
        }
        if (obj.graph !== undefined) box.appendChild(graph(obj.graph));
        if (obj.table !== undefined) box.appendChild(table(obj.table));
        if (obj.image !== undefined || obj.imageTitle !== undefined) box.appendChild(image(obj.image, obj.imageTitle));
        if (obj.destinationPath !== undefined) {
          const d = el('div', 'destpath');
          d.appendChild(el('span', 'lbl', 'Destination: '));
          d.appendChild(el('code', '', str(obj.destinationPath)));
          box.appendChild(d);
        }
        if (obj.radioGroup !== undefined) {
          box.appendChild(choiceGroup(itemsOf(obj.radioGroup, ['radioItems', 'btnItems', 'items']), groupName, titleOf(obj.radioGroup), 'radio'));
        }
        if (obj.btnGroup !== undefined) {
          box.appendChild(choiceGroup(itemsOf(obj.btnGroup, ['btnItems', 'items']), groupName, titleOf(obj.btnGroup), 'menu'));
        }
        if (obj.menuGroup !== undefined) {
          box.appendChild(choiceGroup(itemsOf(obj.menuGroup, ['menuItems', 'btnItems', 'items']), groupName, titleOf(obj.menuGroup), 'menu'));
        }
        if (obj.checkboxes !== undefined) {
          box.appendChild(choiceGroup(itemsOf(obj.checkboxes, ['checkboxItems', 'items']), groupName, titleOf(obj.checkboxes), 'checkbox'));
        }
        if (obj.formGroup !== undefined) {
          box.appendChild(formList(itemsOf(obj.formGroup, ['formItems', 'items']), groupName, titleOf(obj.formGroup)));
        }
        if (obj.formInputs !== undefined) box.appendChild(formList(itemsOf(obj.formInputs, ['formItems', 'items']), groupName, titleOf(obj.formInputs)));
        if (obj.formSelects !== undefined) box.appendChild(formList(itemsOf(obj.formSelects, ['formItems', 'items']), groupName, titleOf(obj.formSelects)));
        if (obj.menuButton !== undefined) {
          const row = el('div', 'menubuttons');
          for (const item of itemsOf(obj.menuButton, ['items', 'btnItems'])) {
            if (isObject(item)) row.appendChild(button(item, 'menu', groupName, 'menu'));
          }
          box.appendChild(row);
        }
        if (obj.actionRow !== undefined) box.appendChild(actionRow(obj.actionRow, groupName));
        return box;
      }

      const root = el('section', 'screen kind-' + kind.replace(/[^A-Za-z0-9_-]/g, ''));
      root.dataset.screen = screen.screenName;
      root.dataset.kind = kind;
      const bg = ZWeb.sanitize.safeColor(body.backgroundColor);
      const failure = bg !== null && bg.toLowerCase() === ZWeb.protocol.FAILURE_COLOR;
      if (failure) root.classList.add('failure');

      if (kind === 'popupModal') {
        root.classList.add('popup');
        root.setAttribute('role', 'alertdialog');
        root.setAttribute('aria-modal', 'true');
        if (bg && !failure) root.style.backgroundColor = bg;
        if (failure) root.appendChild(el('div', 'failbadge', 'FAILURE'));
        if (body.title !== undefined) root.appendChild(rich('h2', 'popuptitle', body.title));
        if (body.bodyText !== undefined) root.appendChild(rich('div', 'bodytext', body.bodyText));
        root.appendChild(actionRow(body.actionRow, ''));
      } else {
        const hdr = el('header', 'screenhdr');
        const h = screen.header || {};
        hdr.appendChild(rich('h1', 'title', h.title));
        const hb = isObject(h.button) ? h.button : (Array.isArray(h.button) && isObject(h.button[0]) ? h.button[0] : null);
        if (hb && (str(hb.optype) !== '' || str(hb.text) !== '')) {
          hdr.appendChild(button(hb, 'header', 'hdr', 'header'));
        } else if (hb && hb.icon) {
          // An icon name from the template, not a text for the operator.
          const i = el('span', 'hdricon');
          i.dataset.icon = str(hb.icon);
          i.setAttribute('aria-hidden', 'true');
          hdr.appendChild(i);
        }
        root.appendChild(hdr);
        if (failure) root.appendChild(el('div', 'failbadge', 'FAILURE'));
        const main = el('div', 'screenbody');
        if (bg && !failure) main.style.backgroundColor = bg;
        if (kind === 'userMode') {
          main.appendChild(userMode(body));
        } else {
          if (isObject(body.leftGroup) || isObject(body.rightGroup)) {
            const cols = el('div', 'columns');
            cols.appendChild(parts(body.leftGroup, 'leftGroup'));
            cols.appendChild(parts(body.rightGroup, 'rightGroup'));
            main.appendChild(cols);
          }
          main.appendChild(parts(body, ''));
        }
        root.appendChild(main);
      }

      function formValue(f) {
        if (f.input.tagName === 'SELECT') {
          const opt = f.input._options[Number(f.input.value)];
          if (!opt) return '';
          return opt.value !== undefined ? opt.value : str(opt.text);
        }
        const raw = f.input.value;
        const t = rulesOf(f.item).inputType;
        if (NUMERIC_TYPES.test(t) && raw.trim() !== '' && Number.isFinite(Number(raw.trim()))) return Number(raw.trim());
        return raw;
      }

      return {
        node: root,
        kind,
        failure,
        afterMount: ctx.afterMount || [],
        buttons,
        // Snapshot of every choice on the screen, grouped as the command carries them.
        state() {
          const out = { groups: {} };
          for (const [name, g] of Object.entries(groups)) {
            const radio = g.radios.find((r) => r.input.checked);
            const choice = g.choices.find((c) => c.node.getAttribute('aria-pressed') === 'true');
            out.groups[name] = {
              radio: radio ? radio.item : null,
              choice: choice ? choice.item : null,
              checkboxes: g.checkboxes.map((c) => ({ item: c.item, selected: c.input.checked })),
              forms: g.forms.map((f) => ({ item: f.item, value: formValue(f) })),
            };
          }
          return out;
        },
        // Checks the rules the template declares; marks bad fields, returns their count.
        validate() {
          let bad = 0;
          let first = null;
          for (const f of forms) {
            const msg = fieldError(f.item, f.input.tagName === 'SELECT' ? str(formValue(f)) : f.input.value);
            f.err.textContent = msg || '';
            f.wrap.classList.toggle('invalid', !!msg);
            f.input.setAttribute('aria-invalid', msg ? 'true' : 'false');
            if (msg) { bad++; first = first || f; }
          }
          // Gloved hands: bring the operator straight to the field to fix.
          if (first && typeof first.input.focus === 'function') first.input.focus();
          return bad;
        },
        setLocked(locked) {
          for (const b of buttons) {
            if (b.classList.contains('connect')) continue;
            b.disabled = readOnly || locked || b.dataset.itemDisabled === '1';
          }
        },
      };
    }

    return { render };
  }

  function rulesOf(item) {
    const v = isObject(item.validation) ? item.validation : {};
    const w = isObject(item.validator) ? item.validator : {};
    return {
      inputType: str(v.inputType || w.inputType),
      min: v.min !== undefined ? v.min : w.min,
      max: v.max !== undefined ? v.max : w.max,
      errorText: str(w.errorText || v.errorText),
      required: /required/i.test(str(item.attribute)) || truthy(item.required),
    };
  }

  // The first rule the value breaks, as the text to show, or '' when it passes.
  function fieldError(item, value) {
    const r = rulesOf(item);
    const v = str(value).trim();
    const fallback = (t) => r.errorText || t;
    if (v === '') return r.required ? fallback('This field is required.') : '';
    const min = r.min !== undefined && r.min !== '' ? Number(r.min) : NaN;
    const max = r.max !== undefined && r.max !== '' ? Number(r.max) : NaN;
    if (NUMERIC_TYPES.test(r.inputType)) {
      const n = Number(v);
      if (!Number.isFinite(n)) return fallback('Enter a number.');
      if (INTEGER_TYPES.test(r.inputType) && !Number.isInteger(n)) return fallback('Enter a whole number.');
      if (Number.isFinite(min) && n < min) return fallback('At least ' + min + '.');
      if (Number.isFinite(max) && n > max) return fallback('At most ' + max + '.');
      return '';
    }
    if (Number.isFinite(min) && v.length < min) return fallback('At least ' + min + ' characters.');
    if (Number.isFinite(max) && v.length > max) return fallback('At most ' + max + ' characters.');
    return '';
  }

  // Going back or quitting must stay possible with a half-filled form.
  function pressValidates(pressed) {
    if (pressed.role === 'header') return false;
    const item = pressed.item || {};
    if (str(item.optype) === 'previous') return false;
    return !CANCEL_TEXT.test(str(item.text)) && !NO_CHECK_TEXT.test(str(item.text));
  }

  // The controller's session status codes in the operator's words; an unknown code is shown as sent.
  const STATUS_WORDS = {
    Startup: 'Controller starting',
    Initializing: 'Controller starting',
    Connecting: 'Controller connecting to the broker',
    Listening: 'Waiting for a client',
    WaitingForConnect: 'Waiting for Connect to be pressed',
    ClientConnected: 'Client connected',
    ClientConnTerminated: 'Client session ended',
    Disconnected: 'Controller disconnected from the broker',
    ConnectError: 'Controller could not connect to the broker',
    ConnectTimeout: 'Connect not pressed in time',
    DisconnectCallback: 'Controller lost the broker',
    InitError: 'Controller start-up error',
    ErrorState: 'Controller error',
  };
  function statusWords(code) {
    const c = str(code).trim();
    return Object.prototype.hasOwnProperty.call(STATUS_WORDS, c) ? STATUS_WORDS[c] : c;
  }

  ZWeb.render = { createRenderer, fieldError, pressValidates, truthy, unitOf, statusWords };
})(typeof window !== 'undefined' ? window : globalThis);
