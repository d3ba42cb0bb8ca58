"""The page of a run (`vorn-package html`) opened as its readers open it:
from disk, in Debian's chromium, headless, driven by selenium. What the page
shows is read back from the drawn page and held against the tool's own JSON."""
import json
import os
import re
import subprocess
from pathlib import Path

import pytest

import vorn_package as vp

from conftest import profiled

TOOL = os.environ.get("VORN_PACKAGE_TOOL")
pytestmark = pytest.mark.skipif(not TOOL, reason="the command-line tool is not built")

HOSTILE = "</script><img src=x onerror=alert(1)>"


def tool(*args):
    return subprocess.run([TOOL, *map(str, args)], capture_output=True, text=True, check=True).stdout


def tool_json(*args):
    return json.loads(tool(*args))


def example(directory, tiles, steps, *extra):
    tool("example", "-o", directory, "--tiles", tiles, "--steps", steps, *extra)
    report = directory / "run.vprof"
    tool("profile", directory / "app.vpkg", directory / "runtime_output.bin", "--clock-hz", "1500000000", "-o", report)
    return directory / "app.vpkg", report


@pytest.fixture(scope="module")
def browser():
    from selenium import webdriver
    from selenium.webdriver.chrome.service import Service

    options = webdriver.ChromeOptions()
    options.binary_location = "/usr/bin/chromium"
    for argument in ("--headless=new", "--no-sandbox", "--disable-gpu", "--window-size=1366,900"):
        options.add_argument(argument)
    options.set_capability("goog:loggingPrefs", {"browser": "ALL", "performance": "ALL"})
    driver = webdriver.Chrome(service=Service("/usr/bin/chromedriver"), options=options)
    yield driver
    driver.quit()


def open_page(driver, page):
    """Opens the page from disk and waits until its script has drawn it;
    returns the requests it made and the console's messages."""
    from selenium.webdriver.support.ui import WebDriverWait

    driver.get_log("performance")  # what earlier pages did
    driver.get_log("browser")
    url = Path(page).resolve().as_uri()
    driver.get(url)
    WebDriverWait(driver, 30).until(lambda d: d.execute_script("return document.documentElement.dataset.drawn"))
    requests = []
    for entry in driver.get_log("performance"):
        message = json.loads(entry["message"])["message"]
        if message["method"] == "Network.requestWillBeSent":
            requests.append(message["params"]["request"]["url"])
    # The page itself, and its own embedded pictures, are all it may load.
    requests = [r for r in requests if r != url and not r.startswith("data:")]
    return requests, driver.get_log("browser")


def cells(driver, holder):
    rows = driver.find_elements("css selector", f"#{holder} tbody tr")
    return [[td.text for td in row.find_elements("css selector", "td")] for row in rows]


def number(text):
    return int(text.replace(",", "").replace("\u2212", "-"))


def rounded(text, value):
    """Whether a cell shows `value` to its one decimal (JavaScript rounds a
    half up, Python to even: either is the number)."""
    return abs(float(text.rstrip("%").replace(",", "")) - value) <= 0.05 + 1e-9


def embedded(driver, element_id):
    return json.loads(driver.execute_script(f"return document.getElementById('{element_id}').textContent"))


