// Every page at a phone's and a laptop's width: nothing wider than the screen, seals at their
// row's size, readable contrast and no serious accessibility fault (axe-core), finger-sized
// targets; then the first-run banner, joined speech tokens, standing down a fresh entry, search
// paging, and how soon the first rows paint.
import { test, before, after } from "node:test";
import assert from "node:assert/strict";
import { readFileSync } from "node:fs";
import { createRequire } from "node:module";
import { TOKEN, launchBrowser, screenshot, seedEntries, startStudio, waitFor } from "./harness.mjs";
import { dayKey } from "../../assets/format.js";

const AXE = readFileSync(createRequire(import.meta.url).resolve("axe-core/axe.min.js"), "utf8");
const WIDTHS = [[320, 640], [390, 844], [1280, 800]];

let studio, browser;
const uuid = (n) => `00000000-0000-4000-8000-${String(n).padStart(12, "0")}`;
const hoursAgo = (h) => new Date(Date.now() - h * 3600e3).toISOString();
const TOKENS = [
  { word: " Valley", start: 0.0, end: 0.4 },
  { word: "edition", start: 0.4, end: 0.9 },
  { word: " Norwegian", start: 1.0, end: 1.6 },
];
const STRUCTURED = "# Dentist and the long list\n\n- call the dentist about the crown before Friday\n" +
  "- ask whether the insurance covers the second visit\n- move the car before the street sweeper comes";

// 34 entries: fresh ones on the watch (no watch state), a structured memo, the token case, and a
// stood-down tail in the log; 17 of them mention the dentist. Besides them a struck memo, which
// no count may include, and a memo whose text is a task list.
const TASKS = "Before the trip:\n\n- [ ] pack the charger\n- [x] book the ferry";
function firstEntries() {
  const out = [
    { id: uuid(1), stardate: hoursAgo(0.5), t1: "Valleyedition Norwegian", words: TOKENS, watch_state: null },
    { id: uuid(2), stardate: hoursAgo(1), t1: STRUCTURED, fts: STRUCTURED, watch_state: null },
  ];
  for (let i = 3; i <= 34; i++) {
    out.push({
      id: uuid(i), stardate: hoursAgo(i * 5), watch_state: i < 20 ? null : "stood_down",
      t1: "memo " + i + " about the garden, the boat and the " + (i % 2 ? "dentist appointment" : "weather"),
      fts: i % 2 ? "memo " + i + " dentist appointment" : "memo " + i + " weather",
    });
  }
  // Open action items, so the rows draw their loops tab and the first mate has work to show.
  const item = (id, text, state) => ({ id, text, state, source: "model", source_excerpt: text });
  out[1].enrichments = { action_items: { present: true, items: [item("a1", "call the dentist about the crown", "proposed")] } };
  out[2].enrichments = { action_items: { present: true, items: [
    item("a2", "look at the garden", "proposed"), item("a3", "sand the boat", "accepted")] } };
  out[3].t1 = TASKS;
  out.push({ id: uuid(35), stardate: hoursAgo(0.7), t1: "a memo the owner struck", watch_state: null, struck: true });
  return out;
}

before(async () => {
  studio = await startStudio();
  seedEntries(studio, firstEntries());
  browser = await launchBrowser();
});

after(async () => {
  await browser?.close();
  await studio?.stop();
});

async function openPage(path, { width = 1280, height = 800, setup } = {}) {
  const page = await browser.context.newPage();
  await page.setViewportSize({ width, height });
  await page.setExtraHTTPHeaders({ "X-Upload-Token": TOKEN });
  page.on("pageerror", (e) => console.error("page error:", e.message));
  if (setup) await setup(page);
  await page.goto(studio.base + path);
  return page;
}

