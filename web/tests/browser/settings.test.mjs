// The settings page in Chromium against the real studio: knobs and saving, the API key, the
// runtime-dependent fields, standing knowledge, both probes, model downloads from a fake hub,
// paired instruments and discovered studios.
import { test, before, after } from "node:test";
import assert from "node:assert/strict";
import { existsSync, statSync } from "node:fs";
import { join } from "node:path";
import {
  FIXTURES_DIR, launchBrowser, screenshot, standInWhileMissing, startFakeChat, startFakeHub, startStudio,
  waitFor, TOKEN,
} from "./harness.mjs";

const API_KEY = "sk-never-shown-4242";
let studio, chat, browser;

before(async () => {
  if (!FIXTURES_DIR) throw new Error("OSTRELLE_FIXTURES_DIR is not set");
  chat = await startFakeChat();
  studio = await startStudio({
    whisperModel: join(FIXTURES_DIR, "whisper/models/tiny64-q5_0.bin"),
    llm: { runtime: `"ollama"`, endpoint: `"${chat.url}"`, model: `"tiny"`, api_key: `"${API_KEY}"`, enabled: "true" },
  });
  browser = await launchBrowser();
});

after(async () => {
  await browser?.close();
  await studio?.stop();
  await chat?.close();
});

async function openSettings(target = studio, { shell = false } = {}) {
  const page = await browser.context.newPage();
  await page.setExtraHTTPHeaders({ "X-Upload-Token": TOKEN });
  if (shell) await page.addInitScript(() => { window.__VORUDUV_SHELL__ = Object.freeze({ program: "voruduv-shell" }); });
  await page.goto(target.base + "/settings");
  await page.waitForSelector("#knobs-section:not([hidden])", { state: "attached" });
  return page;
}

const face = (page, name) => page.click(`.settings-faces .face[data-face="${name}"]`);
const knob = (key) => `.knob-input[data-key="${key}"]`;
const row = (key) => `.settings-knob[data-knob-key="${key}"]`;
const config = async () =>
  Object.fromEntries((await (await studio.fetch("/settings/config", { headers: { Accept: "application/json" } })).json())
    .knobs.map((k) => [k.key, k.value]));

