// The main page against the real studio: the watch, the log, row actions, live updates, the
// keyboard and word correction.
import { test, before, after } from "node:test";
import assert from "node:assert/strict";
import { join } from "node:path";
import { dayKey, shortDayLabel } from "../../assets/format.js";
import {
  FIXTURES_DIR, TOKEN, launchBrowser, screenshot, seedEntries, standInWhileMissing, startStudio, upload, waitFor,
} from "./harness.mjs";

let studio, browser;
const uuid = (n) => `00000000-0000-4000-8000-${String(n).padStart(12, "0")}`;
const hoursAgo = (h) => new Date(Date.now() - h * 3600e3).toISOString();

// On watch: three entries over two days; in the log: 55 more over many days, stood down.
const WATCH = [
  { id: uuid(1), stardate: hoursAgo(1), t1: "the cat saw the dog" },
  { id: uuid(2), stardate: hoursAgo(1.5), t1: "rate 5\\% now" },
  { id: uuid(3), stardate: hoursAgo(30), t1: "yesterday's lantern log", fts: "yesterday's lantern log" },
];
const LOG = Array.from({ length: 55 }, (_, i) => ({
  id: uuid(100 + i), stardate: hoursAgo(50 + i * 7), t1: "log entry number " + i, watch_state: "stood_down",
  fts: i % 2 ? "lantern entry " + i : undefined,
}));

before(async () => {
  studio = await startStudio({ whisperModel: join(FIXTURES_DIR, "whisper/models/tiny64-q5_0.bin") });
  seedEntries(studio, [...WATCH, ...LOG]);
  browser = await launchBrowser();
});

after(async () => {
  await browser?.close();
  await studio?.stop();
});

async function openPage(path, setup) {
  const page = await browser.context.newPage();
  await page.setExtraHTTPHeaders({ "X-Upload-Token": TOKEN });
  page.on("pageerror", (e) => console.error("page error:", e.message));
  if (setup) await setup(page);
  await page.goto(studio.base + path);
  await page.waitForSelector("#entry-list > li");
  return page;
}

const rowUuids = (page) => page.$$eval(".entry-row", (rows) => rows.map((r) => r.dataset.entryUuid));
const row = (page, id) => page.locator(`.entry-row[data-entry-uuid="${id}"]`);
const detail = async (id) => studio.fetch("/entries/" + id, { headers: { Accept: "application/json" } });

test("the watch lists entries on watch newest first under day dividers", async () => {
  const page = await openPage("/");
  assert.deepEqual(await rowUuids(page), WATCH.map((e) => e.id));
  const dividers = await page.$$eval(".day-divider", (els) => els.map((d) => [d.id, d.querySelector(".day-label").textContent]));
  const keys = [...new Set(WATCH.map((e) => dayKey(e.stardate)))];
  assert.deepEqual(dividers.map((d) => d[0]), keys.map((k) => "day-" + k));
  assert.equal(await page.locator(".elbow-item").count(), keys.length);
  assert.equal((await row(page, uuid(1)).locator(".body-preview").textContent()).trim(), "the cat saw the dog");
  assert.equal(await row(page, uuid(1)).locator(".kind").textContent(), "thought");
  await page.waitForFunction(() => document.querySelector("#watch-count")?.textContent === "[3]");
  assert.equal(await page.textContent("#log-count"), "[58]");
  await page.waitForFunction(() => document.querySelector(".liveness-strip .live-value")?.textContent === "REACHABLE");
  await screenshot(page, "watch.png");
  await page.close();
});

