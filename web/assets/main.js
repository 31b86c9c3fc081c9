// The main page: the watch ("/") and the log ("/log"): loading, paging, filters, counts, live
// updates and the liveness strip. Rows and their actions live in rows.js.
import {
  authHeaders, eventsUrl, fetchModelStatus, onTokenRefused, renderModelList, startMissingDownloads, studioFetch,
  tokenRefused,
} from "/app/assets/models.js";
import { fetchEntries, fetchEntry } from "/app/assets/api.js";
import { filterParams, filtersFromAddress, firstPage as earlyFirstPage, listUrl as listingUrl } from "/app/assets/listing.js";
import { startPairingPanel } from "/app/assets/pairing.js";
import { el, dayKey, dayLabel, shortDayLabel, timeOfDay, stripPositions, searchTerms, groupDigits, smoothScroll } from "/app/assets/format.js";
import { buildRow, createActions, createExpansion, setDrawer, showSearchHit } from "/app/assets/rows.js";
import { startFirstMate } from "/app/assets/first-mate.js";

const LAST_VISIT = "ferrowin.last_visit_at";
const RELOAD_MS = 250;
const PROCESSING_MS = 5000;
const LIVENESS_MS = 12000;

const list = document.getElementById("entry-list");
const footer = document.getElementById("list-footer");
const controls = document.getElementById("view-controls");
const leftRail = document.getElementById("left-rail");
const rightRail = document.getElementById("right-rail");

const params = new URLSearchParams(location.search);
const state = {
  ...filtersFromAddress(params, document.body.dataset.face === "log" ? "log" : "watch"),
  entries: [],
  lastDayKey: undefined,
  nextCursor: undefined,
  watchCount: undefined,
  logCount: undefined,
  expanded: undefined,
  details: new Map(),
};
const isLog = state.face === "log";

// ---- URLs ----

const listUrl = () => listingUrl(state);

// Unlike the plain cursor URL, this keeps the search and the unread time, so the next page
// continues the same listing instead of the unfiltered log.
function nextPageUrl() {
  // The studio hands out the cursor already URL-encoded.
  const p = new URLSearchParams();
  if (state.unread && state.unreadAfter) p.set("after", state.unreadAfter);
  if (isLog && state.query) p.set("q", state.query);
  filterParams(p, state);
  const rest = p.toString();
  return (isLog && state.query ? "/entries/search?" : "/entries?") + "cursor=" + state.nextCursor +
    (rest ? "&" + rest : "");
}

function pushUrl() {
  const p = new URLSearchParams(location.search);
  for (const [key, value] of [["mode", state.mode], ["status", state.status], ["tag", state.tag],
    ["sort", state.sort !== "desc" ? state.sort : ""]]) {
    if (value) p.set(key, value);
    else p.delete(key);
  }
  p.delete("unread");
  if (state.query) p.set("q", state.query);
  else p.delete("q");
  if (state.unread) p.set("unread", "true");
  const q = p.toString();
  history.pushState(null, "", location.pathname + (q ? "?" + q : ""));
}

// ---- counts ----

function showCounts() {
  for (const [id, value] of [["watch-count", state.watchCount], ["log-count", state.logCount]]) {
    const node = document.getElementById(id);
    if (!node) continue;
    node.textContent = value === undefined ? "" : "[" + groupDigits(value) + "]";
    node.hidden = value === undefined;
  }
}

async function count(url) {
  const res = await studioFetch(url, { headers: authHeaders({ Accept: "application/json" }) });
  if (!res.ok) throw new Error("count " + res.status);
  return (await res.json()).count;
}

async function loadCounts() {
  const [watch, log] = await Promise.allSettled([
    count("/entries?count=true&watch=on_watch"), count("/entries?count=true"),
  ]);
  state.watchCount = watch.status === "fulfilled" ? watch.value : undefined;
  if (log.status === "fulfilled") state.logCount = log.value;
  showCounts();
}

// ---- rows on the page ----

const rowOf = (uuid) => list.querySelector(`.entry-row[data-entry-uuid="${CSS.escape(uuid)}"]`);

const searching = () => isLog && Boolean(state.query);

// A search result names its day and shows where it matched; the studio's preview is only the
// start of the text, so a match further in is looked for in the entry's whole text.
const SEARCH_TIERS = ["t3_structured", "t2_punctuated", "t1_transcript"];
function searchRow(entry) {
  const row = buildRow(entry, { dated: true });
  // The words the studio's index matched (it stems: "running" finds "runs"), else a rough guess.
  const exact = Array.isArray(entry.search_matches) && entry.search_matches.length > 0;
  const terms = exact ? entry.search_matches : searchTerms(state.query);
  if (entry.is_corrupt || showSearchHit(row, terms, entry.body_preview ?? "", exact)) return row;
  fetchEntry(entry.uuid).then((detail) => {
    if (!row.isConnected) return;
    for (const tier of SEARCH_TIERS) {
      const body = detail?.tiers?.[tier]?.body;
      if (typeof body === "string" && showSearchHit(row, terms, body, exact)) return;
    }
  }, () => {});
  return row;
}

