import { test } from "node:test";
import assert from "node:assert/strict";
import { createHash } from "node:crypto";
import { sha256, entrySealSvg, deviceSealSvg } from "../../assets/seal.js";

const hex = (bytes) => Buffer.from(bytes).toString("hex");

test("sha256 agrees with OpenSSL across block boundaries and multibyte text", () => {
  for (const text of ["", "abc", "a".repeat(55), "b".repeat(56), "c".repeat(64), "d".repeat(1000), "Ünïcødé ☃ 🎙"]) {
    const bytes = new TextEncoder().encode(text);
    assert.equal(hex(sha256(bytes)), createHash("sha256").update(bytes).digest("hex"), `length ${bytes.length}`);
  }
});

test("an entry seal depends only on its uuid", () => {
  const a = "6f1c0c9e-1111-4222-8333-444455556666";
  const b = "6f1c0c9e-1111-4222-8333-444455556667";
  assert.equal(entrySealSvg(a), entrySealSvg(a));
  assert.notEqual(entrySealSvg(a), entrySealSvg(b));
  assert.match(entrySealSvg(a), /^<svg xmlns="http:\/\/www\.w3\.org\/2000\/svg" viewBox="0 0 512 512" width="100%" height="100%"><rect width="512" height="512" fill="#000000"\/>/);
});

// A uuid whose digest puts the amber accent on the given target.
function uuidWith(target) {
  for (let i = 0; ; i++) {
    const uuid = `00000000-0000-4000-8000-${String(i).padStart(12, "0")}`;
    const d = sha256(new TextEncoder().encode(uuid));
    if (d[6] % 2 === 1 && d[7] % 3 === target) return { uuid, d };
  }
}

test("the one-tick accent lights exactly the first tick", () => {
  const { uuid, d } = uuidWith(2);
  const svg = entrySealSvg(uuid);
  const ticks = [...svg.matchAll(/<line x1="256" y1="24"[^>]*stroke="(#[0-9A-F]+)"[^>]*transform="rotate\(([\d.]+) 256 256\)"/g)];
  assert.equal(ticks.length, 6 + (d[2] % 7));
  assert.deepEqual(ticks.map((t) => t[1] === "#D4A84B"), ticks.map((_, i) => i === 0));
  assert.equal(ticks[0][2], Math.floor((d[3] * 360) / 256).toFixed(2));
  // No other part is amber.
  assert.equal(svg.split("#D4A84B").length - 1, 1);
});

test("the inverted seal draws black lines on amber", () => {
  const { uuid } = uuidWith(0);
  const svg = entrySealSvg(uuid, true);
  assert.match(svg, /<rect width="512" height="512" fill="#D4A84B"\/>/);
  for (const colour of ["#8EC4D8", "#6A97A8", "#466B78"]) assert.ok(!svg.includes(colour), colour);
  assert.equal(svg.split("#D4A84B").length - 1, 1);
  assert.ok(svg.includes('stroke="#000000"'));
});

test("a device drawn as a studio and as a phone gives different seals and palettes", () => {
  const id = "3c1d9a2e-5f60-4b7a-9c8d-0e1f2a3b4c5d";
  const studio = deviceSealSvg(1, id);
  const phone = deviceSealSvg(2, id);
  assert.notEqual(studio, phone);
  assert.equal(deviceSealSvg("studio", id), studio);
  assert.ok(!/#C9A9E8|#E8C45F/.test(studio));
  assert.ok(!/#6FB890|#C86040|#8EC4D8/.test(phone));
});