test("the panels, the knob rows and the knobs note, a fleet panel without developer tools; the API key never reaches the page", async () => {
  const page = await openSettings();
  assert.deepEqual(await page.$$eval(".settings-faces .face", (b) => b.map((x) => [x.textContent, x.classList.contains("active")])),
    [["instruments status", true], ["the fleet aboard", false], ["first mate probe", false], ["knobs config", false]]);
  assert.equal(await page.isVisible("#models-section"), true);
  assert.equal(await page.isVisible("#whisper-probe"), true);

  await face(page, "first-mate");
  assert.equal(await page.isVisible("#models-section"), false);
  assert.deepEqual(await page.$$eval(".settings-faces .face.active", (b) => b.map((x) => x.dataset.face)), ["first-mate"]);
  assert.deepEqual(await page.$$eval("#first-mate-knobs .settings-group-head", (h) => h.map((x) => x.textContent)),
    ["capabilities", "connection", "prompt overrides"]);
  assert.equal(await page.textContent(`${row("llm.model")} .knob-name`), "first-mate model");
  assert.equal(await page.textContent(`${row("llm.model")} .knob-key`), "llm.model");
  assert.equal(await page.locator(`${row("llm.model")} .knob-applies-live`).count(), 1);
  assert.equal(await page.locator(`${row("llm.runtime")} .knob-applies-live`).count(), 0);
  assert.equal(await page.getAttribute(knob("llm.api_key"), "type"), "password");
  assert.equal(await page.getAttribute(knob("llm.api_key"), "autocomplete"), "off");
  assert.equal(await page.inputValue(knob("llm.api_key")), "");
  assert.equal(await page.isChecked(knob("llm.enabled")), true);
  assert.deepEqual(await page.$$eval(`${knob("llm.runtime")} option`, (o) => o.map((x) => [x.value, x.textContent, x.disabled])), [
    ["ollama", "ollama", false],
    ["openai", "openai-compatible (mlx / lm studio / vllm)", false],
    ["in-process", "in-process (internal)", false],
  ]);
  // The prompt files are advanced: read-only behind the toggle.
  assert.equal(await page.isVisible(row("llm.t2_prompt_file")), false);
  await page.click("#first-mate-knobs .settings-toggle");
  assert.equal(await page.textContent("#first-mate-knobs .settings-toggle"), "hide advanced (llm internals)");
  assert.equal(await page.textContent(`${row("llm.t2_prompt_file")} .knob-value`), "—");
  assert.equal(await page.textContent(`${row("llm.t2_prompt_file")} .knob-applies-tag`), "advanced");

  await face(page, "knobs");
  assert.deepEqual(await page.$$eval("#knobs-knobs > .settings-group > .settings-group-head", (h) => h.map((x) => x.textContent)),
    ["transcription", "discovery"]);  // the studio group holds no primary knob here
  assert.equal(await page.isVisible(knob("stt.model")), true);
  assert.equal(await page.isVisible(knob("stt.device")), false);
  assert.equal(await page.textContent("#knobs-knobs > .settings-toggle"), "show advanced");
  await page.click("#knobs-knobs > .settings-toggle");
  assert.deepEqual(await page.$$eval(`${knob("stt.device")} option`, (o) => o.map((x) => x.value)), ["auto", "cpu", "cuda", "metal"]);
  assert.equal(await page.inputValue(knob("logging.level")), "info");
  assert.equal(await page.textContent(`${row("data_root")} .knob-value`), studio.root);
  assert.equal(await page.textContent(`${row("data_root")} .knob-applies-tag`), "locked");
  assert.equal(await page.textContent(`${row("http_port")} .knob-value`), String(studio.port));
  assert.equal(await page.locator(`${row("data_root")} .knob-input`).count(), 0);

  // The note says which knobs the page can change, and that advanced and locked ones it cannot.
  const note = await page.textContent("#knobs-section .settings-note");
  assert.match(note, /marked live apply at once, the others after the studio restarts/);
  assert.match(note, /advanced and locked knobs cannot be changed here/);

  // The fleet panel is for the owner: no seal-tuning bench.
  await face(page, "fleet");
  const fleet = await page.textContent('[data-panel="fleet"]');
  assert.doesNotMatch(fleet, /seal workshop|seal_scheme|reshuffle|spec 0109/);
  assert.equal(await page.locator(".seal-cell, #seal-reshuffle").count(), 0);

  // Nowhere on the page, in no field, in no answer the page read.
  assert.equal((await page.content()).includes(API_KEY), false);
  const values = await page.$$eval("input, textarea", (els) => els.map((e) => e.value));
  assert.equal(values.some((v) => v.includes(API_KEY)), false);
  await screenshot(page, "settings-fleet.png");
  await face(page, "knobs");
  await screenshot(page, "settings-knobs.png");
  await face(page, "first-mate");
  await screenshot(page, "settings-first-mate.png");
  await face(page, "instruments");
  await screenshot(page, "settings.png");
  await page.close();
});

test("switching the runtime shows and hides the endpoint, model and key fields", async () => {
  const page = await openSettings();
  await face(page, "first-mate");
  const shown = async () => Promise.all(["llm.endpoint", "llm.model", "llm.api_key"].map((k) => page.isVisible(row(k))));
  assert.deepEqual(await shown(), [true, true, false]);  // ollama, as configured
  await page.selectOption(knob("llm.runtime"), "openai");
  assert.deepEqual(await shown(), [true, true, true]);
  await page.selectOption(knob("llm.runtime"), "in-process");
  assert.deepEqual(await shown(), [false, true, false]);
  await page.selectOption(knob("llm.runtime"), "ollama");
  assert.deepEqual(await shown(), [true, true, false]);
  await page.close();
});

