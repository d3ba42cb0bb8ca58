"use strict";
// Draws the page of runs over time from the JSON embedded in it: the change
// points newest first, then a chart per series. Nothing spreads data into
// an argument list (a history has any number of runs), every text from a
// file goes in as a text node, and a failure is said on the page.
drawPage(drawHistory, "");

function drawHistory() {
  const data = JSON.parse(document.getElementById("vorn-data").textContent);
  const page = JSON.parse(document.getElementById("vorn-page").textContent);
  const { el, svg, integer, signedPercent, columnsOf, table } = pageKit(page);
  const runs = data.runs;
  const keyText = (k) => (k === "" ? page.empty_key : String(k));

  if (runs.length) {
    document.getElementById("span").textContent =
      `${integer(runs.length)} runs, from ${runs[0]} to ${runs[runs.length - 1]}; ` +
      `${integer(data.series.length)} series, ${integer(data.changes.length)} change points.`;
  }

  // --- The changes, newest first.
  const newest = data.changes.slice().sort((a, b) => b.index - a.index);
  const holder = document.getElementById("changes-table");
  if (newest.length) {
    const heading = data.by.charAt(0).toUpperCase() + data.by.slice(1);
    table("changes-table", columnsOf("changes", ["key", "run", "index", "before", "after", "delta_percent", "score"],
                                     newest, heading), newest);
  } else {
    holder.append(el("p", {}, "No change points: every series stays within its noise."));
  }

  // --- A chart per series.
  const byKey = new Map();
  for (const c of data.changes) {
    const k = JSON.stringify(c.key);
    if (!byKey.has(k)) byKey.set(k, []);
    byKey.get(k).push(c);
  }
  const median = (values) => {
    const v = values.slice().sort((a, b) => a - b);
    const n = v.length;
    return n % 2 ? v[(n - 1) / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
  };
  const W = 900, H = 112, L = 80, R = 12, T = 10, B = 22;
  const charts = document.getElementById("charts");
  for (const series of data.series) {
    const values = series.values;
    const changes = (byKey.get(JSON.stringify(series.key)) || []).slice().sort((a, b) => a.index - b.index);
    let low = Infinity, high = -Infinity;
    for (const v of values) {
      if (v < low) low = v;
      if (v > high) high = v;
    }
    if (!values.length) low = high = 0;
    if (low === high) {
      low -= 1;
      high += 1;
    }
    const pad = (high - low) * 0.08;
    low -= pad;
    high += pad;
    const n = values.length;
    const x = (i) => L + (n > 1 ? (i * (W - L - R)) / (n - 1) : (W - L - R) / 2);
    const y = (v) => T + ((high - v) * (H - T - B)) / (high - low);
    const chart = svg("svg", { viewBox: `0 0 ${W} ${H}`, role: "img", class: "series",
                               "aria-label": `${keyText(series.key)}: ${n} runs, ${changes.length} change points` });
    chart.append(svg("line", { class: "axis", x1: L, y1: H - B, x2: W - R, y2: H - B }));
    chart.append(svg("text", { x: L - 6, y: y(high - pad) + 4, "text-anchor": "end" }, integer(Math.round(high - pad))));
    chart.append(svg("text", { x: L - 6, y: y(low + pad) + 4, "text-anchor": "end" }, integer(Math.round(low + pad))));
    if (n) {
      chart.append(svg("text", { x: x(0), y: H - 6, "text-anchor": "start" }, runs[0]));
      if (n > 1) chart.append(svg("text", { x: x(n - 1), y: H - 6, "text-anchor": "end" }, runs[n - 1]));
    }
    // The segments between change points, each at its level.
    const bounds = [0].concat(changes.map((c) => c.index), [n]);
    for (let s = 0; s + 1 < bounds.length; ++s) {
      const a = bounds[s], b = bounds[s + 1];
      if (b <= a) continue;
      const level = median(values.slice(a, b));
      chart.append(svg("line", { class: "level", x1: x(a), x2: x(b - 1), y1: y(level), y2: y(level) },
                       svg("title", {}, `level ${integer(level)} over runs ${runs[a]} to ${runs[b - 1]}`)));
    }
    for (const c of changes) {
      const cx = (x(c.index - 1) + x(c.index)) / 2;
      chart.append(svg("line", { class: "change", x1: cx, x2: cx, y1: T, y2: H - B }));
      chart.append(svg("text", { class: "change", x: cx + 3, y: T + 10 },
                       `${runs[c.index]} ${signedPercent(c.delta_percent)}`));
    }
    let d = "";
    values.forEach((v, i) => { d += (i ? " L" : "M") + x(i).toFixed(1) + " " + y(v).toFixed(1); });
    chart.append(svg("path", { class: "values", d }));
    if (n <= 400) {
      values.forEach((v, i) => chart.append(svg("circle", { class: "run", cx: x(i), cy: y(v), r: 2.2 },
                                                svg("title", {}, `${runs[i]}: ${integer(v)} cycles`))));
    }
    const last = n ? integer(values[n - 1]) : "-";
    charts.append(el("figure", { class: "chart history" },
                     el("figcaption", {}, el("strong", {}, keyText(series.key)), ` last ${last} cycles` +
                        (changes.length ? `, ${changes.length} change point${changes.length === 1 ? "" : "s"}` : "")),
                     chart));
  }

  const nav = document.querySelector("nav");
  for (const h of document.querySelectorAll("section > h2")) {
    nav.append(el("a", { href: "#" + h.parentElement.id }, h.textContent));
  }
}
