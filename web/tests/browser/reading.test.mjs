// The reading view of a real entry: uploaded through the upload route and transcribed by the
// fixture speech model.
import { test, before, after } from "node:test";
import assert from "node:assert/strict";
import { readdirSync, readFileSync } from "node:fs";
import { dirname, join } from "node:path";
import { fullStamp, joinTimedTokens } from "../../assets/format.js";
import { FIXTURES_DIR, launchBrowser, screenshot, standInWhileMissing, startStudio, upload, waitFor, TOKEN } from "./harness.mjs";

let studio, browser;

before(async () => {
  if (!FIXTURES_DIR) throw new Error("OSTRELLE_FIXTURES_DIR is not set");
  studio = await startStudio({ whisperModel: join(FIXTURES_DIR, "whisper/models/tiny64-q5_0.bin") });
  browser = await launchBrowser();
});

after(async () => {
  await browser?.close();
  await studio?.stop();
});

test("the reading view shows the stamp, the mode, T1 as timed words and the audio", async () => {
  const stardate = "2026-03-03T18:05:00.000Z";
  const id = await upload(studio, join(FIXTURES_DIR, "whisper/audio/speech_en.wav"), { stardate });
  const detail = await waitFor(async () => {
    const res = await studio.fetch("/entries/" + id, { headers: { Accept: "application/json" } });
    const body = res.ok ? await res.json() : undefined;
    return body?.tiers?.t1_transcript?.present ? body : undefined;
  }, 240000, "the transcription:\n" + studio.log());
  // The timing file as the transcription wrote it; the route serves it unchanged.
  const files = readdirSync(studio.root, { recursive: true }).map((p) => join(studio.root, p));
  const file = files.find((p) => p.endsWith(join(id, "t1.timestamps.json")));
  const recording = files.find((p) => dirname(p).endsWith(id) && /\.(wav|ogg|m4a|mp3|webm|flac)$/.test(p));
  assert.ok(file, "no t1.timestamps.json");
  const timings = JSON.parse(readFileSync(file, "utf8"));
  assert.ok(timings.words.length > 1);

  const page = await browser.context.newPage();
  await page.setExtraHTTPHeaders({ "X-Upload-Token": TOKEN });
  await standInWhileMissing(page, studio, "GET", "/entries/*/timestamps",
    (route) => route.fulfill({ contentType: "application/json", body: readFileSync(file, "utf8") }));
  await standInWhileMissing(page, studio, "GET", "/entries/*/audio",
    (route) => route.fulfill({ contentType: "audio/wav", body: readFileSync(recording) }));
  await page.goto(studio.base + "/entries/" + id);
  await page.waitForSelector(".entry-body");
  assert.equal(await page.getAttribute("#reading-view", "data-entry-uuid"), id);
  assert.equal(await page.textContent(".entry-stardate"), fullStamp(detail.stardate));
  assert.equal(await page.textContent(".entry-mode"), "thought");
  assert.equal(await page.textContent(".nav-back"), "← back");
  assert.equal(await page.locator(".tier-controls").count(), 0);  // only T1 is shown
  const audio = page.locator(".audio-player audio");
  assert.equal(await audio.getAttribute("preload"), "metadata");
  assert.equal(await audio.getAttribute("src"), "/entries/" + id + "/audio");

  const spans = await page.$$eval(".transcript-synced .word", (els) =>
    els.map((e) => [e.textContent, Number(e.dataset.start), Number(e.dataset.end)]));
  // Tokens that continue a word are drawn joined to it.
  const words = joinTimedTokens(timings.words);
  assert.deepEqual(spans, words.map((w) => [w.word, w.start, w.end]));

  // Playback lights the word being spoken, and the end of playback clears it.
  await page.waitForFunction(() => document.querySelector("audio").readyState >= 1, null, { timeout: 20000 });
  // Words are clamped to the audio's length, so a test model's late words may have no span;
  // light the first one that keeps a span.
  const lit = words.findIndex((w) => w.end > w.start);
  assert.ok(lit >= 0, "no word has a span: " + JSON.stringify(words));
  const second = words[lit];
  // The playback position is pinned so the check does not hang on the media pipeline.
  await page.evaluate((t) => {
    const audio = document.querySelector("audio");
    Object.defineProperty(audio, "currentTime", { get: () => t, configurable: true });
    audio.dispatchEvent(new Event("timeupdate"));
  }, (second.start + second.end) / 2);
  await page.waitForSelector(".word.word-active");
  assert.deepEqual(await page.$$eval(".word", (els) => els.map((e, i) => (e.classList.contains("word-active") ? i : -1)).filter((i) => i >= 0)), [lit]);
  await screenshot(page, "reading-view.png");
  await page.evaluate(() => document.querySelector("audio").dispatchEvent(new Event("ended")));
  assert.equal(await page.locator(".word.word-active").count(), 0);
  await page.close();
});
