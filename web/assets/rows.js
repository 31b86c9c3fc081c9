// Entry rows of the main page: the row, its action ladder and loops, its actions and the
// expanded reading panel with word correction.
import * as api from "/app/assets/api.js";
import { entrySealSvg } from "/app/assets/seal.js";
import {
  el, timeOfDay, modeLabel, junkReasonText, fullStamp, formatDuration, timedParagraphs,
  wrapTimedWords, wireWordHighlight, transcribingLabel, shortDayLabel, findSearchHit, searchExcerpt,
  nameTaskBoxes,
} from "/app/assets/format.js";

const FLASH_MS = 1400;

// A padlock drawn in the page's own ink: no font on the machine need hold an emoji for it.
function lockGlyph() {
  const ns = "http://www.w3.org/2000/svg";
  const svg = document.createElementNS(ns, "svg");
  svg.setAttribute("viewBox", "0 0 10 12");
  svg.setAttribute("width", "10");
  svg.setAttribute("height", "12");
  svg.setAttribute("aria-hidden", "true");
  svg.classList.add("lock-glyph");
  const shackle = document.createElementNS(ns, "path");
  shackle.setAttribute("d", "M2.5 5.5V3.5a2.5 2.5 0 0 1 5 0v2");
  shackle.setAttribute("fill", "none");
  shackle.setAttribute("stroke", "currentColor");
  shackle.setAttribute("stroke-width", "1.4");
  const body = document.createElementNS(ns, "rect");
  Object.entries({ x: "1", y: "5.5", width: "8", height: "6", rx: "1", fill: "currentColor" }).forEach(([k, v]) => body.setAttribute(k, v));
  svg.append(shackle, body);
  return svg;
}
const PIN_TIER = { t1_pellan: "t1_transcript", t2_pellan: "t2_punctuated", t3_pellan: "t3_structured" };
const HAND_NAME = { t1_transcript: "t1_pellan", t2_punctuated: "t2_pellan", t3_structured: "t3_pellan" };
const TIERS = [
  ["t3_structured", "brief", "t3"],
  ["t2_punctuated", "entry", "t2"],
  ["t1_transcript", "signal", "t1"],
];

const isJunk = (e) => Boolean(e.is_junk || e.tiers?.t1_transcript?.junk_candidate);
const confirmed = (e) => e.tiers?.t1_transcript?.approval?.state === "confirmed";
const openLoops = (e) => (e.enrichments?.action_items?.items ?? []).filter((i) => i.state === "proposed" || i.state === "accepted");

function button(className, text, attrs = {}) {
  const b = el("button", className);
  b.type = "button";
  b.textContent = text;
  for (const [k, v] of Object.entries(attrs)) {
    if (k.startsWith("data-")) b.dataset[k.slice(5).replace(/-(.)/g, (_, c) => c.toUpperCase())] = v;
    else b.setAttribute(k, v);
  }
  return b;
}

function rung(act, label, hint) {
  const b = button("rung " + act, "", { "data-act": act });
  const text = el("span", "rung-label");
  text.textContent = label;
  b.append(text);
  b.dataset.label = label;
  if (hint) {
    const h = el("span", "rung-hint");
    h.textContent = hint;
    b.append(h);
  }
  return b;
}

function readout(text) {
  const r = el("span", "rung-readout");
  r.textContent = text;
  return r;
}

function ladder(entry) {
  const box = el("div", "ladder");
  box.setAttribute("aria-label", "actions");
  const corrupt = entry.is_corrupt;
  const junk = isJunk(entry);
  // "j" and "k" move between rows; the junk rungs take their capitals.
  if (junk) box.append(rung("confirm_junk", "confirm junk", "\u21e7J"), rung("keep_anyway", "keep anyway", "\u21e7K"));
  if (!junk && !corrupt && entry.tiers?.t1_transcript?.present) {
    if (confirmed(entry)) box.append(rung("unconfirm", "unconfirm transcript"), readout("transcript confirmed"));
    else box.append(rung("confirm", "confirm transcript", "c"));
  }
  // The studio always sends a list; an empty one leaves the suggestion's own rungs in place.
  if (!corrupt && entry.tags?.length) {
    box.append(chipBar(entry));
  } else if (!corrupt && entry.compass_state === "suggested") {
    box.append(rung("accept_tag", "accept tag", "t"), rung("dismiss_tag", "wrong tag", "T"), rung("set_tag", "set tag\u2026", "e"));
  }
  const t0 = entry.tiers?.t0_audio ?? {};
  const gate = (r) => {
    if (!confirmed(entry)) {
      r.classList.add("gated");
      r.setAttribute("aria-disabled", "true");
      r.title = "confirm transcript first";
      r.querySelector(".rung-hint").replaceChildren(lockGlyph());
    }
    return r;
  };
  if (!t0.released) {
    box.append(t0.reclaim_authorized ? readout("reclaim authorized") : gate(rung("reclaim", "reclaim", "\u21e7C\u21e7C")));
    box.append(gate(rung("release", "release", "\u21e7R\u21e7R")));
    box.append(el("span", "rung-gap"));
  } else {
    box.append(readout("recording released"));
  }
  box.append(rung("strike", "strike", "\u2715\u2715"));
  return box;
}

export function chipBar(entry) {
  const bar = el("div", "tag-chips");
  for (const tag of entry.tags ?? []) {
    const chip = el("span", "tag-chip state-" + tag.state);
    chip.dataset.value = tag.value;
    const value = el("span", "tag-chip-value");
    value.textContent = tag.value;
    chip.append(value);
    if (tag.state === "proposed") chip.append(button("tag-chip-accept", "\u2713", { title: "accept this tag", "data-act": "chip_accept", "data-value": tag.value }));
    chip.append(button("tag-chip-remove", "\u2715", { title: "remove tag", "data-act": "chip_remove", "data-value": tag.value }));
    bar.append(chip);
  }
  bar.append(button("tag-chip-add", "+", { title: "add tag", "data-act": "chip_add_open" }));
  return bar;
}