test("the log pages with Load earlier entries without repeats, and a search lists its matches", async () => {
  const page = await openPage("/log");
  assert.equal(await page.locator(".entry-row").count(), 50);
  await page.click("#load-more");
  await page.waitForFunction(() => document.querySelectorAll(".entry-row").length === 58);
  const ids = await rowUuids(page);
  assert.equal(new Set(ids).size, 58);
  assert.deepEqual(ids, [...WATCH, ...LOG].map((e) => e.id));
  const dividerIds = await page.$$eval(".day-divider", (els) => els.map((d) => d.id));
  assert.equal(new Set(dividerIds).size, dividerIds.length);
  assert.equal(await page.locator("#load-more").count(), 0);
  await screenshot(page, "log.png");

  await page.fill("#search-input", "lantern");
  await page.press("#search-input", "Enter");
  await page.waitForFunction(() => new URL(location.href).searchParams.get("q") === "lantern");
  await page.waitForFunction(() => document.querySelectorAll(".entry-row").length === 28);
  const found = new Set(await rowUuids(page));
  assert.deepEqual(found, new Set([...WATCH, ...LOG].filter((e) => e.fts).map((e) => e.id)));
  assert.equal(await page.locator("#load-more").count(), 0);
  await page.fill("#search-input", "nothingmatcheszz");
  await page.press("#search-input", "Enter");
  await page.waitForSelector(".list-message");
  assert.equal(await page.textContent(".list-message"), "no entries match.");
  await page.close();
});

test("in unread mode the next page keeps the after time", async () => {
  const since = hoursAgo(50 + 52 * 7 + 1);  // all but the last two log entries are newer
  const requests = [];
  const page = await openPage("/log?unread=true", async (p) => {
    await p.addInitScript((t) => localStorage.setItem("ferrowin.last_visit_at", t), since);
    p.on("request", (r) => { if (r.url().includes("/entries?")) requests.push(r.url()); });
  });
  assert.equal(await page.textContent("#unread-indicator"), "showing new entries");
  assert.equal(await page.locator(".entry-row").count(), 50);
  await page.click("#load-more");
  await page.waitForFunction(() => !document.querySelector("#load-more") || document.querySelector("#load-more").textContent !== "Loading...");
  await page.waitForFunction(() => document.querySelectorAll(".entry-row").length === 56);
  const ids = await rowUuids(page);
  assert.equal(new Set(ids).size, 56);
  assert.ok(!ids.includes(uuid(153)) && !ids.includes(uuid(154)));
  const next = requests.find((u) => u.includes("cursor="));
  assert.equal(new URL(next).searchParams.get("after"), since);
  await page.close();
});

// The middle of the n-th (from 0) occurrence of `text` in the expanded body.
function pointOf(page, text, n) {
  return page.evaluate(([t, k]) => {
    const body = document.querySelector(".entry-row.expanded .panel-body");
    const walker = document.createTreeWalker(body, NodeFilter.SHOW_TEXT);
    let seen = 0;
    while (walker.nextNode()) {
      const node = walker.currentNode;
      for (let at = node.nodeValue.indexOf(t); at >= 0; at = node.nodeValue.indexOf(t, at + 1)) {
        if (seen++ !== k) continue;
        const range = document.createRange();
        range.setStart(node, at);
        range.setEnd(node, at + t.length);
        const rect = range.getBoundingClientRect();
        return { x: rect.left + rect.width / 2, y: rect.top + rect.height / 2 };
      }
    }
    return null;
  }, [text, n]);
}

async function expand(page, id) {
  await row(page, id).locator(".body-preview").click();
  await page.waitForSelector(`.entry-row[data-entry-uuid="${id}"].expanded .panel-body`);
}

