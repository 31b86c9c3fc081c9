// The page frame, the shared modules, the pairing panel, the seals and the reading view's
// shapes, in Chromium against the real studio.
import { test, before, after } from "node:test";
import assert from "node:assert/strict";
import { hostname } from "node:os";
import { entrySealSvg } from "../../assets/seal.js";
import { launchBrowser, screenshot, standInWhileMissing, startStudio, assetUrl, TOKEN } from "./harness.mjs";

const FIXED_UUID = "6f1c0c9e-1111-4222-8333-444455556666";
// The machine's own mDNS name, which the studio answers to; not a loopback name, so Chromium
// treats its origin as insecure (no WebCrypto).
const INSECURE_HOST = `${hostname()}.local`;
let studio, open, browser, ctx;

before(async () => {
  studio = await startStudio();
  open = await startStudio({ requireAuth: false, host: "127.0.0.2" });
  browser = await launchBrowser([`--host-resolver-rules=MAP ${INSECURE_HOST} 127.0.0.2`]);
  ctx = browser.context;
});

after(async () => {
  await browser?.close();
  await studio?.stop();
  await open?.stop();
});

const STANDIN_CONFIG = { studio_callsign: "Ferrous Lantern", studio_device_id: "0d9c8b7a-6f5e-4d3c-8b2a-190817161514" };

// The studio's config as the header reads it, standing in while the settings route is missing.
async function withConfig(page, target = studio, base = target.base) {
  const stood = await standInWhileMissing(page, target, "GET", "/settings/config",
    (route) => route.fulfill({ json: STANDIN_CONFIG }), base);
  if (stood) return STANDIN_CONFIG;
  return (await target.fetch("/settings/config", { headers: { Accept: "application/json" } })).json();
}

async function pageWithToken() {
  const page = await ctx.newPage();
  await page.setExtraHTTPHeaders({ "X-Upload-Token": TOKEN });
  return page;
}

test("the watch shows the header with the local clock, the callsign and the faces", async () => {
  const page = await pageWithToken();
  const config = await withConfig(page);
  await page.goto(studio.base + "/");
  await page.waitForFunction(() => document.querySelector("#studio-callsign")?.textContent !== "");
  assert.equal(await page.textContent(".log-title"), "Ferrowin");
  // The browser's own time zone, as every other time on the pages.
  const clock = await page.textContent("#log-date");
  assert.match(clock, /^\d{4}-\d\d-\d\d \d\d:\d\d$/);
  // The clock was read a moment ago, so a minute may have turned since.
  const minutes = await page.evaluate(() => {
    const p = (n) => String(n).padStart(2, "0");
    return [Date.now(), Date.now() - 60000].map((t) => {
      const d = new Date(t);
      return `${d.getFullYear()}-${p(d.getMonth() + 1)}-${p(d.getDate())} ${p(d.getHours())}:${p(d.getMinutes())}`;
    });
  });
  assert.ok(minutes.includes(clock), `${clock} is neither of ${minutes}`);
  assert.equal(await page.textContent("#studio-callsign"), config.studio_callsign);
  assert.equal(await page.locator("#studio-header-seal svg").count(), 1);
  assert.equal(await page.textContent("#status-mark"), "⚙ settings");
  assert.deepEqual(await page.$$eval(".faces .face.active", (els) => els.map((e) => e.dataset.face)), ["watch"]);
  assert.equal(await page.getAttribute('.face[data-face="watch"]', "aria-current"), "page");
  await screenshot(page, "watch-frame.png");
  // This studio has no speech model: the boot gate offers the download, and skipping closes it.
  await page.waitForSelector("#boot-gate:not([hidden]) .boot-btn-primary");
  assert.equal(await page.textContent(".boot-gate-title"), "preparing the instruments");
  assert.equal(await page.textContent(".boot-btn-primary"), "download");
  assert.ok((await page.textContent(".boot-gate-intro")).startsWith("the studio needs its"));
  await page.click("text=skip for now");
  await page.waitForSelector("#boot-gate[hidden]", { state: "attached" });

  await page.goto(studio.base + "/settings");
  assert.equal(await page.textContent("#status-mark"), "← watch");
  assert.equal(await page.getAttribute("#status-mark", "href"), "/");
  // The engine room keeps the log's tab lit; the page it is stays the current one.
  await page.goto(studio.base + "/engine-room");
  assert.deepEqual(await page.$$eval(".faces .face.active", (els) => els.map((e) => e.dataset.face)),
    ["log", "engine-room"]);
  assert.deepEqual(await page.$$eval('.faces .face[aria-current="page"]', (els) => els.map((e) => e.dataset.face)),
    ["engine-room"]);
  await page.close();
});