// The vocabulary's destinations under a form's input, filtered by the typed text. `exclude`
// names destinations not to offer; `pick(text)` is called for a suggestion chosen by mouse.
function suggestions(input, exclude, pick) {
  const list = el("ul", "tag-suggestions");
  list.hidden = true;
  let vocabulary;
  let shown = [];
  let lit = -1;
  const draw = () => {
    const typed = input.value.trim().toLowerCase();
    shown = (vocabulary ?? []).filter((d) => !exclude.has(d) && d.toLowerCase().includes(typed));
    lit = shown.length ? 0 : -1;
    list.replaceChildren(...shown.map((d, i) => {
      const li = el("li", "tag-suggestion" + (i === lit ? " lit" : ""));
      li.textContent = d;
      li.addEventListener("mousedown", (ev) => {
        ev.preventDefault();
        pick(d);
      });
      return li;
    }));
    list.hidden = shown.length === 0;
  };
  const light = () => [...list.children].forEach((li, i) => li.classList.toggle("lit", i === lit));
  api.tagVocabulary().then((v) => {
    vocabulary = (v.vocabulary ?? []).map((m) => m.destination);
    if (document.activeElement === input) draw();
  }).catch(() => { vocabulary = []; });
  input.addEventListener("input", draw);
  input.addEventListener("focus", draw);
  input.addEventListener("blur", () => setTimeout(() => { list.hidden = true; }, 120));
  return {
    list,
    // Handles a key; true when it was the list's.
    key(ev) {
      if ((ev.key === "ArrowDown" || ev.key === "ArrowUp") && shown.length) {
        ev.preventDefault();
        lit = (lit + (ev.key === "ArrowDown" ? 1 : shown.length - 1)) % shown.length;
        light();
        return true;
      }
      if (ev.key === "Escape" && !list.hidden) {
        list.hidden = true;
        return true;
      }
      return false;
    },
    chosen: () => (!list.hidden && lit >= 0 ? shown[lit] : undefined),
  };
}

// A small inline form: an input with suggestions, "✓" and "✕". `submit(text)` returns a
// promise that is true on success; on failure the form is enabled again.
export function tagForm({ className, placeholder, value = "", okTitle, exclude = new Set(), submit, close }) {
  const form = el("span", "tag-form " + className);
  const input = el("input", "tag-form-input");
  input.placeholder = placeholder;
  input.value = value;
  const ok = button("tag-form-ok", "\u2713", { title: okTitle });
  const cancel = button("tag-form-cancel", "\u2715", { title: "cancel" });
  const send = async (text) => {
    const chosen = (text ?? "").trim();
    if (!chosen) return;
    for (const c of [input, ok, cancel]) c.disabled = true;
    if (!(await submit(chosen))) for (const c of [input, ok, cancel]) c.disabled = false;
  };
  const hints = suggestions(input, exclude, (d) => send(d));
  input.addEventListener("keydown", (ev) => {
    if (hints.key(ev)) return;
    if (ev.key === "Enter") {
      ev.preventDefault();
      send(hints.chosen() ?? input.value);
    } else if (ev.key === "Escape") {
      ev.preventDefault();
      close();
    }
  });
  ok.addEventListener("click", () => send(input.value));
  cancel.addEventListener("click", () => close());
  form.append(input, ok, cancel, hints.list);
  form.focusInput = () => {
    input.focus();
    input.select();
  };
  return form;
}

function loops(entry) {
  const items = openLoops(entry);
  if (entry.is_corrupt || items.length === 0) return [];
  // The spoken name starts with the words shown, so a voice command naming the tab finds it.
  const count = items.length + (items.length === 1 ? " loop" : " loops");
  const nub = button("loops-nub", "", { "data-role": "loops-nub", "aria-label": count + " open" });
  const arrow = el("span", "loops-nub-arrow");
  arrow.setAttribute("aria-hidden", "true");
  arrow.textContent = "\u25b8 ";
  nub.append(arrow, count);
  const drawer = el("div", "loops");
  drawer.setAttribute("aria-label", "action items");
  for (const item of items) {
    const r = el("div", "loop-rung");
    r.dataset.state = item.state;
    r.dataset.itemId = item.id;
    const text = el("span", "loop-text");
    text.textContent = item.text;
    r.append(text);
    if (item.state === "proposed") r.append(button("loop-btn", "accept", { "data-act": "loop_accept", "data-item-id": item.id }));
    else r.append(button("loop-btn", "stand down", { "data-act": "loop_complete", "data-item-id": item.id }));
    r.append(button("loop-btn", "deny", { "data-act": "loop_deny", "data-item-id": item.id }));
    drawer.append(r);
  }
  return [nub, drawer];
}

function body(entry) {
  const div = el("div");
  if (entry.is_corrupt) {
    div.className = "body-preview corrupt-label";
    div.textContent = entry.diagnostic || "unreadable";
    return div;
  }
  if (isJunk(entry)) {
    div.className = "body-preview junk-label";
    div.textContent = junkReasonText(entry.junk_reason);
    return div;
  }
  div.className = "body-preview";
  const hasPreview = entry.body_preview_html || entry.body_preview;
  if (entry.is_remote && !hasPreview) {
    div.classList.add("remote-label");
    div.textContent = "on another node";
  } else if (entry.is_processing) {
    div.classList.add("processing-label");
    div.textContent = transcribingLabel(entry.tiers?.t1_transcript?.progress, entry.tiers?.t1_transcript?.waiting_for);
  } else if (entry.body_preview_html) {
    // The studio renders preview HTML from markdown in safe mode.
    div.innerHTML = entry.body_preview_html;
    nameTaskBoxes(div);
  } else {
    div.textContent = entry.body_preview ?? "";
  }
  const destination = entry.tag?.suggested_destination;
  if (destination && entry.compass_state && entry.compass_state !== "untagged") {
    const pill = el("span", "tag-pill tag-pill-trailing " + (entry.compass_state === "tagged" ? "tag-pill-tagged" : "tag-pill-suggested"));
    pill.textContent = destination;
    pill.title = "\u2192 " + destination;
    div.append(pill);
  }
  return div;
}

