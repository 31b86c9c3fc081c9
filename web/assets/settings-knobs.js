// The configuration knobs of the settings page: the first-mate back end and the knobs panel,
// one save that gathers the changes of both.
import { authHeaders, studioFetch } from "/app/assets/models.js";
import { el } from "/app/assets/format.js";

const LABELS = {
  "llm.enabled": "first mate",
  "llm.auto_action_items": "auto-run action items",
  "llm.runtime": "first-mate backend",
  "llm.endpoint": "first-mate endpoint",
  "llm.model": "first-mate model",
  "llm.api_key": "api key",
  "llm.context_file": "context file",
  "stt.model": "transcription model",
  "stt.language": "language hint",
  "stt.device": "accelerator",
  "stt.quantization": "quantization",
  "logging.level": "log level",
  "logging.journald": "journald",
  "mdns.enabled": "phone discovery (mDNS)",
  "http_port": "http port",
  "require_auth": "require auth",
  "worker.residency": "model residency",
  "stt.runtime": "transcription runtime",
  "modes.default": "default mode",
  "data_root": "data root",
  "upload_token_file": "auth token file",
};

const CHECKBOXES = new Set(["llm.enabled", "llm.auto_action_items", "logging.journald", "mdns.enabled"]);
const CHOICES = {
  "stt.device": ["auto", "cpu", "cuda", "metal"],
  "stt.quantization": ["q4_0", "q4_1", "q5_0", "q5_1", "q8_0", "f16", "f32"],
  "logging.level": ["error", "warn", "info", "debug", "trace"],
};
const FIRST_MATE_GROUPS = [
  [null, ["llm.enabled"]],
  ["capabilities", ["llm.auto_action_items", "llm.context_file"]],
  ["connection", ["llm.runtime", "llm.endpoint", "llm.model", "llm.api_key"]],
];
const KNOB_GROUPS = [
  ["transcription", ["stt.model", "stt.language", "stt.device", "stt.quantization", "stt.runtime"]],
  ["discovery", ["mdns.enabled"]],
  ["studio", ["logging.level", "logging.journald", "http_port", "require_auth", "worker.residency",
    "modes.default", "data_root", "upload_token_file"]],
];
const NOT_PRIMARY = new Set(["stt.device", "stt.quantization", "logging.level", "logging.journald"]);
// Which runtimes each connection field belongs to.
const RUNTIME_FIELDS = {
  "llm.endpoint": ["ollama", "openai"],
  "llm.model": ["ollama", "openai", "in-process"],
  "llm.api_key": ["openai"],
};

const labelOf = (key) => LABELS[key] ?? key;
const asText = (value) => (value === undefined || value === null ? "" : String(value));

// The values the studio holds, by key; what a save compares the editors with.
const current = new Map();

function runtimeChoice(value, inProcessAvailable) {
  const select = el("select", "knob-input");
  const options = [
    ["ollama", "ollama", false],
    ["openai", "openai-compatible (mlx / lm studio / vllm)", false],
    ["in-process", inProcessAvailable ? "in-process (internal)" : "in-process — not available in this build",
      !inProcessAvailable],
  ];
  for (const [v, text, disabled] of options) {
    const option = el("option");
    option.value = v;
    option.textContent = text;
    option.disabled = disabled;
    select.append(option);
  }
  select.value = asText(value);
  return select;
}

function editorFor(knob, inProcessAvailable) {
  const { key, value } = knob;
  let input;
  if (CHECKBOXES.has(key)) {
    input = el("input", "knob-input");
    input.type = "checkbox";
    input.checked = Boolean(value);
  } else if (key === "llm.runtime") {
    input = runtimeChoice(value, inProcessAvailable);
  } else if (CHOICES[key]) {
    input = el("select", "knob-input");
    for (const v of CHOICES[key]) {
      const option = el("option");
      option.value = option.textContent = v;
      input.append(option);
    }
    input.value = asText(value);
  } else {
    input = el("input", "knob-input");
    if (key === "llm.api_key") {
      input.type = "password";
      input.autocomplete = "off";
    } else {
      input.type = "text";
    }
    // The studio never sends the key back, so its field always starts empty.
    input.value = key === "llm.api_key" ? "" : asText(value);
  }
  input.dataset.key = key;
  input.id = "knob-" + key.replace(/[^a-z0-9_-]/gi, "-");
  return input;
}

function knobRow(knob, inProcessAvailable) {
  const row = el("div", "settings-knob");
  row.dataset.knobKey = knob.key;
  const label = el("label", "knob-label");
  const name = el("span", "knob-name");
  name.textContent = labelOf(knob.key);
  const keyText = el("span", "knob-key");
  keyText.textContent = knob.key;
  label.append(name, " ", keyText);
  row.append(label);
  if (knob.tier === "editable") {
    if (knob.applies === "live") {
      const tag = el("span", "knob-applies-tag knob-applies-live");
      tag.textContent = "live";
      label.append(" ", tag);
    }
    const input = editorFor(knob, inProcessAvailable);
    label.htmlFor = input.id;
    row.append(input);
  } else {
    const value = el("span", "knob-value");
    value.textContent = knob.value === undefined || knob.value === null ? "—" : String(knob.value);
    const tag = el("span", "knob-applies-tag knob-tier-" + knob.tier);
    tag.textContent = knob.tier;
    label.append(" ", tag);
    row.append(value);
  }
  return row;
}

