// Start-up, navigation, the splash, access watching, the app-configuration loop, update
// prompts and local sign-out.

import { S, t, $, $$, show, call, has, tryCall, fire, hook, onEvent, bindingsReady, eventsReady, applyStatic, setLang, lang, langFromLocale,
  parseAppConfig, updateDecision, link, openURL, dialog, busyState, sleep, toast } from "./core.js";
import { initHome, onSnapshot, render as renderHome, layout, start, switchCountry } from "./home.js";
import { initScreens, refreshBalance, loadLocations, renderLocations, renderBalance, renderTopup, renderSettings, renderProtocol,
  renderSupport, startDiag, stopDiag, liveAccess, accessKind, loadDevices } from "./screens.js";
import { initMessages, onMessages, onOpenMessage, resumeMessages } from "./messages.js";
import { initSplit, loadSplit, leaveSplit } from "./split.js";
import { openNotices } from "./notices.js";
import { initAuth, runConsent, showEmail, showScreen, resetAuth } from "./auth.js";

// ---------------------------------------------------------------------------------------
// Pure rules

export const SPLASH_MIN_MS = 900;
export const SPLASH_MAX_MS = 2500;

export function splashPercent(elapsed, locReady, accReady) {
  const all = locReady && accReady;
  const floor = all ? 96 : locReady ? 52 : accReady ? 64 : 8;
  const cap = all ? 99 : 91;
  const x = Math.min(1, Math.max(0, elapsed / SPLASH_MAX_MS));
  return Math.min(cap, floor + Math.round((cap - floor) * (1 - (1 - x) * (1 - x))));
}

// → {done, title?, hint?} ; done at 2.5 s in any case.
export function splashDone(elapsed, locReady, accReady, haveLocation) {
  if (elapsed >= SPLASH_MAX_MS) return { done: true, forced: true, haveLocation };
  return { done: locReady && accReady && haveLocation && elapsed >= SPLASH_MIN_MS, forced: false, haveLocation };
}

export function splashTitle(elapsed, locReady, accReady) {
  if (locReady && accReady) return t("Почти готово", "Almost ready");
  if (accReady) return t("Импортируем страны", "Importing countries");
  if (locReady) return t("Сверяем подписку", "Checking your subscription");
  if (elapsed >= 800 && elapsed < 4000) return t("Импортируем страны", "Importing countries");
  if (elapsed >= 4000) return t("Сверяем подписку", "Checking your subscription");
  return t("Связываемся с серверами", "Contacting the servers");
}

const HINTS = [
  ["Ищем ближайшие серверы", "Looking for the nearest servers"],
  ["Готовим ключ устройства", "Preparing the device key"],
  ["Загружаем маршруты", "Loading routes"],
  ["Включаем защиту", "Turning on protection"],
];
export function splashHint(elapsed) { const h = HINTS[Math.floor(elapsed / 2800) % HINTS.length]; return t(h[0], h[1]); }

// The access poll pace: ms until the next balance read, or null for none.
// mode "none" (no live access) or "soon" (under a day left, or a payment awaited).
export function accessPollMs(mode, idleMs) {
  if (mode === "none") return idleMs < 10 * 60000 ? 15000 : idleMs < 3600000 ? 120000 : 600000;
  if (mode === "soon") return idleMs < 10 * 60000 ? 30000 : idleMs < 3600000 ? 120000 : null;
  return null;
}

// ---------------------------------------------------------------------------------------
// Navigation

const TABS = ["home", "locations", "balance", "settings"];
const STACK = { topup: "balance", split: "settings", protocol: "settings", support: "settings", diag: "settings", notices: "settings" };

export function go(page) {
  if (!TABS.includes(page) && !STACK[page]) return;
  if (page === "locations" && busyState((S.snap || {}).state)) return;
  const prev = S.page;
  if (prev === "diag" && page !== "diag") stopDiag();
  if (prev === "split" && page !== "split") leaveSplit();
  S.page = page;
  for (const p of $$(".page")) show(p, p.id === "page-" + page);
  show($("#tabbar"), TABS.includes(page));
  for (const b of $$(".tab")) b.classList.toggle("active", b.dataset.page === page);
  switch (page) {
    case "home": renderHome(); layout(); break;
    case "locations": renderLocations(); loadLocations(1); break;
    case "balance": renderBalance(); refreshBalance(); loadDevices(); break;
    case "topup": renderTopup(); refreshBalance(); break;
    case "settings": renderSettings(); break;
    case "protocol": renderProtocol(); break;
    case "split": loadSplit(); break;
    case "support": renderSupport(); break;
    case "diag": startDiag(); break;
    case "notices": openNotices(); break;
  }
  const main = $("#pages");
  if (main) main.scrollTop = 0;
}

// ---------------------------------------------------------------------------------------
// App configuration