// Page-side checks: horizontal overflow, seals wider than their row, small touch targets.
function measure(page, narrow) {
  return page.evaluate((narrow) => {
    const visible = (el) => {
      const r = el.getBoundingClientRect();
      return r.width > 0 && r.height > 0 && getComputedStyle(el).visibility !== "hidden";
    };
    const name = (el) => el.tagName.toLowerCase() + (el.id ? "#" + el.id : "") +
      (typeof el.className === "string" && el.className.trim() ? "." + el.className.trim().split(/\s+/).join(".") : "") +
      " " + JSON.stringify((el.textContent ?? "").trim().slice(0, 30));
    const overflow = document.documentElement.scrollWidth - window.innerWidth;
    const wide = [...document.querySelectorAll("body *")].filter((el) => visible(el) &&
      el.getBoundingClientRect().right > window.innerWidth + 1).map(name).slice(0, 5);
    const seals = [];
    for (const svg of document.querySelectorAll("svg")) {
      if (!visible(svg)) continue;
      const box = svg.getBoundingClientRect();
      const row = svg.closest("li, .pairing-row, .peer-row, .er-row, header, p, figure") ?? svg.parentElement;
      if (box.width > 64 || box.width > row.getBoundingClientRect().width) seals.push(name(svg.parentElement) + " " + box.width);
    }
    const small = [];
    if (narrow) {
      for (const el of document.querySelectorAll("button, select, summary, input, .face, .elbow-item, .status-mark")) {
        if (!visible(el) || el.disabled || el.type === "checkbox") continue;
        const r = el.getBoundingClientRect();
        if (r.width < 43.5 || r.height < 43.5) small.push(name(el) + " " + Math.round(r.width) + "x" + Math.round(r.height));
      }
    }
    // A button left to the browser's own look: grey, with a raised border.
    const plain = [...document.querySelectorAll("button")].filter((b) => visible(b) &&
      getComputedStyle(b).borderTopStyle === "outset").map(name).slice(0, 5);
    // The drawer tab never lies over a preview, its own row's or a neighbour's.
    const covered = [];
    const previews = [...document.querySelectorAll(".body-preview")].filter(visible).map((p) => p.getBoundingClientRect());
    for (const nub of document.querySelectorAll(".entry-row .nub")) {
      if (!visible(nub)) continue;
      const n = nub.getBoundingClientRect();
      if (previews.some((r) => n.left < r.right && r.left < n.right && n.top < r.bottom && r.top < n.bottom)) covered.push(name(nub.closest(".entry-row")));
    }
    const strip = document.getElementById("liveness-strip");
    const stripHeight = strip && visible(strip) ? strip.getBoundingClientRect().height : 0;
    return { overflow, wide, seals, small: small.slice(0, 8), stripHeight, covered: covered.slice(0, 3), plain };
  }, narrow);
}

async function axe(page) {
  if (!(await page.evaluate(() => typeof window.axe === "object"))) await page.evaluate(AXE);
  return page.evaluate(async () => {
    // Also the rule, off by default, that the spoken name of a control holds its visible text.
    const result = await window.axe.run(document, {
      resultTypes: ["violations"], rules: { "label-content-name-mismatch": { enabled: true } },
    });
    return result.violations.filter((v) => v.impact === "serious" || v.impact === "critical")
      .map((v) => v.id + ": " + v.nodes.slice(0, 3).map((n) => n.target.join(" ") + " " +
        (n.failureSummary ?? "").split("\n")[1]).join(" | "));
  });
}

async function checkState(page, label, narrow) {
  const m = await measure(page, narrow);
  const problems = [];
  if (m.overflow > 0) problems.push("page " + m.overflow + " px wider than the screen: " + m.wide.join(", "));
  if (m.seals.length) problems.push("seals too wide: " + m.seals.join(", "));
  if (m.small.length) problems.push("targets under 44 px: " + m.small.join(", "));
  if (m.covered.length) problems.push("drawer tab over a preview: " + m.covered.join(", "));
  if (m.plain.length) problems.push("buttons in the browser's default look: " + m.plain.join(", "));
  if (narrow && m.stripHeight > 60) problems.push("status strip " + m.stripHeight + " px high");
  problems.push(...(await axe(page)));
  return problems.map((p) => label + ": " + p);
}

// When the first entry row entered the document ("rows") and when the frame holding it was
// drawn ("frame"), in ms since navigation, with where the time went: the page's own HTML, its
// scripts and the first list answer (each until its last byte).
async function firstRowsRun(page, path) {
  await page.addInitScript(() => {
    new MutationObserver((_, observer) => {
      if (document.querySelector(".entry-row")) {
        window.__firstRows = performance.now();
        observer.disconnect();
        // The second animation frame after the row runs once the first one was painted.
        requestAnimationFrame(() => requestAnimationFrame(() => { window.__firstFrame = performance.now(); }));
      }
    }).observe(document, { childList: true, subtree: true });
  });
  await page.setExtraHTTPHeaders({ "X-Upload-Token": TOKEN });
  await page.goto(studio.base + path);
  await page.waitForFunction(() => window.__firstFrame !== undefined);
  return page.evaluate(() => {
    const nav = performance.getEntriesByType("navigation")[0];
    const res = performance.getEntriesByType("resource");
    const last = (pick) => Math.max(0, ...res.filter(pick).map((e) => e.responseEnd));
    return {
      rows: window.__firstRows,
      frame: window.__firstFrame,
      html: nav.responseEnd,
      scripts: last((e) => e.name.endsWith(".js")),
      list: last((e) => /\/entries(\?|$)/.test(new URL(e.name).pathname + new URL(e.name).search) && !e.name.includes("count=")),
    };
  });
}

