// The first mate view ("/first-mate"): the owner's verdicts on what the passes proposed, the
// open action items, the facts and tags the tag learning offers, and what was decided.
import * as api from "/app/assets/api.js";
import { authHeaders, studioFetch } from "/app/assets/models.js";
import { el, clockStamp, groupDigits } from "/app/assets/format.js";

const EPOCH = "1970-01-01T00:00:00Z";
const PAGE = 50;
const SECTIONS = [
  { id: "verdicts", label: "inbox", count: "fm-verdicts-count", sub: "suggestions waiting \u2014 accept or deny each", lists: ["fm-verdicts-list"] },
  { id: "loops", label: "action items", sub: "accepted, still open", lists: ["fm-loops-list"] },
  { id: "sk", label: "facts", count: "fm-sk-count", sub: "remembered across entries", lists: ["fm-sk-proposals", "fm-sk-tended"] },
  { id: "tags", label: "tags", count: "fm-tags-count", sub: "vocabulary used for auto-tagging", lists: ["fm-tags-proposed", "fm-tags-vocab"] },
  { id: "log", label: "done", sub: "already decided", lists: ["fm-log-list"] },
];

const enc = encodeURIComponent;
const byId = (id) => document.getElementById(id);

async function getJson(url) {
  const res = await studioFetch(url, { headers: authHeaders({ Accept: "application/json" }) });
  if (!res.ok) throw new Error(url + " " + res.status);
  return res.json();
}

function text(tag, className, value) {
  const node = el(tag, className);
  node.textContent = value ?? "";
  return node;
}

function button(className, label) {
  const b = text("button", className, label);
  b.type = "button";
  return b;
}

function link(className, href, label) {
  const a = text("a", className, label);
  a.href = href;
  return a;
}


function empty(receipt, line) {
  const box = el("div", "fm-empty");
  const head = el("div", "fm-receipt");
  head.append(text("span", "fm-mark", "\u2713"), text("span", "fm-receipt-text", receipt));
  box.append(head, text("div", "fm-empty-line", line));
  return box;
}

const failure = (message) => text("div", "fm-failed muted", message);

function setCount(id, n) {
  const node = byId(id);
  if (node) node.textContent = n > 0 ? groupDigits(n) : "";
}

// Disables `buttons` while `run` works; they come back when it answers false or throws.
async function busy(buttons, run) {
  for (const b of buttons) b.disabled = true;
  let ok = false;
  try {
    ok = await run();
  } catch {
    ok = false;
  }
  if (!ok) for (const b of buttons) b.disabled = false;
  return ok;
}

const sent = async (request) => (await request).ok;

// ---- inbox ----

// The inbox's count is the whole inbox's, as the studio tells it, less what was decided here.
let inboxTotal = 0;

function recountInbox() {
  setCount("fm-verdicts-count", inboxTotal);
  const list = byId("fm-verdicts-list");
  if (!list.querySelector(".fm-entry") && !byId("fm-verdicts-more")) list.replaceChildren(empty("inbox clear", "nothing waiting"));
}

function confirmButton(entry) {
  const b = button("fm-confirm-btn", "");
  b.title = "confirm the transcript is accurate";
  const confirmed = () => {
    b.textContent = "transcript confirmed";
    b.classList.add("confirmed");
    b.disabled = true;
  };
  if (entry.transcript_confirmed) confirmed();
  else {
    b.textContent = "confirm transcript";
    b.addEventListener("click", () => busy([b], async () => {
      await api.confirmTier(entry.entry_uuid, "t1_transcript", "confirm");
      confirmed();
      return true;
    }));
  }
  return b;
}

function inboxEntry(entry) {
  const block = el("div", "fm-entry");
  block.dataset.entryUuid = entry.entry_uuid;
  const head = el("div", "fm-entry-head");
  head.append(text("span", "fm-stardate", clockStamp(entry.stardate)),
    link("fm-source", "/?focus=" + enc(entry.entry_uuid), "source \u2192"), confirmButton(entry));
  block.append(head);
  for (const item of entry.proposed_items ?? []) {
    const row = el("div", "fm-item");
    row.dataset.itemId = item.item_id;
    row.append(text("span", "fm-item-text", item.text), text("span", "fm-item-kind", (item.kind ?? "").replaceAll("_", " ")));
    if (item.source_excerpt) row.append(text("div", "fm-excerpt", item.source_excerpt));
    const accept = button("fm-btn fm-btn-accept", "accept");
    const deny = button("fm-btn fm-btn-deny", "deny");
    const decide = (action) => busy([accept, deny], async () => {
      if (!(await sent(api.patchEnrichment(entry.entry_uuid, item.kind, item.item_id, action)))) return false;
      row.remove();
      if (!block.querySelector(".fm-item")) {
        block.remove();
        inboxTotal = Math.max(0, inboxTotal - 1);
      }
      recountInbox();
      return true;
    });
    accept.addEventListener("click", () => decide("accept"));
    deny.addEventListener("click", () => decide("deny"));
    row.append(accept, deny);
    block.append(row);
  }
  return block;
}

