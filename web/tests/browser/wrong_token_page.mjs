// A page that sends the studio no referrer and no fetch metadata it could tell from curl, in the
// system Chromium: run by the studio's tests as
//   node wrong_token_page.mjs <studio base URL> <address to serve the page from>
// It serves itself from that address (a port of the same machine is the same site), then aims a
// wrong token at the event stream from each form a page can load without asking: an image, a
// script, a prefetch and a preload link, a frame, a no-cors fetch, and a popup opened without a
// referrer. It prints how many of them settled as one JSON line.
import { visitPage } from "./harness.mjs";

const [target, host] = process.argv.slice(2);
const url = (form) => `${target}/events?token=wrong-${form}`;

const page = `<!doctype html><meta name="referrer" content="no-referrer"><title>elsewhere</title>
<a id="popup" href="${url("popup")}" target="_blank" rel="noreferrer">x</a>
<script>
const forms = 7;
let settled = 0;
function one() {
  if (++settled === forms) document.title = "settled " + JSON.stringify({ settled });
}
const load = (element) => {
  element.onload = element.onerror = one;
  document.body.append(element);
};
const img = new Image();
img.src = ${JSON.stringify(url("img"))};
load(img);
const script = document.createElement("script");
script.src = ${JSON.stringify(url("script"))};
load(script);
for (const rel of ["prefetch", "preload"]) {
  const link = document.createElement("link");
  link.rel = rel;
  if (rel === "preload") link.as = "image";
  link.href = ${JSON.stringify(target)} + "/events?token=wrong-" + rel;
  load(link);
}
const frame = document.createElement("iframe");
frame.src = ${JSON.stringify(url("iframe"))};
load(frame);
fetch(${JSON.stringify(url("fetch"))}, { mode: "no-cors", referrerPolicy: "no-referrer" })
  .then(one, one);
</script>`;

await visitPage(page, host, async (tab, context) => {
  const popup = context.waitForEvent("page", { timeout: 30000 });
  await tab.click("#popup");
  const opened = await popup;
  await opened.waitForLoadState("load", { timeout: 30000 });
  // Six forms above and the popup's own navigation.
  await tab.evaluate(() => window.one());
  await tab.waitForFunction(() => document.title.startsWith("settled "), null, { timeout: 60000 });
  console.log((await tab.title()).slice("settled ".length));
});