const median = (runs, key) => runs.map((r) => r[key]).sort((a, b) => a - b)[Math.floor(runs.length / 2)];

// Cold: each run in a browser of its own on a fresh profile (no cache, no compiled scripts);
// warm: five more pages in one browser. Medians for the watch and the log, printed for the
// record and never asserted: the machine is shared.
async function printFirstRows(entries) {
  for (const path of ["/", "/log"]) {
    const cold = [];
    for (let i = 0; i < 3; i++) {
      const fresh = await launchBrowser();
      const page = await fresh.context.newPage();
      await page.setViewportSize({ width: 1280, height: 800 });
      cold.push(await firstRowsRun(page, path));
      await fresh.close();
    }
    const warm = [];
    for (let i = 0; i < 5; i++) {
      const page = await browser.context.newPage();
      await page.setViewportSize({ width: 1280, height: 800 });
      warm.push(await firstRowsRun(page, path));
      await page.close();
    }
    const parts = (runs) => ["rows", "frame", "html", "scripts", "list"].map((k) => k + "=" + median(runs, k).toFixed(0)).join(" ");
    console.log(`first_rows_ms page=${path} entries=${entries} cold ${parts(cold)}`);
    console.log(`first_rows_ms page=${path} entries=${entries} warm ${parts(warm)}`);
  }
}

const countEntries = async () => (await (await studio.fetch("/entries?count=true",
  { headers: { Accept: "application/json" } })).json()).count;

test("first rows after navigation with the first 34 entries", async () => {
  assert.equal(await countEntries(), 34);
  await printFirstRows(34);
});

const face = (name) => (p) => p.click(`.settings-faces .face[data-face="${name}"]`);

// 120 stood-down memos, each with two suggestions waiting: an inbox past one page.
const BUSY_INBOX = 120;
const busyInbox = () => Array.from({ length: BUSY_INBOX }, (_, i) => ({
  id: uuid(3000 + i), stardate: hoursAgo(200 + i), t1: "inbox memo " + i, watch_state: "stood_down",
  enrichments: { action_items: { present: true, items: [
    { id: "b1", text: "reply to letter " + i, state: "proposed", source: "model", source_excerpt: "letter" },
    { id: "b2", text: "file form " + i, state: "proposed", source: "model", source_excerpt: "form" }] } },
}));

// Each page state: a label, the path, what shows it is drawn, and what to do first.
const STATES = [
  ["the watch", "/", ".entry-row"],
  ["an expanded row", "/", ".entry-row.expanded .panel-body", async (p) => {
    await p.waitForSelector(".entry-row");
    await p.locator(`.entry-row[data-entry-uuid="${uuid(2)}"] .body-preview`).click();
  }],
  ["the log", "/log", ".entry-row"],
  ["a search", "/log?q=dentist", ".entry-row"],
  ["the first mate", "/first-mate", ".fm-section:not([hidden]) .fm-empty, .fm-section:not([hidden]) .fm-entry"],
  ["an entry with a task list", "/", ".entry-row.expanded .panel-body .task-box", async (p) => {
    await p.waitForSelector(".entry-row");
    await p.locator(`.entry-row[data-entry-uuid="${uuid(4)}"] .body-preview`).click();
  }],
  ["the tag cloud", "/log", "#tag-cloud-panel:not([hidden])", (p) => p.click("#tag-cloud-toggle")],
  ["the engine room", "/engine-room", ".er-row, .er-empty:not([hidden])"],
  ["the reading view", "/entries/" + uuid(1), ".tier-body"],
  ["a task list read full screen", "/entries/" + uuid(4), ".tier-body .task-box"],
  ["settings: instruments", "/settings", "#models-list li"],
  ["settings: the fleet", "/settings", "#pairing-panel:not([hidden]) .pairing-row", face("fleet")],
  ["settings: first mate", "/settings", "#overlays-section", face("first-mate")],
  ["settings: knobs", "/settings", '[data-panel="knobs"] .settings-knob', face("knobs")],
];

