// A page of another site in the system Chromium, aimed at a studio: run by the studio's tests as
//   node cross_site_page.mjs <studio base URL> <address to serve the page from> <count>
// It serves itself from that address, then loads `count` images of the event stream with wrong
// tokens, `count` images of a guarded route, `count` event sources with wrong tokens, and follows
// one link to the event stream with a wrong token. It prints what settled as one JSON line.
import { visitPage } from "./harness.mjs";

const [target, host, countText] = process.argv.slice(2);
const count = Number(countText);

const page = `<!doctype html><title>elsewhere</title>
<a id="nav" href="${target}/events?token=wrong-link">x</a>
<script>
const target = ${JSON.stringify(target)};
const count = ${count};
const settled = { images: 0, event_sources: 0 };
let pending = 3 * count;
const one = (kind) => {
  settled[kind] += 1;
  if (--pending === 0) document.title = "settled " + JSON.stringify(settled);
};
for (let i = 0; i < count; ++i) {
  for (const path of ["/events?token=wrong-img-" + i, "/entries"]) {
    const img = new Image();
    img.onload = img.onerror = () => one("images");
    img.src = target + path;
  }
  const source = new EventSource(target + "/events?token=wrong-es-" + i);
  source.onopen = source.onerror = () => { source.close(); one("event_sources"); };
}
</script>`;

await visitPage(page, host, async (tab) => {
  await tab.waitForFunction(() => document.title.startsWith("settled "), null, { timeout: 30000 });
  const settled = JSON.parse((await tab.title()).slice("settled ".length));
  const navigation = tab.waitForNavigation({ timeout: 15000 });
  await tab.click("#nav");
  const followed = await navigation;
  settled.link_status = followed ? followed.status() : 0;
  console.log(JSON.stringify(settled));
});
