// The settings page: models, the two probes, standing knowledge, the knobs and the fleet.
import { startPairingPanel } from "/app/assets/pairing.js";
import {
  authHeaders, fetchModelStatus, onTokenRefused, renderModelList, startMissingDownloads, studioFetch,
} from "/app/assets/models.js";
import { fetchConfig } from "/app/assets/api.js";
import { deviceSealSvg } from "/app/assets/seal.js";
import { el } from "/app/assets/format.js";
import { drawConfig, wireSaving } from "/app/assets/settings-knobs.js";
import { drawSelf, loadDiscovered, loadPeers } from "/app/assets/settings-fleet.js";

const MODEL_POLL_MS = 1000;
const FLEET_POLL_MS = 5000;
const JSON_SEND = { "Content-Type": "application/json", Accept: "application/json" };

let modelTimer;

function modelAction(text, onClick) {
  const actions = document.getElementById("models-actions");
  actions.replaceChildren();
  if (!text) return;
  const button = el("button", "settings-btn models-download");
  button.type = "button";
  button.textContent = text;
  button.addEventListener("click", onClick);
  actions.append(button);
}

let lastModels = [];

async function startDownloads() {
  await startMissingDownloads(lastModels);
  document.getElementById("models-intro").textContent = "starting…";
  modelAction(undefined);
  clearTimeout(modelTimer);
  modelTimer = setTimeout(loadModels, MODEL_POLL_MS);
}

async function loadModels() {
  const intro = document.getElementById("models-intro");
  const status = await fetchModelStatus();
  if (!status) {
    intro.textContent = "the studio is not reporting model status right now.";
    modelAction(undefined);
    return;
  }
  const models = Array.isArray(status.models) ? status.models : [];
  lastModels = models;
  renderModelList(document.getElementById("models-list"), models);
  const some = (state) => models.some((m) => m.state === state);
  if (some("downloading")) {
    intro.textContent = "downloading. you can leave this page — it continues in the studio.";
    modelAction(undefined);
    modelTimer = setTimeout(loadModels, MODEL_POLL_MS);
    return;
  }
  if (some("failed")) {
    intro.textContent = "a model did not finish downloading. you can try again.";
    modelAction("try again", startDownloads);
  } else if (some("pending")) {
    intro.textContent = "a model hasn't been downloaded yet — it's a one-time download.";
    modelAction("download", startDownloads);
  } else {
    intro.textContent = "all instruments ready.";
    modelAction(undefined);
  }
}

// A probe's answer: the parsed body, with a body that is not JSON read as an error.
async function probeAnswer(res) {
  try {
    return await res.json();
  } catch {
    return { error: "bad JSON" };
  }
}

function probeFailure(res, body) {
  return "error: " + (body?.error ?? res.statusText);
}

function wireWhisperProbe() {
  document.getElementById("whisper-probe").hidden = false;
  const buttons = [...document.querySelectorAll(".probe-clip")];
  const status = document.getElementById("whisper-probe-status");
  const result = document.getElementById("whisper-probe-result");
  for (const button of buttons) {
    button.addEventListener("click", async () => {
      const clip = button.dataset.clip;
      for (const b of buttons) b.disabled = true;
      status.className = "probe-status";
      status.textContent = "running whisper on " + clip + " (first 30 s)…";
      result.hidden = true;
      try {
        const res = await studioFetch("/settings/probe/whisper", {
          method: "POST", headers: authHeaders(JSON_SEND), body: JSON.stringify({ clip }),
        });
        const body = await probeAnswer(res);
        if (!res.ok) {
          status.className = "probe-status error";
          status.textContent = probeFailure(res, body);
        } else {
          status.textContent = "language: " + (body.language ?? "");
          result.textContent = body.transcript ? body.transcript : "(empty transcript)";
          result.hidden = false;
        }
      } catch (e) {
        status.className = "probe-status error";
        status.textContent = "network error: " + (e?.message ?? e);
      }
      for (const b of buttons) b.disabled = false;
    });
  }
}