const makeRow = (entry) => (searching() ? searchRow(entry) : buildRow(entry));

function replaceRow(old, entry) {
  const fresh = makeRow(entry);
  const bay = old.dataset.bay;
  const armed = [...old.querySelectorAll('.rung[data-armed="true"]')].map((r) => r.dataset.act);
  const panel = old.querySelector(".entry-expanded");
  fresh.querySelector(".entry-expanded").replaceWith(panel);
  for (const cls of ["expanded", "kb-focus"]) if (old.classList.contains(cls)) fresh.classList.add(cls);
  if (fresh.classList.contains("expanded")) fresh.querySelector(".entry-seal").innerHTML = old.querySelector(".entry-seal").innerHTML;
  fresh.dataset.bay = bay;
  for (const act of armed) {
    const r = fresh.querySelector(`.ladder .rung.${act}`);
    if (r) {
      r.dataset.armed = "true";
      r.querySelector(".rung-label").textContent = "SURE?";
    }
  }
  const hadFocus = document.activeElement === old;
  old.replaceWith(fresh);
  if (hadFocus) fresh.focus({ preventScroll: true });
  state.entries = state.entries.map((e) => (e.uuid === entry.uuid ? entry : e));
  return fresh;
}

function removeRow(row) {
  state.entries = state.entries.filter((e) => e.uuid !== row.entry.uuid);
  if (state.expanded === row.entry.uuid) state.expanded = undefined;
  row.remove();
}

const page = {
  face: state.face,
  details: state.details,
  replace: replaceRow,
  remove: removeRow,
  reloadCounts: loadCounts,
  dropDetail: (uuid) => state.details.delete(uuid),
  expanded: () => state.expanded,
  setExpanded: (uuid) => { state.expanded = uuid; },
};
const actions = createActions(page);
const expansion = createExpansion(page);

// ---- list loading ----

function message(text) {
  const li = el("li", "list-message");
  li.textContent = text;
  return li;
}

function allClear() {
  const block = el("li", "watch-empty");
  const receipt = el("div", "watch-receipt");
  receipt.textContent = "watch stood down";
  const line = el("div", "watch-line");
  line.textContent = "nothing on watch" + (state.logCount !== undefined ? " \u00b7 " + groupDigits(state.logCount) + " in the log" : "");
  const caption = el("div", "watch-caption");
  caption.textContent = Math.random() < 0.3 ? "nothing on deck. all clear." : "all clear. nothing on deck.";
  const open = el("button", "watch-open");
  open.type = "button";
  open.textContent = "open the log \u2192";
  open.addEventListener("click", () => { location.href = "/log"; });
  block.append(receipt, line, caption, open);
  return block;
}

const STRIP_ANCHORS = { dawn: 6, morning: 21, midday: 43, afternoon: 59, evening: 74, night: 86, late: 96 };

function dayStrip(entries) {
  const strip = el("div", "stripB");
  const lastVisit = localStorage.getItem(LAST_VISIT);
  const byPart = new Map();
  for (const e of entries.filter((x) => !x.is_corrupt)) {
    const part = timeOfDay(e.stardate);
    if (!byPart.has(part)) byPart.set(part, []);
    byPart.get(part).push(e);
  }
  for (const [part, group] of byPart) {
    const at = stripPositions(STRIP_ANCHORS[part] ?? 50, group.length);
    group.forEach((e, i) => {
      const mark = el("span", "stripB-m" + (e.star ? " star" : lastVisit && e.stardate > lastVisit ? " unread" : ""));
      mark.style.left = at[i] + "%";
      strip.append(mark);
    });
  }
  return strip;
}

function render(entries, firstPage) {
  if (firstPage) {
    list.replaceChildren();
    state.lastDayKey = undefined;
    state.entries = [];
  }
  if (firstPage && entries.length === 0) {
    if (!isLog && !state.query && !state.status && !state.mode && !state.unread) list.append(allClear());
    else if (state.query && isLog) list.append(message("no entries match."));
    else if (state.status || state.mode || state.unread) list.append(message("nothing here on this filter."));
    else list.append(message("no entries yet."));
    rebuildStations();
    return;
  }
  // Search answers come best match first: days would cut that order into meaningless runs.
  if (searching()) {
    for (const entry of entries) list.append(searchRow(entry));
    state.entries.push(...entries);
    rebuildStations();
    return;
  }
  let i = 0;
  while (i < entries.length) {
    const key = dayKey(entries[i].stardate);
    let j = i;
    while (j < entries.length && dayKey(entries[j].stardate) === key) j++;
    const run = entries.slice(i, j);
    if (key !== state.lastDayKey) {
      // A list item of its own: a list may hold nothing else.
      const divider = el("li", "day-divider");
      divider.id = "day-" + key;
      divider.dataset.rail = shortDayLabel(run[0].stardate);
      const label = el("span", "day-label");
      label.textContent = dayLabel(run[0].stardate);
      divider.append(label, dayStrip(run));
      list.append(divider);
      state.lastDayKey = key;
    }
    for (const entry of run) list.append(buildRow(entry));
    state.entries.push(...run);
    i = j;
  }
  rebuildStations();
}

