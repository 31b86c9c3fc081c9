// The engine room against the real studio: the persisted feed with its descriptions, the live
// marker, an upload's activity arriving live, and "load older".
import { test, before, after } from "node:test";
import assert from "node:assert/strict";
import { spawnSync } from "node:child_process";
import { join } from "node:path";
import { FIXTURES_DIR, TOKEN, launchBrowser, screenshot, startStudio, upload } from "./harness.mjs";

let studio, browser;
const SEEDED = 120;
const now = Date.now();

// Row n (1 = oldest) happened (SEEDED + 1 - n) × 90 s ago; a few kinds with their details.
function seedFeed() {
  const kinds = [["tier-complete", "T3"], ["job-stalled", "clean_t2|3"], ["fleet-synced", null], ["tier-complete", "t1"]];
  const lines = [];
  for (let n = 1; n <= SEEDED; n++) {
    const [kind, detail] = kinds[(SEEDED - n) % kinds.length];
    const uuid = `00000000-0000-4000-8000-${String(n).padStart(12, "0")}`;
    lines.push("INSERT INTO activity_log (id, at, kind, uuid, detail) VALUES " +
      `(${n}, ${now - (SEEDED + 1 - n) * 90000}, '${kind}', '${uuid}', ${detail ? `'${detail}'` : "NULL"});`);
  }
  const run = spawnSync("sqlite3", [join(studio.root, "voruduv.db")], { input: lines.join("\n") + "\n" });
  if (run.status !== 0 || String(run.stderr).trim()) throw new Error("seeding failed: " + run.stderr);
}

before(async () => {
  studio = await startStudio();
  seedFeed();
  browser = await launchBrowser();
});

after(async () => {
  await browser?.close();
  await studio?.stop();
});

test("the engine room describes the feed, shows an upload live and pages back with load older", async () => {
  const page = await browser.context.newPage();
  await page.setExtraHTTPHeaders({ "X-Upload-Token": TOKEN });
  page.on("pageerror", (e) => console.error("page error:", e.message));
  await page.goto(studio.base + "/engine-room");
  await page.waitForSelector(".er-row");
  const rows = page.locator(".er-list .er-row");
  assert.equal(await rows.count(), 100);
  assert.equal(await page.isVisible(".er-load-older"), true);
  assert.equal(await page.isHidden(".er-empty"), true);
  assert.equal(await page.textContent(".er-sub"), "what the studio is doing \u2014 newest first");
  assert.deepEqual(await page.$$eval(".faces .face.active", (fs) => fs.map((f) => f.dataset.face)), ["log", "engine-room"]);

  // The newest seeded rows, one of each kind.
  const line = (i) => rows.nth(i).locator(".er-line").textContent();
  assert.equal(await line(0), "structured T3");
  assert.equal(await rows.nth(0).locator(".er-tier").getAttribute("title"), "T3 \u2014 structure \u2014 paragraphs, headings, lists");
  assert.match(await rows.nth(0).locator(".er-time").textContent(), /^2m ago · /);
  assert.equal(await line(1), "CLEAN_T2 stalled after 3 tries");
  assert.equal(await line(2), "fleet sync");
  assert.equal(await rows.nth(2).getAttribute("data-origin"), "fleet");
  assert.equal(await line(3), "transcribed T1");
  assert.equal(await rows.nth(0).locator(".er-from").textContent(), "\u00b7");
  assert.equal(await rows.nth(0).locator(".er-to .er-device").getAttribute("data-kind"), "studio");
  assert.equal(await rows.nth(0).locator(".er-link").getAttribute("href"), "/entries/00000000-0000-4000-8000-000000000120");

  await page.waitForSelector('.er-live[data-state="live"]');
  assert.equal(await page.textContent(".er-live-text"), "auto-refresh on");
  const id = await upload(studio, join(FIXTURES_DIR, "whisper/audio/speech_en.wav"));
  const arrived = page.locator(`.er-row[data-kind="entry-arrived"]:has(.er-entry[title="${id}"])`);
  await arrived.waitFor({ timeout: 20000 });
  assert.equal(await arrived.locator(".er-line").textContent(), "new capture landed");
  assert.equal(await arrived.locator(".er-from .er-device").getAttribute("data-kind"), "phone");
  assert.equal(await arrived.locator(".er-arrow").textContent(), "\u2192");
  assert.match(await arrived.locator(".er-time").textContent(), /^now · /);
  const order = await rows.evaluateAll((rs, uid) => rs.findIndex((r) => r.querySelector(`.er-entry[title="${uid}"]`)), id);
  const firstSeeded = await rows.evaluateAll((rs) => rs.findIndex((r) => r.querySelector('.er-entry[title="00000000-0000-4000-8000-000000000120"]')));
  assert.ok(order < firstSeeded);
  await screenshot(page, "engine-room.png");

  const live = await rows.count();
  await page.click(".er-load-older");
  await page.waitForFunction((n) => document.querySelectorAll(".er-list .er-row").length === n, live + 20);
  const titles = await rows.evaluateAll((rs) => rs.map((r) => r.querySelector(".er-entry")?.title));
  assert.equal(titles.at(-1), "00000000-0000-4000-8000-000000000001");
  assert.equal(new Set(titles).size, titles.length);
  assert.equal(await page.isHidden(".er-load-older"), true);
  await page.close();
});