test("every page fits a phone and a laptop, with seals at row size and no serious accessibility fault", async () => {
  // A pending pairing request, so the pages draw its device seal.
  const asked = await studio.fetch("/pair", {
    method: "POST", headers: { "Content-Type": "application/json", Accept: "application/json" },
    body: JSON.stringify({ schema_version: 1, device_id: "3c1d9a2e-5f60-4b7a-9c8d-0e1f2a3b4c5d", device_label: "pocket" }),
  });
  assert.equal(asked.status, 202);
  seedEntries(studio, busyInbox());
  const problems = [];
  for (const [width, height] of WIDTHS) {
    for (const [label, path, ready, act] of STATES) {
      const page = await openPage(path, { width, height });
      await page.waitForLoadState("domcontentloaded");
      if (act) await act(page);
      await page.waitForSelector(ready);
      await page.waitForTimeout(200);
      await screenshot(page, `layout-${width}-${label.replace(/[^a-z]+/g, "-")}.png`);
      problems.push(...(await checkState(page, `${label} at ${width} px`, width < 680)));
      await page.close();
    }
  }
  assert.deepEqual(problems, []);
});

test("on a phone the day list is folded, and previews read as body text", async () => {
  const page = await openPage("/", { width: 390, height: 844 });
  await page.waitForSelector(".entry-row");
  // The day list is folded to one line, so it does not push the rows down.
  assert.equal(await page.$eval(".stations-fold", (d) => d.open), false);
  const rail = await page.$eval("#left-rail", (r) => r.getBoundingClientRect().height);
  assert.ok(rail < 60, "day list " + rail + " px high");
  // The structured memo's heading is body-sized, the preview at most three lines.
  const preview = page.locator(`.entry-row[data-entry-uuid="${uuid(2)}"] .body-preview`);
  const shape = await preview.evaluate((p) => ({
    height: p.getBoundingClientRect().height,
    line: parseFloat(getComputedStyle(p).lineHeight),
    heading: getComputedStyle(p.querySelector("h1")).fontSize,
    body: getComputedStyle(p).fontSize,
  }));
  assert.equal(shape.heading, shape.body);
  assert.ok(shape.height <= shape.line * 3 + 1, JSON.stringify(shape));
  // Opened, the panel shows the text once: the preview steps aside.
  await preview.click();
  await page.waitForSelector(".entry-row.expanded .panel-body");
  assert.equal(await preview.isVisible(), false);
  await page.close();
});

test("a row's loops tab is named by the words it shows, in the right number", async () => {
  const page = await openPage("/");
  await page.waitForSelector(".entry-row .loops-nub");
  const tab = (n) => page.locator(`.entry-row[data-entry-uuid="${uuid(n)}"] .loops-nub`);
  for (const [n, shown, label] of [[2, "\u25b8 1 loop", "1 loop open"], [3, "\u25b8 2 loops", "2 loops open"]]) {
    assert.equal(await tab(n).textContent(), shown);
    assert.equal(await tab(n).getAttribute("aria-label"), label);
  }
  // What a voice command says is what the screen shows.
  assert.equal(await page.getByRole("button", { name: "2 loops", exact: false }).count(), 1);
  await tab(3).click();
  assert.equal(await page.locator(`.entry-row[data-entry-uuid="${uuid(3)}"] .loop-rung`).count(), 2);
  await page.close();
});

test("the first-run banner sits above a usable log, asks only for what the studio offers, and a skip is remembered", async () => {
  const acquires = [];
  const page = await openPage("/", {
    setup: (p) => p.route(/\/models\/acquire/, (route) => {
      acquires.push(new URL(route.request().url()).pathname);
      return route.fulfill({ status: 202 });
    }),
  });
  await page.waitForSelector("#boot-gate:not([hidden]) .boot-btn-primary");
  await page.waitForSelector(".entry-row");
  const gate = await page.$eval("#boot-gate", (g) => g.getBoundingClientRect().bottom);
  const first = await page.$eval(".entry-row", (r) => r.getBoundingClientRect().top);
  assert.ok(first >= gate && first < 800, `banner ends at ${gate}, first row at ${first}`);
  await screenshot(page, "first-run-banner.png");
  await page.click(".boot-btn-primary");
  await page.waitForTimeout(300);
  // This studio runs no first-mate model of its own, so only the speech model is asked for.
  assert.deepEqual(acquires, ["/models/acquire"]);
  await page.goto(studio.base + "/");
  await page.waitForSelector("#boot-gate:not([hidden]) .boot-btn");
  await page.click("text=skip for now");
  await page.waitForSelector("#boot-gate[hidden]", { state: "attached" });
  for (const path of ["/log", "/"]) {
    await page.goto(studio.base + path);
    await page.waitForSelector(".entry-row");
    await page.waitForTimeout(300);
    assert.equal(await page.isVisible("#boot-gate"), false, path);
  }
  await page.evaluate(() => localStorage.removeItem("ferrowin.models_skipped"));
  await page.close();
});

