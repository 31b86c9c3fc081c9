// The engine room: the verbose log of the studio's activity.
import { el } from "/app/assets/format.js";

const root = document.getElementById("engine-room-root");
if (root) root.append(el("div", "er-empty"));
