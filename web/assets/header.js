// The page frame: the studio's callsign and seal, the active navigation face.
import { mountHeaderCallsign } from "/app/assets/api.js";
import { clockStamp } from "/app/assets/format.js";

function markFaces() {
  const face = document.body.dataset.face;
  // The engine room is a room of the log: its tab stays lit there.
  const active = face === "engine-room" ? [face, "log"] : [face];
  for (const link of document.querySelectorAll(".faces .face")) {
    link.classList.toggle("active", active.includes(link.dataset.face));
    if (link.dataset.face === face) link.setAttribute("aria-current", "page");
    else link.removeAttribute("aria-current");
  }
}

function markSettingsLink() {
  if (document.body.dataset.page !== "settings") return;
  const link = document.getElementById("status-mark");
  if (!link) return;
  link.textContent = "\u2190 watch";
  link.href = "/";
}

// The header clock, in the browser's time zone like every other time on the pages.
function tickClock() {
  const node = document.getElementById("log-date");
  if (node) node.textContent = clockStamp(new Date());
}

tickClock();
setInterval(tickClock, 60000);
markFaces();
markSettingsLink();
mountHeaderCallsign();