test("speech tokens join into the words shown, and a correction replaces the whole word shown", async () => {
  const page = await openPage("/");
  const hands = [];
  page.on("request", (r) => { if (r.url().endsWith("/hand")) hands.push(JSON.parse(r.postData())); });
  await page.waitForSelector(".entry-row");
  await page.locator(`.entry-row[data-entry-uuid="${uuid(1)}"] .body-preview`).click();
  await page.waitForSelector(".entry-row.expanded .panel-body .word");
  assert.equal((await page.textContent(".entry-row.expanded .panel-body")).trim(), "Valleyedition Norwegian");
  assert.deepEqual(await page.$$eval(".entry-row.expanded .panel-body .word",
    (w) => w.map((s) => [s.textContent, s.dataset.start, s.dataset.end])),
  [["Valleyedition", "0", "0.9"], ["Norwegian", "1", "1.6"]]);
  await page.click(".entry-row.expanded .pencil");
  // The pointer on the word's tail (the second token) picks the whole word.
  const at = await page.$eval(".entry-row.expanded .panel-body .word", (w) => {
    const r = w.getBoundingClientRect();
    return { x: r.right - 4, y: r.top + r.height / 2 };
  });
  await page.mouse.click(at.x, at.y);
  const input = page.locator(".word-edit-input");
  assert.equal(await input.inputValue(), "Valleyedition");
  await input.fill("Valley-edition");
  const sent = page.waitForResponse((r) => r.url().endsWith("/hand"));
  await input.press("Enter");
  assert.equal((await sent).status(), 200);
  assert.deepEqual(hands, [{ tier: "t1_transcript", corrected_body: "Valley-edition Norwegian" }]);
  const stored = await (await studio.fetch("/entries/" + uuid(1), { headers: { Accept: "application/json" } })).json();
  assert.equal(stored.tiers.t1_transcript.body, "Valley-edition Norwegian");
  await page.close();

  // The reading view draws the same words, a blank between words only.
  const reading = await openPage("/entries/" + uuid(1));
  await reading.waitForSelector(".transcript-synced .word");
  assert.equal(await reading.textContent(".transcript-synced"), "Valleyedition Norwegian");
  await reading.close();
});

test("a fresh entry is stood down from its own control, on the watch and in the log", async () => {
  for (const [path, n] of [["/", 3], ["/log", 5]]) {
    const page = await openPage(path);
    await page.waitForSelector(".entry-row");
    const id = uuid(n);
    await page.locator(`.entry-row[data-entry-uuid="${id}"] .body-preview`).click();
    const control = page.locator(`.entry-row[data-entry-uuid="${id}"] .panel-watch`);
    assert.equal(await control.textContent(), "STAND DOWN", path);
    await control.click();
    await waitFor(async () => (await (await studio.fetch("/entries/" + id, { headers: { Accept: "application/json" } })).json())
      .watch_state === "stood_down", 5000, "the stand-down of " + id);
    if (path === "/") await page.waitForSelector(`.entry-row[data-entry-uuid="${id}"]`, { state: "detached" });
    await page.close();
  }
});

test("counts leave the struck memo out; a removed tag leaves its entry as it was without it", async () => {
  const page = await openPage("/log");
  await page.waitForSelector(".entry-row");
  await page.waitForFunction(() => document.getElementById("log-count")?.textContent !== "");
  // The first 34 memos, the busy inbox and a struck one: the tab counts what the list holds.
  assert.equal(await page.textContent("#log-count"), "[" + (34 + BUSY_INBOX) + "]");
  assert.equal(await page.locator(`.entry-row[data-entry-uuid="${uuid(35)}"]`).count(), 0);
  await page.close();

  const id = uuid(7);
  const tag = (body) => studio.fetch("/entries/" + id + "/tag", {
    method: "PATCH", headers: { "Content-Type": "application/json", Accept: "application/json" }, body: JSON.stringify(body),
  });
  assert.equal((await tag({ action: "set", tag_value: "boat" })).status, 200);
  assert.equal((await tag({ action: "dismiss", tag_value: "boat" })).status, 200);
  const stored = await (await studio.fetch("/entries/" + id, { headers: { Accept: "application/json" } })).json();
  assert.deepEqual([stored.compass_state, stored.tags ?? []], ["untagged", []]);
  const watch = await openPage("/");
  await watch.waitForSelector(`.entry-row[data-entry-uuid="${id}"]`);
  assert.equal(await watch.locator(`.entry-row[data-entry-uuid="${id}"] .tag-pill`).count(), 0);
  await watch.close();
});