test("correcting the second \"the\" patches the second one; an unplaceable edit sends nothing", async () => {
  const page = await openPage("/");
  const hands = [];
  page.on("request", (r) => { if (r.url().endsWith("/hand")) hands.push(JSON.parse(r.postData())); });
  await expand(page, uuid(1));
  assert.equal((await page.textContent(".entry-row.expanded .panel-body")).trim(), "the cat saw the dog");
  assert.equal(await page.locator(".entry-row.expanded .entry-seal svg rect[fill='#D4A84B']").count(), 1);
  await screenshot(page, "expanded.png");
  await page.click(".entry-row.expanded .pencil");
  const at = await pointOf(page, "the", 1);
  await page.mouse.click(at.x, at.y);
  const input = page.locator(".word-edit-input");
  assert.equal(await input.inputValue(), "the");
  await input.fill("a");
  const sent = page.waitForResponse((r) => r.url().endsWith("/hand"));
  await input.press("Enter");
  assert.equal((await sent).status(), 200);
  assert.deepEqual(hands, [{ tier: "t1_transcript", corrected_body: "the cat saw a dog" }]);
  assert.equal(await page.textContent(".entry-row.expanded .word-corrected"), "a");
  assert.equal(await row(page, uuid(1)).locator(".body-preview").textContent(), "the cat saw a dog");
  const stored = await (await detail(uuid(1))).json();
  assert.equal(stored.tiers.t1_transcript.body, "the cat saw a dog");
  assert.equal(stored.body_tier_pin, "t1_pellan");

  // "5%" is rendered from "5\%": the raw body has no such text to replace.
  await expand(page, uuid(2));
  await page.click(".entry-row.expanded .pencil");
  const pct = await pointOf(page, "5%", 0);
  await page.mouse.click(pct.x, pct.y);
  await page.locator(".word-edit-input").fill("6%");
  await page.locator(".word-edit-input").press("Enter");
  assert.equal(await page.textContent(".entry-row.expanded .panel-message"), "couldn't place that edit \u2014 try again");
  await page.waitForTimeout(300);
  assert.equal(hands.length, 1);
  assert.equal((await (await detail(uuid(2))).json()).tiers.t1_transcript.body, "rate 5\\% now");
  await page.close();
});

async function standInGestures(page) {
  const calls = [];
  const record = (name, answer, status = 200) => async (route) => {
    const body = route.request().postData();
    calls.push([name, route.request().url().split("/entries/")[1], body ? JSON.parse(body) : null]);
    if (status === 204) return route.fulfill({ status: 204 });
    return route.fulfill({ status, json: answer(body ? JSON.parse(body) : {}) });
  };
  const stood = {
    star: await standInWhileMissing(page, studio, "PATCH", "/entries/*/star", record("star", (b) => ({ star: b.value }))),
    watch: await standInWhileMissing(page, studio, "PATCH", "/entries/*/watch",
      record("watch", (b) => ({ watch_state: b.action === "stand_down" ? "stood_down" : "on_watch" }))),
    strike: await standInWhileMissing(page, studio, "DELETE", "/entries/*", record("strike", null, 204)),
  };
  return { calls, stood };
}

test("star, stand down, confirm transcript and strike change the row in place and the studio", async () => {
  const page = await openPage("/", async (p) => {
    Object.assign(p, await standInGestures(p));
  });
  const { calls, stood } = page;
  const first = row(page, uuid(1));

  await first.locator(".star-tab").click();
  await page.waitForSelector(`.entry-row[data-entry-uuid="${uuid(1)}"].starred .star-tab.star-active`);
  if (stood.star) assert.deepEqual(calls.shift(), ["star", uuid(1) + "/star", { value: true }]);
  else {
    // The detail carries no star; the list's projection does.
    const listed = await (await studio.fetch("/entries?limit=200", { headers: { Accept: "application/json" } })).json();
    assert.equal(listed.entries.find((e) => e.uuid === uuid(1))?.star, true);
  }

  await first.locator(".nub").click();
  assert.equal(await first.getAttribute("data-bay"), "ladder");
  await first.locator(".rung.confirm").click();
  await page.waitForSelector(`.entry-row[data-entry-uuid="${uuid(1)}"] .rung.unconfirm`);
  assert.equal(await first.locator(".rung-readout").first().textContent(), "transcript confirmed");
  assert.equal(await first.getAttribute("data-bay"), "ladder");  // the drawer stays open
  assert.equal((await (await detail(uuid(1))).json()).tiers.t1_transcript.approval.state, "confirmed");

  // Strike arms first, then strikes.
  const second = row(page, uuid(2));
  await second.locator(".nub").click();
  await second.locator(".rung.strike").click();
  assert.equal(await second.locator(".rung.strike .rung-label").textContent(), "SURE?");
  assert.equal(await second.locator(".rung.strike").getAttribute("data-armed"), "true");
  assert.equal(calls.length, 0);
  await second.locator(".rung.strike").click();
  await page.waitForSelector(`.entry-row[data-entry-uuid="${uuid(2)}"]`, { state: "detached" });
  if (stood.strike) assert.deepEqual(calls.shift(), ["strike", uuid(2), null]);
  else assert.equal((await detail(uuid(2))).status, 410);

  // Standing down removes the row from the watch.
  await page.keyboard.press("j");
  assert.equal(await page.getAttribute(".entry-row.kb-focus", "data-entry-uuid"), uuid(1));
  await page.keyboard.press("s");
  await page.waitForSelector(`.entry-row[data-entry-uuid="${uuid(1)}"]`, { state: "detached" });
  if (stood.watch) assert.deepEqual(calls.shift(), ["watch", uuid(1) + "/watch", { action: "stand_down" }]);
  else assert.equal((await (await detail(uuid(1))).json()).watch_state, "stood_down");
  await page.close();
});

