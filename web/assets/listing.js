// The list's filters as the page's address gives them, the list URLs built from them, and the
// first page of the list. The page runs this small module before its other scripts, so the first
// page is asked for before the larger modules are evaluated.
import { fetchEntries } from "/app/assets/api.js";

// `face` is "log" or "watch".
export function filtersFromAddress(params, face) {
  return {
    face,
    mode: params.get("mode") ?? "",
    status: params.get("status") ?? "",
    tag: params.get("tag") ?? "",
    sort: params.get("sort") === "asc" ? "asc" : "desc",
    query: params.get("q") || undefined,
    unread: false,
    unreadAfter: undefined,
  };
}

export function filterParams(p, f) {
  const isLog = f.face === "log";
  if (f.mode) p.set("mode", f.mode);
  if (isLog && f.status) p.set("status", f.status);
  if (isLog && f.sort !== "desc") p.set("sort", f.sort);
  if (!isLog) p.set("watch", "on_watch");
  if (f.tag && !(isLog && f.query)) p.set("tag", f.tag);
}

export function listUrl(f) {
  if (f.face === "log" && f.query) return "/entries/search?q=" + encodeURIComponent(f.query);
  const p = new URLSearchParams();
  if (f.unread && f.unreadAfter) p.set("after", f.unreadAfter);
  filterParams(p, f);
  const q = p.toString();
  return "/entries" + (q ? "?" + q : "");
}

const params = new URLSearchParams(location.search);
const face = document.body?.dataset.face;
// Unread mode first needs the last visit; the first mate view has no list.
export const firstPage = (face === "watch" || face === "log") && !params.get("unread")
  ? fetchEntries(listUrl(filtersFromAddress(params, face)))
  : undefined;
firstPage?.catch(() => {});
