// The first mate view against the real studio: the inbox and its decisions, the open action items
// with paging, what was decided, proposed tags and the vocabulary.
import { test, before, after } from "node:test";
import assert from "node:assert/strict";
import { TOKEN, launchBrowser, screenshot, seedEntries, startStudio } from "./harness.mjs";

let studio, browser;
const uuid = (n) => `00000000-0000-4000-8000-${String(n).padStart(12, "0")}`;
const hoursAgo = (h) => new Date(Date.now() - h * 3600e3).toISOString();
const items = (...list) => ({ action_items: { present: true, items: list } });
const item = (id, text, state, excerpt) => ({ id, text, state, source: "model", source_excerpt: excerpt ?? null });

// The pass routes page by 200 entries, so "load earlier" needs more than that with items.
const OPEN = 205;
before(async () => {
  studio = await startStudio();
  seedEntries(studio, [
    {
      id: uuid(1), stardate: hoursAgo(1), t1: "call the harbour master and buy rope",
      enrichments: items(item("i1", "call the harbour master", "proposed", "harbour master"), item("i2", "buy rope", "proposed")),
    },
    { id: uuid(2), stardate: hoursAgo(2), t1: "the pump leaks", enrichments: items(item("i3", "fix the pump", "proposed")) },
    ...Array.from({ length: OPEN }, (_, i) => ({
      id: uuid(100 + i), stardate: hoursAgo(10 + i), t1: "task " + i, enrichments: items(item("o" + i, "open task " + i, "accepted")),
    })),
    ...Array.from({ length: 7 }, (_, i) => ({
      id: uuid(1000 + i), stardate: hoursAgo(1000 + i), t1: "boat talk " + i,
      tag: { suggested_destination: "boats/new", tag_state: "suggested" },
    })),
    { id: uuid(2000), stardate: hoursAgo(1100), t1: "markup", tag: { suggested_destination: "<b>bold</b>", tag_state: "suggested" } },
  ]);
  browser = await launchBrowser();
});

after(async () => {
  await browser?.close();
  await studio?.stop();
});

async function openView(setup) {
  const page = await browser.context.newPage();
  await page.setExtraHTTPHeaders({ "X-Upload-Token": TOKEN });
  page.on("pageerror", (e) => console.error("page error:", e.message));
  if (setup) await setup(page);
  await page.goto(studio.base + "/first-mate");
  await page.waitForSelector("#fm-verdicts-list > *");
  return page;
}

const itemsOf = async (id) =>
  (await (await studio.fetch("/entries/" + id, { headers: { Accept: "application/json" } })).json()).enrichments.action_items.items;
const stateOf = async (id, itemId) => (await itemsOf(id)).find((i) => i.id === itemId).state;
const section = (page, name) => page.click(`.fm-rail-item[data-section="${name}"]`);

test("the inbox lists proposed items, decisions remove them and recount, and done reopens a denied one", async () => {
  const pending = [];
  const page = await openView((p) => p.on("request", (r) => { if (r.url().includes("/passes/pending")) pending.push(r.url()); }));
  const blocks = page.locator("#fm-verdicts-list .fm-entry");
  assert.equal(await blocks.count(), 2);
  assert.equal(await page.textContent("#fm-verdicts-count"), "2");
  assert.equal(await page.textContent(".elbow-rail-sub"), "inbox");
  const first = page.locator(`.fm-entry[data-entry-uuid="${uuid(1)}"]`);
  assert.equal(await first.locator(".fm-source").getAttribute("href"), "/?focus=" + uuid(1));
  const i1 = first.locator('.fm-item[data-item-id="i1"]');
  assert.deepEqual([await i1.locator(".fm-item-text").textContent(), await i1.locator(".fm-item-kind").textContent(),
    await i1.locator(".fm-excerpt").textContent()], ["call the harbour master", "action items", "harbour master"]);
  await screenshot(page, "first-mate.png");

  await first.locator(".fm-confirm-btn").click();
  await first.locator(".fm-confirm-btn.confirmed").waitFor();
  assert.equal(await first.locator(".fm-confirm-btn").textContent(), "transcript confirmed");

  await i1.locator(".fm-btn-accept").click();
  await i1.waitFor({ state: "detached" });
  assert.equal(await blocks.count(), 2);
  assert.equal(await page.textContent("#fm-verdicts-count"), "2");
  await first.locator('.fm-item[data-item-id="i2"] .fm-btn-deny').click();
  await first.waitFor({ state: "detached" });
  assert.equal(await page.textContent("#fm-verdicts-count"), "1");
  assert.deepEqual([await stateOf(uuid(1), "i1"), await stateOf(uuid(1), "i2")], ["accepted", "denied"]);
  const detail = await (await studio.fetch("/entries/" + uuid(1), { headers: { Accept: "application/json" } })).json();
  assert.equal(detail.tiers.t1_transcript.approval.state, "confirmed");

  await page.click('.fm-item[data-item-id="i3"] .fm-btn-accept');
  await page.waitForSelector("#fm-verdicts-list .fm-empty");
  assert.equal(await page.textContent("#fm-verdicts-list .fm-receipt-text"), "inbox clear");
  assert.equal(await page.textContent("#fm-verdicts-list .fm-empty-line"), "nothing waiting");
  assert.equal(await page.textContent("#fm-verdicts-count"), "");

  await section(page, "log");
  const denied = page.locator('#fm-log-list .fm-loop[data-item-id="i2"]');
  await denied.waitFor();
  assert.deepEqual([await denied.locator(".fm-state").textContent(), await denied.locator("button").textContent()], ["denied", "reopen"]);
  assert.equal(await page.locator("#fm-section-verdicts").isHidden(), true);
  await denied.locator("button").click();
  await page.waitForSelector('#fm-log-list .fm-loop[data-item-id="i2"][data-state="accepted"]');
  assert.equal(await denied.locator("button").textContent(), "deny");
  assert.equal(await stateOf(uuid(1), "i2"), "accepted");

  // Every selection loads its section afresh.
  await section(page, "verdicts");
  await section(page, "verdicts");
  await page.waitForFunction(() => document.querySelector("#fm-verdicts-list .fm-empty"));
  await page.waitForTimeout(200);
  assert.equal(pending.length, 3);
  await page.close();
});

