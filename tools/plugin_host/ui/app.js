// The page of `plugin-host ui`: calls the JSON API on this page's own address and draws the
// answers (tables, SVG charts, flame graphs) with nothing but the browser's DOM.
//
// URL parameters run a scenario on load, for scripted use (the browser test): run=query,stream
// (in that order), plus any of ref, type, json, from, to, format, interval (the query form),
// stream, data, max (the stream form). When the scenario is over, <body data-scenario="done">.
"use strict";

const SVG = "http://www.w3.org/2000/svg";
const COLORS = ["#3274d9", "#e0752d", "#37872d", "#c4162a", "#8f3bb8", "#fade2a", "#1f78c1", "#6d1f62"];

function el(tag, attrs, ...children) {
  const e = document.createElement(tag);
  for (const [k, v] of Object.entries(attrs || {})) {
    if (k === "class") e.className = v; else e.setAttribute(k, v);
  }
  for (const c of children) e.append(c instanceof Node ? c : String(c));
  return e;
}

function svg(tag, attrs, ...children) {
  const e = document.createElementNS(SVG, tag);
  for (const [k, v] of Object.entries(attrs || {})) e.setAttribute(k, v);
  for (const c of children) e.append(c instanceof Node ? c : String(c));
  return e;
}

async function api(method, path, body) {
  const init = { method, headers: {} };
  if (body !== undefined) {
    init.headers["Content-Type"] = "application/json";
    init.body = JSON.stringify(body);
  }
  const res = await fetch(path, init);
  let doc;
  try { doc = await res.json(); } catch (e) { throw new Error(`${path}: HTTP ${res.status}`); }
  if (!res.ok) throw new Error(doc && doc.error ? doc.error : `${path}: HTTP ${res.status}`);
  return doc;
}

function showError(box, err) {
  box.replaceChildren(el("div", { class: "error" }, String(err && err.message ? err.message : err)));
}

// ---- Frames ----------------------------------------------------------------------------------

// A frame JSON document as columns: [{name, type, frameType, labels, values}], NaN and the
// infinities put back from "entities".
function frameColumns(doc) {
  const fields = (doc.schema && doc.schema.fields) || [];
  const values = (doc.data && doc.data.values) || [];
  const entities = (doc.data && doc.data.entities) || [];
  return fields.map((f, i) => {
    const col = (values[i] || []).slice();
    const ent = entities[i];
    if (ent) {
      for (const idx of ent.NaN || []) col[idx] = NaN;
      for (const idx of ent.Inf || []) col[idx] = Infinity;
      for (const idx of ent.NegInf || []) col[idx] = -Infinity;
    }
    return { name: f.name || "", type: f.type || "", frameType: (f.typeInfo && f.typeInfo.frame) || "", labels: f.labels, values: col };
  });
}

function cellText(col, v) {
  if (v === null || v === undefined) return "null";
  if (col.type === "time") return new Date(Number(v)).toISOString();
  if (typeof v === "object") return JSON.stringify(v);
  return String(v);
}

function fieldTitle(col) {
  let name = col.name;
  if (col.labels && Object.keys(col.labels).length) {
    name += " {" + Object.entries(col.labels).map(([k, v]) => `${k}="${v}"`).join(", ") + "}";
  }
  return name;
}

const MAX_TABLE_ROWS = 1000;

function frameTable(cols) {
  const head = el("tr", {}, ...cols.map((c) => el("th", {}, fieldTitle(c), el("br"), el("span", { class: "type" }, c.frameType || c.type))));
  const rows = cols.length ? cols[0].values.length : 0;
  const body = el("tbody");
  for (let r = 0; r < Math.min(rows, MAX_TABLE_ROWS); r++) {
    body.append(el("tr", {}, ...cols.map((c) => el("td", {}, cellText(c, c.values[r])))));
  }
  const t = el("table", { class: "frame", "data-rows": rows }, el("thead", {}, head), body);
  if (rows > MAX_TABLE_ROWS) t.append(el("caption", {}, `first ${MAX_TABLE_ROWS} of ${rows} rows`));
  return t;
}