// ---- paged lists: the inbox, action items and done ----

// `field`: the answer's array; `shown`: what one drawn row is; `told`: each answer, for counts.
function pagedList({ section, list: listId, url, draw, emptyState, failed, field = "items", shown = ".fm-loop", told }) {
  const list = () => byId(listId);
  const moreId = "fm-" + section + "-more";
  const pageUrl = (cursor) => (typeof url === "function" ? url() : url) + "&limit=" + PAGE + (cursor ? "&cursor=" + enc(cursor) : "");
  const showEmptyIfNone = () => {
    if (!list().querySelector(shown)) list().replaceChildren(empty(...emptyState));
  };
  const more = (cursor) => {
    byId(moreId)?.remove();
    if (!cursor) return;
    const b = button("load-more", "load earlier");
    b.id = moreId;
    b.addEventListener("click", async () => {
      b.disabled = true;
      try {
        const data = await getJson(pageUrl(cursor));
        list().append(...(data[field] ?? []).map((item) => draw(item, showEmptyIfNone)));
        more(data.next_cursor);
        told?.(data);
      } catch {
        b.disabled = false;
      }
    });
    list().after(b);
  };
  return async function load() {
    byId(moreId)?.remove();
    let data;
    try {
      data = await getJson(pageUrl());
    } catch {
      list().replaceChildren(failure(failed));
      return;
    }
    list().replaceChildren(...(data[field] ?? []).map((item) => draw(item, showEmptyIfNone)));
    showEmptyIfNone();
    more(data.next_cursor);
    told?.(data);
  };
}

const loadInbox = pagedList({
  section: "verdicts", list: "fm-verdicts-list", draw: inboxEntry, failed: "failed to load inbox",
  url: () => "/passes/pending?after=" + enc(EPOCH) + "&before=" + enc(new Date().toISOString()),
  emptyState: ["inbox clear", "nothing waiting"], field: "entries", shown: ".fm-entry",
  told: (data) => {
    if (typeof data.total === "number") inboxTotal = data.total;
    recountInbox();
  },
});

function openItem(item, emptied) {
  const row = el("div", "fm-loop");
  row.dataset.itemId = item.item_id;
  row.append(text("div", "fm-loop-text", item.text));
  if (item.source_excerpt) row.append(text("div", "fm-excerpt", item.source_excerpt));
  row.append(link("fm-source", "/entries/" + enc(item.entry_uuid), "source entry \u2192"));
  const complete = button("fm-btn fm-btn-complete", "stand down");
  const deny = button("fm-btn fm-btn-deny", "deny");
  const decide = (action) => busy([complete, deny], async () => {
    if (!(await sent(api.patchEnrichment(item.entry_uuid, "action_items", item.item_id, action)))) return false;
    row.remove();
    emptied();
    return true;
  });
  complete.addEventListener("click", () => decide("complete"));
  deny.addEventListener("click", () => decide("deny"));
  row.append(complete, deny);
  return row;
}

function decidedItem(item) {
  const row = el("div", "fm-loop");
  row.dataset.itemId = item.item_id;
  row.dataset.state = item.state;
  const colour = item.state === "denied" ? "var(--color-accent-terracotta)" : "var(--color-accent-confirmed)";
  row.style.borderLeft = "2px solid " + colour;
  const state = text("span", "fm-state", item.state);
  state.style.color = colour;
  row.append(text("div", "fm-loop-text", item.text), state, text("span", "fm-stardate", clockStamp(item.stardate)),
    link("fm-source", "/entries/" + enc(item.entry_uuid), "source \u2192"));
  const reopen = item.state === "denied";
  const b = button("fm-btn " + (reopen ? "fm-btn-accept" : "fm-btn-deny"), reopen ? "reopen" : "deny");
  b.addEventListener("click", () => busy([b], async () => {
    const action = reopen ? "accept" : "deny";
    if (!(await sent(api.patchEnrichment(item.entry_uuid, item.kind || "action_items", item.item_id, action)))) return false;
    row.replaceWith(decidedItem({ ...item, state: reopen ? "accepted" : "denied" }));
    return true;
  }));
  row.append(b);
  return row;
}

