// Shared pieces of the browser tests: a real studio on loopback, the system Chromium, and
// stand-ins for routes the studio does not serve yet.
import { spawn, spawnSync } from "node:child_process";
import { mkdtempSync, mkdirSync, rmSync, writeFileSync, readFileSync, chmodSync } from "node:fs";
import { createServer as createHttpServer } from "node:http";
import { createServer } from "node:net";
import { tmpdir } from "node:os";
import { join } from "node:path";

export const TOKEN = "web-test-token";
export const STUDIO_BINARY = process.env.OSTRELLE_STUDIO_BINARY;
export const FIXTURES_DIR = process.env.OSTRELLE_FIXTURES_DIR;
export const ARTIFACTS_DIR = process.env.OSTRELLE_WEB_ARTIFACTS ?? join(tmpdir(), "web-artifacts");
const CHROMIUM = "/usr/bin/chromium";

export function freePort(host = "127.0.0.1") {
  return new Promise((resolve, reject) => {
    const server = createServer();
    server.once("error", reject);
    server.listen(0, host, () => {
      const { port } = server.address();
      server.close(() => resolve(port));
    });
  });
}

const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

// The studio binary on a fresh data root. `requireAuth` false serves loopback callers without a
// token; `whisperModel` is an absolute model path for real transcriptions; `llm` overrides keys of
// the [llm] section (values as TOML literals); `env` adds to the studio's environment.
export async function startStudio({ requireAuth = true, host = "127.0.0.1", whisperModel, llm = {}, env = {} } = {}) {
  if (!STUDIO_BINARY) throw new Error("OSTRELLE_STUDIO_BINARY is not set");
  const root = mkdtempSync(join(tmpdir(), "ostrelle-web-"));
  const port = await freePort(host);
  const tokenFile = join(root, "upload_token");
  writeFileSync(tokenFile, TOKEN + "\n");
  chmodSync(tokenFile, 0o600);
  mkdirSync(join(root, "models"), { recursive: true });
  const config = [
    `data_root = "${root}"`,
    `wireguard_interface = ""`,
    `wireguard_endpoint_port = 51820`,
    `lan_interface = "${host}"`,
    `upload_token_file = "${tokenFile}"`,
    `require_auth = ${requireAuth}`,
    `http_port = ${port}`,
    "",
    "[stt]",
    `runtime = "whisper"`,
    `model = "${whisperModel ?? "models/ggml-test.bin"}"`,
    `quantization = "q8_0"`,
    `device = "auto"`,
    "",
    "[llm]",
    ...Object.entries({ runtime: `"openai"`, endpoint: `"http://127.0.0.1:9"`, model: `"m"`, api_key: `""`,
      enabled: "false", ...llm }).map(([k, v]) => `${k} = ${v}`),
    "",
    "[modes]",
    `default = "thoughts"`,
    "",
    "[mdns]",
    "enabled = false",
    `service_name = "_test._tcp"`,
    `instance_name = "Test"`,
    "",
    "[logging]",
    `level = "info"`,
    "journald = false",
    "",
  ].join("\n");
  const configPath = join(root, "studio.toml");
  writeFileSync(configPath, config);
  const child = spawn(STUDIO_BINARY, ["--config", configPath], {
    stdio: ["ignore", "pipe", "pipe"],
    env: { ...process.env, ...env },
  });
  let log = "";
  child.stdout.on("data", (d) => (log += d));
  child.stderr.on("data", (d) => (log += d));
  const base = `http://${host}:${port}`;
  const studio = {
    base,
    port,
    host,
    root,
    log: () => log,
    headers: requireAuth ? { "X-Upload-Token": TOKEN } : {},
    async fetch(path, init = {}) {
      return fetch(base + path, { ...init, headers: { ...studio.headers, ...(init.headers ?? {}) } });
    },
    async stop() {
      if (child.exitCode === null) {
        child.kill("SIGTERM");
        await Promise.race([new Promise((r) => child.once("exit", r)), sleep(5000)]);
        if (child.exitCode === null) child.kill("SIGKILL");
      }
      rmSync(root, { recursive: true, force: true });
    },
  };
  const deadline = Date.now() + 30000;
  while (Date.now() < deadline) {
    if (child.exitCode !== null) throw new Error("studio exited:\n" + log);
    try {
      const res = await fetch(base + "/__runtime");
      if (res.ok) return studio;
    } catch {
      // not listening yet
    }
    await sleep(50);
  }
  await studio.stop();
  throw new Error("studio did not answer:\n" + log);
}