function rebuildStations() {
  const stations = document.getElementById("watch-stations");
  if (!stations) return;
  stations.replaceChildren();
  for (const divider of list.querySelectorAll(".day-divider")) {
    const link = el("a", "elbow-item");
    link.href = "#" + divider.id;
    link.textContent = divider.dataset.rail;
    link.addEventListener("click", (ev) => {
      ev.preventDefault();
      divider.scrollIntoView({ behavior: smoothScroll() });
    });
    stations.append(link);
  }
  markStation();
}

function markStation() {
  const stations = document.getElementById("watch-stations");
  if (!stations) return;
  const dividers = [...list.querySelectorAll(".day-divider")];
  let active = 0;
  dividers.forEach((d, i) => { if (d.getBoundingClientRect().top <= 120) active = i; });
  [...stations.children].forEach((s, i) => s.classList.toggle("active", i === active));
}

let loadToken = 0;
let processingTimer;

// `pending`: a first-page request already under way.
async function load(firstPage = true, pending = undefined) {
  const token = ++loadToken;
  clearTimeout(processingTimer);
  const more = document.getElementById("load-more");
  const rememberExpanded = firstPage ? state.expanded : undefined;
  if (!firstPage && more) {
    more.disabled = true;
    more.textContent = "Loading...";
  }
  let data;
  try {
    data = await (pending ?? fetchEntries(firstPage ? listUrl() : nextPageUrl()));
  } catch {
    if (token !== loadToken) return;
    if (!firstPage && more) {
      more.disabled = false;
      more.textContent = "Load earlier entries";
    } else {
      list.replaceChildren(message("(failed to load entries)"));
    }
    return;
  }
  if (token !== loadToken) return;
  if (typeof data.total_log_count === "number") state.logCount = data.total_log_count;
  if (isLog && updateStatusChips(data.status_counts)) return;
  drawTagStrip();
  render(data.entries ?? [], firstPage);
  state.nextCursor = data.next_cursor ?? undefined;
  footer.replaceChildren();
  if (state.nextCursor) {
    const button = el("button", "load-more");
    button.type = "button";
    button.id = "load-more";
    button.textContent = "Load earlier entries";
    button.addEventListener("click", () => load(false));
    footer.append(button);
  }
  showCounts();
  armProcessing();
  if (rememberExpanded) {
    const row = rowOf(rememberExpanded);
    if (row) expansion.expand(row);
  }
}

function armProcessing() {
  clearTimeout(processingTimer);
  if (tokenRefused() || !state.entries.some((e) => e.is_processing)) return;
  processingTimer = setTimeout(async () => {
    let data;
    try {
      data = await fetchEntries(listUrl());
    } catch {
      return armProcessing();
    }
    let still = false;
    for (const row of list.querySelectorAll(".entry-row.processing")) {
      const entry = (data.entries ?? []).find((e) => e.uuid === row.entry.uuid);
      if (!entry) continue;
      state.details.delete(entry.uuid);
      replaceRow(row, entry);
      if (entry.is_processing) still = true;
    }
    if (still) armProcessing();
  }, PROCESSING_MS);
}

// ---- filters ----

const STATUS_CHIPS = [["", "all"], ["healthy", "healthy"], ["pending", "pending"], ["broken", "broken"]];
const SORT_CHIPS = [["desc", "\u2193 Newest"], ["asc", "\u2191 Oldest"]];

function chip(filter, value, label) {
  const b = el("button", "chip");
  b.type = "button";
  b.dataset.filter = filter;
  b.dataset.value = value;
  b.textContent = label;
  b.addEventListener("click", () => {
    if (state[filter] === value && !(filter === "sort" && state.query)) return;
    state[filter] = value;
    leaveUnread(true);
    state.query = undefined;
    const input = document.getElementById("search-input");
    if (input) input.value = "";
    markChips();
    pushUrl();
    load();
  });
  return b;
}

function markChips() {
  for (const c of document.querySelectorAll(".chip[data-filter]")) {
    // A search is in relevance order, so neither date order is lit.
    const on = state[c.dataset.filter] === c.dataset.value && !(c.dataset.filter === "sort" && state.query);
    c.classList.toggle("active", on);
    c.setAttribute("aria-pressed", String(on));
    // ...and offering a date order the results would not follow would mislead: the chips step aside.
    if (c.dataset.filter === "sort") c.hidden = Boolean(state.query);
  }
}