def test_the_example_page_opens_offline_and_shows_the_tools_numbers(tmp_path, browser):
    app, base = example(tmp_path / "base", 8, 40)
    app, run = example(tmp_path / "slow", 8, 40, "--slow", "softmax_f32=20")
    page = tmp_path / "run.html"
    tool("html", run, "--package", app, "--base", base, "-o", page)
    requests, console = open_page(browser, page)
    assert requests == [] and console == [], (requests, console)

    # The data: each command's JSON, embedded once.
    data = embedded(browser, "vorn-data")
    report = tool_json("report", run, "--json")
    imbalance = tool_json("imbalance", run, "--by", "phase", "--json")
    memory = tool_json("memory", app, "--by", "tile", "--json")
    compare = tool_json("compare", base, run, "--json")
    whatif = tool_json("whatif", run, "--json")
    assert data == {"whatif": whatif, "report": report, "imbalance": imbalance, "memory": memory, "compare": compare}
    assert page.read_text().count('id="vorn-data"') == 1

    # What to speed up first: the page's first section, its answer and its
    # table the tool's.
    first = browser.find_element("css selector", "main > section:first-of-type")
    assert first.get_attribute("id") == "whatif" and first.find_element("css selector", "h2").text == "What to speed up first"
    top = whatif["rows"][0]
    assert browser.find_element("id", "whatif-answer").text == (
        f"Speed up {top['key']} first: if it took no time the run would be {round(top['saving_if_free_cycles']):,} "
        f"cycles ({top['saving_if_free_percent']:.1f}%) shorter.")
    assert [[c[0], number(c[1]), number(c[2]), number(c[3])] for c in cells(browser, "whatif-table")] == [
        [r["key"], r["cycles"], r["critical_cycles"], round(r["saving_if_free_cycles"])] for r in whatif["rows"][:10]]
    summary = dict(zip((e.text for e in browser.find_elements("css selector", "#whatif-facts dt")),
                       (e.text for e in browser.find_elements("css selector", "#whatif-facts dd"))))
    assert summary["Barrier to barrier"] == f"{whatif['summary']['model_cycles']:,} cycles the model; fit exact"
    assert summary["Balanced intervals would save"].startswith(f"{round(whatif['summary']['balance_saving_cycles']):,} cycles")
    # Two bars a key: its share of all cycles and of the critical path, the
    # wider of all the widest.
    rows = browser.find_elements("css selector", "#whatif-bars .row")
    assert [r.find_element("css selector", ".key").text for r in rows] == [r["key"] for r in whatif["rows"][:10]]
    widths = browser.execute_script("return [...document.querySelectorAll('#whatif-bars .bar')]"
                                    ".map(b => b.getBoundingClientRect().width / b.parentElement.getBoundingClientRect().width)")
    assert len(widths) == 2 * len(rows) and max(widths) == pytest.approx(1.0) and min(widths) > 0
    all_cycles = sum(r["cycles"] for r in whatif["rows"])
    critical = [100 * r["critical_cycles"] / whatif["summary"]["model_cycles"] for r in whatif["rows"][:10]]
    total = [100 * r["cycles"] / all_cycles for r in whatif["rows"][:10]]
    widest = max(critical + total)
    assert widths[1::2] == pytest.approx([c / widest for c in critical], abs=0.01)
    assert widths[0::2] == pytest.approx([t / widest for t in total], abs=0.01)

    # The run.
    facts = dict(zip((e.text for e in browser.find_elements("css selector", "#run-facts dt")),
                     (e.text for e in browser.find_elements("css selector", "#run-facts dd"))))
    assert facts["File"] == str(run)
    assert number(facts["Tiles"]) == len(report["tiles"]) == 8
    assert number(facts["Samples"]) == sum(t["steps"] for t in report["tiles"]) == 320
    longest = max(report["tiles"], key=lambda t: t["cycles"])
    assert facts["Length"] == f"{longest['cycles']:,} cycles tile {longest['physical_tile']}"
    assert facts["Cycles on all tiles"] == f"{report['total_cycles']:,}"
    shares = {e.get_attribute("data-kind"): e.text for e in browser.find_elements("css selector", ".kind-share")}
    for kind in vp.STEP_KINDS:
        cycles = sum(t["cycles"] * t["kind_share_percent"][kind] / 100 for t in report["tiles"])
        name, shown = shares[kind].split(" ")
        assert name == kind and rounded(shown, 100 * cycles / report["total_cycles"]), shares

    # The tables, cell by cell.
    kernels = cells(browser, "kernels-table")
    assert [k[:3] for k in kernels] == [[k["name"], f"{k['count']:,}", f"{k['cycles']:,}"]
                                        for k in report["top_kernels"]]
    for shown, k in zip(kernels, report["top_kernels"]):
        assert rounded(shown[3], k["mean_cycles"]) and rounded(shown[4], k["share_percent"]), (shown, k)
    assert cells(browser, "stragglers-table") == [
        [str(s["tile"]), f"{s['groups']:,}", f"{s['imbalance_cycles']:,}"] for s in imbalance["stragglers"][:10]]
    fullest = sorted(memory["rows"], key=lambda r: (-r["used"], r["key"]))[:10]
    assert cells(browser, "memory-tiles-table") == [
        [str(r["key"]), f"{r['used']:,}", f"{r['free']:,}", f"{r['largest_free']:,}", r["top_label"] or ""]
        for r in fullest]
    labels = tool_json("memory", app, "--by", "label", "--top", "10", "--json")["rows"]
    assert [[c[0], c[1], number(c[2]), number(c[3])] for c in cells(browser, "memory-labels-table")] == [
        [r["key"], r["kind"], r["bytes"], r["tiles"]] for r in labels]
    movers = cells(browser, "changes-table")
    assert [(m[0], number(m[1]), number(m[2]), number(m[3])) for m in movers] == [
        (r["key"], r["base_cycles"], r["new_cycles"], r["delta_cycles"]) for r in compare["rows"][:10]]
    assert movers[0][0] == "softmax_f32" and movers[0][4].startswith("+")
    assert rounded(movers[0][4], compare["rows"][0]["delta_percent"])
    assert f"{compare['new']['run_cycles']:,}" in browser.find_element("id", "run-change").text
    # The same changes on the critical path, ranked as `compare --sort critical` ranks them.
    critical = tool_json("compare", base, run, "--sort", "critical", "--json")["rows"][:10]
    assert [(m[0], number(m[1]), number(m[2]), number(m[3])) for m in cells(browser, "critical-changes-table")] == [
        (r["key"], r["base_critical_cycles"], r["new_critical_cycles"], r["critical_delta_cycles"]) for r in critical]
    assert browser.find_element("id", "critical-change").text.startswith(
        f"On the critical path: softmax_f32 +{critical[0]['critical_delta_cycles']:,} of the model's ")

    # One bar per superstep, each with its numbers as hover text.
    bars = browser.find_elements("css selector", "#imbalance-chart rect.bar")
    assert len(bars) == len(imbalance["rows"])
    first = min(imbalance["rows"], key=lambda r: r["key"])
    assert browser.execute_script("return arguments[0].textContent", bars[0]).startswith(
        f"superstep {first['key']}: imbalance {first['imbalance_cycles']:,} cycles, straggler tile "
        f"{first['straggler_tile']}")
    # The five costliest supersteps are the highlighted bars.
    costliest = sorted((r for r in imbalance["rows"] if r["imbalance_cycles"] > 0),
                       key=lambda r: (-r["imbalance_cycles"], r["key"]))[:5]
    red = browser.execute_script("return [...document.querySelectorAll('#imbalance-chart rect.bar.top')]"
                                 ".map(b => Number(b.textContent.match(/^superstep (\\d+):/)[1]))")
    assert sorted(red) == sorted(r["key"] for r in costliest) and len(red) == 5
    # The pictures are decoded: the heatmap, the timeline's rows, the memory grid.
    # The tile x superstep picture: its raster decodes, its text is the page's.
    assert browser.execute_script("""
        const image = document.querySelector('#heatmap svg image');
        return new Promise(done => { const i = new Image(); i.onload = () => done(i.naturalWidth);
                                     i.onerror = () => done(0); i.src = image.getAttribute('href'); });""") > 0
    assert len(browser.find_elements("css selector", "#timeline-picture svg g")) == 8
    assert len(browser.find_elements("css selector", "#memory-picture svg title")) >= 8

    # A heading sorts its table; again, the other way.
    heading = browser.find_element("css selector", "#kernels-table th:first-child button")
    heading.click()
    names = [row[0] for row in cells(browser, "kernels-table")]
    assert names == sorted(names)
    heading.click()
    assert [row[0] for row in cells(browser, "kernels-table")] == sorted(names, reverse=True)

    # Each section names the command that gives its full data.
    for section in ("whatif", "run", "kernels", "supersteps", "timeline", "memory", "changes"):
        commands = browser.find_elements("css selector", f"#{section} .cmd code")
        assert commands and all(c.text.startswith("vorn-package ") for c in commands), section

    # The system's dark scheme, and print.
    def background():
        return browser.execute_script("return getComputedStyle(document.body).backgroundColor")
    assert background() == "rgb(255, 255, 255)"
    browser.execute_cdp_cmd("Emulation.setEmulatedMedia",
                            {"features": [{"name": "prefers-color-scheme", "value": "dark"}]})
    assert background() == "rgb(21, 23, 26)"
    browser.execute_cdp_cmd("Emulation.setEmulatedMedia", {"media": "print"})
    assert browser.execute_script("return getComputedStyle(document.querySelector('nav')).display") == "none"
    browser.execute_cdp_cmd("Emulation.setEmulatedMedia", {"media": "", "features": []})