function wireChatProbe() {
  const message = document.getElementById("chat-probe-message");
  const send = document.getElementById("chat-probe-send");
  const status = document.getElementById("chat-probe-status");
  const result = document.getElementById("chat-probe-result");
  const run = async () => {
    const text = message.value;
    if (text.trim() === "" || send.disabled) return;
    send.disabled = true;
    status.className = "probe-status";
    status.textContent = "thinking…";
    result.hidden = true;
    try {
      const res = await studioFetch("/settings/probe/first-mate", {
        method: "POST", headers: authHeaders(JSON_SEND), body: JSON.stringify({ message: text }),
      });
      const body = await probeAnswer(res);
      if (!res.ok) {
        status.className = "probe-status error";
        status.textContent = probeFailure(res, body);
      } else {
        status.textContent = "";
        result.textContent = body.response ? body.response : "(empty response)";
        result.hidden = false;
      }
    } catch (e) {
      status.className = "probe-status error";
      status.textContent = "network error: " + (e?.message ?? e);
    }
    send.disabled = false;
  };
  send.addEventListener("click", run);
  message.addEventListener("keydown", (e) => {
    if (e.key === "Enter" && (e.metaKey || e.ctrlKey)) {
      e.preventDefault();
      run();
    }
  });
}

const OVERLAYS = [["tagging", "overlay-tagging", "tagging"], ["action-items", "overlay-action-items", "action_items"]];

function wireOverlays() {
  const saved = new Map();
  for (const [name, id] of OVERLAYS) {
    const area = document.getElementById(id);
    const button = document.querySelector(`.overlay-save[data-overlay="${name}"]`);
    const status = document.querySelector(`.overlay-status[data-overlay="${name}"]`);
    saved.set(name, "");
    area.addEventListener("input", () => {
      status.className = "settings-status overlay-status";
      status.textContent = "";
      button.disabled = area.value === saved.get(name);
    });
    button.addEventListener("click", async () => {
      const text = area.value;
      button.disabled = true;
      status.className = "settings-status overlay-status";
      status.textContent = "saving…";
      try {
        const res = await studioFetch("/settings/overlays/" + name, {
          method: "PUT", headers: authHeaders(JSON_SEND), body: JSON.stringify({ content: text }),
        });
        if (res.ok) {
          saved.set(name, text);
          status.className = "settings-status overlay-status ok";
          status.textContent = "saved · next entry";
        } else {
          let error;
          try {
            error = (await res.json())?.error;
          } catch {
            error = undefined;
          }
          status.className = "settings-status overlay-status error";
          status.textContent = "error: " + (error ?? res.statusText);
        }
      } catch (e) {
        status.className = "settings-status overlay-status error";
        status.textContent = "network error: " + (e?.message ?? e);
      }
      button.disabled = area.value === saved.get(name);
    });
  }
  return (async () => {
    let body = {};
    try {
      const res = await studioFetch("/settings/overlays", { headers: authHeaders({ Accept: "application/json" }) });
      if (res.ok) body = await res.json();
    } catch {
      body = {};
    }
    for (const [name, id, member] of OVERLAYS) {
      const text = typeof body?.[member] === "string" ? body[member] : "";
      document.getElementById(id).value = text;
      saved.set(name, text);
    }
  })();
}

async function loadConfig() {
  let config;
  try {
    config = await fetchConfig();
  } catch {
    return;
  }
  const callsign = document.getElementById("studio-callsign");
  if (callsign && config.studio_callsign) callsign.textContent = config.studio_callsign;
  const seal = document.getElementById("studio-header-seal");
  if (seal && config.studio_device_id) seal.innerHTML = deviceSealSvg(1, String(config.studio_device_id));
  drawSelf(config);
  drawConfig(config);
}

async function loadFleet() {
  await loadPeers();
  await loadDiscovered();
}

// The panel tabs: one panel shown at a time.
function wireFaces() {
  const faces = document.querySelectorAll(".settings-faces .face");
  for (const face of faces) {
    face.addEventListener("click", () => {
      for (const f of faces) {
        f.classList.toggle("active", f === face);
        f.setAttribute("aria-pressed", String(f === face));
      }
      for (const panel of document.querySelectorAll(".settings-panel")) panel.hidden = panel.dataset.panel !== face.dataset.face;
    });
  }
}

wireFaces();
startPairingPanel();
wireWhisperProbe();
wireChatProbe();
wireSaving();
wireOverlays();
loadModels();
loadConfig();
loadFleet();
const fleetTimer = setInterval(() => {
  if (document.visibilityState === "visible") loadFleet();
}, FLEET_POLL_MS);
onTokenRefused(() => clearInterval(fleetTimer));
