// A copy plays like the original: two studios seated on each other sync a recorded entry, and the
// player on the copy starts where the speech does, seeks by its scrub bar and lights the word
// being spoken; the copy's audio route answers byte ranges.
import { test, before, after } from "node:test";
import assert from "node:assert/strict";
import { spawnSync } from "node:child_process";
import { copyFileSync, existsSync, readFileSync, statSync, writeFileSync } from "node:fs";
import { randomBytes, randomUUID } from "node:crypto";
import { join } from "node:path";
import { FIXTURES_DIR, TOKEN, launchBrowser, seedEntries, startStudio, waitFor } from "./harness.mjs";

let origin, copy, browser;
const id = randomUUID();
const stardate = new Date(Date.now() - 3600e3).toISOString();
// The recording is 4.9 s long; its speech starts at 1.2 s.
const WORDS = [
  { word: " one", start: 1.2, end: 1.8, probability: 0.9 },
  { word: " two", start: 1.8, end: 2.6, probability: 0.9 },
  { word: " three", start: 2.6, end: 3.4, probability: 0.9 },
  { word: " four", start: 3.4, end: 4.4, probability: 0.9 },
];

function sql(studio, text) {
  const run = spawnSync("sqlite3", [join(studio.root, "voruduv.db")], { input: ".timeout 10000\n" + text + "\n" });
  if (run.status !== 0 || String(run.stderr).trim()) throw new Error("sqlite3 failed: " + run.stderr);
  return String(run.stdout).trim();
}

const studioId = (studio) => readFileSync(join(studio.root, "studio_id.txt"), "utf8").trim();

// Each studio admits the other with a token of its own, as a granted come-aboard leaves them.
function seat(self, other, inbound, outbound) {
  sql(self, "INSERT INTO peers (device_id, node_kind, status, upload_token, outbound_token, peer_base_url, " +
    `paired_at) VALUES ('${studioId(other)}', 'studio', 'active', '${inbound}', '${outbound}', '${other.base}', ` +
    "'2026-05-01T00:00:00+00:00');");
}

function entryDir(studio) {
  const day = stardate.slice(0, 10).split("-");
  return join(studio.root, "entries", String(Number(day[0])), day[1], day[2], id);
}

before(async () => {
  if (!FIXTURES_DIR) throw new Error("OSTRELLE_FIXTURES_DIR is not set");
  const env = { VORUDUV_SYNC_INTERVAL_S: "1" };
  origin = await startStudio({ env });
  copy = await startStudio({ env });
  seedEntries(origin, [{ id, stardate, t1: "one two three four", words: WORDS }]);
  const dir = entryDir(origin);
  copyFileSync(join(FIXTURES_DIR, "whisper/audio/speech_en.wav"), join(dir, "audio.wav"));
  const line = (verb, extra = {}) => JSON.stringify({ id: randomUUID(), ts: stardate, actor: "studio",
    device_id: studioId(origin), verb, ...extra });
  writeFileSync(join(dir, "ledger.jsonl"), line("t1_done", { tier: "t1_transcript" }) + "\n" + line("called_to_watch") + "\n");
  const tiers = JSON.stringify({
    t0_audio: { present: true },
    t1_transcript: { present: true, path: "t1.txt", speech_start_ms: 1200, speech_end_ms: 4400 },
    t2_punctuated: { present: false }, t3_structured: { present: false }, t4_tagged: { present: false },
  });
  const audioPath = join(dir, "audio.wav").slice(origin.root.length + 1);
  sql(origin, `UPDATE entries SET tiers_json = '${tiers}', audio_path = '${audioPath}' WHERE id = '${id}';`);
  const [toCopy, toOrigin] = [randomBytes(32).toString("hex"), randomBytes(32).toString("hex")];
  seat(origin, copy, toOrigin, toCopy);
  seat(copy, origin, toCopy, toOrigin);
  await waitFor(() => existsSync(join(entryDir(copy), "audio.wav")) && existsSync(join(entryDir(copy), "t1.timestamps.json")),
    60000, "the copy's audio and word timings:\n" + copy.log());
  await waitFor(async () => {
    const res = await copy.fetch("/entries/" + id, { headers: { Accept: "application/json" } });
    const body = res.ok ? await res.json() : undefined;
    return body?.tiers?.t0_audio?.present && body?.speech_start_ms === 1200;
  }, 60000, "the copy's entry with its audio and speech bounds:\n" + copy.log());
  browser = await launchBrowser(["--autoplay-policy=no-user-gesture-required"]);
});