// ---- Charts ----------------------------------------------------------------------------------

function niceStep(span, count) {
  const raw = span / Math.max(1, count);
  const mag = Math.pow(10, Math.floor(Math.log10(raw)));
  for (const m of [1, 2, 2.5, 5, 10]) if (raw <= m * mag) return m * mag;
  return 10 * mag;
}

function numberTicks(lo, hi, count) {
  if (!(hi > lo)) { const d = Math.abs(lo) || 1; lo -= d / 2; hi += d / 2; }
  const step = niceStep(hi - lo, count);
  const ticks = [];
  for (let v = Math.ceil(lo / step) * step; v <= hi + step * 1e-9; v += step) ticks.push(Math.abs(v) < step * 1e-9 ? 0 : v);
  return { lo, hi, ticks };
}

const TIME_STEPS = [10, 20, 50, 100, 200, 500, 1e3, 2e3, 5e3, 1e4, 15e3, 3e4, 6e4, 12e4, 3e5, 6e5, 9e5, 18e5, 36e5, 72e5, 108e5, 216e5, 432e5, 864e5, 1728e5, 6048e5];

function timeTicks(lo, hi, count) {
  if (!(hi > lo)) { lo -= 1e3; hi += 1e3; }
  let step = TIME_STEPS[TIME_STEPS.length - 1];
  for (const s of TIME_STEPS) if ((hi - lo) / s <= count) { step = s; break; }
  if ((hi - lo) / step > count * 2) step = niceStep(hi - lo, count);
  const ticks = [];
  for (let v = Math.ceil(lo / step) * step; v <= hi; v += step) ticks.push(v);
  return { lo, hi, ticks, step };
}

function pad(n) { return String(n).padStart(2, "0"); }

function timeLabel(ms, step, span) {
  const d = new Date(ms);
  const hm = `${pad(d.getHours())}:${pad(d.getMinutes())}`;
  if (span > 2 * 864e5) return `${pad(d.getMonth() + 1)}-${pad(d.getDate())} ${hm}`;
  if (step < 1e3) return `${pad(d.getMinutes())}:${pad(d.getSeconds())}.${String(d.getMilliseconds()).padStart(3, "0")}`;
  return step < 6e4 ? `${hm}:${pad(d.getSeconds())}` : hm;
}

function numberLabel(v) {
  const a = Math.abs(v);
  if (a >= 1e9) return (v / 1e9).toPrecision(3) + "G";
  if (a >= 1e6) return (v / 1e6).toPrecision(3) + "M";
  if (a >= 1e4) return (v / 1e3).toPrecision(3) + "k";
  return String(Number(v.toPrecision(6)));
}

