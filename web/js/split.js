// Sites without VPN: the catalog of services, the user's selection, saving and the
// delayed re-apply of the route.

import { S, t, $, el, call, tryCall, hook, parseError, humanError, toast, lang, busyState } from "./core.js";

export const REAPPLY_DELAY_MS = 1500;

// Catalog: {services: [{key, name{ru,en}, emoji, domains, recommended}], limitExtra}.
export function readCatalog(raw) {
  const list = raw && Array.isArray(raw.services) ? raw.services : Array.isArray(raw) ? raw : [];
  const services = list.filter((s) => s && typeof s.key === "string" && s.key).map((s) => ({
    key: s.key,
    name: s.name && typeof s.name === "object" ? { ru: String(s.name.ru || s.key), en: String(s.name.en || s.name.ru || s.key) } : { ru: String(s.name || s.key), en: String(s.name || s.key) },
    emoji: typeof s.emoji === "string" ? s.emoji : "",
    domains: Array.isArray(s.domains) ? s.domains.filter((d) => typeof d === "string") : [],
    recommended: s.recommended === true,
  }));
  const limit = raw && Number.isInteger(raw.limitExtra) && raw.limitExtra >= 0 ? raw.limitExtra : 5;
  return { services, limitExtra: limit };
}

export function readSelection(raw) {
  const arr = (v) => (Array.isArray(v) ? v.filter((x) => typeof x === "string") : []);
  return {
    removedRecommended: arr(raw && raw.removedRecommended),
    added: arr(raw && raw.added),
    limitExtra: raw && Number.isInteger(raw.limitExtra) && raw.limitExtra >= 0 ? raw.limitExtra : undefined,
  };
}

// Whether a service is on under a selection.
export function isOn(svc, sel) {
  return svc.recommended ? !sel.removedRecommended.includes(svc.key) : sel.added.includes(svc.key);
}

// The selection after switching a service; null when adding would pass the limit.
export function toggle(svc, sel, limit) {
  const next = { removedRecommended: [...sel.removedRecommended], added: [...sel.added], limitExtra: sel.limitExtra };
  if (svc.recommended) {
    const i = next.removedRecommended.indexOf(svc.key);
    if (i >= 0) next.removedRecommended.splice(i, 1); else next.removedRecommended.push(svc.key);
    return next;
  }
  const i = next.added.indexOf(svc.key);
  if (i >= 0) { next.added.splice(i, 1); return next; }
  if (next.added.length >= limit) return null;
  next.added.push(svc.key);
  return next;
}

// The wording of a refused save.
export function saveErrorText(text, limit) {
  const e = parseError(text);
  if (e.status === 400 && e.details && e.details.limit !== undefined && e.details.requested !== undefined) {
    return t("Можно добавить не больше ", "You can add at most ") + e.details.limit;
  }
  if (e.message && e.code && lang() === "ru") return e.message;
  void limit;
  return humanError(text, "Не удалось сохранить. Попробуйте ещё раз.", "Could not save. Try again.");
}

// A debouncer of the re-apply: `poke` restarts the delay, `flush` applies now when pending.
export function reapplier(apply, delay = REAPPLY_DELAY_MS, timers = globalThis) {
  let timer = 0, pending = false;
  return {
    poke() { pending = true; timers.clearTimeout(timer); timer = timers.setTimeout(() => { pending = false; apply(); }, delay); },
    flush() { if (!pending) return; timers.clearTimeout(timer); pending = false; apply(); },
    pending() { return pending; },
  };
}

const X = { seq: 0, catalog: null, sel: null, error: "", saving: 0 };

const re = reapplier(() => {
  const st = (S.snap || {}).state;
  if (st === "connected" || busyState(st)) S.wantConnect = true;
  call("ReapplyRoute").catch(() => {});
});

export async function loadSplit() {
  const seq = ++X.seq;
  X.error = "";
  render();
  const [[cat, e1], [sel, e2]] = await Promise.all([tryCall("SplitTunnelCatalog"), tryCall("SplitTunnelSelection")]);
  if (seq !== X.seq) return;
  if (e1 !== null || e2 !== null) { X.error = humanError(e1 ?? e2, "Не удалось загрузить список.", "Could not load the list."); render(); return; }
  X.catalog = readCatalog(cat);
  X.sel = readSelection(sel);
  render();
}

function limitOf() { return (X.sel && X.sel.limitExtra !== undefined ? X.sel.limitExtra : X.catalog ? X.catalog.limitExtra : 5); }

async function onToggle(svc) {
  const limit = limitOf();
  const next = toggle(svc, X.sel, limit);
  if (!next) { toast(t("Можно добавить не больше ", "You can add at most ") + limit); return; }
  const prev = X.sel;
  X.sel = next;
  render();
  const seq = X.seq;
  try {
    const saved = await call("SaveSplitTunnel", next.removedRecommended, next.added);
    if (seq === X.seq && saved && typeof saved === "object") { X.sel = readSelection(saved); render(); }
    re.poke();
  } catch (e) {
    if (seq !== X.seq) return;
    X.sel = prev;
    render();
    toast(saveErrorText(e, limit));
  }
}

function render() {
  const body = $("#split-body");
  if (!body) return;
  if (X.error) {
    body.replaceChildren(el("div.empty", null, el("p", { text: X.error }), el("button.btn-secondary.small", { text: t("Повторить", "Retry"), onclick: loadSplit })));
    return;
  }
  if (!X.catalog || !X.sel) { body.replaceChildren(el("p.empty", { text: t("Загружаем…", "Loading…") })); return; }
  const rec = X.catalog.services.filter((s) => s.recommended);
  const other = X.catalog.services.filter((s) => !s.recommended);
  const row = (s) => {
    const input = el("input", { type: "checkbox", role: "switch" });
    input.checked = isOn(s, X.sel);
    input.addEventListener("change", () => onToggle(s));
    return el("label.row.toggle", { "data-key": s.key }, el("span.svc-emoji", { text: s.emoji || "🌐" }),
      el("span.svc-text", null, el("span", { text: lang() === "ru" ? s.name.ru : s.name.en }), s.domains.length ? el("span.muted.small", { text: s.domains.slice(0, 3).join(", ") }) : null),
      input, el("span.switch"));
  };
  const limit = limitOf();
  body.replaceChildren(
    el("p.muted", { text: t("Эти сайты открываются напрямую, мимо VPN — например, банки и госуслуги, которые не пускают из-за границы.", "These sites open directly, bypassing the VPN — for example banks and public services that refuse foreign visitors.") }),
    rec.length ? el("h2.section", { text: t("Рекомендуемые", "Recommended") }) : null,
    rec.length ? el("div.group", null, rec.map(row)) : null,
    other.length ? el("h2.section", { text: t("Ещё сервисы", "More services") + " · " + X.sel.added.length + "/" + limit }) : null,
    other.length ? el("div.group", null, other.map(row)) : null);
}

export function leaveSplit() { re.flush(); }

export function initSplit() {
  hook("lang", render);
}