// `dated`: the row names its day itself, where no day divider stands above it (search results).
export function buildRow(entry, { dated = false } = {}) {
  const li = el("li", "entry-row");
  li.tabIndex = 0;
  li.entry = entry;
  li.dataset.entryUuid = entry.uuid;
  li.dataset.stardateIso = entry.stardate ?? "";
  li.dataset.bay = "none";
  li.dataset.compassState = entry.compass_state ?? "untagged";
  const classes = {
    corrupt: entry.is_corrupt, processing: entry.is_processing, remote: entry.is_remote, junk: isJunk(entry),
    starred: entry.star, "stood-down": !entry.is_corrupt && !isJunk(entry) && entry.watch_state === "stood_down",
  };
  for (const [name, on] of Object.entries(classes)) if (on) li.classList.add(name);

  const gutter = el("div", "gutter");
  const seal = el("span", "entry-seal");
  seal.innerHTML = entrySealSvg(entry.uuid);
  const corner = el("div", "corner");
  const time = el("div", "time-row");
  const when = el("span", "when");
  when.textContent = entry.is_corrupt || !entry.stardate ? "\u2014" : timeOfDay(entry.stardate);
  time.append(when, el("span", "state-dot"));
  if (!entry.is_corrupt) {
    time.append(button("star-tab" + (entry.star ? " star-active" : ""), "\u2605", {
      "data-act": "star", "aria-label": entry.star ? "starred" : "unstarred",
    }));
    if (entry.has_active_action_items) time.append(Object.assign(el("span", "ai-mark"), { textContent: "!" }));
    if (entry.body_tier_pin) time.append(Object.assign(el("span", "hand-mark"), { textContent: "\u270e", title: "you corrected this entry" }));
  }
  const kind = el("div", "kind");
  kind.textContent = entry.is_corrupt ? "corrupt" : isJunk(entry) ? "junk" : modeLabel(entry.mode);
  const callsign = el("div", "callsign");
  callsign.textContent = entry.device_callsign ?? "";
  if (dated && entry.stardate) {
    const day = el("div", "row-date");
    day.textContent = shortDayLabel(entry.stardate);
    corner.append(day);
  }
  corner.append(time, kind, callsign);
  gutter.append(seal, corner);

  const nub = button("nub", "stow \u25be", { "data-role": "nub", "aria-label": "stow" });
  const expanded = el("div", "entry-expanded");
  expanded.hidden = true;
  li.append(gutter, nub, ladder(entry), ...loops(entry), body(entry), expanded);
  return li;
}

// A search result's preview starts just before the first word the search matched, marked, so
// the match shows even when it lies past the preview's three lines. False when `text` has no
// match. Everything from the studio goes in as text. `exact`: the terms are whole words.
export function showSearchHit(row, terms, text, exact = false) {
  const at = findSearchHit(text, terms, exact);
  const preview = row.querySelector(".body-preview");
  if (!at || !preview || preview.classList.contains("junk-label") || preview.classList.contains("corrupt-label")) return false;
  const { before, hit, after } = searchExcerpt(text, at);
  const pill = preview.querySelector(".tag-pill-trailing");
  const mark = el("mark", "search-hit");
  mark.textContent = hit;
  preview.replaceChildren(before, mark, after);
  preview.classList.add("search-excerpt");
  if (pill) preview.append(pill);
  return true;
}

// ---- drawers, arming and flashes ----

const TWO_STEP = ["strike", "release", "reclaim"];

function restoreLabel(r) {
  const label = r.querySelector(".rung-label");
  if (label && r.dataset.label) label.textContent = r.dataset.label;
}

function disarm(row) {
  for (const act of TWO_STEP) {
    const r = row.querySelector(`.ladder .rung.${act}`);
    if (r && r.dataset.armed === "true") {
      delete r.dataset.armed;
      restoreLabel(r);
    }
  }
}

export function setDrawer(row, bay) {
  if (row.dataset.bay !== bay) disarm(row);
  row.dataset.bay = bay;
}

export function flash(r, text) {
  if (!r) return;
  const label = r.querySelector(".rung-label") ?? r;
  const original = r.dataset.label ?? label.textContent;
  label.textContent = text;
  r.classList.add("rung-blocked");
  setTimeout(() => {
    label.textContent = original;
    r.classList.remove("rung-blocked");
  }, FLASH_MS);
}

const logFailure = (action) => console.error("[ferrowin] action failed: " + action);

// ---- actions ----

