// The page's upload token, how it goes on requests, and the model-download status.

export function currentToken() {
  return typeof TOKEN !== "undefined" && TOKEN ? TOKEN : undefined;
}

export function authHeaders(extra = {}) {
  const headers = { ...extra };
  const token = currentToken();
  if (token) headers["X-Upload-Token"] = token;
  return headers;
}

// For a request that deletes the log or a peer: the studio also wants the key it wrote into this
// page, which no redirect and no other site's page can hold.
export function ownerHeaders(extra = {}) {
  const headers = authHeaders(extra);
  if (typeof PAGE_KEY !== "undefined" && PAGE_KEY) headers["X-Page-Key"] = PAGE_KEY;
  return headers;
}

// An event stream cannot send headers, so the token rides in the query.
export function eventsUrl() {
  const token = currentToken();
  return token ? "/events?token=" + encodeURIComponent(token) : "/events";
}

// A studio that asks for a token the page lacks answers 401 to everything: each further poll
// would be one more failed attempt against its limiter. After the first 401 the page stops
// asking and says, once, what the studio wants.
let refused = false;
const onRefusal = [];

export const tokenRefused = () => refused;

// `stop` runs once, when the studio first refuses the page's token (at once if it has).
export function onTokenRefused(stop) {
  if (refused) stop();
  else onRefusal.push(stop);
}

function showTokenNotice() {
  const notice = document.createElement("section");
  notice.className = "token-notice";
  notice.setAttribute("role", "alert");
  const head = document.createElement("h2");
  head.className = "token-notice-title";
  head.textContent = "this studio asks for its token";
  const text = document.createElement("p");
  text.textContent = "This page was opened without the studio's upload token, so the studio turns it away " +
    "and the page has stopped asking. The token is in the file that upload_token_file names in the " +
    "studio's configuration (by default upload_token in the studio's data folder). Open the page from the " +
    "desktop app, or have your browser send the token in the X-Upload-Token header, then reload.";
  notice.append(head, text);
  const header = document.getElementById("log-header");
  if (header) header.after(notice);
  else document.body.prepend(notice);
  document.body.classList.add("token-refused");
}

export function refuseToken() {
  if (refused) return;
  refused = true;
  if (typeof document !== "undefined") showTokenNotice();
  for (const stop of onRefusal.splice(0)) stop();
}

// fetch, noting a refused token; every request of the pages goes through it. A page without a
// token that was already turned away often enough meets the studio's lockout (429) instead.
export async function studioFetch(url, init) {
  const res = await fetch(url, init);
  if (res.status === 401 || (res.status === 429 && !currentToken())) refuseToken();
  return res;
}

export async function fetchModelStatus() {
  try {
    const res = await studioFetch("/models/status", { headers: authHeaders({ Accept: "application/json" }) });
    if (!res.ok) return undefined;
    return await res.json();
  } catch {
    return undefined;
  }
}

async function post(url) {
  try {
    await studioFetch(url, { method: "POST", headers: authHeaders() });
  } catch {
    // The boot gate's poll shows what happened.
  }
}

export function startWhisperDownload() {
  return post("/models/acquire");
}

export function startFirstMateDownload() {
  return post("/models/acquire-first-mate");
}

// Asks only for the downloads the studio offers: a model class it lists and that is not ready
// (it refuses the first-mate download unless it runs that model itself, and then lists it).
export async function startMissingDownloads(models) {
  const missing = (cls) => (models ?? []).some((m) => m.class === cls && m.state !== "ready" && m.state !== "downloading");
  if (missing("whisper")) await startWhisperDownload();
  if (missing("first-mate")) await startFirstMateDownload();
}

export function formatBytes(n) {
  const v = Number(n) || 0;
  if (v >= 1e9) return (v / 1e9).toFixed(1) + " GB";
  if (v >= 1e6) return (v / 1e6).toFixed(0) + " MB";
  if (v >= 1e3) return (v / 1e3).toFixed(0) + " KB";
  return v + " B";
}

function stateOf(model) {
  const state = model.state;
  if (state === "downloading") {
    const done = model.done ?? 0;
    if (model.total) {
      return {
        text: "downloading " + formatBytes(done) + " / " + formatBytes(model.total),
        fill: Math.min(100, (done / model.total) * 100),
      };
    }
    return { text: "downloading " + formatBytes(done), fill: 0 };
  }
  if (state === "ready") return { text: "ready", fill: 100 };
  if (state === "failed") return { text: model.error || "failed", fill: 0 };
  return { text: "waiting", fill: 0 };
}

export function renderModelList(list, models) {
  list.replaceChildren();
  for (const model of models || []) {
    const li = document.createElement("li");
    li.className = "boot-model" + (model.state === "ready" ? " ready" : "") +
      (model.state === "failed" ? " failed" : "");
    const head = document.createElement("div");
    head.className = "boot-model-head";
    const name = document.createElement("span");
    name.className = "boot-model-name";
    name.textContent = model.name || model.class || "model";
    const { text, fill } = stateOf(model);
    const stateText = document.createElement("span");
    stateText.className = "boot-model-state";
    stateText.textContent = text;
    head.append(name, stateText);
    const bar = document.createElement("div");
    bar.className = "boot-progress";
    const barFill = document.createElement("div");
    barFill.className = "boot-progress-fill";
    barFill.style.width = fill + "%";
    bar.append(barFill);
    li.append(head, bar);
    list.append(li);
  }
}