function group(head, keys, byKey, inProcessAvailable) {
  const rows = keys.filter((k) => byKey.has(k)).map((k) => knobRow(byKey.get(k), inProcessAvailable));
  if (rows.length === 0) return null;
  const box = el("div", "settings-group");
  if (head) {
    const h = el("div", "settings-group-head");
    h.textContent = head;
    box.append(h);
  }
  box.append(...rows);
  return box;
}

// A toggle ("show …"/"hide …") over a block drawn hidden.
function behindToggle(text, block) {
  const toggle = el("button", "settings-toggle");
  toggle.type = "button";
  block.hidden = true;
  const label = () => (toggle.textContent = (block.hidden ? "show " : "hide ") + text);
  label();
  toggle.addEventListener("click", () => {
    block.hidden = !block.hidden;
    label();
  });
  return [toggle, block];
}

function followRuntime(container) {
  const select = container.querySelector('.knob-input[data-key="llm.runtime"]');
  const apply = () => {
    const runtime = select ? select.value : asText(current.get("llm.runtime"));
    for (const [key, runtimes] of Object.entries(RUNTIME_FIELDS)) {
      const row = container.querySelector(`.settings-knob[data-knob-key="${key}"]`);
      if (row) row.hidden = !runtimes.includes(runtime);
    }
  };
  select?.addEventListener("change", apply);
  apply();
}

function drawFirstMate(knobs, byKey, inProcessAvailable) {
  const box = document.getElementById("first-mate-knobs");
  box.replaceChildren();
  const named = new Set(FIRST_MATE_GROUPS.flatMap(([, keys]) => keys));
  for (const [head, keys] of FIRST_MATE_GROUPS) {
    const g = group(head, keys, byKey, inProcessAvailable);
    if (g) box.append(g);
  }
  const others = knobs.map((k) => k.key).filter((k) => k.startsWith("llm.") && !named.has(k));
  const overrides = group("prompt overrides", others, byKey, inProcessAvailable);
  if (overrides) {
    const block = el("div", "settings-advanced");
    block.append(overrides);
    box.append(...behindToggle("advanced (llm internals)", block));
  }
  followRuntime(box);
  document.getElementById("first-mate-section").hidden = false;
  document.getElementById("first-mate-save").disabled = false;
}

function drawKnobs(byKey, inProcessAvailable) {
  const box = document.getElementById("knobs-knobs");
  box.replaceChildren();
  const primary = (k) => byKey.get(k).tier === "editable" && !NOT_PRIMARY.has(k);
  const advanced = el("div", "settings-advanced");
  for (const [head, keys] of KNOB_GROUPS) {
    const present = keys.filter((k) => byKey.has(k));
    const main = group(head, present.filter(primary), byKey, inProcessAvailable);
    if (main) box.append(main);
    const rest = group(head, present.filter((k) => !primary(k)), byKey, inProcessAvailable);
    if (rest) advanced.append(rest);
  }
  if (advanced.childElementCount > 0) box.append(...behindToggle("advanced", advanced));
  document.getElementById("knobs-section").hidden = false;
  document.getElementById("knobs-save").disabled = false;
}

function changes() {
  const out = {};
  for (const input of document.querySelectorAll(".knob-input[data-key]")) {
    const key = input.dataset.key;
    const was = current.get(key);
    if (input.type === "checkbox") {
      if (input.checked !== Boolean(was)) out[key] = input.checked;
    } else if (input.value !== asText(was)) {
      out[key] = input.value;
    }
  }
  return out;
}

const inShell = () => typeof window.__VORUDUV_SHELL__ !== "undefined";

function savedText(body) {
  if (body.applies === "live") return "applied.";
  if (body.applies === "mixed") {
    const keys = Array.isArray(body.restart_required_for) ? body.restart_required_for : [];
    return "applied. restart the studio to apply: " + keys.join(", ") + ".";
  }
  return inShell() ? "saved — quit and relaunch ferrowin to apply." : "saved — restart the studio to apply.";
}

async function save(button, status) {
  const changed = changes();
  status.className = "settings-status";
  if (Object.keys(changed).length === 0) {
    status.textContent = "nothing changed.";
    return;
  }
  button.disabled = true;
  status.textContent = "saving…";
  let res;
  try {
    res = await studioFetch("/settings/config", {
      method: "PATCH",
      headers: authHeaders({ "Content-Type": "application/json", Accept: "application/json" }),
      body: JSON.stringify(changed),
    });
  } catch {
    status.className = "settings-status error";
    status.textContent = "could not reach the studio.";
    button.disabled = false;
    return;
  }
  let body = {};
  try {
    body = await res.json();
  } catch {
    body = {};
  }
  if (res.ok && body?.saved) {
    for (const [key, value] of Object.entries(changed)) current.set(key, value);
    status.className = "settings-status ok";
    status.textContent = savedText(body);
  } else {
    status.className = "settings-status error";
    status.textContent = body?.error ? "not saved: " + body.error : "not saved.";
  }
  button.disabled = false;
}

// Draws both knob panels from the configuration answer.
export function drawConfig(config) {
  const knobs = Array.isArray(config.knobs) ? config.knobs : [];
  current.clear();
  const byKey = new Map();
  for (const knob of knobs) {
    current.set(knob.key, knob.value);
    byKey.set(knob.key, knob);
  }
  const inProcessAvailable = config.in_process_available === true;
  drawFirstMate(knobs, byKey, inProcessAvailable);
  drawKnobs(byKey, inProcessAvailable);
}

export function wireSaving() {
  for (const [buttonId, statusId] of [["first-mate-save", "first-mate-status"], ["knobs-save", "knobs-status"]]) {
    const button = document.getElementById(buttonId);
    const status = document.getElementById(statusId);
    button.addEventListener("click", () => save(button, status));
  }
}