test("the keyboard reaches what the mouse does: Escape closes, Space plays, the scrub bar steps", async () => {
  const page = await openPage("/log");
  await page.waitForSelector(".entry-row");
  await page.click("#tag-cloud-toggle");
  await page.keyboard.press("Escape");
  assert.equal(await page.isVisible("#tag-cloud-panel"), false);
  const row = page.locator(`.entry-row[data-entry-uuid="${uuid(1)}"]`);
  await row.focus();
  await page.keyboard.press("Enter");
  await page.waitForSelector(".entry-row.expanded .player .scrub");
  const bar = page.locator(".entry-row.expanded .scrub");
  assert.equal(await bar.getAttribute("role"), "slider");
  assert.equal(await bar.evaluate((b) => b.tabIndex), 0);
  await row.focus();
  const played = page.waitForRequest((r) => r.url().endsWith("/audio"));
  await page.keyboard.press(" ");
  await played;
  assert.equal(await page.evaluate(() => window.scrollY), 0);
  // The pencil makes the words keyboard stops; Enter on one opens its correction.
  await page.click(".entry-row.expanded .pencil");
  await page.keyboard.press("Enter");
  // (an earlier test corrected it)
  assert.equal(await page.locator(".word-edit-input").inputValue(), "Valley-edition");
  await page.keyboard.press("Escape");
  await row.focus();
  await page.keyboard.press("Escape");
  await page.waitForSelector(".entry-row.expanded", { state: "detached" });
  await page.close();
});

// Two seconds of silence as a WAV file, 8 kHz mono.
function silence(seconds = 2) {
  const rate = 8000, n = rate * seconds, out = Buffer.alloc(44 + n * 2);
  out.write("RIFF", 0); out.writeUInt32LE(36 + n * 2, 4); out.write("WAVEfmt ", 8);
  out.writeUInt32LE(16, 16); out.writeUInt16LE(1, 20); out.writeUInt16LE(1, 22);
  out.writeUInt32LE(rate, 24); out.writeUInt32LE(rate * 2, 28); out.writeUInt16LE(2, 32); out.writeUInt16LE(16, 34);
  out.write("data", 36); out.writeUInt32LE(n * 2, 40);
  return out;
}

test("the player stops at the speech end once per play, replays from the start, and plays on past a seek", async () => {
  const id = uuid(6);
  const page = await openPage("/", {
    setup: async (p) => {
      // Served by range, as the studio serves audio, so the player can seek.
      const wav = silence();
      await p.route(new RegExp("/entries/" + id + "/audio$"), (r) => {
        const range = /bytes=(\d+)-(\d*)/.exec(r.request().headers().range ?? "");
        if (!range) return r.fulfill({ body: wav, contentType: "audio/wav", headers: { "Accept-Ranges": "bytes" } });
        const from = Number(range[1]), to = range[2] ? Number(range[2]) : wav.length - 1;
        return r.fulfill({ status: 206, body: wav.subarray(from, to + 1), contentType: "audio/wav",
          headers: { "Accept-Ranges": "bytes", "Content-Range": `bytes ${from}-${to}/${wav.length}` } });
      });
      await p.route(new RegExp("/entries/" + id + "$"), async (r) => {
        const real = await r.fetch();
        const detail = await real.json();
        detail.speech_start_ms = 200;
        detail.speech_end_ms = 600;
        await r.fulfill({ json: detail });
      });
    },
  });
  await page.waitForSelector(`.entry-row[data-entry-uuid="${id}"]`);
  await page.locator(`.entry-row[data-entry-uuid="${id}"] .body-preview`).click();
  const play = page.locator(".entry-row.expanded .play-btn");
  await play.waitFor();
  const audio = () => page.$eval(".entry-row.expanded audio", (a) => ({ paused: a.paused, ended: a.ended, t: a.currentTime }));
  const stopped = () => page.waitForFunction(() => document.querySelector(".entry-row.expanded audio").paused, null, { timeout: 10000 });
  for (const round of ["first play", "replay from the end"]) {
    await play.click();
    await page.waitForFunction(() => !document.querySelector(".entry-row.expanded audio").paused);
    const from = await audio();
    assert.ok(from.t < 0.55, round + ": started at " + from.t);
    await stopped();
    const at = await audio();
    assert.ok(at.t >= 0.55 && at.t < 1.5, round + ": stopped at " + at.t);
  }
  // Past the speech end a seek plays on to the end of the file.
  await page.$eval(".entry-row.expanded audio", (a) => { a.currentTime = 1.0; });
  await page.waitForFunction(() => document.querySelector(".entry-row.expanded audio").currentTime >= 1.0);
  await play.click();
  await page.waitForFunction(() => document.querySelector(".entry-row.expanded audio").ended, null, { timeout: 10000 });
  await page.close();
});