test("saving: a live knob, both panels in one request, a restart knob, nothing changed", async () => {
  const page = await openSettings();
  const patches = [];
  page.on("request", (r) => {
    if (r.method() === "PATCH" && r.url().endsWith("/settings/config")) patches.push(JSON.parse(r.postData()));
  });
  await face(page, "first-mate");
  await page.click("#first-mate-save");
  assert.equal(await page.textContent("#first-mate-status"), "nothing changed.");

  // A live knob.
  await page.fill(knob("llm.model"), "tiny-2");
  await page.click("#first-mate-save");
  await page.waitForSelector("#first-mate-status.ok");
  assert.equal(await page.textContent("#first-mate-status"), "applied.");
  assert.deepEqual(patches.at(-1), { "llm.model": "tiny-2" });
  assert.equal((await config())["llm.model"], "tiny-2");
  await page.click("#first-mate-save");
  assert.equal(await page.textContent("#first-mate-status"), "nothing changed.");

  // A first-mate field changed, then the knobs panel saved: one request with both, mixed.
  await page.fill(knob("llm.context_file"), "/tmp/context.md");
  await face(page, "knobs");
  await page.fill(knob("stt.model"), "models/other.bin");
  await page.fill(knob("stt.language"), "en");
  await page.click("#knobs-save");
  await page.waitForSelector("#knobs-status.ok");
  assert.equal(await page.textContent("#knobs-status"), "applied. restart the studio to apply: stt.model.");
  assert.deepEqual(patches.at(-1), { "llm.context_file": "/tmp/context.md", "stt.model": "models/other.bin", "stt.language": "en" });

  // Unchecking a box whose value is absent sends nothing; a restart knob alone.
  await face(page, "first-mate");
  await page.check(knob("llm.auto_action_items"));
  await page.uncheck(knob("llm.auto_action_items"));
  await face(page, "knobs");
  await page.click("#knobs-knobs > .settings-toggle");
  await page.selectOption(knob("stt.quantization"), "q5_0");
  await page.click("#knobs-save");
  await page.waitForFunction(() => document.querySelector("#knobs-status").textContent !== "saving…");
  assert.equal(await page.textContent("#knobs-status"), "saved — restart the studio to apply.");
  assert.deepEqual(patches.at(-1), { "stt.quantization": "q5_0" });
  assert.equal((await config())["stt.quantization"], "q5_0");
  assert.equal(patches.length, 3);
  await page.close();

  // Inside the desktop shell's window the restart text names the program; a refusal shows its error.
  const shell = await openSettings(studio, { shell: true });
  await shell.click('.settings-faces .face[data-face="knobs"]');
  await shell.fill(knob("stt.model"), "models/third.bin");
  await shell.click("#knobs-save");
  await shell.waitForSelector("#knobs-status.ok");
  assert.equal(await shell.textContent("#knobs-status"), "saved — quit and relaunch ferrowin to apply.");
  await shell.route(/\/settings\/config$/, (route) => route.request().method() === "PATCH"
    ? route.fulfill({ status: 422, json: { error: "key 'x' is not editable via the settings API" } })
    : route.fallback());
  await shell.fill(knob("stt.model"), "models/fourth.bin");
  await shell.click("#knobs-save");
  await shell.waitForSelector("#knobs-status.error");
  assert.equal(await shell.textContent("#knobs-status"), "not saved: key 'x' is not editable via the settings API");
  assert.equal(await shell.isDisabled("#knobs-save"), false);
  await shell.unroute(/\/settings\/config$/);
  await shell.route(/\/settings\/config$/, (route) => route.request().method() === "PATCH" ? route.abort() : route.fallback());
  await shell.click("#knobs-save");
  await waitFor(async () => (await shell.textContent("#knobs-status")) === "could not reach the studio.", 5000, "the network failure");
  assert.equal(await shell.getAttribute("#knobs-status", "class"), "settings-status error");
  await shell.close();
});

