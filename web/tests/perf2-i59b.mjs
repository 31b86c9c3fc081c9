import { startStudio, launchBrowser, seedEntries, TOKEN, assetUrl } from "./browser/harness.mjs";
const uuid = (n) => `00000000-0000-4000-8000-${String(n).padStart(12, "0")}`;
const hoursAgo = (h) => new Date(Date.now() - h * 3600e3).toISOString();
const N = Number(process.argv[2] ?? 2000);
const studio = await startStudio();
seedEntries(studio, Array.from({ length: N }, (_, i) => ({ id: uuid(10000 + i), stardate: hoursAgo(1 + i * 3), t1: "bulk memo " + i + " with a few words", watch_state: i < 20 ? null : "stood_down" })));
for (const url of ["/entries", "/entries?count=true", "/entries?watch=on_watch"]) {
  for (let k = 0; k < 2; k++) { const t = performance.now(); const r = await studio.fetch(url, { headers: { Accept: "application/json" } }); await r.text();
  console.log("node fetch", url, (performance.now() - t).toFixed(0), "ms"); }
}
const b = await launchBrowser();
const page = await b.context.newPage();
await page.setExtraHTTPHeaders({ "X-Upload-Token": TOKEN });
await page.route(/\/entries\?|\/entries$/, (r) => r.request().url().includes("count") ? r.continue() : r.fulfill({ json: { entries: [] } }));
await page.goto(studio.base + "/log");
await page.waitForTimeout(1000);
await page.unrouteAll();
const rows = await assetUrl(page, "rows"), seal = await assetUrl(page, "seal");
const res = await page.evaluate(async ([rowsUrl, sealUrl, token]) => {
  const { buildRow } = await import(rowsUrl); const { entrySealSvg } = await import(sealUrl);
  const data = await (await fetch("/entries", { headers: { Accept: "application/json", "X-Upload-Token": token } })).json();
  const out = {};
  let t = performance.now(); for (const e of data.entries) entrySealSvg(e.uuid); out.seal = performance.now() - t;
  t = performance.now(); const built = data.entries.map((e) => buildRow(e)); out.build = performance.now() - t;
  t = performance.now(); const list = document.getElementById("entry-list"); list.append(...built); list.getBoundingClientRect(); out.layout = performance.now() - t;
  t = performance.now(); data.entries.map((e) => buildRow(e)); out.build2 = performance.now() - t;
  return out;
}, [rows, seal, TOKEN]);
console.log(res);
await b.close(); await studio.stop();
