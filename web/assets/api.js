// The studio's HTTP API as the pages use it. Every request carries the token through authHeaders.
import { authHeaders, studioFetch } from "/app/assets/models.js";
import { deviceSealSvg } from "/app/assets/seal.js";
import { joinTimedTokens } from "/app/assets/format.js";

const JSON_READ = { Accept: "application/json" };
const JSON_BODY = { "Content-Type": "application/json" };

async function readJson(url, prefix) {
  const res = await studioFetch(url, { headers: authHeaders(JSON_READ) });
  if (!res.ok) throw new Error(prefix + res.status);
  return res.json();
}

function send(method, url, body) {
  const init = { method, headers: authHeaders(body === undefined ? {} : JSON_BODY) };
  if (body !== undefined) init.body = JSON.stringify(body);
  return studioFetch(url, init);
}

async function sendJson(method, url, body, prefix) {
  const res = await send(method, url, body);
  if (!res.ok) throw new Error(prefix + res.status);
  return res.json();
}

const entry = (uuid) => "/entries/" + uuid;

export const fetchEntries = (url) => readJson(url, "list fetch failed: ");
export const fetchEntry = (uuid) => readJson(entry(uuid), "fetch failed: ");

export async function fetchEntryTimestamps(uuid) {
  try {
    const res = await studioFetch(entry(uuid) + "/timestamps", { headers: authHeaders() });
    if (!res.ok) return undefined;
    const data = await res.json();
    if (!Array.isArray(data?.words)) return undefined;
    const words = joinTimedTokens(data.words);
    return words.length > 0 ? { ...data, words } : undefined;
  } catch {
    return undefined;
  }
}

export const fetchConfig = () => readJson("/settings/config", "config fetch failed: ");
export const deleteEntry = (uuid) => send("DELETE", entry(uuid));
export const authorizeReclaim = (uuid) => send("POST", entry(uuid) + "/authorize-reclaim");
export const releaseEntry = (uuid) => send("POST", entry(uuid) + "/release");
export const confirmTier = (uuid, tier, action) =>
  sendJson("PATCH", entry(uuid) + "/confirm", { tier, action }, "confirm ");
export const starEntry = (uuid, value) =>
  sendJson("PATCH", entry(uuid) + "/star", { value }, "star ");

export function patchTag(uuid, action, value) {
  const body = { action };
  if (value !== undefined) {
    body.tag_value = value;
    body.destination = value;
  }
  return sendJson("PATCH", entry(uuid) + "/tag", body, "tag ");
}

export const triageEntry = (uuid, action) => send("PATCH", entry(uuid) + "/triage", { action });
export const handEntry = (uuid, tier, text) =>
  send("PATCH", entry(uuid) + "/hand", { tier, corrected_body: text });
export const rebuildEntry = (uuid, fromTier) =>
  sendJson("POST", entry(uuid) + "/rebuild", fromTier === undefined ? {} : { from_tier: fromTier },
    "entries/" + uuid + "/rebuild ");
export const patchEnrichment = (uuid, kind, itemId, action) =>
  send("PATCH", entry(uuid) + "/enrichment", { kind, item_id: itemId, action });
export const upgradeEntry = (uuid, targetTier) =>
  sendJson("POST", entry(uuid) + "/upgrade", { target_tier: targetTier },
    "entries/" + uuid + "/upgrade ");
export const patchEntryWatch = (uuid, action) =>
  sendJson("PATCH", entry(uuid) + "/watch", { action }, "watch ");
export const tagSuggestionsPending = () =>
  readJson("/tag-suggestions/pending", "tag-suggestions/pending ");
export const tagSuggestionsTended = () =>
  readJson("/tag-suggestions/tended", "tag-suggestions/tended ");
export const acceptTagSuggestion = (destination, line) =>
  send("POST", "/tag-suggestions/accept", { destination, line });
export const denyTagSuggestion = (destination) =>
  send("POST", "/tag-suggestions/deny", { destination });
export const deleteTendedLine = (destination) =>
  send("DELETE", "/tag-suggestions/tended?destination=" + encodeURIComponent(destination));
export const tagVocabulary = () => readJson("/tag-vocabulary", "tag-vocabulary ");
export const tagVocabularyProposed = () =>
  readJson("/tag-vocabulary/proposed", "tag-vocabulary/proposed ");
export const admitTagDestination = (destination) =>
  send("POST", "/tag-vocabulary/admit", { destination });
export const pruneTagDestination = (destination) =>
  send("POST", "/tag-vocabulary/prune", { destination });

// The header's studio seal and callsign; any failure leaves both empty.
export async function mountHeaderCallsign() {
  try {
    const config = await fetchConfig();
    const callsign = document.getElementById("studio-callsign");
    const seal = document.getElementById("studio-header-seal");
    if (callsign && config.studio_callsign) callsign.textContent = config.studio_callsign;
    if (seal && config.studio_device_id) seal.innerHTML = deviceSealSvg(1, config.studio_device_id);
  } catch {
    // The header simply stays without them.
  }
}
