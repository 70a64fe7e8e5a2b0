// The live panel: pressures, flow, battery and valves from the real-time record.
(function (root) {
  'use strict';
  const ZWeb = root.ZWeb || (root.ZWeb = {});

  // Values at or above 0xF000 are the hardware library's status codes, not readings.
  const STATUS_BASE = 0xF000;
  const STATUS_TEXT = ['Drvr', 'Thrd', 'Lock', 'Parm', 'XCal', 'XAdc', 'XNrm', 'FHTO', 'FCal', 'FAdc', 'FNrm',
    'BCal', 'BAdc', 'BNrm', 'GPIO', 'CHCal'];
  const PANEL = ['BP', 'BC', 'AUX', 'EM', 'BCdwn', 'Supply', 'Flow', 'Battery'];
  const PLOTTED = ['BP', 'BC', 'AUX', 'EM', 'BCdwn'];
  const PLOT_COLORS = ['#0050b3', '#c41d7f', '#d46b08', '#389e0d', '#531dab'];
  const VALVE_COUNT = 22;
  const STALE_MS = 3000;
  const HISTORY_MS = 5 * 60 * 1000;

  function statusText(code) {
    const i = code - STATUS_BASE;
    return i >= 0 && i < STATUS_TEXT.length ? STATUS_TEXT[i] : '????';
  }

  function num(v) {
    const n = typeof v === 'number' ? v : (typeof v === 'string' && v.trim() !== '' ? Number(v) : NaN);
    return Number.isFinite(n) ? n : NaN;
  }

  // One channel of the record, judged: { name, value, units, valid, text }.
  function judge(a) {
    const name = String(a.name || '').trim();
    const counts = num(a.counts);
    const enabled = a.enabled !== false && a.enabled !== 'false';
    const out = { name, units: String(a.units || '').trim(), valid: false, value: NaN, text: '' };
    // A flow entry is disabled while the meter is not in use; any other disabled
    // channel has no valid reading.
    if (!enabled) { out.text = name === 'Flow' ? 'off' : 'invalid'; return out; }
    if (Number.isFinite(counts) && counts >= STATUS_BASE) { out.text = statusText(counts); return out; }
    if (name === 'Battery') {
      // Its value slot comes from the pressure accessors; the voltage is the reading.
      const v = num(a.volts);
      out.units = 'V';
      if (Number.isFinite(v) && v >= 0 && v < STATUS_BASE / 1000) { out.valid = true; out.value = v; out.text = v.toFixed(2); }
      else out.text = 'invalid';
      return out;
    }
    const v = num(a.value);
    const limit = name === 'Flow' ? STATUS_BASE : STATUS_BASE / 100;
    if (Number.isFinite(v) && v >= 0 && v < limit) {
      out.valid = true;
      out.value = v;
      out.text = name === 'Flow' ? String(Math.round(v)) : v.toFixed(1);
    } else {
      out.text = 'invalid';
    }
    return out;
  }

  const MIN_WINDOW_S = 60;

  function clockLabel(t) {
    if (!Number.isFinite(t)) return '';
    const d = new Date(t * 1000);
    const p = (n) => String(n).padStart(2, '0');
    return p(d.getHours()) + ':' + p(d.getMinutes()) + ':' + p(d.getSeconds());
  }

  function plotRange(min, max) {
    const nowS = Date.now() / 1000;
    const hi = Number.isFinite(max) ? max : nowS;
    const lo = Number.isFinite(min) ? min : hi;
    return [Math.min(lo, hi - MIN_WINDOW_S), hi];
  }

  function parseRealtime(text) {
    let doc;
    try {
      doc = JSON.parse(text);
    } catch (e) {
      return { ok: false, error: 'not JSON' };
    }
    if (!doc || typeof doc !== 'object' || !Array.isArray(doc.analogs)) return { ok: false, error: 'no analogs' };
    const channels = {};
    doc.analogs.forEach((a, i) => {
      if (!a || typeof a !== 'object') return;
      const j = judge(a);
      // The flow entry shares id 8 with the battery: tell them apart by name, then position.
      const key = j.name || (i === 8 ? 'Flow' : 'ch' + i);
      channels[key] = j;
    });
    const valves = [];
    for (const v of Array.isArray(doc.valves) ? doc.valves : []) {
      const id = num(v && v.id);
      if (!Number.isInteger(id) || id < 0 || id >= VALVE_COUNT) continue;
      valves[id] = { id, name: String(v.name || '').trim(), open: v.open === true };
    }
    return { ok: true, seq: num(doc.msgseqnum), serial: String(doc.serialnum || ''), channels, valves, timeScale: timeScale(doc.timescale) };
  }

  // A simulation faster than real time names its scale in the record; without it (or with
  // anything that is not a scale above 1) the record is real time.
  function timeScale(v) {
    const n = num(v);
    return Number.isFinite(n) && n > 1 ? n : 1;
  }

  function simulationText(scale) {
    return scale > 1 ? 'Simulation x' + String(Math.round(scale * 100) / 100) : '';
  }

  // The banner over the whole page while the controller runs a simulation faster than real
  // time, so nobody takes it for a real test. It follows the latest record: it stays up while
  // records are late and goes only when a record says real time.
  class SimBanner {
    constructor(opts) {
      this.doc = opts.document;
      this.root = opts.root;
      this.baseTitle = this.doc.title;
      this.scale = 1;
    }

    show(scale) {
      this.scale = scale > 1 ? scale : 1;
      const text = simulationText(this.scale);
      if (this.root) {
        this.root.textContent = text;
        this.root.hidden = !text;
      }
      if (this.doc.body) {
        if (text) this.doc.body.dataset.simulation = String(this.scale);
        else delete this.doc.body.dataset.simulation;
      }
      this.doc.title = text ? text + ' — ' + this.baseTitle : this.baseTitle;
    }
  }

  class LivePanel {
    constructor(opts) {
      this.doc = opts.document;
      this.root = opts.root;
      this.uPlot = opts.uPlot || null;
      this.lastAt = -Infinity;
      this.received = 0;
      this.dropped = 0;
      this.history = { t: [], series: PLOTTED.map(() => []) };
      this.plot = null;
      this.build();
    }

    build() {
      const d = this.doc;
      const r = this.root;
      r.textContent = '';
      const head = d.createElement('div');
      head.className = 'livehead';
      const title = d.createElement('h2');
      title.textContent = 'Live';
      this.ind = d.createElement('span');
      this.ind.className = 'liveind none';
      this.ind.textContent = 'no data';
      head.appendChild(title);
      head.appendChild(this.ind);
      r.appendChild(head);

      const grid = d.createElement('div');
      grid.className = 'readings';
      this.cells = {};
      for (const name of PANEL) {
        const c = d.createElement('div');
        c.className = 'reading invalid';
        c.dataset.channel = name;
        const n = d.createElement('span');
        n.className = 'rname';
        n.textContent = name === 'Supply' ? 'Supply' : name;
        const v = d.createElement('span');
        v.className = 'rval';
        v.textContent = '—';
        const u = d.createElement('span');
        u.className = 'runit';
        c.appendChild(n);
        c.appendChild(v);
        c.appendChild(u);
        grid.appendChild(c);
        this.cells[name] = { c, v, u };
      }
      r.appendChild(grid);

      const vg = d.createElement('div');
      vg.className = 'valves';
      this.valveCells = [];
      for (let i = 0; i < VALVE_COUNT; i++) {
        const c = d.createElement('div');
        c.className = 'valve unknown';
        c.dataset.valve = String(i);
        c.textContent = String(i);
        vg.appendChild(c);
        this.valveCells.push(c);
      }
      r.appendChild(vg);

      this.plotArea = d.createElement('div');
      this.plotArea.className = 'liveplot';
      r.appendChild(this.plotArea);
    }

    update(text, now) {
      const rec = parseRealtime(text);
      if (!rec.ok) { this.dropped++; return rec; }
      this.received++;
      this.lastAt = now;
      // Records that come with not one valid reading: the broker and controller live, the head is silent.
      this.headSilent = !PANEL.some((name) => rec.channels[name] && rec.channels[name].valid);
      for (const name of PANEL) {
        const ch = rec.channels[name];
        const cell = this.cells[name];
        if (!ch) { cell.c.className = 'reading invalid'; cell.v.textContent = '—'; cell.u.textContent = ''; continue; }
        cell.c.className = 'reading ' + (ch.valid ? 'valid' : 'invalid');
        cell.v.textContent = ch.text;
        cell.u.textContent = ch.valid ? (ch.units || '') : '';
      }
      for (let i = 0; i < VALVE_COUNT; i++) {
        const v = rec.valves[i];
        const c = this.valveCells[i];
        if (!v) { c.className = 'valve unknown'; c.textContent = String(i); continue; }
        c.className = 'valve ' + (v.open ? 'open' : 'closed');
        c.textContent = v.name || String(i);
        c.title = (v.name || String(i)) + (v.open ? ' open' : ' closed');
      }
      this.record(rec, Date.now());
      this.tick(now);
      return rec;
    }

    record(rec, now) {
      const h = this.history;
      h.t.push(now / 1000);
      PLOTTED.forEach((name, i) => {
        const ch = rec.channels[name];
        h.series[i].push(ch && ch.valid ? ch.value : null);
      });
      while (h.t.length && (now / 1000 - h.t[0]) * 1000 > HISTORY_MS) {
        h.t.shift();
        for (const s of h.series) s.shift();
      }
      this.drawPlot();
    }

    drawPlot() {
      if (!this.uPlot) return;
      const data = [this.history.t, ...this.history.series];
      if (!this.plot) {
        const width = Math.max(240, this.plotArea.clientWidth || 300);
        this.plot = new this.uPlot({
          width,
          height: 170,
          legend: { show: true, live: false },
          cursor: { show: false },
          // At least a minute wide, so the first records do not stretch over a span of years or milliseconds.
          scales: { x: { time: true, range: (u, min, max) => plotRange(min, max) } },
          // Wide tick spacing and one short clock label per tick, so the labels never run into each other.
          axes: [{ stroke: '#222', space: 90, values: (u, splits) => splits.map(clockLabel) }, { stroke: '#222', label: 'psi' }],
          series: [{}].concat(PLOTTED.map((n, i) => ({ label: n, stroke: PLOT_COLORS[i], width: 2, spanGaps: false, points: { show: false } }))),
        }, data, this.plotArea);
      } else {
        this.plot.setData(data);
      }
    }

    resize() {
      if (this.plot && this.plotArea.clientWidth) this.plot.setSize({ width: this.plotArea.clientWidth, height: 170 });
    }

    // The indicator says whether records still arrive.
    tick(now) {
      let cls, label;
      if (this.lastAt === -Infinity) { cls = 'none'; label = 'no data'; }
      else if (now - this.lastAt > STALE_MS) { cls = 'stale'; label = 'stale'; }
      else if (this.headSilent) { cls = 'nohead'; label = 'Test head not responding'; }
      else { cls = 'live'; label = 'live'; }
      this.ind.className = 'liveind ' + cls;
      this.ind.textContent = label;
      if (cls !== 'live') this.root.classList.add('stale'); else this.root.classList.remove('stale');
      return cls;
    }
  }

  ZWeb.live = { parseRealtime, judge, statusText, plotRange, clockLabel, simulationText, LivePanel, SimBanner, PANEL, STALE_MS };
})(typeof window !== 'undefined' ? window : globalThis);
