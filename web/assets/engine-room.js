// The engine room: the studio's activity feed, newest first, then the live activity events.
import { authHeaders, eventsUrl, onTokenRefused, studioFetch } from "/app/assets/models.js";
import { entrySealSvg, deviceSealSvg } from "/app/assets/seal.js";
import { el, clockStamp, clockTime } from "/app/assets/format.js";

const LIVE_KINDS = new Set(["entry-arrived", "tier-complete", "tier-materialized", "fleet-synced", "job-stalled", "log-cleared"]);
const TIERS = {
  T1: ["transcribe \u2014 speech to raw text", "transcribed"],
  T2: ["punctuate \u2014 clean up the raw transcript", "cleaned punctuation"],
  T3: ["structure \u2014 paragraphs, headings, lists", "structured"],
  T4: ["tag & route \u2014 suggest where it belongs", "tagged & routed"],
  "Action items": ["extract the tasks worth tracking", "extracted action items"],
};

function text(tag, className, value) {
  const node = el(tag, className);
  node.textContent = value ?? "";
  return node;
}

export function tierName(detail) {
  if (!detail) return "pass";
  const lower = String(detail).toLowerCase();
  if (["t1", "t2", "t3", "t4"].includes(lower)) return lower.toUpperCase();
  if (lower === "action_items") return "Action items";
  return String(detail).toUpperCase();
}

function tierChip(name) {
  const chip = text("span", "er-tier", name);
  chip.title = TIERS[name] ? name + " \u2014 " + TIERS[name][0] : name;
  return chip;
}

export function age(at, now = Date.now()) {
  const s = Math.max(0, (now - at) / 1000);
  if (s < 5) return "now";
  if (s < 60) return Math.floor(s) + "s ago";
  if (s < 3600) return Math.round(s / 60) + "m ago";
  if (s < 86400) return Math.round(s / 3600) + "h ago";
  return Math.round(s / 86400) + "d ago";
}

function device(ref) {
  const box = el("span", "er-device");
  box.dataset.kind = ref?.node_kind ?? "";
  const seal = el("span", "er-device-seal");
  seal.innerHTML = deviceSealSvg(ref?.node_kind === "studio" ? "studio" : "phone", ref?.device_id ?? "");
  box.append(seal, text("span", "er-callsign", ref?.callsign));
  return box;
}

// The description cell's content: text nodes and tier chips.
function describe(event) {
  const fromStudio = event.source?.node_kind === "studio";
  switch (event.kind) {
    case "entry-arrived":
      return [fromStudio ? "synced in from the fleet" : "new capture landed"];
    case "tier-complete": {
      const name = tierName(event.detail);
      const verb = TIERS[name]?.[1];
      return verb ? [verb + " ", tierChip(name)] : [tierChip(name), " done"];
    }
    case "tier-materialized":
      return ["received ", tierChip(tierName(event.detail)), " from the fleet"];
    case "fleet-synced":
      return [event.detail ? "fleet sync \u00b7 " + event.detail : "fleet sync"];
    case "job-stalled": {
      const [stage, tries] = String(event.detail ?? "").split("|");
      return [tierChip(tierName(stage)), tries ? " stalled after " + tries + " tries" : " stalled"];
    }
    case "log-cleared":
      return [event.detail ? "log cleared (" + event.detail + ")" : "log cleared"];
    default:
      return [String(event.kind ?? "")];
  }
}

export function activityRow(event, now = Date.now()) {
  const li = el("li", "er-row");
  li.dataset.kind = event.kind ?? "";
  if (event.kind === "fleet-synced" || event.kind === "tier-materialized" || event.source?.node_kind === "studio") {
    li.dataset.origin = "fleet";
  }
  const when = new Date(event.at);
  const time = text("span", "er-time",
    age(event.at, now) + " \u00b7 " + clockTime(when));
  time.title = clockStamp(when);
  const from = el("span", "er-from");
  if (event.source) from.append(device(event.source));
  else from.textContent = "\u00b7";
  const arrow = text("span", "er-arrow", event.source ? "\u2192" : "");
  const to = el("span", "er-to");
  to.append(device(event.dest));
  const entry = el("span", "er-entry");
  const link = el("span", "er-link-cell");
  if (event.uuid) {
    entry.innerHTML = entrySealSvg(event.uuid);
    entry.title = event.uuid;
    const a = text("a", "er-link", "open");
    a.href = "/entries/" + encodeURIComponent(event.uuid);
    link.append(a);
  }
  const line = el("span", "er-line");
  line.append(...describe(event));
  li.append(time, from, arrow, to, entry, line, link);
  return li;
}

function start(root) {
  const sub = text("p", "er-sub", "what the studio is doing \u2014 newest first");
  const live = el("div", "er-live");
  live.dataset.state = "connecting";
  const liveText = text("span", "er-live-text", "connecting");
  live.append(text("span", "er-live-dot", "\u25cf"), " ", liveText);
  const emptyText = text("p", "er-empty", "The studio is quiet. Nothing has run yet.");
  emptyText.hidden = true;
  const list = el("ul", "er-list");
  const older = text("button", "er-load-older", "load older");
  older.type = "button";
  older.hidden = true;
  root.replaceChildren(sub, live, emptyText, list, older);

  let nextBefore = null;
  const page = async (before) => {
    const res = await studioFetch("/feed" + (before === undefined ? "" : "?before=" + encodeURIComponent(before)),
      { headers: authHeaders({ Accept: "application/json" }) });
    if (!res.ok) throw new Error("feed " + res.status);
    return res.json();
  };
  const remember = (data) => {
    nextBefore = data.next_before ?? null;
    older.hidden = nextBefore === null;
  };

  older.addEventListener("click", async () => {
    if (nextBefore === null) return;
    older.disabled = true;
    try {
      const data = await page(nextBefore);
      const now = Date.now();
      list.append(...(data.events ?? []).map((e) => activityRow(e, now)));
      remember(data);
    } catch {
      // The button stays for another try.
    }
    older.disabled = false;
  });

  const connect = () => {
    if (typeof EventSource === "undefined") return;
    const source = new EventSource(eventsUrl());
    onTokenRefused(() => source.close());
    source.addEventListener("open", () => {
      live.dataset.state = "live";
      liveText.textContent = "auto-refresh on";
    });
    source.addEventListener("error", () => {
      const closed = source.readyState === EventSource.CLOSED;
      live.dataset.state = closed ? "down" : "connecting";
      liveText.textContent = closed ? "reconnecting" : "connecting";
    });
    source.addEventListener("activity", (ev) => {
      let event;
      try {
        event = JSON.parse(ev.data);
      } catch {
        return;
      }
      if (!event || !LIVE_KINDS.has(event.kind)) return;
      emptyText.hidden = true;
      list.hidden = false;
      list.prepend(activityRow(event));
    });
  };

  (async () => {
    try {
      const data = await page();
      const events = data.events ?? [];
      const now = Date.now();
      list.replaceChildren(...events.map((e) => activityRow(e, now)));
      emptyText.hidden = events.length > 0;
      list.hidden = events.length === 0;
      remember(data);
    } catch {
      // A failed feed leaves the page as it is; the live events still arrive.
    }
    connect();
  })();
}

const root = document.getElementById("engine-room-root");
if (root) start(root);
