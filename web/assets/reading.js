// The reading view of one entry: its stamp, kind, device, audio, and tiers with lit words.
import { authHeaders, studioFetch } from "/app/assets/models.js";
import { fetchEntryTimestamps } from "/app/assets/api.js";
import { el, fullStamp, modeLabel, nameTaskBoxes, wireWordHighlight, wrapTimedWords } from "/app/assets/format.js";

const TIERS = [
  ["t3_structured", "brief"],
  ["t2_punctuated", "entry"],
  ["t1_transcript", "signal"],
];

function uuidFromPath(pathname) {
  const segments = pathname.split("/").filter((s) => s !== "");
  const at = segments.indexOf("entries");
  return at >= 0 && at + 1 < segments.length ? decodeURIComponent(segments[at + 1]) : undefined;
}

function syncedBody(words) {
  const body = el("div", "tier-body transcript-body transcript-synced");
  words.forEach((word, i) => {
    if (i > 0) body.append(" ");
    const span = el("span", "word");
    span.textContent = word.word;
    span.dataset.start = String(word.start);
    span.dataset.end = String(word.end);
    body.append(span);
  });
  return body;
}

async function render(view) {
  const uuid = uuidFromPath(location.pathname);
  if (!uuid) {
    view.textContent = "(no entry)";
    return;
  }
  let detail;
  try {
    const res = await studioFetch("/entries/" + encodeURIComponent(uuid), {
      headers: authHeaders({ Accept: "application/json" }),
    });
    if (!res.ok) throw new Error("status " + res.status);
    detail = await res.json();
  } catch {
    view.textContent = "(failed to load entry)";
    return;
  }
  view.replaceChildren();
  view.dataset.entryUuid = detail.uuid ?? uuid;

  const back = el("a", "nav-back");
  back.href = "/";
  back.textContent = "\u2190 back";
  // Back to the page the reader came from (its search and scroll kept), when it is one of ours.
  let from;
  try {
    from = document.referrer ? new URL(document.referrer) : undefined;
  } catch {
    from = undefined;
  }
  if (from && from.origin === location.origin && from.pathname !== location.pathname) {
    back.href = from.pathname + from.search;
    back.addEventListener("click", (ev) => {
      if (history.length > 1) {
        ev.preventDefault();
        history.back();
      }
    });
  }
  // A block of its own: inside the view's text it would read as a link within prose.
  const nav = el("nav", "reading-nav");
  nav.setAttribute("aria-label", "back");
  nav.append(back);
  view.append(nav);

  const tiers = detail.tiers ?? {};
  const header = el("header", "entry-header");
  const stamp = el("div", "entry-stardate");
  stamp.textContent = detail.stardate ? fullStamp(detail.stardate) : "";
  const mode = el("div", "entry-mode");
  mode.textContent = modeLabel(detail.mode);
  header.append(stamp, mode);
  if (detail.device_callsign) {
    const callsign = el("div", "entry-callsign");
    callsign.textContent = detail.device_callsign;
    header.append(callsign);
  }
  let audio;
  if (tiers.t0_audio?.present) {
    const player = el("div", "audio-player");
    audio = el("audio");
    audio.controls = true;
    audio.preload = "metadata";
    audio.src = "/entries/" + encodeURIComponent(uuid) + "/audio";
    player.append(audio);
    header.append(player);
  }
  view.append(header);

  const shown = TIERS.filter(([key]) => tiers[key]?.present && tiers[key]?.html);
  const timings = tiers.t1_transcript?.present ? await fetchEntryTimestamps(uuid) : undefined;

  if (shown.length > 1) {
    const controls = el("div", "tier-controls");
    shown.forEach(([key, label], i) => {
      const button = el("button", "tier-toggle" + (i === 0 ? " active" : ""));
      button.type = "button";
      button.dataset.tier = key;
      button.textContent = label;
      button.addEventListener("click", () => {
        for (const b of controls.querySelectorAll(".tier-toggle")) b.classList.toggle("active", b === button);
        for (const b of view.querySelectorAll(".tier-body")) b.hidden = b.dataset.tier !== key;
      });
      controls.append(button);
    });
    view.append(controls);
  }

  const body = el("div", "entry-body");
  if (shown.length === 0) {
    const empty = el("p", "entry-empty");
    empty.textContent = "No transcript available yet.";
    body.append(empty);
  }
  shown.forEach(([key], i) => {
    let tierBody;
    if (key === "t1_transcript" && timings) {
      tierBody = syncedBody(timings.words);
    } else {
      tierBody = el("div", "tier-body");
      // The studio renders tier HTML from markdown in safe mode.
      tierBody.innerHTML = tiers[key].html;
      nameTaskBoxes(tierBody);
      // The shown text's own words light up as they are heard, where the timings find them.
      if (timings?.words?.length) wrapTimedWords(tierBody, timings.words);
    }
    tierBody.dataset.tier = key;
    tierBody.hidden = i !== 0;
    body.append(tierBody);
  });
  view.append(body);

  if (audio) wireWordHighlight(audio, () => view.querySelectorAll(".tier-body:not([hidden]) .word"));
  document.dispatchEvent(new Event("entries:rendered"));
}

function start() {
  const view = document.getElementById("reading-view");
  if (view) render(view);
}

if (document.readyState === "loading") document.addEventListener("DOMContentLoaded", start);
else start();