test("the token rides on every request, and is absent when the page has none", async () => {
  // Only the page itself is asked for with the token, as a client that opens it does; every
  // request after that carries the token the page was given, the first list page included.
  const withToken = await ctx.newPage();
  await withToken.route((u) => u.pathname === "/", (r) =>
    r.continue({ headers: { ...r.request().headers(), "x-upload-token": TOKEN } }));
  await withConfig(withToken);
  const seen = [];
  withToken.on("request", (r) => {
    if (["fetch", "xhr"].includes(r.resourceType())) seen.push(new URL(r.url()).pathname + " " + r.headers()["x-upload-token"]);
  });
  await withToken.goto(studio.base + "/");
  await withToken.waitForFunction(() => document.querySelector("#studio-callsign")?.textContent !== "");
  await withToken.waitForSelector("#entry-list > li");
  const models = await assetUrl(withToken, "models");
  assert.equal(await withToken.evaluate(async (u) => (await import(u)).eventsUrl(), models),
    "/events?token=" + encodeURIComponent(TOKEN));
  assert.ok(seen.some((t) => t.startsWith("/entries ")), JSON.stringify(seen));
  assert.ok(seen.every((t) => t.endsWith(" " + TOKEN)), JSON.stringify(seen));
  await withToken.close();

  const page = await ctx.newPage();
  await withConfig(page, open);
  const bare = [];
  page.on("request", (r) => {
    if (["fetch", "xhr"].includes(r.resourceType())) bare.push(r.headers()["x-upload-token"]);
  });
  await page.goto(open.base + "/");
  await page.waitForFunction(() => document.querySelector("#studio-callsign")?.textContent !== "");
  assert.ok(bare.length >= 1 && bare.every((t) => t === undefined));
  assert.equal(await page.evaluate(async (u) => (await import(u)).eventsUrl(), await assetUrl(page, "models")), "/events");
  await page.close();
});

test("the model list writes sizes in decimal units with the fill", async () => {
  const page = await pageWithToken();
  await page.goto(studio.base + "/");
  const models = await assetUrl(page, "models");
  const items = await page.evaluate(async (u) => {
    const { renderModelList } = await import(u);
    const list = document.createElement("ul");
    renderModelList(list, [
      { class: "whisper", state: "downloading", done: 1500000, total: 3000000000 },
      { name: "gemma", state: "ready" },
      { state: "failed", error: "disk full" },
      { state: "queued" },
    ]);
    return [...list.children].map((li) => [li.className, li.querySelector(".boot-model-name").textContent,
      li.querySelector(".boot-model-state").textContent, li.querySelector(".boot-progress-fill").style.width]);
  }, models);
  assert.deepEqual(items, [
    ["boot-model", "whisper", "downloading 2 MB / 3.0 GB", "0.05%"],
    ["boot-model ready", "gemma", "ready", "100%"],
    ["boot-model failed", "model", "disk full", "0%"],
    ["boot-model", "model", "waiting", "0%"],
  ]);
  await page.close();
});

test("the pairing panel shows a device label as text and grants one request at a time", async () => {
  const page = await pageWithToken();
  const label = "<img src=x onerror=alert(1)>";
  const request = {
    pending_token: "pt-1",
    device_id: "3c1d9a2e-5f60-4b7a-9c8d-0e1f2a3b4c5d",
    device_callsign: "Kestrel Nine",
    device_label: label,
    requested_at: "2026-03-03T18:05:00Z",
  };
  let pending = [request];
  let grants = 0;
  const stood = await standInWhileMissing(page, studio, "GET", "/pair/pending", (route) =>
    route.fulfill({ json: { items: pending } }));
  if (stood) {
    await standInWhileMissing(page, studio, "POST", "/pair/pending/*/grant", (route) => {
      grants++;
      pending = [];
      return route.fulfill({ json: { status: "granted" } });
    });
  } else {
    const res = await studio.fetch("/pair", {
      method: "POST",
      headers: { "Content-Type": "application/json" },
      body: JSON.stringify({ schema_version: 1, device_id: request.device_id, device_label: label }),
    });
    assert.equal(res.status, 202);
  }
  const dialogs = [];
  page.on("dialog", (d) => {
    dialogs.push(d.message());
    d.dismiss();
  });
  await page.goto(studio.base + "/");
  await page.waitForSelector("#pairing-panel:not([hidden]) .pairing-row");
  assert.equal(await page.textContent(".pairing-heading"), "permission to come aboard");
  assert.equal(await page.textContent(".pairing-label"), label);
  assert.equal(await page.locator("#pairing-panel img").count(), 0);
  assert.equal(await page.locator(".pairing-seal svg").count(), 1);
  if (stood) assert.equal(await page.textContent(".pairing-when"), "requested 2026-03-03 18:05 UTC");
  await page.click(".pairing-btn.grant");
  await page.waitForSelector(".pairing-status.ok");
  assert.equal(await page.textContent(".pairing-status"), "aboard.");
  await page.waitForSelector("#pairing-panel[hidden]", { state: "attached" });
  if (stood) assert.equal(grants, 1);
  assert.deepEqual(dialogs, []);
  await page.close();
});