after(async () => {
  await browser?.close();
  await copy?.stop();
  await origin?.stop();
});

test("the copy's audio route answers byte ranges, streamed, and says so on every answer", async () => {
  const whole = readFileSync(join(FIXTURES_DIR, "whisper/audio/speech_en.wav"));
  const n = whole.length;
  const cases = [
    { range: undefined, status: 200, contentRange: null, body: whole },
    { range: "bytes=0-", status: 206, contentRange: `bytes 0-${n - 1}/${n}`, body: whole },
    { range: "bytes=100-199", status: 206, contentRange: `bytes 100-199/${n}`, body: whole.subarray(100, 200) },
    { range: "bytes=1000-", status: 206, contentRange: `bytes 1000-${n - 1}/${n}`, body: whole.subarray(1000) },
    { range: "bytes=-500", status: 206, contentRange: `bytes ${n - 500}-${n - 1}/${n}`, body: whole.subarray(n - 500) },
    { range: `bytes=${n}-`, status: 416, contentRange: `bytes */${n}` },
  ];
  for (const c of cases) {
    const res = await copy.fetch("/entries/" + id + "/audio", { headers: c.range ? { Range: c.range } : {} });
    assert.equal(res.status, c.status, c.range);
    assert.equal(res.headers.get("accept-ranges"), "bytes", c.range);
    assert.equal(res.headers.get("content-range"), c.contentRange, c.range);
    const body = Buffer.from(await res.arrayBuffer());
    if (c.body) {
      assert.equal(res.headers.get("content-type"), "audio/wav", c.range);
      assert.ok(body.equals(c.body), c.range);
    }
  }
});

test("the player on the copy starts at the speech, seeks by the scrub bar and lights words", async () => {
  const page = await browser.context.newPage();
  await page.setExtraHTTPHeaders({ "X-Upload-Token": TOKEN });
  page.on("pageerror", (e) => console.error("page error:", e.message));
  await page.goto(copy.base + "/");
  const row = page.locator(`.entry-row[data-entry-uuid="${id}"]`);
  await row.locator(".body-preview").click();
  await page.waitForSelector(".entry-row.expanded .player audio", { state: "attached" });
  await page.waitForSelector(".entry-row.expanded .word");

  // Play starts where the speech does, which only a seekable answer allows.
  await page.$eval(".entry-row.expanded .player audio", (a) =>
    a.addEventListener("playing", () => { window.startedAt = a.currentTime; }, { once: true }));
  await page.click(".entry-row.expanded .play-btn");
  const startedAt = await (await page.waitForFunction(() => window.startedAt, null, { timeout: 20000 })).jsonValue();
  assert.ok(startedAt >= 1.15 && startedAt < 1.6, "playing from " + startedAt);
  const seekable = await page.$eval(".entry-row.expanded .player audio", (a) => [a.seekable.start(0), a.seekable.end(0), a.duration]);
  assert.equal(seekable[0], 0);
  assert.ok(seekable[1] > 4.8, "seekable to " + seekable[1]);
  await page.$eval(".entry-row.expanded .player audio", (a) => a.pause());

  // A press on the scrub bar at the middle of the third word seeks there and lights it.
  const duration = seekable[2];
  const third = WORDS[2];
  const at = (third.start + third.end) / 2;
  const box = await page.locator(".entry-row.expanded .scrub").boundingBox();
  await page.mouse.click(box.x + (at / duration) * box.width, box.y + box.height / 2);
  await page.waitForFunction((t) => Math.abs(document.querySelector(".entry-row.expanded .player audio").currentTime - t) < 0.2,
    at, { timeout: 10000 });
  await page.waitForFunction(() => document.querySelectorAll(".entry-row.expanded .word")[2]?.classList.contains("word-active"),
    null, { timeout: 10000 });
  const lit = await page.$$eval(".entry-row.expanded .word", (els) => els.map((e, i) => (e.classList.contains("word-active") ? i : -1)).filter((i) => i >= 0));
  assert.deepEqual(lit, [2]);
  await page.close();
});
