// The fleet panel of the settings page: paired instruments with revoke, studios discovered on
// the LAN with "bring aboard".
import { authHeaders, ownerHeaders, studioFetch } from "/app/assets/models.js";
import { deviceSealSvg } from "/app/assets/seal.js";
import { el, clockDate } from "/app/assets/format.js";

const JSON_READ = { Accept: "application/json" };
// Outbound and inbound flags of paired studios, by callsign.
const studioFlags = new Map();
// Base URLs whose come-aboard request is waiting for the peer's grant.
const waiting = new Set();

const dateOf = clockDate;

async function errorOf(res) {
  try {
    return (await res.json())?.error ?? "";
  } catch {
    return "";
  }
}

function setStatus(node, text, kind) {
  node.className = "settings-status" + (kind ? " " + kind : "");
  node.textContent = text;
}

function peerRow(peer) {
  const studio = peer.node_kind === "studio";
  const li = el("li", "peer-row");
  const seal = el("span", "peer-seal");
  seal.innerHTML = deviceSealSvg(studio ? 1 : 2, String(peer.device_id ?? ""));
  const text = el("div", "peer-text");
  const callsign = el("span", "peer-callsign");
  callsign.textContent = peer.device_callsign ?? "";
  text.append(callsign);
  if (peer.device_label) {
    const label = el("span", "peer-label");
    label.textContent = peer.device_label;
    text.append(" ", label);
  }
  const line = el("div", "peer-line");
  line.textContent = studio
    ? "studio · " + (peer.outbound ? "outbound ✓" : "outbound pending") + " · " +
      (peer.inbound ? "inbound ✓" : "inbound pending")
    : "paired " + dateOf(peer.paired_at);
  text.append(line);
  if (peer.last_seen_at) {
    const seen = el("div", "peer-line");
    seen.textContent = "last seen " + dateOf(peer.last_seen_at);
    text.append(seen);
  }
  const revoke = el("button", "settings-btn peer-revoke");
  revoke.type = "button";
  revoke.textContent = "revoke";
  const status = el("span", "settings-status");
  revoke.addEventListener("click", async () => {
    revoke.disabled = true;
    setStatus(status, "revoking…");
    try {
      const res = await studioFetch("/settings/peers/" + encodeURIComponent(peer.device_id ?? ""), {
        method: "DELETE",
        headers: ownerHeaders(),
      });
      if (res.ok) {
        setStatus(status, "revoked.", "ok");
        setTimeout(loadPeers, 600);
        return;
      }
      const message = await errorOf(res);
      setStatus(status, message ? "failed: " + message : "failed.", "error");
    } catch {
      setStatus(status, "could not reach the studio.", "error");
    }
    revoke.disabled = false;
  });
  li.append(seal, text, revoke, status);
  return li;
}

export async function loadPeers() {
  let rows;
  try {
    const res = await studioFetch("/settings/peers", { headers: authHeaders(JSON_READ) });
    if (!res.ok) return;
    try {
      const body = await res.json();
      rows = Array.isArray(body) ? body : [];
    } catch {
      rows = [];
    }
  } catch {
    return;
  }
  studioFlags.clear();
  for (const peer of rows) {
    if (peer.node_kind === "studio") {
      studioFlags.set(peer.device_callsign, { outbound: Boolean(peer.outbound), inbound: Boolean(peer.inbound) });
    }
  }
  document.getElementById("peers-empty").hidden = rows.length > 0;
  document.getElementById("peers-list").replaceChildren(...rows.map(peerRow));
  document.getElementById("peers-section").hidden = false;
}

// A base URL is a link only when it is plainly http(s); anything else stays text.
function baseUrlNode(url) {
  const text = String(url ?? "");
  if (/^https?:\/\//i.test(text)) {
    const a = el("a", "discovered-url");
    a.href = text;
    a.textContent = text;
    a.rel = "noopener noreferrer";
    return a;
  }
  const span = el("span", "discovered-url");
  span.textContent = text;
  return span;
}