test("a pairing answer as a bare array renders the same rows; a refusal shows the error", async () => {
  const page = await pageWithToken();
  const stood = await standInWhileMissing(page, studio, "GET", "/pair/pending", (route) =>
    route.fulfill({ json: [{ pending_token: "pt-2", device_id: "d2", device_callsign: "Wren Four" }] }));
  if (!stood) return;  // the real route is covered by the test above
  await standInWhileMissing(page, studio, "POST", "/pair/pending/*/refuse", (route) =>
    route.fulfill({ status: 409, json: { error: "already decided" } }));
  await page.goto(studio.base + "/");
  await page.waitForSelector(".pairing-row");
  assert.equal(await page.textContent(".pairing-callsign"), "Wren Four");
  assert.equal(await page.locator(".pairing-label").count(), 0);
  assert.equal(await page.textContent(".pairing-when"), "");
  await page.click(".pairing-btn.refuse");
  await page.waitForSelector(".pairing-status.error");
  assert.equal(await page.textContent(".pairing-status"), "failed: already decided");
  assert.equal(await page.isDisabled(".pairing-btn.refuse"), false);
  await page.close();
});

test("the entry seal is byte-identical in Node and Chromium, also without WebCrypto", async () => {
  const expected = entrySealSvg(FIXED_UUID);
  const page = await pageWithToken();
  await page.goto(studio.base + "/");
  const seal = await assetUrl(page, "seal");
  assert.equal(await page.evaluate(async ([u, id]) => (await import(u)).entrySealSvg(id), [seal, FIXED_UUID]), expected);
  await page.close();

  const insecure = await ctx.newPage();
  await withConfig(insecure, open, `http://${INSECURE_HOST}:${open.port}`);
  await insecure.goto(`http://${INSECURE_HOST}:${open.port}/`);
  await insecure.waitForSelector("#studio-header-seal svg");
  assert.equal(await insecure.evaluate(() => window.isSecureContext), false);
  assert.equal(await insecure.evaluate(() => typeof crypto.subtle), "undefined");
  const insecureSeal = await assetUrl(insecure, "seal");
  assert.equal(await insecure.evaluate(async ([u, id]) => (await import(u)).entrySealSvg(id), [insecureSeal, FIXED_UUID]), expected);
  await insecure.close();
});

// Reading-view shapes from crafted details; the real entry is in reading.test.mjs.
async function readingView(detail, timings) {
  const page = await pageWithToken();
  await page.route(/\/entries\/[^/]+(\/timestamps)?$/, (route) => {
    const req = route.request();
    if (req.resourceType() === "document") return route.fallback();
    if (req.url().endsWith("/timestamps")) {
      return timings ? route.fulfill({ json: timings }) : route.fulfill({ status: 404, json: { error: "no" } });
    }
    return detail ? route.fulfill({ json: detail }) : route.fulfill({ status: 500, json: { error: "x" } });
  });
  await page.goto(studio.base + "/entries/" + FIXED_UUID);
  return page;
}

const tier = (present, html, body = "") => ({ present, html, body });

test("the reading view's tier shapes", async () => {
  // Only T1, without HTML: the empty text, and the audio still shows.
  let page = await readingView({
    uuid: FIXED_UUID, stardate: "2026-03-03T18:05:00Z", mode: "note",
    tiers: { t0_audio: { present: true }, t1_transcript: tier(true, null), t2_punctuated: tier(false, null), t3_structured: tier(false, null) },
  });
  await page.waitForSelector(".entry-body");
  assert.equal(await page.textContent(".entry-body"), "No transcript available yet.");
  assert.equal(await page.getAttribute(".audio-player audio", "preload"), "metadata");
  assert.equal(await page.textContent(".entry-mode"), "note");
  assert.equal(await page.locator(".entry-callsign").count(), 0);
  await page.close();

  // T3 and T1: opens on the brief, two toggles; without timings T1 is its HTML.
  page = await readingView({
    uuid: FIXED_UUID, stardate: "2026-03-03T18:05:00Z", mode: "thoughts", device_callsign: "Kestrel",
    tiers: { t0_audio: { present: false }, t1_transcript: tier(true, "<p>raw words</p>"), t2_punctuated: tier(false, null), t3_structured: tier(true, "<h1>Brief</h1>") },
  });
  await page.waitForSelector(".tier-controls");
  assert.deepEqual(await page.$$eval(".tier-toggle", (b) => b.map((x) => [x.textContent, x.dataset.tier, x.classList.contains("active")])),
    [["brief", "t3_structured", true], ["signal", "t1_transcript", false]]);
  assert.equal(await page.isVisible('.tier-body[data-tier="t3_structured"]'), true);
  assert.equal(await page.isVisible('.tier-body[data-tier="t1_transcript"]'), false);
  assert.equal(await page.locator(".audio-player").count(), 0);
  await page.click('.tier-toggle[data-tier="t1_transcript"]');
  assert.equal(await page.isVisible('.tier-body[data-tier="t3_structured"]'), false);
  assert.equal(await page.innerHTML('.tier-body[data-tier="t1_transcript"]'), "<p>raw words</p>");
  assert.equal(await page.locator(".word").count(), 0);
  await page.close();

  // A failing detail.
  page = await readingView(undefined);
  await page.waitForFunction(() => document.querySelector("#reading-view").textContent !== "");
  assert.equal(await page.textContent("#reading-view"), "(failed to load entry)");
  await page.close();
});