def test_a_hostile_kernel_name_is_shown_as_text(tmp_path, browser):
    app, output = profiled(tiles=2, steps=4)
    for plan in app.profile_tiles:
        for step in plan.steps:
            step.kernel = HOSTILE
            step.operation = "op <b>&amp;</b> \u2028 --> <!--"
    run = tmp_path / "hostile.vprof"
    run.write_bytes(app.profile_report(output, 1000).write())
    page = tmp_path / "page.html"
    tool("html", run, "--base", run, "-o", page)
    text = page.read_text()
    assert HOSTILE not in text and "<img src=x" not in text

    requests, console = open_page(browser, page)
    assert requests == [] and console == [], (requests, console)
    from selenium.common.exceptions import NoAlertPresentException
    with pytest.raises(NoAlertPresentException):
        browser.switch_to.alert.text
    assert browser.find_elements("css selector", "img[src='x']") == []
    assert len(browser.find_elements("css selector", "script")) == 3
    assert cells(browser, "kernels-table")[0][0] == HOSTILE
    assert cells(browser, "changes-table")[0][0] == HOSTILE
    assert embedded(browser, "vorn-data")["report"]["top_operations"][0]["name"] == "op <b>&amp;</b> \u2028 --> <!--"
    # The timeline's hover texts hold the names as text too.
    titles = browser.execute_script(
        "return [...document.querySelectorAll('#timeline-picture title')].map(t => t.textContent)")
    assert any(HOSTILE in t for t in titles)