// series: [{name, points: [[x, y], ...]}]; x is Unix milliseconds.
function timeSeriesChart(series, opts) {
  const W = (opts && opts.width) || 900, H = (opts && opts.height) || 260;
  const m = { left: 56, right: 16, top: 10, bottom: 28 };
  const pw = W - m.left - m.right, ph = H - m.top - m.bottom;
  let xlo = Infinity, xhi = -Infinity, ylo = Infinity, yhi = -Infinity;
  for (const s of series) for (const [x, y] of s.points) {
    if (!Number.isFinite(x) || !Number.isFinite(y)) continue;
    xlo = Math.min(xlo, x); xhi = Math.max(xhi, x); ylo = Math.min(ylo, y); yhi = Math.max(yhi, y);
  }
  if (!Number.isFinite(xlo)) { const now = Date.now(); xlo = now - 60e3; xhi = now; ylo = 0; yhi = 1; }
  const xt = timeTicks(xlo, xhi, Math.max(2, Math.floor(pw / 110)));
  const yt = numberTicks(ylo, yhi, Math.max(2, Math.floor(ph / 40)));
  const sx = (x) => m.left + ((x - xt.lo) / (xt.hi - xt.lo)) * pw;
  const sy = (y) => m.top + ph - ((y - yt.lo) / (yt.hi - yt.lo)) * ph;

  const root = svg("svg", { class: "chart", width: W, height: H + 24 + 18 * Math.ceil(series.length / 4), viewBox: `0 0 ${W} ${H + 24 + 18 * Math.ceil(series.length / 4)}` });
  const grid = svg("g", { class: "grid" });
  const xaxis = svg("g", { class: "axis x-axis" });
  const yaxis = svg("g", { class: "axis y-axis" });
  for (const t of yt.ticks) {
    const y = sy(t);
    grid.append(svg("line", { x1: m.left, x2: m.left + pw, y1: y, y2: y }));
    yaxis.append(svg("line", { class: "tick", x1: m.left - 4, x2: m.left, y1: y, y2: y }));
    yaxis.append(svg("text", { x: m.left - 6, y: y + 4, "text-anchor": "end" }, numberLabel(t)));
  }
  for (const t of xt.ticks) {
    const x = sx(t);
    grid.append(svg("line", { x1: x, x2: x, y1: m.top, y2: m.top + ph }));
    xaxis.append(svg("line", { class: "tick", x1: x, x2: x, y1: m.top + ph, y2: m.top + ph + 4 }));
    xaxis.append(svg("text", { x, y: m.top + ph + 16, "text-anchor": "middle" }, timeLabel(t, xt.step, xt.hi - xt.lo)));
  }
  xaxis.append(svg("path", { d: `M${m.left},${m.top + ph}H${m.left + pw}` }));
  yaxis.append(svg("path", { d: `M${m.left},${m.top}V${m.top + ph}` }));
  root.append(grid, xaxis, yaxis);

  const legend = svg("g", { class: "legend" });
  series.forEach((s, i) => {
    const color = COLORS[i % COLORS.length];
    let d = "", pen = false, n = 0;
    for (const [x, y] of s.points) {
      if (!Number.isFinite(x) || !Number.isFinite(y)) { pen = false; continue; }
      d += `${pen ? "L" : "M"}${sx(x).toFixed(1)},${sy(y).toFixed(1)}`;
      pen = true; n++;
    }
    root.append(svg("path", { class: "series", d: d || "M0,0", stroke: color, "data-name": s.name, "data-points": n }));
    const lx = m.left + (i % 4) * (pw / 4), ly = H + 14 + 18 * Math.floor(i / 4);
    legend.append(svg("rect", { x: lx, y: ly - 9, width: 12, height: 10, fill: color }),
                  svg("text", { x: lx + 16, y: ly }, s.name));
  });
  root.append(legend);
  return root;
}

// The series of a frame: every numeric field against the first time field; null without one.
function frameSeries(cols) {
  const time = cols.find((c) => c.type === "time");
  if (!time) return null;
  const nums = cols.filter((c) => c.type === "number");
  if (!nums.length) return null;
  return nums.map((c) => ({ name: fieldTitle(c), points: time.values.map((t, i) => [t === null ? NaN : Number(t), c.values[i] === null ? NaN : Number(c.values[i])]) }));
}

// ---- Query -----------------------------------------------------------------------------------

function queryBody() {
  const v = (id) => document.getElementById(id).value;
  return { refId: v("q-ref"), queryType: v("q-type"), json: v("q-json"), from: v("q-from"), to: v("q-to"), format: v("q-format"), intervalMs: Number(v("q-interval")) || 1000 };
}

async function runQuery() {
  const box = document.getElementById("query-result");
  box.replaceChildren(el("div", {}, "running…"));
  try {
    const doc = await api("POST", "/api/query", queryBody());
    box.replaceChildren();
    for (const r of doc.responses) {
      const answer = el("div", { class: "answer", "data-ref": r.refId });
      answer.append(el("div", { class: "answer-head" }, `${r.refId}: status ${r.status}, ${r.frames.length} frame${r.frames.length === 1 ? "" : "s"}`));
      if (r.error) answer.append(el("div", { class: "error" }, `${r.error}${r.errorSource ? ` (source ${r.errorSource})` : ""}`));
      for (const f of r.frames) {
        const cols = frameColumns(f);
        const wrap = el("div", { class: "frame-block" });
        wrap.append(el("div", { class: "frame-name" }, `frame ${JSON.stringify((f.schema && f.schema.name) || "")}`));
        const series = frameSeries(cols);
        if (series) wrap.append(timeSeriesChart(series));
        wrap.append(frameTable(cols));
        answer.append(wrap);
      }
      box.append(answer);
    }
    box.dataset.state = "done";
  } catch (e) {
    showError(box, e);
    box.dataset.state = "error";
  }
}