test("timed words are wrapped inside rendered markup and lit one at a time", async () => {
  const page = await pageWithToken();
  await page.goto(studio.base + "/");
  const format = await assetUrl(page, "format");
  const result = await page.evaluate(async (u) => {
    const { wrapTimedWords, highlightWord } = await import(u);
    const root = document.createElement("div");
    root.innerHTML = "<p>So, don't <em>go there</em> xyzzy now.</p><p>solo</p>";
    const words = ["so", "don't", "go", "there", "now"].map((word, i) => ({ word, start: i, end: i + 1 }));
    wrapTimedWords(root, words);
    const spans = [...root.querySelectorAll(".word")];
    highlightWord(spans, 2.5);
    const lit = spans.filter((s) => s.classList.contains("word-active")).map((s) => s.textContent);
    highlightWord(spans, Infinity);
    return { html: root.innerHTML, lit, after: root.querySelectorAll(".word-active").length };
  }, format);
  assert.equal(result.html,
    '<p><span class="word" data-start="0" data-end="1">So,</span> <span class="word" data-start="1" data-end="2">don\'t</span> ' +
    '<em><span class="word" data-start="2" data-end="3">go</span> <span class="word" data-start="3" data-end="4">there</span></em>' +
    ' xyzzy <span class="word" data-start="4" data-end="5">now.</span></p><p>solo</p>');
  assert.deepEqual(result.lit, ["go"]);
  assert.equal(result.after, 0);
  await page.close();
});

// The pages as stored, opened without the studio's token: every request the page makes is
// refused, the way an open tab fares once the owner switches authentication on.
test("a page the studio refuses stops asking at the first 401 and says what the studio wants", async () => {
  const pages = ["/app/index.html", "/app/log/index.html", "/app/first-mate/index.html",
    "/app/settings/index.html", "/app/engine-room/index.html"];
  for (const path of pages) {
    const page = await ctx.newPage();
    const refused = [];
    // Once turned away often enough, the address is locked out: 429 instead of 401.
    page.on("response", (r) => { if ([401, 429].includes(r.status())) refused.push(new URL(r.url()).pathname); });
    page.on("pageerror", (e) => refused.push("page error: " + e.message));
    await page.clock.install();
    await page.goto(studio.base + path);
    await page.waitForSelector(".token-notice");
    // The first round of requests may all be under way before the first answer comes back.
    await page.waitForTimeout(1500);
    const firstRound = refused.length;
    assert.ok(firstRound > 0, path);
    // A minute of the page's timers (the liveness strip every 12 s, the pairing panel every 3 s,
    // the fleet every 5 s), and a few real seconds for the event stream's own retries.
    await page.clock.runFor(65000);
    await page.waitForTimeout(4000);
    assert.deepEqual(refused.slice(firstRound), [], path);
    assert.equal(await page.locator(".token-notice").count(), 1, path);
    const notice = await page.textContent(".token-notice");
    assert.match(notice, /this studio asks for its token/, path);
    assert.match(notice, /upload_token_file/, path);
    assert.match(notice, /X-Upload-Token/, path);
    // The notice is the page's one message: the failed lists and strips are out of sight.
    assert.equal(await page.isVisible("#main-content"), false, path);
    if (path === "/app/index.html") await screenshot(page, "token-refused.png");
    await page.close();
  }
});

test("the icon browsers ask for is there, and an image", async () => {
  const page = await pageWithToken();
  await page.goto(studio.base + "/");
  const icon = await page.evaluate(async () => {
    const res = await fetch("/favicon.ico", { headers: {} });
    const bitmap = await createImageBitmap(await res.blob());
    return { status: res.status, type: res.headers.get("content-type"), width: bitmap.width };
  });
  assert.deepEqual(icon, { status: 200, type: "image/x-icon", width: 32 });
  await page.close();
});