// Hides the chips of empty statuses; true when the active one went and the list reloads.
function updateStatusChips(counts) {
  let cleared = false;
  for (const c of document.querySelectorAll('.chip[data-filter="status"]')) {
    const value = c.dataset.value;
    const hidden = value !== "" && counts && typeof counts === "object" && !(counts[value] > 0);
    c.hidden = Boolean(hidden);
    if (hidden && state.status === value) cleared = true;
  }
  if (cleared) {
    state.status = "";
    markChips();
    pushUrl();
    load();
  }
  return cleared;
}

function drawTagStrip() {
  const strip = document.getElementById("tag-filter-strip");
  if (!strip) return;
  strip.replaceChildren();
  if (!state.tag) return;
  const b = el("button", "chip tag-filter-chip");
  b.type = "button";
  b.textContent = state.tag + " \u2715";
  b.setAttribute("aria-label", "Clear tag filter: " + state.tag);
  b.addEventListener("click", () => {
    state.tag = "";
    pushUrl();
    load();
  });
  strip.append(b);
}

function chooseTag(value) {
  state.tag = state.tag === value ? "" : value;
  state.query = undefined;
  markChips();
  const input = document.getElementById("search-input");
  if (input) input.value = "";
  leaveUnread(false);
  pushUrl();
  load();
}

let tagCache;
async function drawTagCloud(panel) {
  if (!tagCache) {
    try {
      const res = await studioFetch("/tags", { headers: authHeaders({ Accept: "application/json" }) });
      if (!res.ok) throw new Error(String(res.status));
      tagCache = (await res.json()).tags ?? [];
    } catch {
      tagCache = undefined;
      panel.textContent = "no tags yet";
      return;
    }
  }
  panel.replaceChildren();
  if (tagCache.length === 0) {
    panel.textContent = "no tags yet";
    return;
  }
  const largest = Math.max(1, ...tagCache.map((t) => t.count ?? 0));
  for (const tag of tagCache) {
    const b = el("button", "chip tag-cloud-chip" + (tag.suggested_only ? " tag-cloud-dim" : "") + (state.tag === tag.value ? " active" : ""));
    b.type = "button";
    b.textContent = tag.value + (tag.count > 0 ? " " + tag.count : "");
    b.title = tag.count + (tag.count === 1 ? " entry" : " entries");
    b.style.fontSize = (0.8 + ((tag.count ?? 0) / largest) * 0.6).toFixed(2) + "em";
    b.addEventListener("click", () => {
      chooseTag(tag.value);
      drawTagCloud(panel);
    });
    panel.append(b);
  }
}

function buildControls() {
  if (isLog) {
    const lenses = el("div", "lenses");
    const head = el("div", "rail-head");
    head.textContent = "lenses";
    lenses.append(head, ...STATUS_CHIPS.map(([v, l]) => chip("status", v, l)));
    leftRail.append(lenses);

    const form = el("form", "search-form");
    form.id = "search-form";
    const input = el("input", "search-input");
    input.id = "search-input";
    input.type = "search";
    input.placeholder = "search entries...";
    input.value = state.query ?? "";
    const go = el("button", "search-go");
    go.type = "submit";
    go.textContent = "\u21b5";
    form.append(input, go);
    form.addEventListener("submit", (ev) => {
      ev.preventDefault();
      state.query = input.value.trim() || undefined;
      leaveUnread(false);
      markChips();
      pushUrl();
      load();
    });
    const sorts = el("div", "sort-chips");
    sorts.append(...SORT_CHIPS.map(([v, l]) => chip("sort", v, l)));
    const strip = el("div", "tag-filter-strip");
    strip.id = "tag-filter-strip";
    const toggle = el("button", "tag-cloud-toggle");
    toggle.type = "button";
    toggle.id = "tag-cloud-toggle";
    toggle.textContent = "tags \u25be";
    toggle.setAttribute("aria-expanded", "false");
    const panel = el("div", "tag-cloud-panel");
    panel.id = "tag-cloud-panel";
    panel.hidden = true;
    toggle.addEventListener("click", () => {
      panel.hidden = !panel.hidden;
      toggle.setAttribute("aria-expanded", String(!panel.hidden));
      if (!panel.hidden) drawTagCloud(panel);
    });
    controls.append(form, sorts, strip, toggle, panel);
  } else {
    // The day list folds away on a narrow screen, where it would push the rows down.
    const fold = el("details", "stations-fold");
    fold.open = window.matchMedia("(min-width: 681px)").matches;
    const head = el("summary", "rail-head");
    head.textContent = "the watch";
    const stations = el("nav", "watch-stations");
    stations.id = "watch-stations";
    stations.setAttribute("aria-label", "days");
    fold.append(head, stations);
    leftRail.append(fold);
    window.addEventListener("scroll", markStation, { passive: true });
    const strip = el("div", "tag-filter-strip");
    strip.id = "tag-filter-strip";
    controls.append(strip);
  }
  const marker = el("button", "unread-indicator");
  marker.type = "button";
  marker.id = "unread-indicator";
  marker.hidden = true;
  marker.addEventListener("click", () => enterUnread(localStorage.getItem(LAST_VISIT) ?? new Date().toISOString()));
  controls.prepend(marker);
}