// The page's hooks: `replace(row, entry)` rebuilds a row in place, `remove(row)`, `face`,
// `reloadCounts()`, `dropDetail(uuid)`.
export function createActions(page) {
  const rungOf = (row, act) => row.querySelector(`.ladder .rung.${act}`);

  async function twoStep(row, act, send) {
    const r = rungOf(row, act);
    if (!r) return;
    setDrawer(row, "ladder");
    if (act !== "strike" && !confirmed(row.entry)) {
      flash(r, "confirm transcript first");
      return;
    }
    if (r.dataset.armed !== "true") {
      r.dataset.armed = "true";
      r.querySelector(".rung-label").textContent = "SURE?";
      return;
    }
    delete r.dataset.armed;
    restoreLabel(r);
    await send(r);
  }

  const actions = {
    async star(row) {
      try {
        const res = await api.starEntry(row.entry.uuid, !row.entry.star);
        page.dropDetail(row.entry.uuid);
        page.replace(row, { ...row.entry, star: res.star });
      } catch {
        flash(row.querySelector(".star-tab"), "star failed");
        logFailure("star");
      }
    },
    async confirm(row, action = "confirm") {
      setDrawer(row, "ladder");
      const r = rungOf(row, action);
      try {
        const res = await api.confirmTier(row.entry.uuid, "t1_transcript", action);
        r?.classList.add("fired");
        await new Promise((done) => setTimeout(done, 460));
        page.dropDetail(row.entry.uuid);
        const t1 = { ...row.entry.tiers.t1_transcript, approval: res.approval };
        page.replace(row, { ...row.entry, tiers: { ...row.entry.tiers, t1_transcript: t1 } });
      } catch {
        r?.classList.remove("fired");
        flash(r, "failed");
      }
    },
    unconfirm(row) {
      return actions.confirm(row, "unconfirm");
    },
    strike(row) {
      return twoStep(row, "strike", async (r) => {
        try {
          const res = await api.deleteEntry(row.entry.uuid);
          if (res.status !== 204) throw new Error("status " + res.status);
          page.dropDetail(row.entry.uuid);
          page.remove(row);
        } catch {
          flash(r, "strike failed");
          logFailure("strike");
        }
      });
    },
    release(row) {
      return twoStep(row, "release", (r) => audioGesture(row, r, "release"));
    },
    reclaim(row) {
      return twoStep(row, "reclaim", (r) => audioGesture(row, r, "reclaim"));
    },
    async confirm_junk(row) {
      setDrawer(row, "ladder");
      try {
        const res = await api.triageEntry(row.entry.uuid, "confirm_junk");
        if (res.status !== 200) throw new Error("status " + res.status);
        page.dropDetail(row.entry.uuid);
        page.remove(row);
      } catch {
        flash(rungOf(row, "confirm_junk"), "failed");
        logFailure("confirm_junk");
      }
    },
    async keep_anyway(row) {
      setDrawer(row, "ladder");
      try {
        const res = await api.triageEntry(row.entry.uuid, "keep_anyway");
        if (!res.ok) throw new Error("status " + res.status);
        page.dropDetail(row.entry.uuid);
        const t1 = { ...row.entry.tiers?.t1_transcript, junk_candidate: false };
        page.replace(row, { ...row.entry, is_junk: false, tiers: { ...row.entry.tiers, t1_transcript: t1 } });
      } catch {
        flash(rungOf(row, "keep_anyway"), "failed");
        logFailure("keep_anyway");
      }
    },
    async accept_tag(row) {
      await tagGesture(row, "accept", "accept_tag", { compass_state: "tagged", tag_state: "accepted" });
    },
    async dismiss_tag(row) {
      await tagGesture(row, "dismiss", "dismiss_tag", { compass_state: "untagged", tag_state: "dismissed" });
    },
    async watch(row) {
      const action = row.entry.watch_state === "stood_down" ? "call_to_watch" : "stand_down";
      try {
        const res = await api.patchEntryWatch(row.entry.uuid, action);
        page.dropDetail(row.entry.uuid);
        const entry = { ...row.entry, watch_state: res.watch_state };
        if (page.face === "watch" && entry.watch_state === "stood_down") {
          row.classList.add("leaving");
          setTimeout(() => page.remove(row), 320);
        } else {
          page.replace(row, entry);
        }
        page.reloadCounts();
      } catch {
        flash(row.querySelector(".panel-watch") ?? rungOf(row, "strike"), "failed");
        logFailure(action);
      }
    },
    async loop(row, itemId, action) {
      const buttons = row.querySelectorAll(`.loop-rung[data-item-id="${CSS.escape(itemId)}"] button`);
      for (const b of buttons) b.disabled = true;
      try {
        const res = await api.patchEnrichment(row.entry.uuid, "action_items", itemId, action);
        if (!res.ok) throw new Error("status " + res.status);
        page.dropDetail(row.entry.uuid);
        const state = { accept: "accepted", complete: "completed", deny: "denied" }[action];
        const ai = row.entry.enrichments?.action_items ?? { items: [] };
        const items = ai.items.map((i) => (i.id === itemId ? { ...i, state } : i));
        const entry = { ...row.entry, enrichments: { ...row.entry.enrichments, action_items: { ...ai, items } } };
        const fresh = page.replace(row, entry);
        if (openLoops(entry).length === 0 && fresh.dataset.bay === "loops") setDrawer(fresh, "none");
      } catch {
        for (const b of buttons) b.disabled = false;
      }
    },
  };

  async function audioGesture(row, r, which) {
    try {
      const res = which === "release" ? await api.releaseEntry(row.entry.uuid) : await api.authorizeReclaim(row.entry.uuid);
      if (res.status === 409) {
        flash(r, "confirm transcript first");
        return;
      }
      if (!res.ok) throw new Error("status " + res.status);
      page.dropDetail(row.entry.uuid);
      const change = which === "release" ? { released: true } : { reclaim_authorized: true };
      const t0 = { ...row.entry.tiers?.t0_audio, ...change };
      const fresh = page.replace(row, { ...row.entry, tiers: { ...row.entry.tiers, t0_audio: t0 } });
      setDrawer(fresh, "none");
    } catch {
      flash(r, which + " failed");
      logFailure(which);
    }
  }

  // A chip action in the ladder or the expanded panel: the new list goes into the row and both bars.
  function showTags(row, entry) {
    const fresh = page.replace(row, entry);
    fresh.querySelector(".entry-expanded .tag-bar .tag-chips")?.replaceWith(chipBar(entry));
    return fresh;
  }

  async function chip(row, control, action, value, change) {
    if (control.closest(".ladder")) setDrawer(row, "ladder");
    control.disabled = true;
    try {
      await api.patchTag(row.entry.uuid, action, value);
      page.dropDetail(row.entry.uuid);
      showTags(row, change(row.entry));
      return true;
    } catch {
      control.disabled = false;
      return false;
    }
  }

  Object.assign(actions, {
    chip_accept(row, control) {
      const value = control.dataset.value;
      return chip(row, control, "accept", value, (e) => ({
        ...e, tags: e.tags.map((t) => (t.value === value ? { ...t, state: "accepted" } : t)),
      }));
    },
    chip_remove(row, control) {
      const value = control.dataset.value;
      return chip(row, control, "dismiss", value, (e) => ({ ...e, tags: e.tags.filter((t) => t.value !== value) }));
    },
    chip_add_open(row, control) {
      const bar = control.closest(".tag-chips");
      if (control.closest(".ladder")) setDrawer(row, "ladder");
      const open = bar.querySelector(".tag-add-form");
      const close = () => {
        bar.querySelector(".tag-add-form")?.remove();
        control.hidden = false;
      };
      if (open) return close();
      const form = tagForm({
        className: "tag-add-form", placeholder: "enter tag\u2026", okTitle: "add tag",
        exclude: new Set((row.entry.tags ?? []).map((t) => t.value)), close,
        submit: async (value) => {
          try {
            await api.patchTag(row.entry.uuid, "set", value);
          } catch {
            return false;
          }
          page.dropDetail(row.entry.uuid);
          const tags = row.entry.tags ?? [];
          const next = tags.some((t) => t.value === value)
            ? tags.map((t) => (t.value === value ? { ...t, state: "manually_tagged" } : t))
            : [...tags, { value, state: "manually_tagged", source: "pellan" }];
          showTags(row, { ...row.entry, tags: next, compass_state: "tagged" });
          return true;
        },
      });
      control.hidden = true;
      bar.append(form);
      form.focusInput();
    },
    set_tag(row) {
      setDrawer(row, "ladder");
      const r = rungOf(row, "set_tag");
      const open = row.querySelector(".ladder .set-tag-form");
      if (open) return open.remove();
      const form = tagForm({
        className: "set-tag-form", placeholder: "destination", okTitle: "set destination",
        value: row.entry.tag?.suggested_destination ?? "", close: () => form.remove(),
        submit: async (destination) => {
          try {
            await api.patchTag(row.entry.uuid, "set", destination);
          } catch {
            flash(r, "set tag failed");
            logFailure("set_tag");
            return false;
          }
          page.dropDetail(row.entry.uuid);
          const tag = { ...row.entry.tag, tag_state: "manually_tagged", suggested_destination: destination };
          setDrawer(page.replace(row, { ...row.entry, compass_state: "tagged", tag }), "none");
          return true;
        },
      });
      r.after(form);
      form.focusInput();
    },
  });

  async function tagGesture(row, action, act, change) {
    setDrawer(row, "ladder");
    try {
      await api.patchTag(row.entry.uuid, action);
      page.dropDetail(row.entry.uuid);
      const entry = { ...row.entry, compass_state: change.compass_state, tag: { ...row.entry.tag, tag_state: change.tag_state } };
      setDrawer(page.replace(row, entry), "none");
    } catch {
      flash(rungOf(row, act), "tag failed");
      logFailure(act);
    }
  }

  return actions;
}