// ---- Stream ----------------------------------------------------------------------------------

let currentStream = null;

async function startStream(max) {
  if (currentStream) await stopStream();
  const box = document.getElementById("stream-result");
  const status = document.getElementById("s-status");
  const body = { path: document.getElementById("s-path").value, data: document.getElementById("s-data").value };
  if (max) body.max = max;
  let id;
  try {
    id = (await api("POST", "/api/streams", body)).id;
  } catch (e) {
    showError(box, e);
    return;
  }
  const series = new Map();  // name -> points
  const recent = el("tbody");
  const state = { id, after: 0, count: 0, stopped: false };
  currentStream = state;
  document.getElementById("s-stop").disabled = false;
  box.replaceChildren(el("div", { id: "stream-chart" }), el("table", { id: "stream-packets" }, el("thead", {}, el("tr", {}, el("th", {}, "#"), el("th", {}, "packet"))), recent));
  box.dataset.state = "running";
  const redraw = () => {
    const chart = timeSeriesChart([...series].map(([name, points]) => ({ name, points })), { height: 220 });
    document.getElementById("stream-chart").replaceChildren(chart);
    status.textContent = `${state.count} packets`;
    box.dataset.packets = state.count;
  };
  const add = (name, x, y) => {
    if (!series.has(name)) series.set(name, []);
    const pts = series.get(name);
    pts.push([x, y]);
    if (pts.length > 2000) pts.shift();
  };
  while (!state.stopped) {
    let doc;
    try {
      doc = await api("GET", `/api/streams/${id}?after=${state.after}`);
    } catch (e) {
      showError(box, e);
      break;
    }
    for (const p of doc.packets) {
      state.count++;
      let text;
      if (p.frame) {
        const cols = frameColumns(p.frame);
        const time = cols.find((c) => c.type === "time");
        for (const c of cols.filter((c) => c.type === "number")) {
          c.values.forEach((v, i) => add(fieldTitle(c), time ? Number(time.values[i]) : p.at, Number(v)));
        }
        text = cols.map((c) => `${c.name}=${c.values.map((v) => cellText(c, v)).join(",")}`).join(" ");
      } else if (p.json !== undefined) {
        if (p.json && typeof p.json === "object") {
          for (const [k, v] of Object.entries(p.json)) if (typeof v === "number") add(k, p.at, v);
        } else if (typeof p.json === "number") {
          add("value", p.at, p.json);
        }
        text = JSON.stringify(p.json);
      } else {
        text = p.text;
      }
      recent.prepend(el("tr", {}, el("td", {}, p.seq), el("td", {}, text)));
      while (recent.children.length > 10) recent.lastChild.remove();
    }
    state.after = doc.next;
    if (doc.packets.length) redraw();
    if (doc.done) {
      status.textContent = `${state.count} packets, ended${doc.error ? ": " + doc.error : ""}`;
      break;
    }
    await new Promise((r) => setTimeout(r, 200));
  }
  box.dataset.state = "done";
  if (currentStream === state) {
    currentStream = null;
    document.getElementById("s-stop").disabled = true;
  }
}

async function stopStream() {
  const s = currentStream;
  if (!s) return;
  s.stopped = true;
  try { await api("POST", `/api/streams/${s.id}/stop`); } catch (e) { /* already over */ }
  document.getElementById("s-status").textContent = `${s.count} packets, stopped`;
}

// ---- Resource, health, metrics, logs -----------------------------------------------------------