test("a new upload appears on the open page through the event stream", async () => {
  let release;
  const uploaded = new Promise((r) => { release = r; });
  let served = false;
  const page = await openPage("/log", async (p) => {
    await standInWhileMissing(p, studio, "GET", "/events", async (route) => {
      if (served) return route.fulfill({ status: 204 });
      served = true;
      const id = await uploaded;
      return route.fulfill({ status: 200, contentType: "text/event-stream", body: `event: new-entry\ndata: ${id}\n\n` });
    });
  });
  const before = await page.locator(".entry-row").count();
  const id = await upload(studio, join(FIXTURES_DIR, "whisper/audio/speech_en.wav"));
  release(id);
  await page.waitForSelector(`.entry-row[data-entry-uuid="${id}"]`, { timeout: 20000 });
  assert.equal((await rowUuids(page))[0], id);
  assert.equal(await page.locator(".entry-row").count(), before);  // still one page of 50
  await page.close();
});

test("the keyboard moves the focus, stars and strikes after arming", async () => {
  const page = await openPage("/log", async (p) => Object.assign(p, await standInGestures(p)));
  await page.keyboard.press("j");
  const ids = await rowUuids(page);
  const focused = () => page.getAttribute(".entry-row.kb-focus", "data-entry-uuid");
  assert.equal(await focused(), ids[0]);
  await page.keyboard.press("j");
  await page.keyboard.press("j");
  assert.equal(await focused(), ids[2]);
  await page.keyboard.press("k");
  assert.equal(await focused(), ids[1]);
  const target = ids[1];
  const starred = await row(page, target).evaluate((r) => r.classList.contains("starred"));
  await page.keyboard.press("f");
  await page.waitForFunction(([id, was]) =>
    document.querySelector(`.entry-row[data-entry-uuid="${id}"]`).classList.contains("starred") !== was, [target, starred]);
  assert.equal(await focused(), target);  // the rebuilt row keeps the focus
  await page.keyboard.press("x");
  assert.equal(await row(page, target).locator(".rung.strike .rung-label").textContent(), "SURE?");
  await page.keyboard.press("x");
  await page.waitForSelector(`.entry-row[data-entry-uuid="${target}"]`, { state: "detached" });
  if (!page.stood.strike) assert.equal((await detail(target)).status, 410);
  await page.close();
});