// ---- the expanded panel ----

function tierPresent(detail, key) {
  return Boolean(detail.tiers?.[key]?.body);
}

function timedSpan(text, word) {
  const span = el("span", "word");
  span.textContent = text;
  span.dataset.start = String(word.start);
  span.dataset.end = String(word.end);
  return span;
}

function drawTier(target, detail, key, words) {
  target.replaceChildren();
  target.dataset.tier = key;
  target.dataset.markedItems = "";
  const tier = detail.tiers?.[key] ?? {};
  if (words) {
    if (key === "t1_transcript" && detail.body_tier_pin !== "t1_pellan") {
      words.forEach((w, i) => {
        if (i > 0) target.append(" ");
        target.append(timedSpan(w.word.trim(), w));
      });
      target.classList.add("transcript-synced");
      return;
    }
    if (key === "t3_structured") {
      if (tier.html) {
        target.innerHTML = tier.html;
        nameTaskBoxes(target);
        wrapTimedWords(target, words);
      } else {
        target.textContent = tier.body ?? "";
      }
      target.classList.add("transcript-synced");
      return;
    }
    const text = tier.body ?? detail.tiers?.t1_transcript?.body ?? "";
    for (const paragraph of timedParagraphs(text, words)) {
      const p = el("p");
      for (const run of paragraph) p.append(run.start === undefined ? run.text : timedSpan(run.text, run));
      target.append(p);
    }
    target.classList.add("transcript-synced");
    return;
  }
  target.classList.remove("transcript-synced");
  if (tier.html) nameTaskBoxes(Object.assign(target, { innerHTML: tier.html }));
  else target.textContent = tier.body ?? "";
  markExcerpts(target, detail.enrichments?.action_items?.items ?? []);
}

// Marks each live action item's excerpt where it lies inside one text node of the body; the
// marked items' ids go on the body, so the action-items block can leave them out.
export function markExcerpts(root, items) {
  const marked = [];
  for (const item of items) {
    if (!["proposed", "accepted", "completed"].includes(item.state) || !item.source_excerpt) continue;
    const needle = item.source_excerpt.toLowerCase();
    const walker = document.createTreeWalker(root, NodeFilter.SHOW_TEXT);
    while (walker.nextNode()) {
      const node = walker.currentNode;
      if (node.parentElement?.closest(".action-item-span")) continue;
      const at = node.nodeValue.toLowerCase().indexOf(needle);
      if (at < 0) continue;
      const hit = node.splitText(at);
      hit.splitText(needle.length);
      const span = el("span", "action-item-span " + item.state);
      span.dataset.itemId = item.id;
      hit.replaceWith(span);
      span.append(hit);
      marked.push(item.id);
      break;
    }
  }
  root.dataset.markedItems = marked.join(" ");
}