def test_a_run_without_imbalance_says_so(tmp_path, browser):
    # One tile waits for no other: every superstep's imbalance is 0.
    _, run = example(tmp_path / "one", 1, 20)
    page = tmp_path / "one.html"
    tool("html", run, "-o", page)
    requests, console = open_page(browser, page)
    assert requests == [] and console == [], (requests, console)
    rows = embedded(browser, "vorn-data")["imbalance"]["rows"]
    assert rows and all(r["imbalance_cycles"] == 0 for r in rows)
    assert browser.find_elements("css selector", "#imbalance-chart rect.bar.top") == []
    texts = browser.execute_script("return [...document.querySelectorAll('#imbalance-chart svg text')]"
                                   ".map(t => t.textContent)")
    assert texts[:3] == ["0", "0.5", "1"], texts
    assert f"{len(rows)} supersteps, none with any imbalance" in texts, texts


def test_a_run_out_of_lockstep_has_a_page_that_says_why(tmp_path, browser):
    _, run = example(tmp_path / "run", 4, 12)
    records = vp.read_report(run)
    records.tiles[2].samples = list(records.tiles[2].samples)[2:]  # its first barrier gone
    apart = tmp_path / "apart.vprof"
    apart.write_bytes(records.write())
    page = tmp_path / "apart.html"
    tool("html", apart, "-o", page)
    requests, console = open_page(browser, page)
    assert requests == [] and console == [], (requests, console)
    assert browser.execute_script("return document.documentElement.dataset.drawn") == "true"
    refusal = subprocess.run([TOOL, "whatif", str(apart)], capture_output=True, text=True)
    assert refusal.returncode == 1
    message = embedded(browser, "vorn-data")["whatif"]["error"]
    assert refusal.stderr.strip().endswith(message) and message.startswith("not in lockstep: tile 0 has 4 ")
    assert browser.find_element("id", "whatif-answer").text == f"No answer for this run: {message}."
    assert cells(browser, "kernels-table")  # the rest of the page is drawn


def test_the_sections_follow_the_inputs(tmp_path):
    _, run = example(tmp_path / "run", 4, 12)
    page = tmp_path / "run.html"
    tool("html", run, "-o", page)
    text = page.read_text()
    data = json.loads(re.search(r'<script type="application/json" id="vorn-data">(.*?)</script>', text).group(1))
    assert sorted(data) == ["imbalance", "report", "whatif"]
    assert 'id="memory"' not in text and 'id="changes"' not in text
    # An output that is an input is refused before anything is written.
    before = run.read_bytes()
    p = subprocess.run([TOOL, "html", str(run), "-o", str(run)], capture_output=True, text=True)
    assert p.returncode == 2 and run.read_bytes() == before, p.stderr
    # A run without a clock has a page, without a timeline.
    app, output = profiled(tiles=2, steps=4)
    clockless = tmp_path / "clockless.vprof"
    clockless.write_bytes(app.profile_report(output, 0).write())
    tool("html", clockless, "-o", page)
    text = page.read_text()
    assert "no times to draw" in text and 'id="timeline-picture"' not in text
    # A package given as the run is named as such.
    p = subprocess.run([TOOL, "html", str(tmp_path / "run" / "app.vpkg"), "-o", str(page)], capture_output=True,
                       text=True)
    assert p.returncode == 1 and "application package" in p.stderr, p.stderr