// The system Chromium with a fresh profile; one per test file.
export async function launchBrowser(extraArgs = []) {
  const { chromium } = await import("playwright-core");
  const profile = mkdtempSync(join(tmpdir(), "ostrelle-chromium-"));
  const context = await chromium.launchPersistentContext(profile, {
    executablePath: CHROMIUM,
    headless: true,
    timezoneId: process.env.TZ || "UTC",
    args: [
      "--headless",
      "--no-sandbox",
      "--disable-gpu",
      "--disable-quic",
      "--no-first-run",
      "--disable-background-networking",
      "--disable-component-update",
      "--disable-sync",
      ...extraArgs,
    ],
  });
  return {
    context,
    async close() {
      await context.close();
      rmSync(profile, { recursive: true, force: true });
    },
  };
}

// Stands in for a route only while the studio answers 501 for it, so a test keeps working once
// the real route lands and then exercises the real one.
export async function standInWhileMissing(page, studio, method, path, fulfil, base = studio.base) {
  // A real event stream never ends: read the status, then hang up.
  const hangUp = new AbortController();
  const withBody = method === "POST" || method === "PATCH";
  const probe = await studio.fetch(path.replace("*", "x"), {
    method,
    headers: withBody ? { Accept: "application/json", "Content-Type": "application/json" } : { Accept: "application/json" },
    body: withBody ? "{}" : undefined,
    signal: hangUp.signal,
  });
  hangUp.abort();
  if (probe.status !== 501) return false;
  const pattern = new RegExp("^" + base.replace(/[.]/g, "\\.") + path.replace(/[.?]/g, "\\$&").replace("*", "[^/?]+") + "(\\?.*)?$");
  await page.route(pattern, async (route) => {
    if (route.request().method() !== method) return route.fallback();
    await fulfil(route);
  });
  return true;
}

export async function screenshot(page, name) {
  mkdirSync(ARTIFACTS_DIR, { recursive: true });
  await page.screenshot({ path: join(ARTIFACTS_DIR, name), fullPage: true });
}

// The path of an asset the page has loaded, by its stem ("seal" -> "/app/assets/seal.1a2b3c4d.js").
export async function assetUrl(page, stem) {
  return page.evaluate((s) => {
    const re = new RegExp("/app/assets/" + s + "\\.[0-9a-f]{8}\\.js$");
    return performance.getEntriesByType("resource").map((e) => e.name).find((n) => re.test(n));
  }, stem);
}

// Uploads a recording through the upload route; the new entry's id.
export async function upload(studio, wavPath, { stardate, mode = "thoughts" } = {}) {
  const form = new FormData();
  const id = crypto.randomUUID();
  form.append("device_id", "desktop-web-test");
  form.append("client_uuid", id);
  form.append("stardate", stardate ?? new Date().toISOString());
  form.append("duration_s", "3");
  form.append("mode", mode);
  form.append("audio", new Blob([readFileSync(wavPath)], { type: "audio/wav" }), "audio.wav");
  const res = await studio.fetch("/upload", { method: "POST", body: form });
  if (res.status !== 202) throw new Error("upload answered " + res.status + " " + (await res.text()));
  const body = await res.json();
  return body.id ?? id;
}

export async function waitFor(check, timeoutMs, what) {
  const deadline = Date.now() + timeoutMs;
  while (Date.now() < deadline) {
    const value = await check();
    if (value) return value;
    await sleep(250);
  }
  throw new Error("timed out waiting for " + what);
}