async function bringAboard(baseUrl, button, status) {
  button.disabled = true;
  waiting.add(baseUrl);
  setStatus(status, "requesting — awaiting grant on the peer…");
  const forget = () => {
    waiting.delete(baseUrl);
    button.disabled = false;
  };
  let res;
  try {
    res = await studioFetch("/come-aboard/initiate", {
      method: "POST",
      headers: authHeaders({ "Content-Type": "application/json", ...JSON_READ }),
      body: JSON.stringify({ peer_base_url: baseUrl }),
    });
  } catch {
    forget();
    setStatus(status, "could not reach the studio.", "error");
    return;
  }
  if (res.status === 202) {
    setStatus(status, "awaiting grant on the peer studio…");
    return;
  }
  let body = {};
  try {
    body = await res.json();
  } catch {
    body = {};
  }
  if (res.status === 200 && body?.status === "already_aboard") {
    waiting.delete(baseUrl);
    setStatus(status, "already aboard.", "ok");
    return;
  }
  forget();
  setStatus(status, body?.error ? "failed: " + body.error : "failed.", "error");
}

function discoveredRow(studio) {
  const li = el("li", "discovered-row");
  const callsign = el("span", "discovered-callsign");
  callsign.textContent = studio.callsign ?? "";
  const baseUrl = String(studio.base_url ?? "");
  li.append(callsign, " ", baseUrlNode(baseUrl));
  const flags = studioFlags.get(studio.callsign) ?? { outbound: false, inbound: false };
  if (flags.outbound) waiting.delete(baseUrl);
  if (flags.outbound && flags.inbound) {
    const line = el("div", "discovered-line");
    line.textContent = "aboard — reconciling both ways";
    li.append(line);
    return li;
  }
  const status = el("span", "settings-status");
  if (!flags.outbound) {
    const button = el("button", "settings-btn discovered-bring");
    button.type = "button";
    button.textContent = "bring aboard";
    button.addEventListener("click", () => bringAboard(baseUrl, button, status));
    li.append(button);
    if (waiting.has(baseUrl)) {
      button.disabled = true;
      status.textContent = "awaiting grant on the peer studio…";
      li.append(status);
      return li;
    }
  }
  if (flags.outbound) {
    status.textContent = "outbound ✓ · inbound pending — bring this studio aboard from " + (studio.callsign ?? "");
  } else if (flags.inbound) {
    status.textContent = "inbound ✓ · outbound not wired — bring aboard to reconcile both ways";
  } else {
    status.textContent = "discovered via mDNS";
  }
  li.append(status);
  return li;
}

export async function loadDiscovered() {
  let studios;
  try {
    const res = await studioFetch("/come-aboard/discovered", { headers: authHeaders(JSON_READ) });
    // A studio without discovery answers 501: the list simply stays as it was.
    if (!res.ok) return;
    try {
      const body = await res.json();
      studios = Array.isArray(body?.studios) ? body.studios : [];
    } catch {
      studios = [];
    }
  } catch {
    return;
  }
  document.getElementById("discovered-empty").hidden = studios.length > 0;
  document.getElementById("discovered-list").replaceChildren(...studios.map(discoveredRow));
  document.getElementById("discovered-block").hidden = false;
}

export function drawSelf(config) {
  // The empty list says why: discovery may simply be switched off.
  const mdns = (Array.isArray(config.knobs) ? config.knobs : []).find((k) => k.key === "mdns.enabled");
  document.getElementById("discovered-empty").textContent = mdns && mdns.value === false
    ? "no peer studios found on the LAN. mDNS discovery is off (knob mdns.enabled)."
    : "no peer studios found on the LAN. mDNS browse is active.";
  const callsign = document.getElementById("fleet-self-callsign");
  if (config.studio_callsign) callsign.textContent = config.studio_callsign;
  if (config.studio_device_id) {
    document.getElementById("fleet-self-seal").innerHTML = deviceSealSvg(1, String(config.studio_device_id));
  }
}
