// Seals: small square glyphs drawn from a SHA-256 digest, so an entry or a device looks the same
// on every screen. The digest is computed here: WebCrypto is missing on plain-http LAN origins.

const K = new Uint32Array([
  0x428a2f98, 0x71374491, 0xb5c0fbcf, 0xe9b5dba5, 0x3956c25b, 0x59f111f1, 0x923f82a4, 0xab1c5ed5,
  0xd807aa98, 0x12835b01, 0x243185be, 0x550c7dc3, 0x72be5d74, 0x80deb1fe, 0x9bdc06a7, 0xc19bf174,
  0xe49b69c1, 0xefbe4786, 0x0fc19dc6, 0x240ca1cc, 0x2de92c6f, 0x4a7484aa, 0x5cb0a9dc, 0x76f988da,
  0x983e5152, 0xa831c66d, 0xb00327c8, 0xbf597fc7, 0xc6e00bf3, 0xd5a79147, 0x06ca6351, 0x14292967,
  0x27b70a85, 0x2e1b2138, 0x4d2c6dfc, 0x53380d13, 0x650a7354, 0x766a0abb, 0x81c2c92e, 0x92722c85,
  0xa2bfe8a1, 0xa81a664b, 0xc24b8b70, 0xc76c51a3, 0xd192e819, 0xd6990624, 0xf40e3585, 0x106aa070,
  0x19a4c116, 0x1e376c08, 0x2748774c, 0x34b0bcb5, 0x391c0cb3, 0x4ed8aa4a, 0x5b9cca4f, 0x682e6ff3,
  0x748f82ee, 0x78a5636f, 0x84c87814, 0x8cc70208, 0x90befffa, 0xa4506ceb, 0xbef9a3f7, 0xc67178f2,
]);

// SHA-256 of a byte array, as 32 bytes.
export function sha256(bytes) {
  const bitLength = bytes.length * 8;
  const padded = new Uint8Array(((bytes.length + 9 + 63) >> 6) << 6);
  padded.set(bytes);
  padded[bytes.length] = 0x80;
  const view = new DataView(padded.buffer);
  view.setUint32(padded.length - 8, Math.floor(bitLength / 0x100000000));
  view.setUint32(padded.length - 4, bitLength >>> 0);
  const h = new Uint32Array([
    0x6a09e667, 0xbb67ae85, 0x3c6ef372, 0xa54ff53a, 0x510e527f, 0x9b05688c, 0x1f83d9ab, 0x5be0cd19,
  ]);
  const w = new Uint32Array(64);
  const rotr = (x, n) => (x >>> n) | (x << (32 - n));
  for (let off = 0; off < padded.length; off += 64) {
    for (let i = 0; i < 16; i++) w[i] = view.getUint32(off + i * 4);
    for (let i = 16; i < 64; i++) {
      const s0 = rotr(w[i - 15], 7) ^ rotr(w[i - 15], 18) ^ (w[i - 15] >>> 3);
      const s1 = rotr(w[i - 2], 17) ^ rotr(w[i - 2], 19) ^ (w[i - 2] >>> 10);
      w[i] = (w[i - 16] + s0 + w[i - 7] + s1) >>> 0;
    }
    let [a, b, c, d, e, f, g, hh] = h;
    for (let i = 0; i < 64; i++) {
      const s1 = rotr(e, 6) ^ rotr(e, 11) ^ rotr(e, 25);
      const ch = (e & f) ^ (~e & g);
      const t1 = (hh + s1 + ch + K[i] + w[i]) >>> 0;
      const s0 = rotr(a, 2) ^ rotr(a, 13) ^ rotr(a, 22);
      const maj = (a & b) ^ (a & c) ^ (b & c);
      const t2 = (s0 + maj) >>> 0;
      hh = g; g = f; f = e; e = (d + t1) >>> 0;
      d = c; c = b; b = a; a = (t1 + t2) >>> 0;
    }
    h[0] += a; h[1] += b; h[2] += c; h[3] += d; h[4] += e; h[5] += f; h[6] += g; h[7] += hh;
  }
  const out = new Uint8Array(32);
  const outView = new DataView(out.buffer);
  for (let i = 0; i < 8; i++) outView.setUint32(i * 4, h[i]);
  return out;
}

const utf8 = (text) => new TextEncoder().encode(String(text));

const ROTATIONS = [0, 15, 30, 45, 60, 90, 135, 180];
const BLUES = ["#8EC4D8", "#6A97A8", "#466B78"];
const AMBER = "#D4A84B";
const SEAL_COLOURS = [...BLUES, AMBER];

const INNER_LOZENGE = "M 256,170 L 342,256 L 256,342 L 170,256 Z";
const ARCS = ["M 363.5,148.5 A 152,152 0 0,1 363.5,363.5", "M 148.5,363.5 A 152,152 0 0,1 148.5,148.5"];
const OUTER_LOZENGE = "M 256,38 L 474,256 L 256,474 L 38,256 Z";
const OUTER_ARCS = ["M 462.1,137 A 238,238 0 0,1 462.1,375", "M 49.9,375 A 238,238 0 0,1 49.9,137"];

function frame(d) {
  return {
    rings: 2 + (d[0] % 3),
    rotation: ROTATIONS[d[1] % 8],
    ticks: 6 + (d[2] % 7),
    phase: Math.floor((d[3] * 360) / 256),
  };
}

const stroked = (colour, width) => `fill="none" stroke="${colour}" stroke-width="${width}"`;

