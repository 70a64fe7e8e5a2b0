// Results view: the test records the controller keeps, asked for over the broker (results/
// request/<id>, answered on results/response/<id>): list with filters, a record's detail with
// its steps and pressure trace, a print layout of one car per page, CSV and JSON export, erase.
// Record texts come from operators' entries: they are only ever set as text, never as markup.
(function (root) {
  'use strict';
  const ZWeb = root.ZWeb || (root.ZWeb = {});
  const doc = root.document;

  const OUTCOMES = ['', 'passed', 'failed', 'quit', 'vented', 'incomplete'];
  const CSV_COLUMNS = ['uid', 'serial', 'swrev', 'kind', 'title', 'car', 'operator', 'stamp', 'lot', 'features',
    'started', 'ended', 'outcome', 'outcomeStep', 'outcomeText', 'step', 'stepName', 'verdict', 'failure', 'quantity',
    'value', 'unit', 'low', 'high'];

  function el(tag, attrs, ...kids) {
    const e = doc.createElement(tag);
    for (const [k, v] of Object.entries(attrs || {})) {
      if (k === 'class') e.className = v;
      else if (k === 'text') e.textContent = v;
      else if (k.startsWith('on')) e.addEventListener(k.slice(2), v);
      else e.setAttribute(k, v);
    }
    for (const k of kids) if (k) e.appendChild(typeof k === 'string' ? doc.createTextNode(k) : k);
    return e;
  }

  function utc(t) {
    if (!t) return '—';
    return new Date(t * 1000).toISOString().replace('T', ' ').replace(/\.\d+Z$/, ' UTC');
  }

  function num(v) { return typeof v === 'number' && Number.isFinite(v) ? String(Math.round(v * 100) / 100) : ''; }

  function limitText(v) {
    const lo = num(v.low), hi = num(v.high);
    if (lo && hi) return `${lo} – ${hi}`;
    if (hi) return `≤ ${hi}`;
    if (lo) return `≥ ${lo}`;
    return '';
  }

  // One CSV row per measured value (a step without values still gets its row).
  function toCsv(records) {
    const quote = (s) => {
      const t = s === null || s === undefined ? '' : String(s);
      // A leading = + - @ would run as a formula in a spreadsheet.
      const safe = /^[=+\-@\t\r]/.test(t) && !/^-?\d/.test(t) ? "'" + t : t;
      return /[",\n\r]/.test(safe) ? '"' + safe.replace(/"/g, '""') + '"' : safe;
    };
    const lines = [CSV_COLUMNS.join(',')];
    for (const r of records) {
      const head = [r.uid, r.serial, r.swrev, r.kind, r.title, r.car, r.operator, r.stamp, r.lot, r.features,
        utc(r.started), r.ended ? utc(r.ended) : '', r.outcome, r.outcomeStep, r.outcomeText];
      const steps = r.steps && r.steps.length ? r.steps : [null];
      for (const s of steps) {
        const values = s && s.values && s.values.length ? s.values : [null];
        for (const v of values) {
          const row = head.concat(s ? [s.seq, s.name, s.verdict, s.failure] : ['', '', '', ''],
            v ? [v.name, v.value === null ? '' : v.value, v.unit, v.low ?? '', v.high ?? ''] : ['', '', '', '', '']);
          lines.push(row.map(quote).join(','));
        }
      }
    }
    return lines.join('\r\n') + '\r\n';
  }

  function download(name, type, text) {
    const url = root.URL.createObjectURL(new root.Blob([text], { type }));
    const a = el('a', { href: url, download: name });
    doc.body.appendChild(a);
    a.click();
    a.remove();
    root.setTimeout(() => root.URL.revokeObjectURL(url), 10000);
  }

  class ResultsView {
    constructor() {
      this.client = null;
      this.base = '/zanth/action/control/';
      this.clientId = '';
      this.reqId = 0;
      this.pending = new Map();
      this.records = [];
      this.selected = new Set();
      this.lite = false;
      this.plot = null;
      this.build();
    }

    build() {
      const $ = (tag, attrs, ...k) => el(tag, attrs, ...k);
      this.car = $('input', { id: 'rcar', placeholder: 'Car number', 'aria-label': 'Car number', autocomplete: 'off' });
      this.from = $('input', { id: 'rfrom', type: 'date', 'aria-label': 'From date' });
      this.to = $('input', { id: 'rto', type: 'date', 'aria-label': 'To date' });
      this.outcome = $('select', { id: 'routcome', 'aria-label': 'Outcome' },
        ...OUTCOMES.map((o) => $('option', { value: o, text: o || 'any outcome' })));
      const button = (id, text, fn) => $('button', { id, type: 'button', class: 'zbtn small', text, onclick: fn });
      this.msg = $('div', { class: 'rmsg', role: 'status', id: 'rmsg' });
      this.list = $('tbody');
      this.detail = $('div', { class: 'rdetail', id: 'rdetail' });
      this.printArea = $('div', { class: 'rprint', id: 'rprint' });
      this.title = $('h2', { text: 'Test results' });
      this.node = $('section', { id: 'results', class: 'results', hidden: '', 'aria-label': 'Test results' },
        $('div', { class: 'rbar' }, this.title, this.car, this.from, this.to, this.outcome,
          button('rsearch', 'Search', () => this.refresh()),
          $('span', { class: 'spacer' }),
          button('rcsv', 'Export CSV', () => this.exportSelected('csv')),
          button('rjson', 'Export JSON', () => this.exportSelected('json')),
          button('rprintbtn', 'Print', () => this.print()),
          button('rerase', 'Erase', () => this.erase()),
          button('rclose', 'Close', () => this.close())),
        this.msg,
        $('div', { class: 'rbody' },
          $('table', { class: 'rlist' },
            $('thead', {}, $('tr', {},
              $('th', {}, $('input', { type: 'checkbox', id: 'rall', 'aria-label': 'Select all', onchange: (e) => this.selectAll(e.target.checked) })),
              ...['Started (UTC)', 'Car', 'Operator', 'Test', 'Outcome'].map((h) => $('th', { text: h })))),
            this.list),
          this.detail),
        this.printArea);
      doc.body.appendChild(this.node);
      const bar = doc.getElementById('statusbar');
      if (bar) {
        this.opener = $('button', { id: 'resultsbtn', type: 'button', class: 'zbtn small', text: 'Results', onclick: () => this.open('full') });
        const settings = doc.getElementById('settingsbtn');
        bar.insertBefore(this.opener, settings || null);
      }
    }

    // The page's broker connection: called once per client the page creates.
    attach(client, base, clientId) {
      this.client = client;
      this.base = typeof base === 'string' && base.trim() ? (base.trim().endsWith('/') ? base.trim() : base.trim() + '/') : this.base;
      this.clientId = clientId;
      const response = this.base + 'results/response/' + clientId;
      const announce = this.base + 'results/open';
      client.on('connect', () => client.subscribe([response, announce], { qos: 0 }));
      client.on('message', (topic, payload) => {
        if (this.client !== client || (topic !== response && topic !== announce)) return;
        let msg;
        try { msg = JSON.parse(typeof payload === 'string' ? payload : new TextDecoder().decode(payload)); } catch (e) { return; }
        if (!msg || typeof msg !== 'object') return;
        if (topic === announce) {
          if (msg.clientId === this.clientId) this.open(msg.mode);
          return;
        }
        const waiter = this.pending.get(msg.reqId);
        if (waiter) { this.pending.delete(msg.reqId); waiter(msg); }
      });
    }

    request(op, body, ms = 8000) {
      return new Promise((resolve) => {
        if (!this.client || !this.client.connected) { resolve({ ok: false, error: 'Not connected to the broker.' }); return; }
        const reqId = ++this.reqId;
        const timer = root.setTimeout(() => { this.pending.delete(reqId); resolve({ ok: false, error: 'The controller did not answer.' }); }, ms);
        this.pending.set(reqId, (m) => { root.clearTimeout(timer); resolve(m); });
        this.client.publish(this.base + 'results/request/' + this.clientId, JSON.stringify({ reqId, op, ...body }), { qos: 1 });
      });
    }

    say(text, bad) {
      this.msg.textContent = text || '';
      this.msg.classList.toggle('bad', !!bad);
    }

    open(mode) {
      this.lite = mode === 'lite';
      this.title.textContent = this.lite ? 'Test results (lite)' : mode === 'download' ? 'Download results' : 'Test results';
      this.node.hidden = false;
      doc.body.classList.add('results-open');
      this.refresh();
    }

    close() {
      this.node.hidden = true;
      doc.body.classList.remove('results-open');
      if (this.plot) { this.plot.destroy(); this.plot = null; }
    }

    filter() {
      const day = (v, end) => (v ? Math.floor(Date.parse(v + (end ? 'T23:59:59Z' : 'T00:00:00Z')) / 1000) : 0);
      return { car: this.car.value.trim(), from: day(this.from.value, false), to: day(this.to.value, true), outcome: this.outcome.value };
    }

    async refresh() {
      this.say('Loading…');
      const res = await this.request('list', { filter: this.filter(), limit: 500 });
      if (!res.ok) { this.say(res.error || 'The list could not be loaded.', true); return; }
      this.records = Array.isArray(res.records) ? res.records : [];
      this.selected = new Set([...this.selected].filter((id) => this.records.some((r) => r.id === id)));
      this.drawList();
      this.say(this.records.length + ' record(s)');
    }

    drawList() {
      this.list.textContent = '';
      for (const r of this.records) {
        const box = el('input', { type: 'checkbox', 'aria-label': 'Select ' + r.car });
        box.checked = this.selected.has(r.id);
        box.addEventListener('change', () => { if (box.checked) this.selected.add(r.id); else this.selected.delete(r.id); });
        box.addEventListener('click', (e) => e.stopPropagation());
        const row = el('tr', { class: 'rrow ' + r.outcome, 'data-id': String(r.id), onclick: () => this.show(r.id) },
          el('td', {}, box), el('td', { text: utc(r.started) }), el('td', { text: r.car }), el('td', { text: r.operator }),
          el('td', { text: r.title }), el('td', { class: 'routc', text: r.outcome }));
        this.list.appendChild(row);
      }
    }

    selectAll(on) {
      this.selected = on ? new Set(this.records.map((r) => r.id)) : new Set();
      this.drawList();
    }

    // The controller answers at most 25 records with traces (200 without) per request.
    async batched(op, ids, trace) {
      const size = trace ? 25 : 200;
      const out = [];
      let marked = false;
      for (let i = 0; i < ids.length; i += size) {
        const res = await this.request(op, { ids: ids.slice(i, i + size), trace }, 20000);
        if (!res.ok || !Array.isArray(res.records)) return { ok: false, error: res.error };
        out.push(...res.records);
        marked = marked || !!res.marked;
      }
      return { ok: true, records: out, marked };
    }

    async fetch(ids, trace) {
      const res = await this.batched('get', ids, trace);
      return res.ok ? res.records : null;
    }

    async show(id) {
      const recs = await this.fetch([id], !this.lite);
      if (!recs || !recs.length) { this.say('The record could not be loaded.', true); return; }
      if (this.plot) { this.plot.destroy(); this.plot = null; }
      this.detail.textContent = '';
      const r = recs[0];
      this.detail.dataset.id = String(r.id);
      this.detail.appendChild(this.sheet(r, (chart) => { this.plot = chart; }));
    }

    // One record as a sheet: header, steps, trace. Shared by the detail and the print layout.
    sheet(r, keepPlot) {
      const kv = (k, v) => el('div', { class: 'kv' }, el('span', { class: 'k', text: k }), el('span', { class: 'v', text: v || '—' }));
      const pos = typeof r.lat === 'number' ? `${r.lat.toFixed(5)}, ${r.lon.toFixed(5)} (${r.gpsFix})` : (r.gpsFix || '—');
      let outcome = r.outcome;
      if (r.outcomeStep) outcome += ' at ' + r.outcomeStep;
      if (r.outcomeText) outcome += ': ' + r.outcomeText;
      const steps = el('tbody');
      for (const s of r.steps || []) {
        const vals = (s.values || []).map((v) => {
          const lim = limitText(v);
          return `${v.name} ${v.value === null ? '—' : num(v.value)} ${v.unit}${lim ? ' (limits ' + lim + ')' : ''}`;
        }).join('; ');
        steps.appendChild(el('tr', { class: 'rstep ' + s.verdict },
          el('td', { text: String(s.seq) }), el('td', { text: s.name }), el('td', { class: 'rverdict', text: s.verdict }),
          el('td', { text: vals }), el('td', { text: s.failure || '' })));
      }
      const node = el('article', { class: 'rsheet', 'data-car': r.car },
        el('header', { class: 'rhead' },
          el('h3', { text: `${r.title || 'Test'} — car ${r.car || '?'}` }),
          el('div', { class: 'rgrid' },
            kv('Device', r.serial), kv('Software', r.swrev), kv('Last calibration', utc(r.lastCal)),
            kv('Last daily test', utc(r.lastDaily)), kv('Operator', r.operator), kv('Stamp / lot', [r.stamp, r.lot].filter(Boolean).join(' / ')),
            kv('Features', r.features), kv('Started', utc(r.started)), kv('Ended', utc(r.ended)), kv('Position', pos),
            kv('Record', r.uid))),
        el('p', { class: 'routcome ' + r.outcome, text: 'Outcome: ' + outcome }),
        el('table', { class: 'rsteps' }, el('thead', {}, el('tr', {},
          ...['#', 'Step', 'Verdict', 'Values', 'Failure screen'].map((h) => el('th', { text: h })))), steps));
      if (r.trace && Array.isArray(r.trace.t) && r.trace.t.length && root.uPlot) {
        const box = el('div', { class: 'rtrace' });
        node.appendChild(box);
        const col = (k) => r.trace[k].map((v) => (typeof v === 'number' ? v : null));
        const chart = new root.uPlot({
          width: 760, height: 240, title: 'Pressures and flow (1 s)',
          scales: { x: { time: false }, flow: {} },
          axes: [{ label: 's' }, { label: 'psi' }, { scale: 'flow', side: 1, label: 'cim', grid: { show: false } }],
          series: [{ label: 's' },
            { label: 'BP', stroke: '#1d4ed8', width: 2 }, { label: 'BC', stroke: '#cf1322', width: 2 },
            { label: 'AUX', stroke: '#15803d', width: 2 }, { label: 'EM', stroke: '#b45309', width: 2 },
            { label: 'Flow', stroke: '#6b7280', width: 1, scale: 'flow' }],
        }, [col('t'), col('bp'), col('bc'), col('aux'), col('em'), col('flow')], box);
        if (keepPlot) keepPlot(chart);
        else node.charts = [chart];
      }
      return node;
    }

    chosen() {
      if (this.selected.size) return [...this.selected];
      const shown = Number(this.detail.dataset.id);
      return shown ? [shown] : [];
    }

    async exportSelected(kind) {
      const ids = this.chosen();
      if (!ids.length) { this.say('Select the records to export.', true); return; }
      const res = await this.batched('export', ids, kind === 'json');
      if (!res.ok || !Array.isArray(res.records)) { this.say(res.error || 'Export failed.', true); return; }
      const stamp = new Date().toISOString().slice(0, 19).replace(/[-:]/g, '').replace('T', '-');
      if (kind === 'csv') download(`results-${stamp}.csv`, 'text/csv', toCsv(res.records));
      else download(`results-${stamp}.json`, 'application/json', JSON.stringify({ records: res.records }, null, 1));
      this.say(`${res.records.length} record(s) exported` + (res.marked ? ' and marked as downloaded.' : '.'));
    }

    async print() {
      const ids = this.chosen();
      if (!ids.length) { this.say('Select the records to print.', true); return; }
      const recs = await this.fetch(ids, !this.lite);
      if (!recs) { this.say('The records could not be loaded.', true); return; }
      this.printArea.textContent = '';
      for (const r of recs) this.printArea.appendChild(this.sheet(r, null));
      this.say(`${recs.length} record(s) ready to print.`);
      root.print();
    }

    async erase() {
      const ids = this.chosen();
      if (!ids.length) { this.say('Select the records to erase.', true); return; }
      if (!root.confirm(`Erase ${ids.length} record(s)? Only records already downloaded or older than the retention period are erased.`)) return;
      const res = await this.request('erase', { ids });
      if (!res.ok) { this.say(res.error || 'Erase failed.', true); return; }
      this.say(`${res.erased} record(s) erased.`);
      this.selected.clear();
      await this.refresh();
      this.say(`${res.erased} record(s) erased.`);
    }
  }

  let view = null;
  ZWeb.results = {
    attach(client, base, clientId) {
      if (!view) view = new ResultsView();
      view.attach(client, base, clientId);
    },
    view: () => view,
    toCsv,
  };
})(typeof window !== 'undefined' ? window : globalThis);