test("standing knowledge saves only a changed text and reads it back", async () => {
  let page = await openSettings();
  await face(page, "first-mate");
  const save = '.overlay-save[data-overlay="tagging"]';
  assert.equal(await page.isDisabled(save), true);
  await page.fill("#overlay-tagging", "work: anything about the shop");
  assert.equal(await page.isDisabled(save), false);
  await page.fill("#overlay-tagging", "");
  assert.equal(await page.isDisabled(save), true);
  await page.fill("#overlay-tagging", "work: anything about the shop");
  await page.click(save);
  await page.waitForSelector('.overlay-status[data-overlay="tagging"].ok');
  assert.equal(await page.textContent('.overlay-status[data-overlay="tagging"]'), "saved · next entry");
  assert.equal(await page.isDisabled(save), true);
  await page.close();

  page = await openSettings();
  await page.waitForFunction(() => document.querySelector("#overlay-tagging").value !== "");
  assert.equal(await page.inputValue("#overlay-tagging"), "work: anything about the shop");
  assert.equal(await page.inputValue("#overlay-action-items"), "");
  await page.close();
});

test("the speech probe runs the fixture model and shows its transcript or its error", async () => {
  const page = await openSettings();
  const answer = page.waitForResponse((r) => r.url().endsWith("/settings/probe/whisper"), { timeout: 300000 });
  await page.click('.probe-clip[data-clip="varrowen"]');
  assert.equal(await page.textContent("#whisper-probe-status"), "running whisper on varrowen (first 30 s)…");
  assert.equal(await page.isDisabled('.probe-clip[data-clip="quenlo"]'), true);
  const res = await answer;
  const body = await res.json();
  await page.waitForFunction(() => !document.querySelector(".probe-clip").disabled);
  if (res.ok) {
    assert.equal(await page.textContent("#whisper-probe-status"), "language: " + (body.language ?? ""));
    assert.equal(await page.textContent("#whisper-probe-result"), body.transcript || "(empty transcript)");
    assert.equal(await page.isVisible("#whisper-probe-result"), true);
  } else {
    assert.equal(await page.textContent("#whisper-probe-status"), "error: " + body.error);
    assert.equal(await page.isVisible("#whisper-probe-result"), false);
  }
  assert.ok(res.ok, "the fixture model should transcribe the clip: " + JSON.stringify(body));
  await page.close();
});

test("the chat probe answers through the fake server and shows a failure as text", async () => {
  const page = await openSettings();
  await face(page, "first-mate");
  const before = chat.requests.length;
  await page.fill("#chat-probe-message", "   ");
  await page.click("#chat-probe-send");
  assert.equal(await page.textContent("#chat-probe-status"), "");
  await page.fill("#chat-probe-message", "<b>status</b> report");
  await page.press("#chat-probe-message", "Control+Enter");
  await page.waitForSelector("#chat-probe-result:not([hidden])");
  assert.equal(await page.textContent("#chat-probe-result"), "aye: <b>status</b> report");
  assert.equal(await page.locator("#chat-probe-result b").count(), 0);
  assert.equal(await page.textContent("#chat-probe-status"), "");
  assert.equal(chat.requests.length, before + 1);

  await page.fill("#chat-probe-message", "fail");
  await page.click("#chat-probe-send");
  await page.waitForSelector("#chat-probe-status.error");
  assert.match(await page.textContent("#chat-probe-status"), /^error: first-mate chat: /);
  assert.equal(await page.isVisible("#chat-probe-result"), false);
  assert.equal(await page.isDisabled("#chat-probe-send"), false);
  await page.close();
});

test("probe answers that are not JSON, and probes that never reach the studio, read as short texts", async () => {
  const page = await openSettings();
  await page.route(/\/settings\/probe\/whisper$/, (route) => route.fulfill({ status: 502, contentType: "text/html", body: "<h1>gateway</h1>" }));
  await page.route(/\/settings\/probe\/first-mate$/, (route) => route.abort());
  await page.click('.probe-clip[data-clip="tibb"]');
  await page.waitForSelector("#whisper-probe-status.error");
  assert.equal(await page.textContent("#whisper-probe-status"), "error: bad JSON");
  assert.equal(await page.isDisabled('.probe-clip[data-clip="tibb"]'), false);
  await face(page, "first-mate");
  await page.fill("#chat-probe-message", "hello");
  await page.click("#chat-probe-send");
  await page.waitForSelector("#chat-probe-status.error");
  assert.match(await page.textContent("#chat-probe-status"), /^network error: /);
  assert.equal(await page.isDisabled("#chat-probe-send"), false);
  await page.close();
});