async function callResource() {
  const box = document.getElementById("resource-result");
  try {
    const doc = await api("POST", "/api/resource", {
      method: document.getElementById("r-method").value,
      path: document.getElementById("r-path").value,
      body: document.getElementById("r-body").value,
    });
    box.replaceChildren(...doc.parts.map((p, i) => {
      const headers = el("table", {}, el("tbody", {}, ...Object.entries(p.headers).map(([k, v]) => el("tr", {}, el("th", {}, k), el("td", {}, v.join(", "))))));
      return el("div", { class: "part" }, el("div", { class: "answer-head" }, `part ${i + 1}: status ${p.status}`), headers, el("pre", {}, p.body));
    }));
  } catch (e) {
    showError(box, e);
  }
}

async function checkHealth() {
  const box = document.getElementById("health-result");
  try {
    const h = await api("GET", "/api/health");
    const rows = [["process", h.process], ["status", h.status], ["message", h.message]];
    if (h.details !== null) rows.push(["details", JSON.stringify(h.details)]);
    box.replaceChildren(el("table", {}, el("tbody", {}, ...rows.map(([k, v]) => el("tr", {}, el("th", {}, k), el("td", { class: k === "status" ? "health-status" : "" }, v))))));
  } catch (e) {
    showError(box, e);
  }
}

let metricsText = "";

function showMetrics() {
  const q = document.getElementById("m-search").value.toLowerCase();
  const lines = metricsText.split("\n").filter((l) => l && (!q || l.toLowerCase().includes(q)));
  document.getElementById("metrics-result").textContent = lines.join("\n");
  document.getElementById("m-count").textContent = `${lines.length} lines`;
}

async function loadMetrics() {
  try {
    metricsText = (await api("GET", "/api/metrics")).text;
    showMetrics();
  } catch (e) {
    document.getElementById("metrics-result").textContent = String(e.message || e);
  }
}

let logAfter = 0;

function logRowVisible(row) {
  const q = document.getElementById("l-filter").value.toLowerCase();
  return !q || row.textContent.toLowerCase().includes(q);
}

async function pollLogs() {
  try {
    const doc = await api("GET", `/api/logs?after=${logAfter}`);
    const body = document.querySelector("#log-table tbody");
    const box = document.getElementById("log-result");
    const atEnd = box.scrollTop + box.clientHeight >= box.scrollHeight - 4;
    for (const l of doc.lines) {
      const pairs = Object.entries(l.pairs || {}).map(([k, v]) => `${k}=${typeof v === "string" ? v : JSON.stringify(v)}`).join(" ");
      const row = el("tr", { class: `level-${l.level}` }, el("td", {}, l.level), el("td", {}, l.time || ""), el("td", {}, l.message), el("td", {}, pairs));
      row.hidden = !logRowVisible(row);
      body.append(row);
    }
    while (body.children.length > 2000) body.firstChild.remove();
    logAfter = doc.next;
    if (atEnd && doc.lines.length) box.scrollTop = box.scrollHeight;
  } catch (e) { /* the next poll tries again */ }
  setTimeout(pollLogs, 1000);
}

// ---- Flame graphs ------------------------------------------------------------------------------

function flameGraph(doc) {
  const W = 1100, ROW = 17;
  let depth = 0;
  const measure = (n, d) => { depth = Math.max(depth, d); for (const c of n.children || []) measure(c, d + 1); };
  measure(doc.root, 0);
  const root = svg("svg", { class: "flame", width: W, height: (depth + 1) * ROW, viewBox: `0 0 ${W} ${(depth + 1) * ROW}` });
  const total = doc.root.value || 1;
  const color = (name) => {
    let h = 0;
    for (let i = 0; i < name.length; i++) h = (h * 31 + name.charCodeAt(i)) >>> 0;
    return `hsl(${20 + (h % 40)}, ${60 + (h % 30)}%, ${55 + (h % 15)}%)`;
  };
  const draw = (n, x, d) => {
    const w = (n.value / total) * W;
    if (w < 0.5) return;
    const y = d * ROW;
    const share = ((n.value / total) * 100).toFixed(2);
    const g = svg("g", { class: "frame" }, svg("title", {}, `${n.name}: ${n.value} ${doc.unit} (${share}%)`),
                  svg("rect", { x: x.toFixed(1), y, width: w.toFixed(1), height: ROW - 1, fill: d === 0 ? "#bbb" : color(n.name) }));
    if (w > 40) {
      const chars = Math.floor((w - 6) / 6.5);
      const label = n.name.length > chars ? n.name.slice(0, Math.max(0, chars - 1)) + "…" : n.name;
      g.append(svg("text", { x: x + 3, y: y + ROW - 5 }, label));
    }
    root.append(g);
    let cx = x;
    for (const c of n.children || []) { draw(c, cx, d + 1); cx += (c.value / total) * W; }
  };
  draw(doc.root, 0, 0);
  return root;
}

