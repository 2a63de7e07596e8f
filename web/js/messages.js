// In-app messages: eligibility, one dialog at a time, the shown/clicked/dismissed events.

import { S, t, el, dialog, tryCall, call, has, fire, openURL } from "./core.js";

export const SHOWN_KEY = "ruvo.msgShownAt";
export const DEFAULT_INTERVAL_S = 3600;
export const KEEP_SHOWN_MS = 30 * 86400 * 1000;

// Whether a message may be shown now. shownAt: id → last local showing (ms).
export function eligible(m, shownAt, now = Date.now()) {
  if (!m || typeof m !== "object" || !m.id || !m.title) return false;
  if (m.expiresAt) { const e = Date.parse(m.expiresAt); if (!isNaN(e) && e <= now) return false; }
  if (m.maxShows > 0 && (Number(m.shown) || 0) >= m.maxShows) return false;
  const interval = (Number(m.minIntervalSec) > 0 ? Number(m.minIntervalSec) : DEFAULT_INTERVAL_S) * 1000;
  const last = shownAt && shownAt[m.id];
  if (last && now - last < interval) return false;
  return true;
}

export function pruneShown(shownAt, now = Date.now()) {
  const out = {};
  for (const [k, v] of Object.entries(shownAt || {})) if (typeof v === "number" && now - v < KEEP_SHOWN_MS) out[k] = v;
  return out;
}

function loadShown() { try { return pruneShown(JSON.parse(localStorage.getItem(SHOWN_KEY) || "{}")); } catch { return {}; } }
function saveShown(v) { try { localStorage.setItem(SHOWN_KEY, JSON.stringify(v)); } catch { /* ignore */ } }

const M = { queue: [], open: null };

function event(m, type, button, channel) {
  if (has("AppMessageEvent")) call("AppMessageEvent", m.id, type, button || "", channel || "").catch(() => {});
}

const PAY_KINDS = { sbp: "img/pay-sbp.svg", sberpay: "img/pay-sberpay.svg", card: "img/pay-card.svg" };

function showMessage(m, channel) {
  if (M.open) return false;
  if (channel === "in_app") {
    const shown = loadShown();
    shown[m.id] = Date.now();
    saveShown(shown);
    event(m, "shown", "", "in_app");
  }
  const buttons = [];
  const images = [];
  for (const b of Array.isArray(m.buttons) ? m.buttons : []) {
    if (!b) continue;
    const kind = String(b.kind || "");
    const click = () => event(m, "clicked", kind, channel);
    if (PAY_KINDS[kind] && b.url) {
      images.push(el("button.pay-btn", { "aria-label": b.label || kind, onclick: () => { click(); M.dlg.close(); fire("pay-url", b.url, "msg:" + m.id + "|" + kind); } },
        el("img", { src: PAY_KINDS[kind], alt: b.label || kind })));
    } else if (kind === "link") {
      buttons.push({ label: b.label || t("Открыть", "Open"), primary: true, onclick: () => { click(); if (b.url) openURL(b.url); } });
    } else if (kind === "open") {
      buttons.push({ label: b.label || t("Позже", "Later"), link: true, onclick: click });
    } else {
      buttons.push({ label: b.label || t("Хорошо", "OK"), onclick: click });
    }
  }
  M.open = m;
  M.dlg = dialog({
    title: m.title,
    body: el("div", null, m.body ? el("p.dialog-body", { text: m.body }) : null, images.length ? el("div.pay-row", null, images) : null),
    buttons,
    onclose: (how) => {
      if (how === "x" || how === "backdrop") event(m, "dismissed", "", channel);
      M.open = null;
      setTimeout(next, 0);
    },
  });
  return true;
}

function next() {
  if (M.open || document.hidden || !S.shellShown) return;
  const shown = loadShown();
  while (M.queue.length) {
    const m = M.queue.shift();
    if (eligible(m, shown)) { showMessage(m, "in_app"); return; }
  }
}

export function onMessages(list) {
  const items = Array.isArray(list) ? list : list && Array.isArray(list.items) ? list.items : [];
  const ids = new Set(M.queue.map((m) => m.id));
  for (const m of items) if (m && m.id && !ids.has(m.id) && (!M.open || M.open.id !== m.id)) M.queue.push(m);
  next();
}

export function onOpenMessage(m) {
  if (!m || !m.id) return;
  if (M.open) { if (M.open.id === m.id) return; M.dlg.close(); }
  showMessage(m, "push");
}

export function initMessages() {
  const report = () => {
    const visible = !document.hidden;
    if (has("SetWindowVisible")) call("SetWindowVisible", visible).catch(() => {});
    if (visible) { if (S.signedIn && has("PollMessagesNow")) tryCall("PollMessagesNow"); next(); }
  };
  document.addEventListener("visibilitychange", report);
  window.addEventListener("focus", () => { if (S.signedIn && has("PollMessagesNow")) tryCall("PollMessagesNow"); next(); });
  report();
}

export function resumeMessages() { next(); }