test("a phone granted in the pairing panel joins the paired instruments, label as text, and is revoked", async () => {
  const deviceId = "3c1d9a2e-5f60-4b7a-9c8d-0e1f2a3b4c5d";
  const label = "<img src=x onerror=alert(1)>";
  const H = { "Content-Type": "application/json", Accept: "application/json" };
  const asked = await studio.fetch("/pair", { method: "POST", headers: H,
    body: JSON.stringify({ schema_version: 1, device_id: deviceId, device_label: label }) });
  assert.equal(asked.status, 202);

  const page = await openSettings();
  await face(page, "fleet");
  await page.waitForSelector("#peers-empty:not([hidden])");
  await page.waitForSelector("#pairing-panel:not([hidden]) .pairing-row");
  assert.equal(await page.textContent(".pairing-label"), label);
  await page.click(".pairing-btn.grant");
  await page.waitForSelector(".pairing-status.ok");
  // The fleet poll brings the new instrument in without a reload.
  await page.waitForSelector("#peers-section .peer-row", { timeout: 15000 });
  assert.equal(await page.isVisible("#peers-empty"), false);
  const peers = await (await studio.fetch("/settings/peers", { headers: H })).json();
  assert.equal(peers.length, 1);
  assert.equal(await page.textContent(".peer-callsign"), peers[0].device_callsign);
  assert.equal(await page.textContent(".peer-label"), label);
  assert.equal(await page.locator("#main-content img").count(), 0);
  // The date in the browser's own time zone, as every time on the pages.
  const pairedDay = await page.evaluate((at) => {
    const d = new Date(at);
    return `${d.getFullYear()}-${String(d.getMonth() + 1).padStart(2, "0")}-${String(d.getDate()).padStart(2, "0")}`;
  }, peers[0].paired_at);
  assert.equal(await page.textContent(".peer-line"), "paired " + pairedDay);
  assert.equal(await page.locator(".peer-seal svg").count(), 1);
  await page.click(".peer-revoke");
  await page.waitForSelector(".peer-row .settings-status.ok");
  assert.equal(await page.textContent(".peer-row .settings-status"), "revoked.");
  await page.waitForSelector("#peers-empty:not([hidden])");
  assert.equal(await page.textContent("#peers-empty"), "no instruments aboard.");
  assert.deepEqual(await (await studio.fetch("/settings/peers", { headers: H })).json(), []);
  await page.close();
});

test("with authentication off the page alone revokes a peer and resets the log; loopback without its key does neither", async () => {
  const open = await startStudio({ requireAuth: false });
  try {
    const H = { "Content-Type": "application/json", Accept: "application/json" };
    const deviceId = "4d2e0b3f-6a71-4c8b-8d9e-1f2a3b4c5d6e";
    const asked = await (await open.fetch("/pair", { method: "POST", headers: H,
      body: JSON.stringify({ schema_version: 1, device_id: deviceId }) })).json();
    assert.equal((await open.fetch(`/pair/pending/${asked.pending_token}/grant`, { method: "POST", headers: H })).status, 200);
    // Loopback alone is no proof: neither the revoke nor a reset goes through.
    assert.equal((await open.fetch("/settings/peers/" + deviceId, { method: "DELETE" })).status, 401);
    assert.equal((await open.fetch("/reset/device", { method: "POST" })).status, 401);

    const page = await browser.context.newPage();
    await page.goto(open.base + "/settings");
    await page.waitForSelector("#knobs-section:not([hidden])", { state: "attached" });
    await face(page, "fleet");
    await page.waitForSelector("#peers-section .peer-row", { timeout: 15000 });
    await page.click(".peer-revoke");
    await page.waitForSelector(".peer-row .settings-status.ok");
    assert.equal(await page.textContent(".peer-row .settings-status"), "revoked.");
    assert.deepEqual(await (await open.fetch("/settings/peers", { headers: H })).json(), []);
    // The key the page holds is what a reset from the studio's pages sends.
    const reset = await page.evaluate(async () => {
      const res = await fetch("/reset/device", { method: "POST", headers: { "X-Page-Key": PAGE_KEY } });
      return { status: res.status, body: await res.json() };
    });
    assert.equal(reset.status, 200);
    assert.equal(reset.body.reset, "device");
    await page.close();
  } finally {
    await open.stop();
  }
});

