"use strict";
// What the pages share: making elements (every text from a file goes in as
// a text node, never as markup), the formatters of the tool's displays, and
// tables whose headings sort them. Made for a page from what the tool says
// of its tables (`columns`) and of a key without text (`empty_key`).
// Draws a page with `draw`, and says a failure on the page, not only in
// the console; `where` tells the reader where the page's data are besides.
function drawPage(draw, where) {
  try {
    draw();
    document.documentElement.dataset.drawn = "true";
  } catch (e) {
    const note = document.createElement("p");
    note.className = "error";
    note.setAttribute("role", "alert");
    note.textContent = "This page could not be drawn in full: " + (e && e.message ? e.message : String(e)) +
      ". Its data are embedded as JSON (the script element vorn-data)" + where + ".";
    (document.querySelector("main") || document.body).prepend(note);
    document.documentElement.dataset.drawn = "error";
    throw e;
  }
}

function pageKit(page) {
  const COLUMNS = page.columns;
  const EMPTY_KEY = page.empty_key;
  const SVG = "http://www.w3.org/2000/svg";

  function el(tag, attributes, ...children) {
    const e = document.createElement(tag);
    for (const [k, v] of Object.entries(attributes || {})) e.setAttribute(k, v);
    for (const c of children) e.append(c instanceof Node ? c : String(c));
    return e;
  }
  function svg(tag, attributes, ...children) {
    const e = document.createElementNS(SVG, tag);
    for (const [k, v] of Object.entries(attributes || {})) e.setAttribute(k, v);
    for (const c of children) e.append(c instanceof Node ? c : String(c));
    return e;
  }
  const integer = (n) => Number(n).toLocaleString("en-US");
  const share = (p) => Number(p).toFixed(1) + "%";
  // A mean of thousands of cycles is grouped as the counts beside it are.
  const tenths = (n) => Number(n).toLocaleString("en-US", { minimumFractionDigits: 1, maximumFractionDigits: 1 });
  const signed = (n) => (n > 0 ? "+" : n < 0 ? "\u2212" : "") + integer(Math.abs(n));
  const signedPercent = (p) => (p === null ? "new" : (p > 0 ? "+" : p < 0 ? "\u2212" : "") + Math.abs(p).toFixed(1) + "%");
  function duration(cycles, hz) {
    if (!hz) return "no clock";
    const s = cycles / hz;
    if (s >= 1) return s.toFixed(3) + " s";
    if (s >= 1e-3) return (s * 1e3).toFixed(3) + " ms";
    return (s * 1e6).toFixed(3) + " \u00b5s";
  }
  // A path as a shell takes it back.
  const quote = (p) => (/^[A-Za-z0-9_.,:\/=+-]+$/.test(p) ? p : "'" + p.replace(/'/g, "'\\''") + "'");
  function commands(section, ...lines) {
    const p = el("p", { class: "cmd" }, "Full data: ");
    lines.forEach((line, i) => {
      if (i) p.append(" and ");
      p.append(el("code", {}, "vorn-package " + line));
    });
    document.getElementById(section).append(p);
  }
  function facts(id, items) {
    const dl = document.getElementById(id);
    for (const [term, value, detail] of items) {
      const dd = el("dd", {}, value);
      if (detail) dd.append(" ", el("small", {}, detail));
      dl.append(el("div", {}, el("dt", {}, term), dd));
    }
  }

  // One formatter per display of a column, as the tool's text shows it.
  const FORMATS = {
    plain: (v) => (typeof v === "number" ? integer(v) : String(v)),
    hex: (v) => "0x" + Number(v).toString(16),
    signed: signed,
    tenths: tenths,
    thousandths: (v) => Number(v).toLocaleString("en-US", { minimumFractionDigits: 3, maximumFractionDigits: 3 }),
    whole: (v) => integer(Math.round(v)),
    percent: share,
    signed_percent: signedPercent,
    shape: (v) => (v.length ? v.join("x") : "scalar"),
    general: (v) => Number(v).toPrecision(6),
  };
  // The columns of the result table `name` that a section shows, by their
  // names; a key column (one without a heading) is headed `keyHeading`.
  function columnsOf(name, names, rows, keyHeading) {
    return names.map((column) => {
      const c = COLUMNS[name].find((d) => d.name === column);
      const format = FORMATS[c.display];
      const sample = rows.find((r) => r[column] !== null && r[column] !== undefined);
      const num = sample !== undefined && typeof sample[column] === "number";
      return {
        head: c.heading || keyHeading,
        num,
        value: (r) => (r[column] === null ? (num ? Infinity : "") : r[column]),
        text: (r) => (r[column] === null ? c.none : r[column] === "" ? EMPTY_KEY : format(r[column])),
      };
    });
  }

  // A table whose headings sort it. columns: {head, value(row), text(row),
  // num}; the first `limit` rows are shown, the rest counted below.
  function table(id, columns, rows, limit, sortedBy) {
    const holder = document.getElementById(id);
    const shown = rows.slice(0, limit === undefined ? rows.length : limit);
    const tbody = el("tbody");
    const heads = columns.map((c, i) => {
      const th = el("th", { scope: "col", class: c.num ? "num" : "" }, el("button", { type: "button" }, c.head));
      th.querySelector("button").addEventListener("click", () => sort(i));
      return th;
    });
    let order = shown.slice();
    function fill() {
      const rowsShown = document.createDocumentFragment();
      for (const r of order) {
        const tr = el("tr", {});
        for (const c of columns) tr.append(el("td", { class: c.num ? "num" : "name" }, c.text ? c.text(r) : c.value(r)));
        rowsShown.append(tr);
      }
      tbody.replaceChildren(rowsShown);
    }
    let current = -1;
    let ascending = true;
    function sort(i) {
      ascending = current === i ? !ascending : !columns[i].num;
      current = i;
      const v = columns[i].value;
      order = shown.slice().sort((a, b) => {
        const x = v(a), y = v(b);
        const c = typeof x === "number" && typeof y === "number" ? x - y : String(x).localeCompare(String(y));
        return ascending ? c : -c;
      });
      heads.forEach((th, j) => (j === i ? th.setAttribute("aria-sort", ascending ? "ascending" : "descending")
                                         : th.removeAttribute("aria-sort")));
      fill();
    }
    if (sortedBy !== undefined) heads[sortedBy[0]].setAttribute("aria-sort", sortedBy[1]);
    fill();
    holder.append(el("table", {}, el("thead", {}, el("tr", {}, ...heads)), tbody));
    if (rows.length > shown.length) holder.append(el("p", { class: "more" }, `${integer(rows.length - shown.length)} more rows`));
  }


  return { el, svg, integer, share, tenths, signed, signedPercent, duration, quote, commands, facts, columnsOf, table };
}