// ---- new entries ----

function enterUnread(after) {
  state.unread = true;
  state.unreadAfter = after;
  state.query = undefined;
  const marker = document.getElementById("unread-indicator");
  marker.textContent = "showing new entries";
  marker.hidden = false;
  pushUrl();
  load();
}

function leaveUnread(storeVisit) {
  if (!state.unread) return;
  state.unread = false;
  state.unreadAfter = undefined;
  if (storeVisit) localStorage.setItem(LAST_VISIT, new Date().toISOString());
  document.getElementById("unread-indicator").hidden = true;
}

async function checkNewEntries() {
  const last = localStorage.getItem(LAST_VISIT);
  if (!last) {
    localStorage.setItem(LAST_VISIT, new Date().toISOString());
    return;
  }
  try {
    const n = await count("/entries?after=" + encodeURIComponent(last) + "&count=true");
    if (n > 0) {
      const marker = document.getElementById("unread-indicator");
      marker.textContent = n + " new";
      marker.hidden = false;
    }
  } catch {
    // The marker stays hidden.
  }
}

// ---- live updates ----

let reloadTimer;
const expandedHoldsSelection = () => {
  const row = state.expanded && rowOf(state.expanded);
  const sel = window.getSelection();
  return Boolean(row && sel && !sel.isCollapsed && row.contains(sel.anchorNode));
};

function scheduleReload() {
  clearTimeout(reloadTimer);
  const fire = () => {
    if (expandedHoldsSelection()) {
      reloadTimer = setTimeout(fire, RELOAD_MS);
      return;
    }
    load();
    loadCounts();
  };
  reloadTimer = setTimeout(fire, RELOAD_MS);
}

async function entryUpdated(uuid) {
  state.details.delete(uuid);
  loadCounts();
  let entry;
  try {
    const data = await fetchEntries(listUrl());
    entry = (data.entries ?? []).find((e) => e.uuid === uuid);
  } catch {
    if (!isLog) scheduleReload();
    return;
  }
  const row = rowOf(uuid);
  if (!entry || !row) {
    if (!isLog) scheduleReload();
    return;
  }
  if (row.classList.contains("expanded") && expandedHoldsSelection()) return;
  const wasExpanded = row.classList.contains("expanded");
  const playing = [...row.querySelectorAll("audio")].some((a) => !a.paused);
  const fresh = replaceRow(row, entry);
  if (wasExpanded && !playing) expansion.expand(fresh);
}

function connectEvents() {
  if (typeof EventSource === "undefined") return;
  const source = new EventSource(eventsUrl());
  source.addEventListener("new-entry", scheduleReload);
  source.addEventListener("log-cleared", () => {
    state.details.clear();
    scheduleReload();
  });
  source.addEventListener("entry-updated", (ev) => entryUpdated(ev.data));
  onTokenRefused(() => source.close());
}

// ---- liveness ----

function ago(iso) {
  const t = Date.parse(iso);
  if (Number.isNaN(t)) return "unknown";
  const s = Math.max(0, (Date.now() - t) / 1000);
  if (s < 90) return "just now";
  if (s < 90 * 60) return Math.floor(s / 60) + "m ago";
  return Math.floor(s / 3600) + "h ago";
}

async function json(url) {
  try {
    const res = await studioFetch(url, { headers: authHeaders({ Accept: "application/json" }) });
    return { reached: true, body: res.ok ? await res.json() : undefined };
  } catch {
    return { reached: false };
  }
}

function field(glyph, label) {
  const f = el("span", "live-field");
  const g = el("span", "live-glyph");
  g.textContent = glyph;
  const l = el("span", "live-label");
  l.textContent = label;
  const v = el("span", "live-value");
  v.textContent = "\u2026";
  f.append(g, l, v);
  return { f, v };
}