async function fetchAppConfig(force) {
  if (!force && document.hidden) return;
  const [raw] = await tryCall("AppConfig");
  if (!raw || typeof raw !== "object") return; // fail-open
  S.appConfig = parseAppConfig(raw);
  S.appConfigAt = Date.now();
  if (Object.keys(S.appConfig.links).length) {
    S.links = { ...S.links, ...S.appConfig.links };
    try { localStorage.setItem("ruvo.app.links", JSON.stringify(S.links)); } catch { /* ignore */ }
  }
  show($("#tg-login"), S.appConfig.telegramLogin && has("StartTelegramLogin"));
  checkUpdate(false);
}

function restoreLinks() {
  try {
    const v = JSON.parse(localStorage.getItem("ruvo.app.links") || "{}");
    const ok = parseAppConfig({ links: v }).links;
    S.links = ok;
  } catch { S.links = {}; }
}

let updateShown = "";
let laterThisRun = false;
function checkUpdate(manual) {
  const build = S.platform && S.platform.build;
  const up = (S.appConfig && S.appConfig.update) || {};
  const d = updateDecision(build, up);
  show($("#update-banner"), d === "available" && S.shellShown);
  if (manual && !d) {
    dialog({ title: t("Установлена последняя версия", "You have the latest version"),
      body: "Ruvo VPN " + ((S.platform && S.platform.version) || "") + " (" + (build || "") + ")", buttons: [{ label: "OK", primary: true }] });
    return;
  }
  if (!d || (!manual && (updateShown === d || (d === "available" && laterThisRun)))) return;
  updateShown = d;
  const notes = up.notes ? (lang() === "ru" ? up.notes.ru || up.notes.en : up.notes.en || up.notes.ru) : "";
  const buttons = [{ label: t("Обновить", "Update"), primary: true, keep: d === "required", onclick: () => openURL(up.storeUrl) }];
  if (d === "available") buttons.push({ label: t("Позже", "Later"), onclick: () => { laterThisRun = true; } });
  dialog({
    title: d === "required" ? t("Нужно обновить приложение", "Please update the app") : t("Доступна новая версия", "A new version is available"),
    body: notes || (up.latestVersion ? t("Версия ", "Version ") + up.latestVersion : ""),
    buttons, dismissable: d !== "required",
  });
}

async function manualUpdateCheck() {
  await fetchAppConfig(true);
  checkUpdate(true);
}

// ---------------------------------------------------------------------------------------
// Splash and boot

async function splash(locP, accP) {
  showScreen("screen-splash");
  let loc = false, acc = false;
  locP.then(() => { loc = true; });
  accP.then(() => { acc = true; });
  const t0 = Date.now();
  const arc = $("#splash-arc");
  const len = 2 * Math.PI * 47;
  return new Promise((resolve) => {
    const tick = () => {
      const el = Date.now() - t0;
      const have = !!(S.locations && S.locations.length);
      const d = splashDone(el, loc, acc, have);
      let pct = splashPercent(el, loc, acc);
      let title = splashTitle(el, loc, acc), hint = splashHint(el);
      if (d.done) {
        pct = 100;
        title = t("Готово", "Done");
        hint = have ? t("Можно подключаться", "You can connect") : t("Страны ещё подгружаем", "Still loading countries");
      }
      $("#splash-pct").textContent = pct + "%";
      arc.setAttribute("stroke-dasharray", ((pct / 100) * len).toFixed(2) + " 1000");
      $("#splash-title").textContent = title;
      $("#splash-hint").textContent = hint;
      if (d.done) { clearInterval(timer); setTimeout(resolve, 150); }
    };
    const timer = setInterval(tick, 80);
    tick();
  });
}

let booting = false;
async function boot() {
  if (booting) return;
  booting = true;
  try {
    for (;;) {
      const [st, e1] = await tryCall("State");
      const [pl, e2] = await tryCall("Platform");
      if (e1 === null && st && e2 === null && pl) { S.state = st; S.platform = pl; break; }
      await sleep(400);
    }
    if (S.platform.os === "windows") document.documentElement.classList.add("win-flags");
    if (!S.state.loggedIn) { S.signedIn = false; S.shellShown = false; showEmail(); return; }
    S.signedIn = true;
    const [snap] = await tryCall("Status");
    if (snap && (snap.state === "connected" || busyState(snap.state))) S.wantConnect = true;
    if (snap) onSnapshot(snap);
    const locP = loadLocations(3);
    const accP = refreshBalance();
    await splash(locP, accP);
    showShell();
  } finally { booting = false; }
}

function showShell() {
  showScreen("shell");
  S.shellShown = true;
  go("home");
  checkUpdate(false);
  watchAccess();
  resumeMessages();
}

// ---------------------------------------------------------------------------------------
// Access watching