const loadLoops = pagedList({
  section: "loops", list: "fm-loops-list", draw: openItem, failed: "failed to load action items",
  url: "/passes/summary?kind=action_items&after=" + enc(EPOCH), emptyState: ["all clear", "no open action items"],
});
const loadLog = pagedList({
  section: "log", list: "fm-log-list", draw: (item) => decidedItem(item), failed: "failed to load",
  url: "/passes/log?after=" + enc(EPOCH), emptyState: ["nothing yet", "nothing decided yet"],
});

// ---- facts ----

function recount(listId, countId, emptyState) {
  const list = byId(listId);
  const n = list.querySelectorAll(".fm-proposal").length;
  if (countId) setCount(countId, n);
  if (n === 0) list.replaceChildren(empty(...emptyState));
}

const FACTS_EMPTY = ["nothing to fold in", "no repeated rejections"];
const TENDED_EMPTY = ["no facts", "nothing saved yet"];

async function loadFactProposals() {
  const list = byId("fm-sk-proposals");
  let data;
  try {
    data = await api.tagSuggestionsPending();
  } catch {
    list.replaceChildren(failure("failed to load proposals"));
    return;
  }
  list.replaceChildren(...(data.proposals ?? []).map((p) => {
    const row = el("div", "fm-proposal");
    const line = el("div", "fm-evidence");
    line.append("rejected ", text("span", "dest", p.destination), " " + p.count + "\u00d7");
    const save = button("fm-btn fm-btn-accept", "save fact");
    const deny = button("fm-btn fm-btn-deny", "deny");
    const done = () => {
      row.remove();
      recount("fm-sk-proposals", "fm-sk-count", FACTS_EMPTY);
      return true;
    };
    save.addEventListener("click", () => busy([save, deny], async () => {
      if (!(await sent(api.acceptTagSuggestion(p.destination, p.proposed_line)))) return false;
      loadTended();
      return done();
    }));
    deny.addEventListener("click", () => busy([save, deny], async () =>
      (await sent(api.denyTagSuggestion(p.destination))) && done()));
    row.append(line, text("div", "fm-line", p.proposed_line), save, deny);
    return row;
  }));
  recount("fm-sk-proposals", "fm-sk-count", FACTS_EMPTY);
}

async function loadTended() {
  let data;
  try {
    data = await api.tagSuggestionsTended();
  } catch {
    return;
  }
  const list = byId("fm-sk-tended");
  const rows = (data.tended ?? []).map((t) => {
    const row = el("div", "fm-tended");
    const remove = button("fm-btn fm-btn-deny", "remove");
    remove.addEventListener("click", () => busy([remove], async () => {
      if (!(await sent(api.deleteTendedLine(t.destination)))) return false;
      row.remove();
      if (!list.querySelector(".fm-tended")) list.replaceChildren(empty(...TENDED_EMPTY));
      return true;
    }));
    row.append(text("div", "fm-provenance", "first mate \u00b7 saved"), text("div", "fm-line", t.line),
      text("span", "fm-stardate", clockStamp(t.ratified_at)), remove);
    return row;
  });
  list.replaceChildren(...(rows.length ? rows : [empty(...TENDED_EMPTY)]));
}

// ---- tags ----

const PROPOSED_EMPTY = ["no new tags", "nothing proposed"];
const VOCAB_EMPTY = ["no tags", "no accepted tags yet"];

async function loadProposedTags() {
  const list = byId("fm-tags-proposed");
  let data;
  try {
    data = await api.tagVocabularyProposed();
  } catch {
    list.replaceChildren(failure("failed to load tag proposals"));
    return;
  }
  list.replaceChildren(...(data.proposed ?? []).map((p) => {
    const row = el("div", "fm-proposal");
    const entries = p.entries ?? [];
    const line = el("div", "fm-evidence");
    line.append("new tag ", text("span", "dest", p.destination),
      " \u2014 no existing tag fit (" + entries.length + (entries.length === 1 ? " entry" : " entries") + ")");
    const links = el("div", "fm-evidence-links");
    for (const e of entries.slice(0, 5)) {
      links.append(link("fm-source", "/entries/" + enc(e.entry_id), e.stardate ? clockStamp(e.stardate) : "source \u2192"));
    }
    const admit = button("fm-btn fm-btn-accept", "add to vocabulary");
    const reject = button("fm-btn fm-btn-deny", "reject");
    const done = () => {
      row.remove();
      recount("fm-tags-proposed", "fm-tags-count", PROPOSED_EMPTY);
      return true;
    };
    admit.addEventListener("click", () => busy([admit, reject], async () => {
      if (!(await sent(api.admitTagDestination(p.destination)))) return false;
      loadVocabulary();
      return done();
    }));
    reject.addEventListener("click", () => busy([admit, reject], async () =>
      (await sent(api.pruneTagDestination(p.destination))) && done()));
    row.append(line, links, admit, reject);
    return row;
  }));
  recount("fm-tags-proposed", "fm-tags-count", PROPOSED_EMPTY);
}