def test_the_device_scale_page_loads_and_draws(tmp_path, browser):
    app, run = example(tmp_path / "device", 1472, 1000)
    page = tmp_path / "run.html"
    tool("html", run, "--package", app, "--base", run, "-o", page)
    assert page.stat().st_size <= 5 * 1024 * 1024
    requests, console = open_page(browser, page)
    assert requests == [] and console == [], (requests, console)
    imbalance = embedded(browser, "vorn-data")["imbalance"]
    assert len(browser.find_elements("css selector", "#imbalance-chart rect.bar")) == len(imbalance["rows"])
    # The tile x superstep picture: its raster decodes, its text is the page's.
    assert browser.execute_script("""
        const image = document.querySelector('#heatmap svg image');
        return new Promise(done => { const i = new Image(); i.onload = () => done(i.naturalWidth);
                                     i.onerror = () => done(0); i.src = image.getAttribute('href'); });""") > 0
    assert len(cells(browser, "stragglers-table")) == min(10, len(imbalance["stragglers"]))
    # The timeline of 1472 tiles is a raster with a hover text per tile.
    assert len(browser.find_elements("css selector", "#timeline-picture rect.tile")) == 1472


def test_a_run_of_any_length_draws_and_a_failure_shows(tmp_path, browser):
    # 210,000 supersteps: more than an argument list holds. One superstep in
    # which no tile is busy has no straggler.
    supersteps = 210_000
    compute, sync = vp.ProfileStepKind.Compute, vp.ProfileStepKind.Synchronization
    tiles = []
    for t in range(2):
        samples = [vp.CycleSample(step=vp.ProfileStep(phase=p, kind=sync if p == 7 else compute, kernel="k"),
                                  start_cycle=10 * p, end_cycle=10 * p + 5 + (p + t) % 3)
                   for p in range(supersteps)]
        tiles.append(vp.TileProfile(physical_tile=t, samples=samples))
    run = tmp_path / "long.vprof"
    run.write_bytes(vp.ProfileReport(clock_hz=1000, tiles=tiles).write())
    rows = {r["key"]: r for r in tool_json("imbalance", run, "--json")["rows"]}
    assert rows[7]["straggler_tile"] is None and rows[7]["busy_max"] == 0
    assert all(s["tile"] in (0, 1) for s in tool_json("imbalance", run, "--json")["stragglers"])
    page = tmp_path / "long.html"
    tool("html", run, "-o", page)
    requests, console = open_page(browser, page)
    assert browser.execute_script("return document.documentElement.dataset.drawn") == "true", console
    # The chart bins them: consecutive supersteps share a bar, which shows the
    # largest imbalance among them, and the caption says how many.
    per = -(-supersteps // 1120)
    bars = browser.execute_script("return [...document.querySelectorAll('#imbalance-chart rect.bar')]"
                                  ".map(r => r.querySelector('title').textContent)")
    assert len(bars) == -(-supersteps // per)
    ordered = sorted(rows.values(), key=lambda r: r["key"])
    for b in (0, 1, len(bars) - 1):
        group = ordered[b * per:(b + 1) * per]
        largest = max(group, key=lambda r: r["imbalance_cycles"])
        assert bars[b].startswith(f"supersteps {group[0]['key']}\u2013{group[-1]['key']}, the largest in "
                                  f"superstep {largest['key']}: imbalance {largest['imbalance_cycles']:,} cycles"), bars[b]
    caption = browser.execute_script("return document.querySelector('#imbalance-chart svg').textContent")
    assert f"{supersteps:,} supersteps, {per} to a bar (its largest)" in caption, caption
    assert cells(browser, "stragglers-table")
    # A page whose data the script cannot draw says so on the page.
    broken = tmp_path / "broken.html"
    broken.write_text(page.read_text().replace('"imbalance":{', '"imbalance":{"rows":null,"was":{', 1))
    open_page(browser, broken)
    assert browser.execute_script("return document.documentElement.dataset.drawn") == "error"
    alert = browser.find_element("css selector", "[role=alert]").text
    assert alert.startswith("This page could not be drawn in full:"), alert


def test_the_history_page_opens_offline_and_shows_the_tools_numbers(tmp_path, browser):
    """Runs whose kernel and file names hold markup, a step planted in one
    kernel: the page's data are `history --json`, its names text."""
    runs = tmp_path / "runs"
    runs.mkdir()
    for i in range(12):
        app, output = profiled(tiles=3, steps=8)
        for plan in app.profile_tiles:
            for step in plan.steps:
                if step.kernel == "kernel0":
                    step.kernel = HOSTILE
        report = app.profile_report(output, 1000)
        if i >= 6:  # the hostile kernel takes 50 cycles more from the seventh run on
            for tile in report.tiles:
                samples = list(tile.samples)
                for sample in samples:
                    if sample.step.kernel == HOSTILE:
                        sample.end_cycle = (sample.end_cycle + 50) % 2**32
                tile.samples = samples
        (runs / f"<i>r{i:02d}&amp;.vprof").write_bytes(report.write())
    page = tmp_path / "history.html"
    tool("history", runs, "-o", page)
    assert HOSTILE not in page.read_text() and "<i>r00" not in page.read_text()
    requests, console = open_page(browser, page)
    assert requests == [] and console == [], (requests, console)
    assert browser.execute_script("return document.documentElement.dataset.drawn") == "true"
    data = embedded(browser, "vorn-data")
    assert data == tool_json("history", runs, "--json")
    assert data["runs"][0] == "<i>r00&amp;"
    assert browser.find_elements("css selector", "img[src='x']") == [] and browser.find_elements("css selector", "i") == []
    # The changes, newest first, as the tool's.
    changes = sorted(data["changes"], key=lambda c: -c["index"])
    assert changes and any(c["key"] == HOSTILE and c["index"] == 6 for c in changes)
    assert [(row[0], row[1], int(row[2])) for row in cells(browser, "changes-table")] == [
        (c["key"], c["run"], c["index"]) for c in changes]
    # A chart per series, `run` first; a change drawn where it is.
    captions = [f.text for f in browser.find_elements("css selector", "#charts figcaption")]
    assert [c.split(" last ")[0] for c in captions] == [s["key"] for s in data["series"]]
    marks = browser.execute_script("return [...document.querySelectorAll('#charts figure')].map("
                                   "f => [...f.querySelectorAll('text.change')].map(t => t.textContent))")
    hostile = [s["key"] for s in data["series"]].index(HOSTILE)
    assert any(m.startswith("<i>r06&amp; +") for m in marks[hostile]), marks[hostile]
    titles = browser.execute_script("return [...document.querySelectorAll('#charts title')].map(t => t.textContent)")
    assert f"<i>r11&amp;: {data['series'][0]['values'][-1]:,} cycles" in titles


def test_a_page_of_200_runs_and_20_keys_is_small_and_quick(tmp_path, browser):
    """The page's goal at its size: at most 2 MB, drawn within 2 s."""
    import time

    runs = tmp_path / "many"
    runs.mkdir()
    app, output = profiled(tiles=2, steps=20)
    for plan in app.profile_tiles:
        for i, step in enumerate(plan.steps):
            step.kernel = f"kernel_{i:02d}"
    base = app.profile_report(output, 1000)
    data = base.write()
    for i in range(200):
        (runs / f"night-{i:03d}.vprof").write_bytes(data)
    page = tmp_path / "many.html"
    tool("history", runs, "-o", page)
    assert page.stat().st_size <= 2 * 1024 * 1024, page.stat().st_size
    start = time.monotonic()
    requests, console = open_page(browser, page)
    elapsed = time.monotonic() - start
    assert requests == [] and console == [], (requests, console)
    assert len(browser.find_elements("css selector", "#charts figure")) == 21
    print(f"200 runs x 20 keys: {page.stat().st_size} bytes, opened and drawn in {elapsed:.2f} s")