function startLiveness() {
  const strip = document.getElementById("liveness-strip");
  if (!strip) return;
  const studio = field("\u25cf", "STUDIO:");
  const instrument = field("::", "FIELD INSTRUMENT:");
  const queue = field("\u25a2", "QUEUE:");
  studio.v.textContent = "REACHABLE";
  strip.append(studio.f, instrument.f, queue.f);
  const refresh = async () => {
    const [roster, status] = await Promise.all([json("/pair/roster"), json("/status")]);
    // Any HTTP answer means the studio is there; only a failed connection says otherwise.
    studio.v.textContent = roster.reached || status.reached ? "REACHABLE" : "UNREACHABLE";
    strip.classList.toggle("unreachable", !(roster.reached || status.reached));
    const items = Array.isArray(roster.body?.items) ? roster.body.items : [];
    const item = items.find((i) => i.device_callsign) ?? items[0];
    const seen = item?.last_seen_at ? "PAIRED, LAST SEEN " + ago(item.last_seen_at) : "PAIRED, NOT SEEN YET";
    instrument.v.textContent = (item ? seen : "NOT PAIRED").toUpperCase();
    const q = status.body?.queue;
    if (!q) queue.v.textContent = "UNKNOWN";
    else {
      const busy = (q.pending ?? 0) + (q.processing ?? 0);
      queue.v.textContent = (busy === 0 ? "empty" : "draining (" + busy + ")").toUpperCase();
    }
  };
  let timer;
  const restart = () => {
    clearInterval(timer);
    if (tokenRefused()) return;
    refresh();
    timer = setInterval(refresh, LIVENESS_MS);
  };
  document.addEventListener("visibilitychange", () => {
    if (document.hidden) clearInterval(timer);
    else restart();
  });
  window.addEventListener("focus", restart);
  onTokenRefused(() => clearInterval(timer));
  restart();
}

// ---- watch action items ----

// Suggestions still waiting for a decision are not "all clear": point at them.
async function inboxNote(todo) {
  let waiting = 0;
  try {
    const res = await studioFetch("/passes/pending?count=true&after=" + encodeURIComponent("1970-01-01T00:00:00Z") + "&before=" +
      encodeURIComponent(new Date().toISOString()), { headers: authHeaders({ Accept: "application/json" }) });
    if (!res.ok) return;
    waiting = (await res.json()).total_items ?? 0;
  } catch {
    return;
  }
  if (waiting === 0 || !todo.isConnected) return;
  const li = el("li", "todo-inbox");
  const link = el("a", "todo-inbox-link");
  link.href = "/first-mate";
  link.textContent = groupDigits(waiting) + (waiting === 1 ? " suggestion" : " suggestions") + " waiting in the first mate's inbox \u2192";
  li.append(link);
  todo.append(li);
}

async function loadWatchTodo() {
  const box = el("div", "watch-todo-box");
  const head = el("div", "rail-head");
  head.textContent = "action items";
  const todo = el("ul", "watch-todo");
  todo.id = "watch-todo";
  box.append(head, todo);
  rightRail.append(box);
  const empty = (text, cls = "todo-empty") => {
    const li = el("li", cls);
    li.textContent = text;
    return li;
  };
  let items;
  try {
    const res = await studioFetch("/passes/summary?kind=action_items&after=" + encodeURIComponent("1970-01-01T00:00:00Z") + "&limit=50",
      { headers: authHeaders({ Accept: "application/json" }) });
    if (!res.ok) throw new Error(String(res.status));
    items = (await res.json()).items ?? [];
  } catch {
    todo.append(empty("failed to load action items", "todo-error"));
    return;
  }
  const noneOpen = () => {
    todo.append(empty("no open action items"));
    inboxNote(todo);
  };
  if (items.length === 0) noneOpen();
  for (const item of items) {
    const li = el("li", "todo-item");
    const text = el("span", "todo-text");
    text.textContent = item.text;
    const done = el("button", "todo-btn");
    done.type = "button";
    done.textContent = "stand down";
    done.setAttribute("aria-label", "stand down \u2014 complete this action item");
    const deny = el("button", "todo-btn");
    deny.type = "button";
    deny.textContent = "deny";
    const decide = async (action) => {
      done.disabled = deny.disabled = true;
      try {
        const res = await studioFetch("/entries/" + item.entry_uuid + "/enrichment", {
          method: "PATCH",
          headers: authHeaders({ "Content-Type": "application/json" }),
          body: JSON.stringify({ kind: "action_items", item_id: item.item_id, action }),
        });
        if (!res.ok) throw new Error(String(res.status));
        li.remove();
        if (!todo.querySelector(".todo-item")) {
          todo.replaceChildren();
          noneOpen();
        }
      } catch {
        done.disabled = deny.disabled = false;
      }
    };
    done.addEventListener("click", () => decide("complete"));
    deny.addEventListener("click", () => decide("deny"));
    li.append(text, done, deny);
    todo.append(li);
  }
}

// ---- clicks and keys ----

function focusRow(row, moveFocus = false) {
  for (const r of list.querySelectorAll(".entry-row.kb-focus")) if (r !== row) r.classList.remove("kb-focus");
  row?.classList.add("kb-focus");
  if (moveFocus && row && document.activeElement !== row) row.focus({ preventScroll: true });
}

const isJunkRow = (row) => row.classList.contains("junk");