test("the liveness strip tells a reachable studio from an unreachable one", async () => {
  const page = await openPage("/");
  await page.waitForFunction(() => document.querySelector(".liveness-strip .live-value")?.textContent === "REACHABLE");
  await page.waitForFunction(() => document.querySelectorAll(".liveness-strip .live-value")[2]?.textContent !== "\u2026");
  const values = await page.$$eval(".liveness-strip .live-value", (v) => v.map((x) => x.textContent));
  // An answer without a queue (the status route is not served yet) reads as unknown.
  const status = await studio.fetch("/status", { headers: { Accept: "application/json" } });
  assert.match(values[2], status.status === 501 ? /^UNKNOWN$/ : /^(EMPTY|DRAINING \(\d+\))$/);
  await page.route(/\/(status|pair\/roster)$/, (route) => route.abort("connectionrefused"));
  await page.evaluate(() => window.dispatchEvent(new Event("focus")));
  await page.waitForFunction(() => document.querySelector(".liveness-strip .live-value")?.textContent === "UNREACHABLE");
  assert.deepEqual((await page.$$eval(".liveness-strip .live-value", (v) => v.map((x) => x.textContent))).slice(1),
    ["NOT PAIRED", "UNKNOWN"]);
  await page.close();
});

test("the tag chip bar accepts, removes and adds tags, the set-tag form takes a suggestion, excerpts are marked", async () => {
  const tagged = uuid(10);
  const suggested = uuid(11);
  seedEntries(studio, [
    {
      id: tagged, stardate: hoursAgo(0.2), t1: "call the harbour master about the mooring",
      tag: { suggested_destination: "harbour", tag_state: "suggested", confidence: 0.7 },
      tags: [{ value: "harbour", state: "proposed" }, { value: "errands", state: "accepted", source: "pellan" }],
      enrichments: { action_items: { present: true, items: [
        { id: "a1", text: "call the harbour master", state: "proposed", source: "model", source_excerpt: "Harbour Master" },
        { id: "a2", text: "buy rope", state: "accepted", source: "model", source_excerpt: "words not in the body" },
      ] } },
    },
    { id: suggested, stardate: hoursAgo(0.3), t1: "plant the tulips", tag: { suggested_destination: "home/garden", tag_state: "suggested" } },
  ]);
  for (const destination of ["boats/fleet", "boats/repairs"]) {
    const res = await studio.fetch("/tag-vocabulary/admit", {
      method: "POST", headers: { "Content-Type": "application/json" }, body: JSON.stringify({ destination }),
    });
    assert.equal(res.status, 200);
  }
  const page = await openPage("/log");
  const r = row(page, tagged);

  // The proposed item's excerpt is marked in the body (case aside) and leaves the block.
  await expand(page, tagged);
  const span = page.locator(".entry-row.expanded .panel-body .action-item-span");
  assert.equal(await span.textContent(), "harbour master");
  assert.equal(await span.getAttribute("data-item-id"), "a1");
  assert.match(await span.getAttribute("class"), /\bproposed\b/);
  const block = await page.textContent(".entry-row.expanded .action-items-block");
  assert.ok(block.includes("buy rope") && !block.includes("suggested action item"), block);
  await screenshot(page, "expanded-tags.png");

  const chip = (where, value) => r.locator(`${where} .tag-chip[data-value="${value}"]`);
  await r.locator(".nub").click();
  await chip(".ladder", "harbour").locator(".tag-chip-accept").click();
  await chip(".ladder", "harbour").and(page.locator(".state-accepted")).waitFor();
  assert.equal(await chip(".tag-bar", "harbour").getAttribute("class"), "tag-chip state-accepted");
  assert.equal(await r.getAttribute("data-bay"), "ladder");
  await chip(".tag-bar", "errands").locator(".tag-chip-remove").click();
  await chip(".ladder", "errands").waitFor({ state: "detached" });
  assert.equal(await chip(".tag-bar", "errands").count(), 0);

  // Adding: the suggestions leave out the entry's tags; the arrows move the highlight round.
  await r.locator(".ladder .tag-chip-add").click();
  const input = r.locator(".ladder .tag-add-form input");
  assert.equal(await input.getAttribute("placeholder"), "enter tag\u2026");
  await input.pressSequentially("BOATS");
  await r.locator(".ladder .tag-suggestion.lit").waitFor();
  const offered = await r.locator(".ladder .tag-suggestion").allTextContents();
  assert.deepEqual([...offered].sort(), ["boats/fleet", "boats/repairs"]);
  await input.press("ArrowDown");
  await input.press("ArrowDown");
  await input.press("ArrowDown");
  const lit = await r.locator(".ladder .tag-suggestion.lit").textContent();
  assert.equal(lit, offered[1]);
  await input.press("Enter");
  await chip(".ladder", lit).and(page.locator(".state-manually_tagged")).waitFor();
  const stored = (await (await detail(tagged)).json()).tags.map((t) => [t.value, t.state]).sort();
  assert.deepEqual(stored, [[lit, "manually_tagged"], ["harbour", "accepted"]]);

  // The set-tag form starts from the suggestion, selected, and Enter takes the highlighted one.
  const s = row(page, suggested);
  await s.locator(".nub").click();
  await s.locator(".rung.set_tag").click();
  const dest = s.locator(".set-tag-form input");
  assert.equal(await dest.inputValue(), "home/garden");
  await dest.pressSequentially("fle");
  assert.equal(await dest.inputValue(), "fle");
  // The vocabulary may still be on its way when the typing ends; the list is drawn once it lands.
  await s.locator(".tag-suggestion.lit").waitFor();
  assert.deepEqual(await s.locator(".tag-suggestion").allTextContents(), ["boats/fleet"]);
  await dest.press("Enter");
  await page.waitForSelector(`.entry-row[data-entry-uuid="${suggested}"] .tag-pill-trailing.tag-pill-tagged`);
  assert.equal(await s.locator(".tag-pill-trailing").textContent(), "boats/fleet");
  assert.equal(await s.getAttribute("data-bay"), "none");
  const set = await (await detail(suggested)).json();
  assert.deepEqual([set.tag.suggested_destination, set.tag.tag_state, set.compass_state], ["boats/fleet", "manually_tagged", "tagged"]);
  await page.close();
});