test("the first mate's inbox pages by 50 with its whole count; the watch asks only for the count", async () => {
  const page = await openPage("/first-mate");
  await page.waitForSelector(".fm-entry");
  assert.equal(await page.locator(".fm-entry").count(), 50);
  // The busy inbox and two waiting memos of the first set.
  assert.equal(await page.textContent("#fm-verdicts-count"), String(BUSY_INBOX + 2));
  await page.click("#fm-verdicts-more");
  await page.waitForFunction(() => document.querySelectorAll(".fm-entry").length === 100);
  assert.equal(await page.textContent("#fm-verdicts-count"), String(BUSY_INBOX + 2));
  await page.close();

  let asked;
  const watch = await openPage("/", {
    setup: async (p) => {
      // No open items, so the watch points at the inbox.
      await p.route(/\/passes\/summary\?/, (r) => r.fulfill({ json: { items: [] } }));
      p.on("request", (r) => { if (r.url().includes("/passes/pending")) asked = r.url(); });
    },
  });
  await watch.waitForSelector(".todo-inbox-link");
  assert.equal(new URL(asked).searchParams.get("count"), "true", asked);
  assert.equal(await watch.textContent(".todo-inbox-link"), (BUSY_INBOX * 2 + 2) + " suggestions waiting in the first mate's inbox \u2192");
  await watch.close();
});

test("a search marks the words the index matched, stems too, and offers no date order", async () => {
  seedEntries(studio, [{ id: uuid(40), stardate: hoursAgo(50), t1: "She runs along the harbour wall",
    fts: "She runs along the harbour wall", watch_state: "stood_down" }]);
  const page = await openPage("/log?q=running");
  await page.waitForSelector(`.entry-row[data-entry-uuid="${uuid(40)}"] mark.search-hit`);
  assert.equal(await page.textContent(`.entry-row[data-entry-uuid="${uuid(40)}"] mark.search-hit`), "runs");
  assert.equal(await page.locator(".sort-chips .chip:visible").count(), 0);
  await page.close();
});

test("the full-screen view's back link returns to the search it was opened from", async () => {
  const page = await openPage("/log?q=dentist");
  await page.waitForSelector(".entry-row");
  await page.locator(".entry-row .body-preview").first().click();
  await page.click(".entry-row.expanded .full-screen");
  await page.waitForSelector(".nav-back");
  await page.click(".nav-back");
  await page.waitForSelector(".entry-row");
  assert.equal(new URL(page.url()).pathname + new URL(page.url()).search, "/log?q=dentist");
  await page.close();
});

test("the engine room lights the log's tab; a gated rung's lock needs no emoji font", async () => {
  const room = await openPage("/engine-room");
  await room.waitForSelector(".faces .face.active");
  assert.deepEqual(await room.$$eval(".faces .face.active", (f) => f.map((a) => a.dataset.face)), ["log", "engine-room"]);
  await room.close();
  const page = await openPage("/");
  await page.waitForSelector(".entry-row .rung.gated", { state: "attached" });
  assert.equal(await page.locator(".entry-row .rung.gated .rung-hint svg.lock-glyph").count() > 0, true);
  assert.doesNotMatch(await page.$eval(".entry-row .rung.gated .rung-hint", (h) => h.textContent), /\p{Extended_Pictographic}/u);
  await page.close();
});

test("rows take the keyboard before the day list; Enter opens a row, / goes to the search", async () => {
  const log = await openPage("/log");
  await log.waitForSelector(".entry-row");
  await log.keyboard.press("/");
  assert.equal(await log.evaluate(() => document.activeElement?.id), "search-input");
  await log.close();
  const watch = await openPage("/");
  await watch.waitForSelector(".entry-row");
  let reached;
  for (let i = 0; i < 40 && !reached; i++) {
    await watch.keyboard.press("Tab");
    reached = await watch.evaluate(() => {
      const a = document.activeElement;
      return a?.classList.contains("entry-row") ? "row" : a?.closest(".stations-fold") ? "days" : undefined;
    });
  }
  assert.equal(reached, "row");
  await watch.keyboard.press("Enter");
  await watch.waitForSelector(".entry-row.expanded.kb-focus");
  await watch.close();
});