function wireList() {
  list.addEventListener("click", (ev) => {
    const row = ev.target.closest(".entry-row");
    if (!row) return;
    const role = ev.target.closest("[data-role]");
    if (role && row.contains(role)) {
      focusRow(row);
      const bay = role.dataset.role === "nub" ? "ladder" : "loops";
      setDrawer(row, row.dataset.bay === bay ? "none" : bay);
      return;
    }
    const actEl = ev.target.closest("[data-act]");
    if (actEl && row.contains(actEl)) {
      focusRow(row);
      const act = actEl.dataset.act;
      if (act.startsWith("loop_")) actions.loop(row, actEl.dataset.itemId, { loop_accept: "accept", loop_complete: "complete", loop_deny: "deny" }[act]);
      else if (act.startsWith("chip_")) actions[act](row, actEl);
      else if (actions[act]) actions[act](row);
      return;
    }
    if (row.classList.contains("corrupt") || row.classList.contains("processing")) return;
    if (ev.target.closest(".gutter, audio, a, button, input, .tag-form, .entry-expanded")) return;
    if (!window.getSelection()?.isCollapsed) return;
    if (row.classList.contains("expanded")) expansion.collapse(row);
    else expansion.expand(row);
  });
  document.getElementById("main-content")?.addEventListener("click", (ev) => {
    if (ev.target.closest(".entry-row")) return;
    const open = state.expanded && rowOf(state.expanded);
    if (open) expansion.collapse(open);
  });
  // Tabbing onto a row makes it the row the keys act on.
  list.addEventListener("focusin", (ev) => {
    const row = ev.target.closest?.(".entry-row");
    if (row) focusRow(row);
  });
  document.addEventListener("keydown", (ev) => {
    if (ev.metaKey || ev.ctrlKey || ev.altKey) return;
    const t = ev.target;
    if (t instanceof HTMLElement && (t.closest("input, textarea") || t.isContentEditable)) return;
    const rows = [...list.querySelectorAll(".entry-row")];
    const row = list.querySelector(".entry-row.kb-focus");
    const move = (step) => {
      const i = row ? rows.indexOf(row) + step : 0;
      const next = rows[Math.max(0, Math.min(rows.length - 1, i))];
      if (next) {
        focusRow(next, true);
        next.scrollIntoView({ block: "nearest" });
      }
    };
    if (ev.key === "/") {
      const search = document.getElementById("search-input");
      if (search) {
        ev.preventDefault();
        search.focus();
        search.select();
      }
      return;
    }
    if (ev.key === "j") return move(1);
    if (ev.key === "k") return move(row ? -1 : 0);
    // Escape closes what is open, the innermost first: the tag cloud, a row's drawer, the row.
    const cloud = document.getElementById("tag-cloud-panel");
    if (ev.key === "Escape" && cloud && !cloud.hidden) {
      const toggle = document.getElementById("tag-cloud-toggle");
      cloud.hidden = true;
      toggle?.setAttribute("aria-expanded", "false");
      if (cloud.contains(document.activeElement)) toggle?.focus();
      return;
    }
    if (!row) return;
    if (ev.key === "Escape") {
      if (row.dataset.bay && row.dataset.bay !== "none") return setDrawer(row, "none");
      if (row.classList.contains("expanded")) {
        expansion.collapse(row);
        row.focus();
      }
      return;
    }
    // Space plays or pauses an opened row's recording, unless a control of its own has the key.
    if (ev.key === " " && row.classList.contains("expanded") && !(t instanceof HTMLElement && t.closest("button, a, [role=slider]"))) {
      const play = row.querySelector(".entry-expanded .play-btn");
      if (play) {
        ev.preventDefault();
        play.click();
      }
      return;
    }
    // Enter on the row itself; on a button inside it, Enter presses that button.
    if (ev.key === "Enter" && t === row) {
      if (row.classList.contains("corrupt") || row.classList.contains("processing")) return;
      ev.preventDefault();
      return row.classList.contains("expanded") ? expansion.collapse(row) : expansion.expand(row);
    }
    if (isJunkRow(row) && ev.key === "J") return actions.confirm_junk(row);
    if (isJunkRow(row) && ev.key === "K") return actions.keep_anyway(row);
    if (ev.key === "x" || ev.key === "X") return actions.strike(row);
    if (row.classList.contains("corrupt")) return;
    if (ev.key === "R" && ev.shiftKey) return actions.release(row);
    if (ev.key === "c") return actions.confirm(row);
    if (ev.key === "f") return actions.star(row);
    if (ev.key === "l" && row.querySelector(".loops")) return setDrawer(row, row.dataset.bay === "loops" ? "none" : "loops");
    if (ev.key === "s" || ev.key === "S") return actions.watch(row);
    if (row.dataset.compassState === "suggested" && ev.key === "t") return actions.accept_tag(row);
    if (row.dataset.compassState === "suggested" && ev.key === "T") return actions.dismiss_tag(row);
  });
}