async function loadProfile(kind) {
  const box = document.getElementById("profile-result");
  const seconds = Number(document.getElementById("p-seconds").value) || 2;
  box.replaceChildren(el("div", {}, kind === "cpu" ? `taking a ${seconds} s CPU profile…` : `taking the ${kind} profile…`));
  try {
    const doc = await api("GET", kind === "cpu" ? `/api/profile?kind=cpu&seconds=${seconds}` : `/api/profile?kind=${kind}`);
    box.replaceChildren(el("div", {}, `${kind}: ${doc.sampleType} (${doc.unit}), total ${doc.root.value}`), flameGraph(doc));
    box.dataset.state = "done";
  } catch (e) {
    showError(box, e);
  }
}

// ---- Start -----------------------------------------------------------------------------------

async function start() {
  const params = new URLSearchParams(location.search);
  try {
    const info = await api("GET", "/api/info");
    const ds = info.datasource ? `, data source ${info.datasource.name}${info.datasource.url ? " at " + info.datasource.url : ""}` : "";
    document.getElementById("plugin-info").textContent = `${info.plugin} (${info.pluginId})${ds}`;
    if (info.timeRangeText) {
      document.getElementById("q-from").value = info.timeRangeText.from;
      document.getElementById("q-to").value = info.timeRangeText.to;
    }
    if (!info.profiling) {
      document.getElementById("profile-controls").replaceChildren(el("div", {}, "Profiling is off: start plugin-host with --env OV_PLUGIN_PROFILING_ENABLED=true to see the plugin's CPU and heap flame graphs."));
    }
  } catch (e) {
    document.getElementById("plugin-info").textContent = String(e.message || e);
  }
  document.getElementById("query-form").addEventListener("submit", (e) => { e.preventDefault(); runQuery(); });
  document.getElementById("stream-form").addEventListener("submit", (e) => { e.preventDefault(); startStream(); });
  document.getElementById("s-stop").addEventListener("click", stopStream);
  document.getElementById("resource-form").addEventListener("submit", (e) => { e.preventDefault(); callResource(); });
  document.getElementById("h-run").addEventListener("click", checkHealth);
  document.getElementById("m-run").addEventListener("click", loadMetrics);
  document.getElementById("m-search").addEventListener("input", showMetrics);
  document.getElementById("l-filter").addEventListener("input", () => {
    for (const row of document.querySelectorAll("#log-table tbody tr")) row.hidden = !logRowVisible(row);
  });
  const p = document.getElementById("p-cpu");
  if (p) p.addEventListener("click", () => loadProfile("cpu"));
  const h = document.getElementById("p-heap");
  if (h) h.addEventListener("click", () => loadProfile("heap"));
  const t = document.getElementById("p-threads");
  if (t) t.addEventListener("click", () => loadProfile("threads"));
  pollLogs();

  const set = (id, key) => { if (params.has(key)) document.getElementById(id).value = params.get(key); };
  set("q-ref", "ref"); set("q-type", "type"); set("q-json", "json"); set("q-from", "from"); set("q-to", "to");
  set("q-format", "format"); set("q-interval", "interval"); set("s-path", "stream"); set("s-data", "data");
  const run = (params.get("run") || "").split(",").filter(Boolean);
  for (const step of run) {
    if (step === "query") await runQuery();
    if (step === "stream") await startStream(Number(params.get("max")) || 0);
    if (step === "health") await checkHealth();
    if (step === "metrics") await loadMetrics();
  }
  if (run.length) document.body.dataset.scenario = "done";
}

start();