test("search results name their day and mark the matched word, even past the preview's lines", async () => {
  const far = "the harbour was quiet and the gulls were loud, ".repeat(8) +
    "then a zeppelin <img src=x onerror=\"window.__planted=1\"> drifted over the pier";
  const found = [
    { id: uuid(700), stardate: hoursAgo(400), t1: far, fts: far, watch_state: "stood_down" },
    { id: uuid(701), stardate: hoursAgo(900), t1: "two Zeppelins at dawn", fts: "two Zeppelins at dawn", watch_state: "stood_down" },
  ];
  seedEntries(studio, found);
  const page = await openPage("/log?q=zeppelin");
  await page.waitForFunction(() => document.querySelectorAll(".entry-row mark.search-hit").length === 2);
  for (const [e, word] of [[found[0], "zeppelin"], [found[1], "Zeppelins"]]) {
    const r = row(page, e.id);
    assert.equal(await r.locator(".row-date").textContent(), shortDayLabel(e.stardate));
    const mark = r.locator(".body-preview mark.search-hit");
    assert.equal(await mark.textContent(), word);
    // Inside the preview's clamped box, so it is on screen.
    const [m, p] = [await mark.boundingBox(), await r.locator(".body-preview").boundingBox()];
    assert.ok(m.height > 0 && m.y >= p.y && m.y + m.height <= p.y + p.height + 1, JSON.stringify({ m, p }));
  }
  // The far match came from the entry's own text, which goes in as text.
  assert.match(await row(page, found[0].id).locator(".body-preview").textContent(), /zeppelin <img src=x/);
  assert.equal(await page.locator("#entry-list img").count(), 0);
  assert.equal(await page.evaluate(() => window.__planted), undefined);
  await screenshot(page, "search-marked.png");
  await page.close();
});