test("a search pages past 50 with its query, in relevance order without days or a lit sort", async () => {
  // 60 more dentist memos in the log: 77 matches in all.
  seedEntries(studio, Array.from({ length: 60 }, (_, i) => ({
    id: uuid(500 + i), stardate: hoursAgo(300 + i), t1: "dentist " + i, fts: "dentist follow up " + i, watch_state: "stood_down",
  })));
  const expected = 60 + 17;
  const page = await openPage("/log?q=dentist");
  await page.waitForSelector(".entry-row");
  assert.equal(await page.locator(".entry-row").count(), 50);
  assert.equal(await page.locator(".day-divider").count(), 0);
  assert.equal(await page.locator(".sort-chips .chip.active").count(), 0);
  const next = page.waitForRequest((r) => r.url().includes("cursor="));
  await page.click("#load-more");
  assert.equal(new URL((await next).url()).searchParams.get("q"), "dentist");
  await page.waitForFunction((n) => document.querySelectorAll(".entry-row").length === n, expected);
  const ids = await page.$$eval(".entry-row", (rows) => rows.map((r) => r.dataset.entryUuid));
  assert.equal(new Set(ids).size, expected);
  assert.equal(await page.locator("#load-more").count(), 0);
  assert.equal(await page.locator(".day-divider").count(), 0);
  await page.close();
});

// A day with 60 memos in its small hours: their marks crowd the strip's right end.
function busyDay() {
  const day = new Date(Date.now() - 3 * 86400e3);
  return Array.from({ length: 60 }, (_, i) => ({
    id: uuid(9000 + i), stardate: new Date(day.getFullYear(), day.getMonth(), day.getDate(), 2, i).toISOString(),
    t1: "a sleepless note " + i, watch_state: "stood_down",
  }));
}

const bulk = (from, n) => Array.from({ length: n }, (_, i) => ({
  id: uuid(10000 + from + i), stardate: hoursAgo(1000 + (from + i) * 3), t1: "bulk memo " + (from + i) + " with a few words",
  watch_state: "stood_down",
}));

test("first rows after navigation with 2,000 entries, and a busy day fits a phone", async () => {
  const busy = busyDay();
  seedEntries(studio, busy);
  const have = await countEntries();
  seedEntries(studio, bulk(0, 2000 - have));
  assert.equal(await countEntries(), 2000);
  const page = await openPage("/log", { width: 390, height: 844 });
  // Newest first: the day's last memo opens its run on the first page.
  await page.waitForSelector(`.entry-row[data-entry-uuid="${busy[59].id}"]`);
  const marks = await page.$$eval(`#day-${dayKey(busy[59].stardate)} .stripB-m`, (ms) => ms.length);
  assert.ok(marks >= 30, marks + " marks");
  await screenshot(page, "layout-390-busy-day.png");
  assert.deepEqual(await checkState(page, "a busy day at 390 px", true), []);
  await page.close();
  await printFirstRows(2000);
});

test("first rows after navigation with 20,000 entries, counted with grouped digits", async () => {
  seedEntries(studio, bulk(2000, 18000));
  assert.equal(await countEntries(), 20000);
  await printFirstRows(20000);
  const page = await openPage("/log");
  await page.waitForFunction(() => document.getElementById("log-count")?.textContent === "[20,000]");
  await page.close();
});

test("the frame's texts say what is true: a device never seen, suggestions waiting, discovery off", async () => {
  const page = await openPage("/", {
    setup: async (p) => {
      await p.route(/\/pair\/roster$/, (r) => r.fulfill({ json: { items: [{ device_callsign: "Kestrel Nine" }] } }));
      await p.route(/\/passes\/summary\?/, (r) => r.fulfill({ json: { items: [] } }));
      await p.route(/\/passes\/pending\?/, (r) => r.fulfill({ json: { total: 2, total_items: 3 } }));
    },
  });
  await page.waitForFunction(() => document.querySelectorAll(".live-value")[1]?.textContent !== "\u2026");
  assert.equal(await page.$$eval(".live-value", (v) => v[1].textContent), "PAIRED, NOT SEEN YET");
  await page.waitForSelector(".todo-inbox-link");
  assert.deepEqual(await page.$$eval("#watch-todo li", (li) => li.map((l) => l.textContent)),
    ["no open action items", "3 suggestions waiting in the first mate's inbox \u2192"]);
  await page.goto(studio.base + "/settings");
  await page.waitForSelector('[data-panel="knobs"] .settings-knob', { state: "attached" });
  // This studio runs with mDNS off.
  assert.equal(await page.textContent("#discovered-empty"), "no peer studios found on the LAN. mDNS discovery is off (knob mdns.enabled).");
  await page.close();
});
