// The pairing-request panel: phones asking to come aboard, granted or refused by the owner.
import { authHeaders, onTokenRefused, studioFetch } from "/app/assets/models.js";
import { deviceSealSvg } from "/app/assets/seal.js";
import { el, clockStamp } from "/app/assets/format.js";

const POLL_MS = 3000;
let busy = false;

function requestedText(at) {
  const stamp = clockStamp(at);
  return stamp ? "requested " + stamp : "";
}

function row(request, poll) {
  const li = el("li", "pairing-row");
  const seal = el("span", "pairing-seal");
  seal.innerHTML = deviceSealSvg(2, request.device_id ?? "");
  const callsign = el("span", "pairing-callsign");
  callsign.textContent = request.device_callsign ?? "";
  li.append(seal, callsign);
  if (request.device_label) {
    const label = el("span", "pairing-label");
    label.textContent = request.device_label;
    li.append(label);
  }
  const when = el("span", "pairing-when");
  when.textContent = requestedText(request.requested_at);
  const grant = el("button", "pairing-btn grant");
  grant.type = "button";
  grant.textContent = "permission granted";
  const refuse = el("button", "pairing-btn refuse");
  refuse.type = "button";
  refuse.textContent = "refuse";
  const status = el("span", "pairing-status");
  li.append(when, grant, refuse, status);

  const act = async (verb, doing, done) => {
    if (busy) return;
    busy = true;
    grant.disabled = refuse.disabled = true;
    status.className = "pairing-status";
    status.textContent = doing;
    const url = "/pair/pending/" + encodeURIComponent(request.pending_token ?? "") + "/" + verb;
    try {
      const res = await studioFetch(url, { method: "POST", headers: authHeaders() });
      if (res.ok) {
        status.className = "pairing-status ok";
        status.textContent = done;
        busy = false;
        setTimeout(poll, 600);
        return;
      }
      let message = "";
      try {
        message = (await res.json()).error ?? "";
      } catch {
        message = "";
      }
      status.className = "pairing-status error";
      status.textContent = message ? "failed: " + message : "failed.";
    } catch {
      status.className = "pairing-status error";
      status.textContent = "could not reach the studio.";
    }
    grant.disabled = refuse.disabled = false;
    busy = false;
  };
  grant.addEventListener("click", () => act("grant", "granting\u2026", "aboard."));
  refuse.addEventListener("click", () => act("refuse", "refusing\u2026", "refused."));
  return li;
}

export function startPairingPanel() {
  const panel = document.getElementById("pairing-panel");
  const list = document.getElementById("pairing-list");
  if (!panel || !list) return;
  const poll = async () => {
    let requests;
    try {
      const res = await studioFetch("/pair/pending", { headers: authHeaders({ Accept: "application/json" }) });
      if (!res.ok) return;
      const data = await res.json();
      requests = Array.isArray(data) ? data : Array.isArray(data?.items) ? data.items : [];
    } catch {
      return;
    }
    if (requests.length === 0) {
      panel.hidden = true;
      list.replaceChildren();
      return;
    }
    if (busy) return;
    list.replaceChildren(...requests.map((r) => row(r, poll)));
    panel.hidden = false;
  };
  poll();
  const timer = setInterval(poll, POLL_MS);
  onTokenRefused(() => clearInterval(timer));
}