async function loadVocabulary() {
  let data;
  try {
    data = await api.tagVocabulary();
  } catch {
    return;
  }
  const list = byId("fm-tags-vocab");
  const rows = (data.vocabulary ?? []).map((m) => {
    const row = el("div", "fm-tended");
    row.dataset.destination = m.destination;
    const prune = button("fm-btn fm-btn-deny", "prune");
    prune.addEventListener("click", () => busy([prune], async () => {
      if (!(await sent(api.pruneTagDestination(m.destination)))) return false;
      row.remove();
      if (!list.querySelector(".fm-tended")) list.replaceChildren(empty(...VOCAB_EMPTY));
      return true;
    }));
    row.append(text("span", "fm-dest", m.destination),
      text("span", "fm-usage", m.count + "\u00d7 \u00b7 last used " + clockStamp(m.last_used)), prune);
    return row;
  });
  list.replaceChildren(...(rows.length ? rows : [empty(...VOCAB_EMPTY)]));
}

function wireTagAdd() {
  const form = byId("fm-tag-add");
  const input = byId("fm-tag-add-input");
  const add = form.querySelector("button");
  form.addEventListener("submit", async (ev) => {
    ev.preventDefault();
    const destination = input.value.trim();
    if (!destination) return;
    input.disabled = add.disabled = true;
    try {
      if ((await api.admitTagDestination(destination)).ok) {
        input.value = "";
        loadVocabulary();
      }
    } catch {
      // The input keeps the text for another try.
    }
    input.disabled = add.disabled = false;
    input.focus();
  });
}

// ---- the view ----

const LOADERS = {
  verdicts: loadInbox,
  loops: loadLoops,
  sk: () => Promise.all([loadFactProposals(), loadTended()]),
  tags: () => Promise.all([loadProposedTags(), loadVocabulary()]),
  log: loadLog,
};

function buildSection(s) {
  const section = el("section", "fm-section");
  section.dataset.section = s.id;
  section.id = "fm-section-" + s.id;
  section.hidden = true;
  const head = el("div", "fm-head");
  const title = text("h2", "fm-title", s.label);
  if (s.count) {
    const count = text("span", "fm-count", "");
    count.id = s.count;
    title.append(" ", count);
  }
  head.append(title, text("div", "fm-sub", s.sub));
  section.append(head);
  if (s.id === "tags") {
    const form = el("form", "fm-tag-add");
    form.id = "fm-tag-add";
    const input = el("input", "fm-tag-add-input");
    input.id = "fm-tag-add-input";
    input.placeholder = "add a tag\u2026";
    const add = text("button", "fm-btn", "add");
    add.type = "submit";
    form.append(input, add);
    section.append(form);
  }
  for (const id of s.lists) {
    const list = el("div", "fm-list");
    list.id = id;
    section.append(list);
  }
  return section;
}

export function startFirstMate(rail, main) {
  const box = el("div", "fm-rail");
  const sub = text("div", "elbow-rail-sub", "");
  box.append(text("div", "elbow-rail-title", "first mate"), sub);
  const items = SECTIONS.map((s) => {
    const item = button("fm-rail-item", s.label);
    item.dataset.section = s.id;
    return item;
  });
  box.append(...items);
  rail.replaceChildren(box);
  main.append(...SECTIONS.map(buildSection));
  wireTagAdd();
  const select = (id) => {
    const chosen = SECTIONS.find((s) => s.id === id);
    for (const section of main.querySelectorAll(".fm-section")) section.hidden = section.dataset.section !== id;
    for (const item of items) item.classList.toggle("active", item.dataset.section === id);
    sub.textContent = chosen.label;
    return LOADERS[id]();
  };
  for (const item of items) item.addEventListener("click", () => select(item.dataset.section));
  select("verdicts");
}