const W = { lastActivity: Date.now(), timer: 0, lastFocusRead: 0 };
function watchAccess() {
  clearTimeout(W.timer);
  const loop = () => {
    if (!S.signedIn) return;
    const k = accessKind(S.balance);
    const payAwaited = (() => { try { return !!localStorage.getItem("ruvo.pendingPay"); } catch { return false; } })();
    const mode = !liveAccess(S.balance) ? "none" : (k.remaining > 0 && k.remaining < 86400) || payAwaited ? "soon" : null;
    const ms = accessPollMs(mode, Date.now() - W.lastActivity);
    if (ms === null) { W.timer = setTimeout(loop, 30000); return; }
    W.timer = setTimeout(async () => { if (!document.hidden) await refreshBalance(); loop(); }, ms);
  };
  loop();
}
function activity() { W.lastActivity = Date.now(); }
function focusRead() {
  if (!S.shellShown || Date.now() - W.lastFocusRead < 15000) return;
  W.lastFocusRead = Date.now();
  refreshBalance();
}

// ---------------------------------------------------------------------------------------
// Sign-out

function localSignOut() {
  fire("signed-out-local");
  S.signedIn = false;
  S.shellShown = false;
  S.balance = null;
  S.snap = null;
  S.wantConnect = false;
  clearTimeout(W.timer);
  resetAuth();
  showEmail();
}

async function logout() {
  localSignOut();
  await tryCall("Logout");
}

// ---------------------------------------------------------------------------------------
// Events

function subscribe() {
  onEvent("state", (snap) => onSnapshot(snap));
  onEvent("auth:lost", () => { if (S.signedIn) localSignOut(); });
  onEvent("navigate", (name) => {
    if (!S.signedIn || !S.shellShown) return;
    if (name === "devices" || name === "subscription") go("balance");
    else if (name === "diagnostics") go("diag");
    else if (name === "update") manualUpdateCheck();
    else go(name);
  });
  onEvent("app-messages", (list) => { if (S.signedIn) onMessages(list); });
  onEvent("app-message:open", (m) => { if (S.signedIn) onOpenMessage(m); });
}

async function uiReady() {
  for (let i = 0; i < 150; i++) {
    if (has("UIReady")) { try { await call("UIReady"); return; } catch { /* retry */ } }
    await sleep(400);
  }
}

function wire() {
  for (const b of $$(".tab")) b.addEventListener("click", () => go(b.dataset.page));
  for (const p of $$(".stack-page")) p.querySelector(".back").addEventListener("click", () => go(p.dataset.back));
  for (const a of $$("a[data-link]")) a.addEventListener("click", (e) => { e.preventDefault(); openURL(link(a.dataset.link)); });
  $("#update-banner-go").addEventListener("click", () => openURL(S.appConfig && S.appConfig.update.storeUrl));
  hook("go", go);
  hook("local-snap", (s) => switchCountry(s));
  hook("logout", logout);
  hook("signed-out", localSignOut);
  hook("signed-in", () => { boot(); });
  for (const ev of ["mousedown", "keydown", "focus"]) window.addEventListener(ev, activity, true);
  window.addEventListener("focus", focusRead);
  document.addEventListener("visibilitychange", () => { if (!document.hidden) { focusRead(); fetchAppConfig(false); } });
  // Links inside the page never navigate the window.
  document.addEventListener("click", (e) => {
    const a = e.target.closest && e.target.closest("a[href]");
    if (a && !a.dataset.link) { e.preventDefault(); const h = a.getAttribute("href"); if (/^https:\/\//.test(h)) openURL(h); }
  });
}

export function applyLang(l) {
  const changed = l !== lang();
  setLang(l);
  applyStatic(document);
  if (changed) {
    fire("lang");
    if (S.shellShown) go(S.page);
  }
}

async function main() {
  uiReady();
  setLang(langFromLocale(navigator.language));
  applyStatic(document);
  restoreLinks();
  wire();
  initHome(); initScreens(); initSplit(); initAuth();
  while (!bindingsReady()) await sleep(80);
  while (!eventsReady()) await sleep(80);
  subscribe();
  initMessages();
  const [loc] = await tryCall("Locale");
  if (typeof loc === "string" && loc) applyLang(langFromLocale(loc));
  if (has("AcceptDataConsent")) {
    let st = null;
    for (let i = 0; i < 5 && !st; i++) { const [v] = await tryCall("State"); if (v) st = v; else await sleep(400); }
    const os = (globalThis.ruvo && globalThis.ruvo.host && globalThis.ruvo.host.os) || "";
    if ((st && st.consentRequired) || (!st && (os === "darwin" || os === "macos"))) await runConsent();
  }
  fetchAppConfig(true);
  setInterval(() => fetchAppConfig(false), 60000);
  await boot();
  void toast; void start;
}

if (typeof document !== "undefined" && typeof window !== "undefined") {
  if (document.readyState === "loading") document.addEventListener("DOMContentLoaded", main);
  else main();
}