function player(detail, uuid) {
  const box = el("div", "player");
  const audio = el("audio");
  audio.preload = "none";
  audio.src = "/entries/" + uuid + "/audio";
  const play = button("play-btn", "\u25b6", { "aria-label": "play" });
  const bar = el("div", "scrub");
  const fill = el("div", "scrub-fill");
  const handle = el("div", "scrub-handle");
  bar.append(fill, handle);
  const time = el("span", "player-time");
  time.textContent = "0:00";
  const startAt = (detail.speech_start_ms ?? 0) / 1000;
  const endAt = (detail.speech_end_ms ?? 0) / 1000;
  let started = false;
  // Each play stops once at the speech end; ▶ where that stop (or the file's end) left it plays
  // again from the speech start, while a seek past the end plays on from there.
  let stopAtEnd = false;
  let heldAtEnd = false;
  const jump = () => {
    if (!started && startAt > 0) audio.currentTime = startAt;
    started = true;
  };
  audio.addEventListener("loadedmetadata", jump);
  play.addEventListener("click", () => {
    if (audio.paused) {
      jump();
      if (audio.ended || heldAtEnd) audio.currentTime = startAt;
      heldAtEnd = false;
      stopAtEnd = endAt > 0 && audio.currentTime < endAt;
      audio.play().catch(() => {});
    } else {
      audio.pause();
    }
  });
  audio.addEventListener("play", () => { play.textContent = "\u275a\u275a"; play.setAttribute("aria-label", "pause"); });
  audio.addEventListener("pause", () => { play.textContent = "\u25b6"; play.setAttribute("aria-label", "play"); });
  audio.addEventListener("seeked", () => {
    if (endAt > 0 && audio.currentTime >= endAt) stopAtEnd = false;
    if (Math.abs(audio.currentTime - startAt) > 0.01) heldAtEnd = false;
  });
  audio.addEventListener("timeupdate", () => {
    if (stopAtEnd && audio.currentTime >= endAt) {
      stopAtEnd = false;
      heldAtEnd = true;
      audio.pause();
    }
    const pct = audio.duration ? (audio.currentTime / audio.duration) * 100 : 0;
    fill.style.width = pct + "%";
    handle.style.left = pct + "%";
    time.textContent = formatDuration(audio.currentTime) + " / " + formatDuration(audio.duration);
    bar.setAttribute("aria-valuenow", String(Math.round(audio.currentTime)));
    bar.setAttribute("aria-valuetext", formatDuration(audio.currentTime));
    if (audio.duration) bar.setAttribute("aria-valuemax", String(Math.round(audio.duration)));
  });
  const seekTo = (t) => {
    if (!audio.duration) return;
    started = true;
    audio.currentTime = Math.max(0, Math.min(audio.duration, t));
  };
  const seek = (ev) => {
    const rect = bar.getBoundingClientRect();
    seekTo(Math.max(0, Math.min(1, (ev.clientX - rect.left) / rect.width)) * audio.duration);
  };
  bar.addEventListener("pointerdown", (ev) => {
    seek(ev);
    const move = (e) => seek(e);
    bar.addEventListener("pointermove", move);
    bar.addEventListener("pointerup", () => bar.removeEventListener("pointermove", move), { once: true });
  });
  // The bar is a slider for the keyboard too: arrows step 5 s, Home and End go to either end.
  bar.tabIndex = 0;
  bar.setAttribute("role", "slider");
  bar.setAttribute("aria-label", "position");
  bar.setAttribute("aria-valuemin", "0");
  bar.setAttribute("aria-valuemax", "0");
  bar.setAttribute("aria-valuenow", "0");
  bar.addEventListener("keydown", (ev) => {
    const to = { ArrowLeft: audio.currentTime - 5, ArrowDown: audio.currentTime - 5, ArrowRight: audio.currentTime + 5,
      ArrowUp: audio.currentTime + 5, Home: 0, End: audio.duration }[ev.key];
    if (to === undefined) return;
    ev.preventDefault();
    ev.stopPropagation();
    if (!audio.duration) {
      audio.preload = "metadata";
      audio.addEventListener("loadedmetadata", () => seekTo(to), { once: true });
      audio.load();
      return;
    }
    seekTo(to);
  });
  box.append(audio, play, bar, time);
  return { box, audio };
}

function actionItemsBlock(all, leaveOut = []) {
  const items = all.filter((i) => !leaveOut.includes(i.id));
  const box = el("div", "action-items-block");
  const settled = items.filter((i) => i.state === "accepted" || i.state === "completed");
  if (settled.length) {
    const head = el("div", "ai-head");
    head.textContent = "action items";
    const list = el("ul", "ai-list");
    for (const item of settled) {
      const li = el("li", "ai-item ai-" + item.state);
      li.textContent = (item.state === "accepted" ? "\u2611 " : "\u2713 ") + item.text;
      list.append(li);
    }
    box.append(head, list);
  }
  for (const item of items.filter((i) => i.state === "proposed")) {
    const p = el("div", "ai-suggested");
    p.textContent = (item.source === "spoken_marker" ? "suggested TODO" : "suggested action item") + ": " + item.text;
    box.append(p);
  }
  return box;
}

// The occurrence-th (from 0) position of `needle` in `haystack`; -1 when there are fewer.
export function nthIndexOf(haystack, needle, occurrence) {
  let at = -1;
  for (let n = 0; n <= occurrence; n++) {
    at = haystack.indexOf(needle, at + 1);
    if (at < 0) return -1;
  }
  return at;
}

function countBefore(text, needle, end) {
  let n = 0;
  for (let at = text.indexOf(needle); at >= 0 && at < end; at = text.indexOf(needle, at + 1)) n++;
  return n;
}

// Replaces the occurrence-th `target` in the raw body; null when the body holds none at all.
export function placeEdit(raw, target, occurrence, replacement) {
  let at = nthIndexOf(raw, target, occurrence);
  if (at < 0) at = raw.indexOf(target);
  if (at < 0) return null;
  return raw.slice(0, at) + replacement + raw.slice(at + target.length);
}

function wordAt(node, offset) {
  const text = node.nodeValue;
  let start = offset;
  let end = offset;
  const space = (c) => /[\s\u00a0]/.test(c);
  while (start > 0 && !space(text[start - 1])) start--;
  while (end < text.length && !space(text[end])) end++;
  return start < end ? { node, start, end } : null;
}

function textOffset(root, node, offset) {
  const walker = document.createTreeWalker(root, NodeFilter.SHOW_TEXT);
  let total = 0;
  while (walker.nextNode()) {
    if (walker.currentNode === node) return total + offset;
    total += walker.currentNode.nodeValue.length;
  }
  return total;
}