test("open action items page back with load earlier and stand down one", async () => {
  const page = await openView();
  await section(page, "loops");
  const loops = page.locator("#fm-loops-list .fm-loop");
  // The first 200 entries: the inbox test's two (three items it accepted) and 198 seeded ones.
  await page.waitForFunction(() => document.querySelectorAll("#fm-loops-list .fm-loop").length === 201);
  const total = OPEN + 3;
  await page.click("#fm-loops-more");
  await page.waitForFunction((n) => document.querySelectorAll("#fm-loops-list .fm-loop").length === n, total);
  assert.equal(new Set(await loops.evaluateAll((ls) => ls.map((l) => l.dataset.itemId))).size, total);
  assert.equal(await page.locator("#fm-loops-more").count(), 0);
  const last = page.locator('#fm-loops-list .fm-loop[data-item-id="o204"]');
  assert.equal(await last.locator(".fm-source").getAttribute("href"), "/entries/" + uuid(304));
  await last.locator(".fm-btn-complete").click();
  await last.waitFor({ state: "detached" });
  assert.equal(await stateOf(uuid(304), "o204"), "completed");
  await page.close();
});

test("a proposed tag carried by seven entries links five, markup stays text, and tags join the vocabulary", async () => {
  const page = await openView();
  await section(page, "tags");
  await page.waitForSelector("#fm-tags-proposed .fm-proposal");
  const proposals = page.locator("#fm-tags-proposed .fm-proposal");
  assert.equal(await proposals.count(), 2);
  assert.equal(await page.textContent("#fm-tags-count"), "2");
  const boats = proposals.filter({ hasText: "boats/new" });
  assert.equal(await boats.locator(".fm-evidence").textContent(), "new tag boats/new \u2014 no existing tag fit (7 entries)");
  const links = await boats.locator(".fm-evidence-links a").evaluateAll((as) => as.map((a) => a.getAttribute("href")));
  assert.equal(links.length, 5);
  for (const href of links) assert.match(href, /^\/entries\/00000000-0000-4000-8000-00000000100\d$/);
  const markup = proposals.filter({ hasText: "bold" });
  assert.equal(await markup.locator(".dest").textContent(), "<b>bold</b>");
  assert.equal(await markup.locator("b").count(), 0);
  assert.match(await markup.locator(".fm-evidence").textContent(), /\(1 entry\)$/);
  await screenshot(page, "first-mate-tags.png");

  await boats.locator(".fm-btn-accept").click();
  await boats.waitFor({ state: "detached" });
  assert.equal(await page.textContent("#fm-tags-count"), "1");
  await page.waitForSelector('#fm-tags-vocab .fm-tended[data-destination="boats/new"]');

  await page.fill("#fm-tag-add-input", "  harbour/moorings ");
  await page.click("#fm-tag-add button");
  await page.waitForSelector('#fm-tags-vocab .fm-tended[data-destination="harbour/moorings"]');
  assert.equal(await page.inputValue("#fm-tag-add-input"), "");
  const vocabulary = await (await studio.fetch("/tag-vocabulary", { headers: { Accept: "application/json" } })).json();
  assert.deepEqual(vocabulary.vocabulary.map((m) => m.destination).sort(), ["boats/new", "harbour/moorings"]);

  await page.click('#fm-tags-vocab .fm-tended[data-destination="harbour/moorings"] button');
  await page.waitForSelector('#fm-tags-vocab .fm-tended[data-destination="harbour/moorings"]', { state: "detached" });

  await section(page, "sk");
  await page.waitForSelector("#fm-sk-proposals .fm-empty");
  assert.equal(await page.textContent("#fm-sk-proposals .fm-receipt-text"), "nothing to fold in");
  await page.waitForSelector("#fm-sk-tended .fm-empty");
  assert.equal(await page.textContent("#fm-sk-tended .fm-empty-line"), "nothing saved yet");
  await page.close();
});