// Entries written straight into the studio's database and entry directories, for lists larger
// than uploads could make in a test's time. Each entry: {id, stardate, mode?, watch_state?,
// t1?: text, fts?: text, tag?: object (the stored tag), enrichments?: object, tags?: [{value,
// state, source}], words?: the T1 timing tokens, struck?: true for a memo the owner struck}; the
// values are the test's own, quoted as SQL text.
// Large lists go through one sqlite3 run.
export function seedEntries(studio, entries) {
  const quote = (v) => "'" + String(v).replaceAll("'", "''") + "'";
  const lines = [];
  for (const e of entries) {
    const tiers = JSON.stringify({
      t0_audio: { present: true }, t1_transcript: { present: Boolean(e.t1) },
      t2_punctuated: { present: false }, t3_structured: { present: false }, t4_tagged: { present: false },
    });
    const watch = e.watch_state === null ? "NULL" : quote(e.watch_state ?? "on_watch");
    const q = [e.id, e.stardate, e.mode ?? "thoughts", tiers].map(quote);
    lines.push("INSERT INTO entries (id, stardate, duration_s, mode, device_id, client_uuid, audio_path, " +
      "schema_version, tiers_json, upload_status, created_at, updated_at, watch_state) VALUES " +
      `(${q[0]}, ${q[1]}, 3, ${q[2]}, 'desktop-web-test', ${q[0]}, 'audio.wav', 1, ${q[3]}, 'uploaded', ` +
      `${q[1]}, ${q[1]}, ${watch});`);
    const column = (name, value) => lines.push(`UPDATE entries SET ${name} = ${quote(JSON.stringify(value))} WHERE id = ${q[0]};`);
    if (e.tag) column("tag_json", e.tag);
    if (e.enrichments) column("enrichments_json", e.enrichments);
    for (const t of e.tags ?? []) {
      lines.push("INSERT INTO entry_tag (entry_id, tag_value, state, source, ts) VALUES " +
        `(${q[0]}, ${quote(t.value)}, ${quote(t.state)}, ${quote(t.source ?? "model")}, ${q[1]});`);
    }
    if (e.fts) lines.push(`INSERT INTO entries_fts (entry_id, body) VALUES (${q[0]}, ${quote(e.fts)});`);
    if (e.struck) lines.push(`INSERT INTO struck_entries (uuid, struck_at) VALUES (${q[0]}, ${q[1]});`);
    if (e.t1) {
      const day = e.stardate.slice(0, 10).split("-");
      const dir = join(studio.root, "entries", String(Number(day[0])), day[1], day[2], e.id);
      mkdirSync(dir, { recursive: true });
      writeFileSync(join(dir, "t1.txt"), e.t1);
      if (e.words) writeFileSync(join(dir, "t1.timestamps.json"), JSON.stringify({ words: e.words }));
    }
  }
  // The running studio may hold the database for a moment.
  const run = spawnSync("sqlite3", [join(studio.root, "voruduv.db")], { input: ".timeout 10000\n" + lines.join("\n") + "\n" });
  if (run.status !== 0 || String(run.stderr).trim()) throw new Error("seeding failed: " + run.stderr);
}

// An Ollama-style chat server on loopback: POST /api/chat answers "aye: " + the user's message,
// or 500 when the message is "fail". `requests` holds every parsed request body.
export async function startFakeChat() {
  const { createServer: createHttpServer } = await import("node:http");
  const requests = [];
  const server = createHttpServer((req, res) => {
    let body = "";
    req.on("data", (d) => (body += d));
    req.on("end", () => {
      if (req.method !== "POST" || req.url !== "/api/chat") {
        res.writeHead(404).end();
        return;
      }
      const parsed = JSON.parse(body);
      requests.push(parsed);
      const user = parsed.messages?.findLast?.((m) => m.role === "user")?.content ?? "";
      if (user === "fail") {
        res.writeHead(500, { "Content-Type": "application/json" }).end('{"error":"model exploded"}');
        return;
      }
      res.writeHead(200, { "Content-Type": "application/json" });
      res.end(JSON.stringify({ model: parsed.model, message: { role: "assistant", content: "aye: " + user }, done: true }));
    });
  });
  await new Promise((r) => server.listen(0, "127.0.0.1", r));
  return {
    url: `http://127.0.0.1:${server.address().port}`,
    requests,
    close: () => new Promise((r) => server.close(r)),
  };
}

// A model hub on loopback: every GET answers `size` bytes in `chunks` pieces spread over
// `spreadMs`, so a download stays visible for a while. `gets` counts the requests.
export async function startFakeHub({ size = 3000000, chunks = 20, spreadMs = 3000 } = {}) {
  const { createServer: createHttpServer } = await import("node:http");
  const hub = { gets: 0 };
  const server = createHttpServer(async (req, res) => {
    hub.gets++;
    res.writeHead(200, { "Content-Type": "application/octet-stream", "Content-Length": String(size) });
    const piece = Math.ceil(size / chunks);
    for (let sent = 0; sent < size; sent += piece) {
      res.write(Buffer.alloc(Math.min(piece, size - sent), 0x5a));
      await sleep(spreadMs / chunks);
    }
    res.end();
  });
  await new Promise((r) => server.listen(0, "127.0.0.1", r));
  hub.url = `http://127.0.0.1:${server.address().port}`;
  hub.close = () => new Promise((r) => { server.closeAllConnections?.(); server.close(r); });
  return hub;
}

// Serves `html` from `host` on a free port and opens it in a fresh Chromium; runs `visit` with the
// tab and the browser's context, then closes both.
export async function visitPage(html, host, visit) {
  const server = createHttpServer((req, res) => {
    res.writeHead(200, { "Content-Type": "text/html" });
    res.end(html);
  });
  await new Promise((resolve) => server.listen(0, host, resolve));
  const browser = await launchBrowser();
  try {
    const tab = await browser.context.newPage();
    await tab.goto(`http://${host}:${server.address().port}/`);
    return await visit(tab, browser.context);
  } finally {
    await browser.close();
    server.close();
  }
}