// ---- boot gate ----

// The models the owner chose to skip, so the banner stays away on later pages until that set
// changes (a model fails, or a new one is configured).
const SKIPPED_MODELS = "ferrowin.models_skipped";
const missingKey = (models) => (models ?? []).filter((m) => m.state !== "ready")
  .map((m) => (m.class ?? "") + ":" + (m.name ?? "") + ":" + (m.state === "failed" ? "failed" : "")).sort().join("|");

// A banner above the log while models are missing; the log loads and works behind it.
async function bootGate() {
  const gate = document.getElementById("boot-gate");
  const status = await fetchModelStatus();
  if (status?.models?.some((m) => m.state === "failed")) document.getElementById("status-mark")?.classList.add("failed");
  if (!gate || !status || status.ready) return;
  const downloading = status.models?.some((m) => m.state === "downloading");
  if (!downloading && localStorage.getItem(SKIPPED_MODELS) === missingKey(status.models)) return;
  const title = el("h2", "boot-gate-title");
  title.textContent = "preparing the instruments";
  const intro = el("p", "boot-gate-intro");
  const models = el("ul", "boot-gate-models");
  const buttons = el("div", "boot-gate-actions");
  gate.replaceChildren(title, intro, models, buttons);
  gate.setAttribute("role", "region");
  gate.setAttribute("aria-label", "model downloads");
  gate.hidden = false;
  const close = () => { gate.hidden = true; };
  const ready = (cls, list) => list.some((m) => m.class === cls && m.state === "ready");
  const poll = () => {
    intro.textContent = "";
    buttons.replaceChildren();
    const tick = async () => {
      const now = await fetchModelStatus();
      if (!now || now.ready) return close();
      renderModelList(models, now.models);
      if (now.models?.some((m) => m.state === "failed")) return choose(now);
      setTimeout(tick, 1000);
    };
    setTimeout(tick, 1000);
  };
  const choose = (snapshot) => {
    const list = snapshot.models ?? [];
    renderModelList(models, list);
    const failed = list.some((m) => m.state === "failed");
    if (failed) intro.textContent = "the previous download did not finish. you can try again, or skip for now.";
    else if (!ready("whisper", list) && !ready("first-mate", list)) intro.textContent = "the studio needs its models before it can transcribe and process recordings. it's a one-time download \u2014 until they land you can still browse the log.";
    else if (!ready("first-mate", list)) intro.textContent = "the first-mate model handles transcript cleanup. it's a one-time download \u2014 transcription works without it, but the cleaned text won't be available.";
    else intro.textContent = "the studio needs its transcription model before it can turn recordings into text. it's a one-time download \u2014 until it lands you can still browse the log.";
    const go = el("button", "boot-btn boot-btn-primary");
    go.type = "button";
    go.textContent = failed ? "try again" : "download";
    go.addEventListener("click", () => {
      startMissingDownloads(list);
      poll();
    });
    const skip = el("button", "boot-btn");
    skip.type = "button";
    skip.textContent = "skip for now";
    skip.addEventListener("click", () => {
      localStorage.setItem(SKIPPED_MODELS, missingKey(list));
      close();
    });
    buttons.replaceChildren(go, skip);
  };
  if (downloading) {
    renderModelList(models, status.models);
    poll();
  } else {
    choose(status);
  }
}

// ---- start-up ----

async function start() {
  // The first page was asked for as soon as the listing module landed (absent in unread mode).
  const unreadAtLoad = Boolean(params.get("unread"));
  const firstPage = earlyFirstPage;
  wireList();
  buildControls();
  markChips();
  showCounts();
  if (!isLog) document.body.classList.add("face-watch");
  // The first rows come first: the frame's other questions wait until the list has answered
  // and its rows are drawn, so none of them competes with it.
  const frame = () => {
    bootGate();
    startPairingPanel();
    connectEvents();
    startLiveness();
    if (!isLog) loadWatchTodo();
    loadCounts();
  };
  if (unreadAtLoad) {
    frame();
    enterUnread(localStorage.getItem(LAST_VISIT) ?? new Date().toISOString());
    return;
  }
  await load(true, firstPage);
  frame();
  if (!location.search.includes("q=")) checkNewEntries();
  const focus = params.get("focus");
  if (focus) {
    const row = rowOf(focus);
    if (row) {
      row.scrollIntoView({ block: "center" });
      expansion.expand(row);
    } else {
      location.href = "/entries/" + encodeURIComponent(focus);
    }
  }
}

// The first mate view shares the frame, counts, liveness strip and pairing panel, nothing else.
function startFirstMateView() {
  for (const node of [list, footer, controls]) if (node) node.hidden = true;
  startPairingPanel();
  startLiveness();
  loadCounts();
  startFirstMate(leftRail, document.getElementById("main-content"));
}

if (document.body.dataset.face === "first-mate") startFirstMateView();
else start();