test("discovered studios: a studio without discovery, then rows with links only for http(s)", async () => {
  let page = await openSettings();
  await face(page, "fleet");
  const own = await (await studio.fetch("/settings/config", { headers: { Accept: "application/json" } })).json();
  await page.waitForFunction((c) => document.querySelector("#fleet-self-callsign").textContent === c, own.studio_callsign);
  assert.equal(await page.locator("#fleet-self-seal svg").count(), 1);
  const probe = await studio.fetch("/come-aboard/discovered", { headers: { Accept: "application/json" } });
  if (probe.status === 501) {
    // No discovery in this studio yet: the list stays away and nothing reads as an error.
    await page.waitForSelector("#peers-section:not([hidden])");
    assert.equal(await page.isVisible("#discovered-block"), false);
    assert.equal(await page.locator("#fleet-section .error").count(), 0);
  }
  await page.close();

  page = await browser.context.newPage();
  await page.setExtraHTTPHeaders({ "X-Upload-Token": TOKEN });
  const studios = [
    { callsign: "<b>both-ways</b>", base_url: "http://127.0.0.1:9001" },
    { callsign: "outbound-only", base_url: "https://127.0.0.1:9002" },
    { callsign: "inbound-only", base_url: "javascript:alert(1)" },
    { callsign: "newcomer", base_url: "http://127.0.0.1:9" },
    { callsign: "granting", base_url: "http://127.0.0.1:9004" },
  ];
  const peerRow = (callsign, outbound, inbound) => ({ device_id: "d-" + callsign, node_kind: "studio",
    device_callsign: callsign, outbound, inbound, paired_at: "2026-03-01T09:00:00Z", last_seen_at: "2026-03-03T18:05:00Z" });
  await page.route(/\/come-aboard\/discovered$/, (route) => route.fulfill({ json: { studios } }));
  await page.route(/\/settings\/peers$/, (route) => route.fulfill({ json: [
    peerRow("<b>both-ways</b>", true, true), peerRow("outbound-only", true, false), peerRow("inbound-only", false, true),
  ] }));
  await page.route(/\/come-aboard\/initiate$/, (route) => {
    const { peer_base_url: url } = JSON.parse(route.request().postData());
    return url === "http://127.0.0.1:9004" ? route.fulfill({ status: 202, json: { status: "pending" } }) : route.fallback();
  });
  await page.goto(studio.base + "/settings");
  await face(page, "fleet");
  await page.waitForSelector("#discovered-block:not([hidden]) .discovered-row");
  const rows = await page.$$eval(".discovered-row", (els) => els.map((li) => ({
    callsign: li.querySelector(".discovered-callsign").textContent,
    link: li.querySelector("a.discovered-url")?.getAttribute("href") ?? null,
    url: li.querySelector(".discovered-url").textContent,
    button: Boolean(li.querySelector(".discovered-bring")),
    line: (li.querySelector(".discovered-line") ?? li.querySelector(".settings-status")).textContent,
  })));
  assert.deepEqual(rows, [
    { callsign: "<b>both-ways</b>", link: "http://127.0.0.1:9001", url: "http://127.0.0.1:9001", button: false,
      line: "aboard — reconciling both ways" },
    { callsign: "outbound-only", link: "https://127.0.0.1:9002", url: "https://127.0.0.1:9002", button: false,
      line: "outbound ✓ · inbound pending — bring this studio aboard from outbound-only" },
    { callsign: "inbound-only", link: null, url: "javascript:alert(1)", button: true,
      line: "inbound ✓ · outbound not wired — bring aboard to reconcile both ways" },
    { callsign: "newcomer", link: "http://127.0.0.1:9", url: "http://127.0.0.1:9", button: true, line: "discovered via mDNS" },
    { callsign: "granting", link: "http://127.0.0.1:9004", url: "http://127.0.0.1:9004", button: true, line: "discovered via mDNS" },
  ]);
  assert.equal(await page.locator(".discovered-row b").count(), 0);
  // Paired studios read as studios, with their last sighting.
  const outboundOnly = page.locator(".peer-row", { hasText: "outbound-only" });
  assert.deepEqual(await outboundOnly.locator(".peer-line").allTextContents(),
    ["studio · outbound ✓ · inbound pending", "last seen 2026-03-03"]);
  // This studio has no such peer: the refusal is shown and the button comes back.
  await outboundOnly.locator(".peer-revoke").click();
  await outboundOnly.locator(".settings-status.error").waitFor();
  assert.equal(await outboundOnly.locator(".settings-status").textContent(), "failed: peer not found or not active");
  assert.equal(await outboundOnly.locator(".peer-revoke").isDisabled(), false);

  // The real studio cannot reach that peer: the failure is shown and the button comes back.
  const newcomer = page.locator(".discovered-row", { hasText: "newcomer" });
  await newcomer.locator(".discovered-bring").click();
  await newcomer.locator(".settings-status.error").waitFor();
  assert.match(await newcomer.locator(".settings-status").textContent(), /^failed: /);
  assert.equal(await newcomer.locator(".discovered-bring").isDisabled(), false);

  // A request the peer must still grant keeps the row waiting across the next redraws.
  const granting = page.locator(".discovered-row", { hasText: "granting" });
  await granting.locator(".discovered-bring").click();
  await waitFor(async () => (await granting.locator(".settings-status").textContent()) === "awaiting grant on the peer studio…",
    5000, "the awaiting text");
  await page.waitForTimeout(5500);  // one fleet poll redraws every row
  assert.equal(await granting.locator(".discovered-bring").isDisabled(), true);
  assert.equal(await granting.locator(".settings-status").textContent(), "awaiting grant on the peer studio…");
  await page.close();
});

