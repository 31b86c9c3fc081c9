import { startStudio, launchBrowser, seedEntries, TOKEN } from "./browser/harness.mjs";
const uuid = (n) => `00000000-0000-4000-8000-${String(n).padStart(12, "0")}`;
const hoursAgo = (h) => new Date(Date.now() - h * 3600e3).toISOString();
const N = Number(process.argv[2] ?? 2000);
const studio = await startStudio();
seedEntries(studio, Array.from({ length: N }, (_, i) => ({ id: uuid(10000 + i), stardate: hoursAgo(1 + i * 3), t1: "bulk memo " + i + " with a few words", watch_state: i < 20 ? null : "stood_down" })));
for (const url of ["/entries", "/entries?count=true", "/entries?count=true&watch=on_watch", "/entries?watch=on_watch"]) {
  const t = performance.now(); const r = await studio.fetch(url, { headers: { Accept: "application/json" } }); await r.text();
  console.log("node fetch", url, (performance.now() - t).toFixed(0), "ms");
}
for (let run = 0; run < 3; run++) {
  const b = await launchBrowser();
  const page = await b.context.newPage();
  await page.setViewportSize({ width: 1280, height: 800 });
  await page.addInitScript(() => { new MutationObserver((_, o) => { if (document.querySelector(".entry-row")) { window.__first = performance.now(); o.disconnect(); } }).observe(document, { childList: true, subtree: true }); });
  await page.setExtraHTTPHeaders({ "X-Upload-Token": TOKEN });
  await page.goto(studio.base + "/log");
  await page.waitForFunction(() => window.__first !== undefined);
  const out = await page.evaluate(() => {
    const nav = performance.getEntriesByType("navigation")[0];
    const rows = performance.getEntriesByType("resource").map((e) => [new URL(e.name).pathname.replace(/^\/app\/assets\//, "") + new URL(e.name).search, Math.round(e.startTime), Math.round(e.requestStart), Math.round(e.responseStart), Math.round(e.responseEnd)]);
    return { first: window.__first, nav: [Math.round(nav.requestStart), Math.round(nav.responseStart), Math.round(nav.responseEnd), Math.round(nav.domInteractive), Math.round(nav.domContentLoadedEventEnd)], rows };
  });
  console.log("run", run, "first", out.first.toFixed(0), "nav", out.nav.join(" "));
  if (run === 0 || run === 2) for (const r of out.rows) console.log("   ", r.join("  "));
  await b.close();
}
await studio.stop();
