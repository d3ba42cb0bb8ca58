"use strict";
// Draws the page from the documents embedded in it. Every text from a file
// goes into the page as a text node, never as markup. Nothing spreads data
// into an argument list (a run has any number of supersteps, and arguments
// live on the stack), and a failure is said on the page, not only in the
// console.
drawPage(draw, "; the commands named in each section give them");

function draw() {
  const data = JSON.parse(document.getElementById("vorn-data").textContent);
  const page = JSON.parse(document.getElementById("vorn-page").textContent);
  const report = data.report;
  // What the tool says of its colours: the step kinds', what a key of no
  // text reads as, a tile's bytes.
  const KIND_COLOURS = page.kind_colours;
  const EMPTY_KEY = page.empty_key;
  const WINDOW_BYTES = page.tile_memory_bytes;
  const TABLE_ROWS = 10;

  const { el, svg, integer, share, tenths, signed, signedPercent, duration, quote, commands, facts, columnsOf, table } =
    pageKit(page);

  // --- What to speed up first: the critical path, barrier to barrier.
  (function whatif() {
    const w = data.whatif;
    const answer = document.getElementById("whatif-answer");
    if (w.error) {
      answer.append(el("span", { class: "note" }, `No answer for this run: ${w.error}.`));
      commands("whatif", `whatif ${quote(page.run)}`);
      return;
    }
    const s = w.summary;
    const whole = (n) => integer(Math.round(n));
    const ofRun = (n) => (s.run_cycles ? share(100 * n / s.run_cycles) : "");
    const top = w.rows[0];
    if (s.intervals === 0) {
      answer.append("The run has no samples: nothing to speed up.");
    } else if (top && top.saving_if_free_cycles > 0) {
      answer.append("Speed up ", el("strong", {}, top.key), " first: if it took no time the run would be ",
                    el("strong", {}, `${whole(top.saving_if_free_cycles)} cycles (${share(top.saving_if_free_percent)})`),
                    " shorter.");
    } else {
      answer.append(`No single ${w.by} on its own makes the run shorter.`);
    }
    const fit = s.model_cycles === s.run_cycles ? "exact"
      : (s.run_cycles ? share(100 * s.model_cycles / s.run_cycles) + " of the run" : "");
    facts("whatif-facts", [
      ["Run", `${integer(s.run_cycles)} cycles`, "its longest tile"],
      ["Barrier to barrier", `${integer(s.model_cycles)} cycles`, `the model; fit ${fit}`],
      ["Intervals", integer(s.intervals), `${integer(s.barrier_cycles)} cycles in barriers`],
      ["Balanced intervals would save", `${whole(s.balance_saving_cycles)} cycles`, ofRun(s.balance_saving_cycles)],
    ]);
    // Bars: a key's share of all cycles against its share of the critical
    // path (the model's length), on one scale of 0 to 100 %.
    const shown = w.rows.slice(0, TABLE_ROWS);
    const allCycles = w.rows.reduce((sum, r) => sum + r.cycles, 0);
    const bars = document.getElementById("whatif-bars");
    const legend = el("div", { class: "legend" }, el("span", { class: "swatch total" }), "share of the cycles on all tiles",
                      el("span", { class: "swatch critical" }), "share of the critical path");
    bars.append(legend);
    const totalShare = (r) => (allCycles ? 100 * r.cycles / allCycles : 0);
    const criticalShare = (r) => (s.model_cycles ? 100 * r.critical_cycles / s.model_cycles : 0);
    // One scale for both, up to the largest share shown.
    const scale = shown.reduce((m, r) => Math.max(m, totalShare(r), criticalShare(r)), 0) || 1;
    for (const r of shown) {
      const total = totalShare(r), critical = criticalShare(r);
      const bar = (cls, p, what) => {
        const b = el("div", { class: "bar " + cls, title: `${r.key}: ${share(p)} ${what}` });
        b.style.width = (100 * p / scale) + "%";
        return el("div", { class: "track" }, b);
      };
      bars.append(el("div", { class: "row" },
        el("span", { class: "key" }, r.key === "" ? EMPTY_KEY : r.key),
        el("span", { class: "pair" }, bar("total", total, "of the cycles on all tiles"),
           bar("critical", critical, "of the critical path")),
        el("span", { class: "saving" }, `${share(total)} / ${share(critical)}; saves ${whole(r.saving_if_free_cycles)} ` +
           `(${share(r.saving_if_free_percent)}) if free`)));
    }
    table("whatif-table", columnsOf("whatif", ["key", "cycles", "critical_cycles", "saving_if_free_cycles",
                                               "saving_if_free_percent"], w.rows, w.by[0].toUpperCase() + w.by.slice(1)),
          w.rows, TABLE_ROWS, [3, "descending"]);
    commands("whatif", `whatif ${quote(page.run)}`,
             `whatif ${quote(page.run)} --faster ${quote(top ? top.key : "KERNEL")}=20`);
  })();

  // --- The run.
  const tiles = report.tiles;
  let samples = 0, length = 0, longest = null;
  const kindCycles = {};
  for (const t of tiles) {
    samples += t.steps;
    if (longest === null || t.cycles > length) { length = t.cycles; longest = t.physical_tile; }
    for (const [kind, p] of Object.entries(t.kind_share_percent)) kindCycles[kind] = (kindCycles[kind] || 0) + t.cycles * p / 100;
  }
  facts("run-facts", [
    ["File", page.run],
    ["Clock", report.clock_hz ? (report.clock_hz / 1e6).toLocaleString("en-US", { maximumFractionDigits: 3 }) + " MHz" : "none",
     report.clock_hz ? integer(report.clock_hz) + " Hz" : ""],
    ["Tiles", integer(tiles.length)],
    ["Samples", integer(samples)],
    ["Length", integer(length) + " cycles", longest === null ? "" : "tile " + longest],
    ["Time", duration(length, report.clock_hz)],
    ["Cycles on all tiles", integer(report.total_cycles)],
  ]);
  const kinds = document.getElementById("run-kinds");
  const stack = el("div", { class: "stack", role: "img", "aria-label": "Each kind's share of the run's cycles" });
  const legend = el("div", { class: "legend" });
  for (const [kind, cycles] of Object.entries(kindCycles)) {
    const p = report.total_cycles ? 100 * cycles / report.total_cycles : 0;
    const part = el("div", { title: `${kind}: ${share(p)}` });
    part.style.width = p + "%";
    part.style.background = KIND_COLOURS[kind] || "#888";
    stack.append(part);
    const swatch = el("span", { class: "swatch" });
    swatch.style.background = KIND_COLOURS[kind] || "#888";
    legend.append(el("span", { class: "kind-share", "data-kind": kind }, swatch, `${kind} ${share(p)}`));
  }
  kinds.append(stack, legend);
  commands("run", `report ${quote(page.run)}`);

  // --- Kernels.
  table("kernels-table", columnsOf("run keys", ["name", "count", "cycles", "mean_cycles", "share_percent"],
                                   report.top_kernels), report.top_kernels, undefined, [2, "descending"]);
  commands("kernels", `report ${quote(page.run)} --top N`, `report ${quote(page.run)} --json`);

  // --- Supersteps: imbalance per superstep in superstep order.
  const imbalance = data.imbalance;
  (function chart() {
    const rows = imbalance.rows.slice().sort((a, b) => a.key - b.key);
    const figure = document.getElementById("imbalance-chart");
    if (rows.length === 0) {
      figure.append(el("p", { class: "note" }, "No supersteps."));
      return;
    }
    const W = 1200, H = 240, left = 80, bottom = 26, top = 8;
    const most = rows.reduce((m, r) => Math.max(m, r.imbalance_cycles), 1);
    // Whole cycles, but half of a scale of a few cycles keeps its half.
    const tick = (v) => (most >= 10 || Number.isInteger(v) ? integer(Math.round(v)) : v.toFixed(1));
    const costly = rows.filter((r) => r.imbalance_cycles > 0);
    const worst = new Set(costly.sort((a, b) => b.imbalance_cycles - a.imbalance_cycles).slice(0, 5).map((r) => r.key));
    // A bar per superstep while they fit a pixel each; beyond, consecutive
    // supersteps share a bar, which shows the largest imbalance among them
    // (and is orange when one of them is among the costliest).
    const per = Math.ceil(rows.length / (W - left));
    const bins = [];
    for (let i = 0; i < rows.length; i += per) bins.push(rows.slice(i, i + per));
    const step = (W - left) / bins.length;
    const chart = svg("svg", { viewBox: `0 0 ${W} ${H}`, role: "img",
                               "aria-label": "Imbalance cycles per superstep" });
    const plot = H - bottom - top;
    chart.append(svg("line", { class: "axis", x1: left, y1: top + plot, x2: W, y2: top + plot }));
    for (const f of [0, 0.5, 1]) {
      const y = top + plot - f * plot;
      chart.append(svg("line", { class: "axis", x1: left - 4, y1: y, x2: W, y2: y, "stroke-dasharray": f ? "2 4" : "" }),
                   svg("text", { x: left - 8, y: y + 4, "text-anchor": "end" }, tick(most * f)));
    }
    bins.forEach((bin, i) => {
      const r = bin.reduce((a, b) => (b.imbalance_cycles > a.imbalance_cycles ? b : a));
      const h = (r.imbalance_cycles / most) * plot;
      const what = bin.length === 1 ? "" : `supersteps ${bin[0].key}\u2013${bin[bin.length - 1].key}, the largest in `;
      chart.append(svg("rect", { class: bin.some((b) => worst.has(b.key)) ? "bar top" : "bar", x: left + i * step,
                                 y: top + plot - h, width: Math.max(step - (step > 3 ? 1 : 0), 0.5), height: Math.max(h, 0) },
        svg("title", {}, `${what}superstep ${r.key}: imbalance ${integer(r.imbalance_cycles)} cycles, ` +
            (r.straggler_tile === null ? "no straggler (no tile busy)" : `straggler tile ${r.straggler_tile}`) + `, busy ${integer(r.busy_min)} / ${integer(r.busy_median)} / ${integer(r.busy_max)} ` +
            `(min / median / max) on ${r.tiles} tiles`)));
    });
    chart.append(svg("text", { x: left, y: H - 6 }, `superstep ${rows[0].key}`),
                 svg("text", { x: W, y: H - 6, "text-anchor": "end" }, `superstep ${rows[rows.length - 1].key}`),
                 svg("text", { x: (left + W) / 2, y: H - 6, "text-anchor": "middle" },
                     `${integer(rows.length)} superstep${rows.length === 1 ? "" : "s"}` +
                     (per > 1 ? `, ${integer(per)} to a bar (its largest)` : "") +
                     (costly.length ? `; the ${costly.length < 5 ? "" : "five "}costliest in orange`
                                    : `, none with any imbalance`)));
    figure.append(chart);
  })();
  table("stragglers-table", columnsOf("stragglers", ["tile", "groups", "imbalance_cycles"], imbalance.stragglers),
        imbalance.stragglers, TABLE_ROWS, [1, "descending"]);
  commands("supersteps", `imbalance ${quote(page.run)} --by phase`, `imbalance ${quote(page.run)} -o heat.png`);

  // --- Timeline.
  commands("timeline", `timeline ${quote(page.run)} -o timeline.svg`, `trace ${quote(page.run)} -o run.pftrace`);

  // --- Memory.
  if (data.memory) {
    const m = data.memory.summary;
    const pct = (bytes) => share(100 * bytes / WINDOW_BYTES);
    facts("memory-facts", [
      ["Package", page.package],
      ["Tiles", integer(m.tiles)],
      ["Fullest tile", `${integer(m.used_max)} bytes`, `tile ${m.max_tile}, ${pct(m.used_max)}`],
      ["Median tile", `${integer(m.used_median)} bytes`, `tile ${m.median_tile}, ${pct(m.used_median)}`],
      ["Emptiest tile", `${integer(m.used_min)} bytes`, `tile ${m.min_tile}, ${pct(m.used_min)}`],
      ["Tiles over 90%", integer(m.tiles_over_90_percent)],
    ]);
    const fullest = data.memory.rows.slice().sort((a, b) => b.used - a.used || a.key - b.key);
    table("memory-tiles-table", columnsOf("memory by tile", ["key", "used", "free", "largest_free", "top_label"], fullest),
          fullest, TABLE_ROWS, [1, "descending"]);
    table("memory-labels-table", columnsOf("memory by label", ["key", "kind", "bytes", "tiles"], page.memory_labels),
          page.memory_labels, undefined, [2, "descending"]);
    commands("memory", `memory ${quote(page.package)}`, `memory ${quote(page.package)} --by tile --format csv`);
  }

  // --- Changes since the base run.
  if (data.compare) {
    const c = data.compare;
    const change = document.getElementById("run-change");
    const delta = c.new.run_cycles - c.base.run_cycles;
    const cls = delta > 0 ? "up" : delta < 0 ? "down" : "";
    change.append("The run took ", el("strong", {}, integer(c.new.run_cycles)), " cycles, against ",
                  el("strong", {}, integer(c.base.run_cycles)), " in ", el("code", {}, page.base), ": ",
                  el("strong", { class: cls }, `${signed(delta)} cycles (${signedPercent(c.run_delta_percent)})`), ".");
    table("changes-table", columnsOf("compare", ["key", "base_cycles", "new_cycles", "delta_cycles", "delta_percent"],
                                     c.rows, "Kernel"), c.rows, TABLE_ROWS);
    // The same rows ranked as `compare --sort critical` ranks them.
    const critical = document.getElementById("critical-change");
    if (c.new.model_cycles === null || c.new.model_cycles === undefined) {
      critical.append(el("span", { class: "note" },
                         `No critical path to compare: ${page.critical_path_missing || "the runs are not in lockstep"}.`));
    } else {
      const magnitude = (r) => Math.abs(r.critical_delta_cycles);
      const ranked = c.rows.slice().sort((a, b) => magnitude(b) - magnitude(a) || (a.key < b.key ? -1 : a.key > b.key ? 1 : 0));
      const model = c.new.model_cycles - c.base.model_cycles;
      const top = ranked[0];
      if (top && top.critical_delta_cycles !== 0) {
        critical.append("On the critical path: ", el("strong", {}, top.key), " ",
                        el("strong", { class: top.critical_delta_cycles > 0 ? "up" : "down" }, signed(top.critical_delta_cycles)),
                        ` of the model's ${signed(model)} cycles (barriers ${signed(c.barrier_delta_cycles)}).`);
      } else {
        critical.append(`No kernel changed on the critical path; the model changed by ${signed(model)} cycles.`);
      }
      table("critical-changes-table",
            columnsOf("compare", ["key", "base_critical_cycles", "new_critical_cycles", "critical_delta_cycles", "delta_cycles"],
                      ranked, "Kernel"), ranked, TABLE_ROWS);
    }
    commands("changes", `compare ${quote(page.base)} ${quote(page.run)}`,
             `compare ${quote(page.base)} ${quote(page.run)} --sort critical`);
  }

  const nav = document.querySelector("nav");
  for (const h of document.querySelectorAll("section > h2")) {
    nav.append(el("a", { href: "#" + h.parentElement.id }, h.textContent));
  }
}