function rings(f, loz, arc, width) {
  let out = `<g transform="rotate(${f.rotation} 256 256)">`;
  out += `<path d="${INNER_LOZENGE}" ${stroked(loz.inner, width)} stroke-linejoin="miter"/>`;
  for (const a of ARCS) out += `<path d="${a}" ${stroked(arc, width)}/>`;
  if (f.rings >= 3) out += `<path d="${OUTER_LOZENGE}" ${stroked(loz.outer, width)} stroke-linejoin="miter"/>`;
  if (f.rings === 4) for (const a of OUTER_ARCS) out += `<path d="${a}" ${stroked(arc, width)}/>`;
  return out + "</g>";
}

function ticks(f, colourOf, width) {
  let out = "<g>";
  for (let i = 0; i < f.ticks; i++) {
    const angle = (f.phase + (i * 360) / f.ticks).toFixed(2);
    out += `<line x1="256" y1="24" x2="256" y2="12" stroke="${colourOf(i)}" stroke-width="${width}" transform="rotate(${angle} 256 256)"/>`;
  }
  return out + "</g>";
}

function centre(form, colour, width, dotRadius) {
  switch (form) {
    case "dot": return `<circle cx="256" cy="256" r="${dotRadius}" fill="${colour}"/>`;
    case "hollow": return `<circle cx="256" cy="256" r="20" ${stroked(colour, width)}/>`;
    case "cross": return `<path d="M 236,256 L 276,256 M 256,236 L 256,276" ${stroked(colour, width)} stroke-linecap="square"/>`;
    case "diamond": return `<path d="M 256,232 L 280,256 L 256,280 L 232,256 Z" fill="${colour}"/>`;
    default:
      return `<circle cx="256" cy="256" r="20" ${stroked(colour, width)}/>` +
        `<circle cx="256" cy="256" r="8" fill="${colour}"/>`;
  }
}

const svg = (background, inner) =>
  `<svg xmlns="http://www.w3.org/2000/svg" viewBox="0 0 512 512" width="100%" height="100%">` +
  `<rect width="512" height="512" fill="${background}"/>${inner}</svg>`;

export function entrySealSvg(uuid, inverted = false) {
  const d = sha256(utf8(uuid));
  const f = frame(d);
  const mark = ["dot", "hollow", "cross"][d[4] % 3];
  const blue = BLUES[d[5] % 3];
  const accent = d[6] % 2 === 1;
  const target = ["center", "inner-ring", "one-tick"][d[7] % 3];
  const paint = (colour) => (inverted && SEAL_COLOURS.includes(colour) ? "#000000" : colour);
  const amberIf = (part) => paint(accent && target === part ? AMBER : blue);
  const inner =
    rings(f, { inner: amberIf("inner-ring"), outer: paint(blue) }, paint(blue), 7) +
    centre(mark, amberIf("center"), 7, 14) +
    ticks(f, (i) => (i === 0 ? amberIf("one-tick") : paint(blue)), 5);
  return svg(inverted ? AMBER : "#000000", inner);
}

const STUDIO_SET = ["#6FB890", "#C86040", "#8EC4D8"];
const PHONE_PAIR = ["#C9A9E8", "#E8C45F"];

function deviceShape(shape, colour) {
  switch (shape) {
    case "double-bar":
      return `<line x1="156" y1="40" x2="356" y2="40" stroke="${colour}" stroke-width="11" stroke-linecap="round"/>` +
        `<line x1="156" y1="472" x2="356" y2="472" stroke="${colour}" stroke-width="11" stroke-linecap="round"/>`;
    case "corner-ticks":
      return ["M 40,80 L 40,40 L 80,40", "M 432,40 L 472,40 L 472,80", "M 472,432 L 472,472 L 432,472",
        "M 80,472 L 40,472 L 40,432"].map((p) => `<path d="${p}" ${stroked(colour, 11)}/>`).join("");
    case "hex-frame":
      return `<polygon points="256,30 452,143 452,369 256,482 60,369 60,143" ${stroked(colour, 10)}/>`;
    default: {
      let out = "";
      for (let k = 0; k < 8; k++) {
        out += `<line x1="256" y1="56" x2="256" y2="86" stroke="${colour}" stroke-width="10" stroke-linecap="round" transform="rotate(${k * 45} 256 256)"/>`;
      }
      return out;
    }
  }
}

// kind: 1 (or "studio") for a studio, 2 (or anything else) for a phone, as the callsign uses.
export function deviceSealSvg(kind, deviceId) {
  const studio = kind === 1 || kind === "studio";
  const idBytes = utf8(deviceId);
  const input = new Uint8Array(idBytes.length + 1);
  input[0] = studio ? 1 : 2;
  input.set(idBytes, 1);
  const d = sha256(input);
  const f = frame(d);
  const form = ["dot", "hollow", "cross", "diamond", "ring-dot"][d[4] % 5];
  const shape = ["double-bar", "corner-ticks", "hex-frame", "spoke-burst"][d[11] % 4];
  const set = studio ? STUDIO_SET : [...PHONE_PAIR, PHONE_PAIR[d[9] % 2]];
  const l = d[8] % 3;
  const centreList = studio ? STUDIO_SET : PHONE_PAIR;
  const lozenge = set[l];
  const inner =
    rings(f, { inner: lozenge, outer: lozenge }, set[(l + 1) % 3], 11) +
    centre(form, centreList[d[10] % centreList.length], 11, 16) +
    ticks(f, () => centreList[d[12] % centreList.length], 7) +
    deviceShape(shape, set[(l + 2) % 3]);
  return svg("#000000", inner);
}