export function createExpansion(page) {
  async function expand(row) {
    const list = row.parentElement;
    for (const other of list?.querySelectorAll(".entry-row.expanded") ?? []) if (other !== row) collapse(other);
    const entry = row.entry;
    row.classList.add("expanded");
    row.querySelector(".entry-seal").innerHTML = entrySealSvg(entry.uuid, true);
    page.setExpanded(entry.uuid);
    const panel = row.querySelector(".entry-expanded");
    panel.hidden = false;
    panel.replaceChildren(actionItemsBlock(entry.enrichments?.action_items?.items ?? []));
    let detail = page.details.get(entry.uuid);
    if (!detail) {
      try {
        detail = await api.fetchEntry(entry.uuid);
        page.details.set(entry.uuid, detail);
      } catch {
        const failed = el("div", "muted");
        failed.textContent = "(failed to load)";
        panel.replaceChildren(failed);
        return;
      }
    }
    const timings = detail.tiers?.t1_transcript?.present ? await api.fetchEntryTimestamps(entry.uuid) : undefined;
    if (!row.classList.contains("expanded")) return;
    drawPanel(row, panel, detail, timings?.words);
  }

  function collapse(row) {
    setDrawer(row, "none");
    row.classList.remove("expanded");
    row.querySelector(".entry-seal").innerHTML = entrySealSvg(row.entry.uuid);
    const panel = row.querySelector(".entry-expanded");
    panel.hidden = true;
    panel.replaceChildren();
    if (page.expanded() === row.entry.uuid) page.setExpanded(undefined);
  }

  function drawPanel(row, panel, detail, words) {
    const uuid = row.entry.uuid;
    panel.replaceChildren();
    const head = el("div", "panel-head");
    const stamp = el("span", "panel-stamp");
    stamp.textContent = detail.stardate ? fullStamp(detail.stardate) : "";
    const pencil = button("pencil", "\u270e", { "aria-label": "correct a word", title: "correct a word" });
    head.append(stamp, pencil);
    // Anything not stood down can be, a fresh entry without a watch state too, on either page.
    head.append(button("panel-watch", detail.watch_state === "stood_down" ? "CALL TO WATCH" : "STAND DOWN", { "data-act": "watch" }));
    panel.append(head);

    const marked = () => (tierBody.dataset.markedItems ?? "").split(" ").filter(Boolean);
    const redrawBlock = () => {
      if (!block) return;
      const fresh = actionItemsBlock(detail.enrichments?.action_items?.items ?? [], marked());
      block.replaceWith(fresh);
      block = fresh;
    };
    const present = TIERS.filter(([key]) => tierPresent(detail, key));
    let current = present[0]?.[0];
    const tierBody = el("div", "panel-body");
    if (current) drawTier(tierBody, detail, current, words);
    else {
      tierBody.classList.add("muted");
      tierBody.textContent = "(no content)";
    }
    panel.append(tierBody);
    const message = el("div", "panel-message");
    panel.append(message);

    const tagBar = el("div", "tag-bar");
    const destination = detail.tag?.suggested_destination;
    if (destination && (detail.compass_state ?? "untagged") !== "untagged") {
      const pill = el("span", "tag-pill");
      pill.textContent = destination.split("/")[0];
      pill.title = "\u2192 " + destination;
      tagBar.append(pill);
    }
    if (Array.isArray(detail.tags)) tagBar.append(chipBar(detail));
    panel.append(tagBar);

    let audio;
    if (detail.tiers?.t0_audio?.present) {
      const p = player(detail, uuid);
      audio = p.audio;
      panel.append(p.box);
      if (words) {
        wireWordHighlight(audio, () => tierBody.querySelectorAll(".word"), () => {
          if (tierBody.querySelector(".word")) return;
          const fallback = tierPresent(detail, "t2_punctuated") ? "t2_punctuated" : "t1_transcript";
          current = fallback;
          drawTier(tierBody, detail, fallback, words);
          redrawBlock();
        });
      }
    }

    const consoleButton = button("console-btn", "console", { "aria-expanded": "false" });
    const consolePanel = el("div", "console");
    consolePanel.hidden = true;
    consoleButton.addEventListener("click", () => {
      consolePanel.hidden = !consolePanel.hidden;
      consoleButton.setAttribute("aria-expanded", String(!consolePanel.hidden));
    });
    const toggles = el("div", "tier-toggles");
    for (const [key, label, short] of TIERS) {
      const on = tierPresent(detail, key);
      const t = el(on ? "button" : "span", "tier-toggle" + (key !== "t3_structured" ? " tier-secondary" : "") +
        (on ? "" : " tier-absent") + (key === current ? " active" : "") + (PIN_TIER[detail.body_tier_pin] === key ? " tier-corrected" : ""));
      if (on) t.type = "button";
      const pip = el("span", "tier-pip");
      pip.dataset.tier = short;
      pip.dataset.state = on ? "present" : "absent";
      pip.textContent = label[0];
      t.append(pip, label.slice(1));
      if (PIN_TIER[detail.body_tier_pin] === key) t.append(Object.assign(el("span", "tier-mark"), { textContent: "\u270e", title: "you corrected this tier" }));
      if (on) {
        t.addEventListener("click", () => {
          current = key;
          for (const o of toggles.children) o.classList.toggle("active", o === t);
          drawTier(tierBody, detail, key, words);
          redrawBlock();
        });
      }
      toggles.append(t);
    }
    const fm = el("div", "fm-block");
    const items = detail.enrichments?.action_items?.items ?? [];
    if (destination || items.length) {
      const line = el("div", "fm-line");
      let text = "\u2192 " + (destination ?? "");
      if (typeof detail.tag?.confidence === "number") text += "  " + Math.round(detail.tag.confidence * 100) + "%";
      line.textContent = text;
      fm.append(line);
      if (detail.tag?.reasoning) fm.append(Object.assign(el("div", "fm-reason"), { textContent: detail.tag.reasoning }));
      for (const item of items) {
        const r = el("div", "fm-action fm-action-" + item.state);
        r.textContent = (item.source === "spoken_marker" ? "! " : "? ") + item.text;
        fm.append(r);
      }
    }
    const acts = el("div", "console-actions");
    const reprocess = button("console-act", "\u27f3 reprocess");
    reprocess.addEventListener("click", async () => {
      try {
        const res = await api.upgradeEntry(uuid, "t3");
        reprocess.textContent = res.status === "queued" ? "queued" : "reprocess";
      } catch {
        reprocess.textContent = "failed";
      }
    });
    acts.append(reprocess);
    if (PIN_TIER[detail.body_tier_pin]) {
      const rebuild = button("console-act", "\u21bb rebuild", { title: "rebuild the higher tiers from your correction" });
      rebuild.addEventListener("click", async () => {
        try {
          const res = await api.rebuildEntry(uuid, PIN_TIER[detail.body_tier_pin]);
          rebuild.textContent = res.status === "queued" ? "queued" : "rebuild";
        } catch {
          rebuild.textContent = "failed";
        }
      });
      acts.append(rebuild);
    }
    const exp = el("a", "console-act");
    exp.href = "/entries/" + uuid + "/export";
    exp.textContent = "\u2193 export";
    acts.append(exp);
    consolePanel.append(toggles, fm, acts);
    panel.append(consoleButton, consolePanel);

    let block = actionItemsBlock(items, marked());
    panel.append(block);
    const full = el("a", "full-screen");
    full.href = "/entries/" + uuid;
    full.textContent = "full screen \u2197";
    panel.append(full);

    // Word correction.
    let correcting = false;
    pencil.addEventListener("click", () => {
      correcting = !correcting;
      pencil.classList.toggle("active", correcting);
      panel.classList.toggle("correcting", correcting);
      // While correcting, each word is a stop for the keyboard; Enter or Space picks it.
      const words = [...tierBody.querySelectorAll(".word")];
      for (const w of words) {
        if (correcting) w.tabIndex = 0;
        else w.removeAttribute("tabindex");
      }
      if (correcting) words[0]?.focus();
    });
    tierBody.addEventListener("keydown", (ev) => {
      const word = ev.target.closest?.(".word");
      if (!correcting || !word || (ev.key !== "Enter" && ev.key !== " ")) return;
      ev.preventDefault();
      ev.stopPropagation();
      const node = word.firstChild;
      if (tierBody.querySelector(".word-edit-input") || node?.nodeType !== Node.TEXT_NODE) return;
      beginEdit(row, detail, tierBody, message, current, { node, start: 0, end: node.nodeValue.length });
    });
    tierBody.addEventListener("mouseup", (ev) => {
      if (!correcting || tierBody.querySelector(".word-edit-input")) return;
      const target = pickTarget(tierBody, ev);
      if (target) beginEdit(row, detail, tierBody, message, current, target);
    });
  }

  function pickTarget(root, ev) {
    const sel = window.getSelection();
    if (sel && !sel.isCollapsed && root.contains(sel.anchorNode) && root.contains(sel.focusNode)) {
      const range = sel.getRangeAt(0);
      if (range.startContainer === range.endContainer && range.startContainer.nodeType === Node.TEXT_NODE) {
        const node = range.startContainer;
        let start = range.startOffset;
        let end = range.endOffset;
        while (start < end && /\s/.test(node.nodeValue[start])) start++;
        while (end > start && /\s/.test(node.nodeValue[end - 1])) end--;
        if (start < end) return { node, start, end };
      }
    }
    const caret = document.caretRangeFromPoint?.(ev.clientX, ev.clientY);
    if (!caret || caret.startContainer.nodeType !== Node.TEXT_NODE || !root.contains(caret.startContainer)) return null;
    return wordAt(caret.startContainer, caret.startOffset);
  }

  function beginEdit(row, detail, root, message, tierKey, target) {
    const { node, start, end } = target;
    const text = node.nodeValue.slice(start, end);
    const before = textOffset(root, node, start);
    const occurrence = countBefore(root.textContent, text, before);
    const tail = node.splitText(start);
    tail.splitText(end - start);
    const input = el("input", "word-edit-input");
    input.value = text;
    input.style.width = Math.max(3, text.length + 1) + "ch";
    tail.replaceWith(input);
    input.focus();
    input.select();
    let done = false;
    const restore = (value) => {
      if (done) return;
      done = true;
      input.replaceWith(document.createTextNode(value));
    };
    const commit = () => {
      if (done) return;
      const value = input.value.trim();
      if (!value || value === text) return restore(text);
      const tier = detail.tiers[tierKey];
      const raw = tier.body ?? "";
      const updated = placeEdit(raw, text, occurrence, value);
      if (updated === null) {
        restore(text);
        message.textContent = "couldn't place that edit \u2014 try again";
        setTimeout(() => { message.textContent = ""; }, 3000);
        return;
      }
      done = true;
      const corrected = el("span", "word-corrected");
      corrected.textContent = value;
      input.replaceWith(corrected);
      const saved = { body: tier.body, html: tier.html, pin: detail.body_tier_pin };
      tier.body = updated;
      tier.html = null;
      detail.body_tier_pin = HAND_NAME[tierKey];
      api.handEntry(row.entry.uuid, tierKey, updated).then((res) => {
        if (!res.ok) throw new Error("status " + res.status);
        const previewTier = TIERS.map(([k]) => k).find((k) => row.entry.tiers?.[k]?.present);
        if (previewTier === tierKey) {
          const preview = row.querySelector(".body-preview");
          const pill = preview?.querySelector(".tag-pill-trailing");
          if (preview) {
            preview.textContent = updated.slice(0, 200);
            if (pill) preview.append(pill);
          }
        }
      }).catch(() => {
        Object.assign(tier, { body: saved.body, html: saved.html });
        detail.body_tier_pin = saved.pin;
        corrected.replaceWith(document.createTextNode(text));
        message.textContent = "correction failed \u2014 retry";
      });
    };
    input.addEventListener("keydown", (ev) => {
      if (ev.key === "Enter" || ev.key === "Tab") {
        ev.preventDefault();
        commit();
      } else if (ev.key === "Escape") {
        restore(text);
      }
    });
    input.addEventListener("blur", () => setTimeout(() => input.isConnected && commit(), 80));
  }

  return { expand, collapse };
}