test("a model download from the hub, followed by polling until ready", async () => {
  const hub = await startFakeHub();
  const fresh = await startStudio({ env: { VORUDUV_SHELL_WHISPER_URL: hub.url + "/ggml-test.bin" } });
  try {
    const page = await openSettings(fresh);
    await page.waitForSelector(".models-download");
    assert.equal(await page.textContent("#models-intro"), "a model hasn't been downloaded yet — it's a one-time download.");
    assert.equal(await page.textContent(".models-download"), "download");
    assert.equal(await page.textContent(".boot-model-state"), "waiting");
    const polls = [];
    page.on("request", (r) => { if (r.url().endsWith("/models/status")) polls.push(Date.now()); });
    await page.click(".models-download");
    await page.waitForFunction(() => document.querySelector("#models-intro").textContent.startsWith("downloading."));
    assert.equal(await page.textContent("#models-intro"), "downloading. you can leave this page — it continues in the studio.");
    assert.equal(await page.locator(".models-download").count(), 0);
    await page.waitForFunction(() => document.querySelector("#models-intro").textContent === "all instruments ready.",
      undefined, { timeout: 60000 });
    assert.equal(await page.textContent(".boot-model-state"), "ready");
    assert.equal(await page.getAttribute(".boot-model", "class"), "boot-model ready");
    assert.equal(await page.locator(".models-download").count(), 0);
    assert.ok(polls.length >= 2, "polled " + polls.length + " times");
    const settled = polls.length;
    await page.waitForTimeout(2500);
    assert.equal(polls.length, settled, "polling stops once nothing downloads");
    assert.equal(hub.gets, 1);
    const model = join(fresh.root, "models", "ggml-test.bin");
    assert.ok(existsSync(model));
    assert.equal(statSync(model).size, 3000000);
    await page.close();
  } finally {
    await fresh.stop();
    await hub.close();
  }
});
