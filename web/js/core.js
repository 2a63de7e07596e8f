// Shared ground of the interface: language and texts, the bridge wrapper, the interface
// state, formatting, error wording, app configuration reading and display redaction.
// Everything here that does not touch the document is pure and is unit-tested under node.

// ---------------------------------------------------------------------------------------
// Language

let currentLang = "en";

// "ru" for ru, ru-RU, ru_KZ...; "en" for everything else.
export function langFromLocale(locale) {
  const s = String(locale || "").trim().toLowerCase();
  return /^ru($|[-_])/.test(s) ? "ru" : "en";
}

export function lang() { return currentLang; }
export function setLang(l) { currentLang = l === "ru" ? "ru" : "en"; }

// Picks between the Russian and the English literal.
export function t(ru, en) { return currentLang === "ru" ? ru : (en ?? ru); }

// A "ru|en" attribute: a missing English half falls back to the Russian.
export function splitI18n(value) {
  const s = String(value ?? "");
  const i = s.indexOf("|");
  if (i < 0) return { ru: s, en: s };
  const ru = s.slice(0, i), en = s.slice(i + 1);
  return { ru, en: en === "" ? ru : en };
}

export function pickI18n(value, l = currentLang) {
  const p = splitI18n(value);
  return l === "ru" ? p.ru : p.en;
}

// Plural form index: English 0 for 1, else 1; Russian 0 (1, 21, 101 but not 11),
// 1 (2–4, 22–24 but not 12–14), 2 otherwise.
export function pluralIndex(n, l = currentLang) {
  const a = Math.abs(Math.trunc(Number(n) || 0));
  if (l !== "ru") return a === 1 ? 0 : 1;
  const m10 = a % 10, m100 = a % 100;
  if (m10 === 1 && m100 !== 11) return 0;
  if (m10 >= 2 && m10 <= 4 && !(m100 >= 12 && m100 <= 14)) return 1;
  return 2;
}

// plural(5, ["день","дня","дней"], ["day","days"]) → "дней" / "days".
export function plural(n, ruForms, enForms, l = currentLang) {
  const i = pluralIndex(n, l);
  if (l === "ru") return ruForms[Math.min(i, ruForms.length - 1)];
  return enForms[Math.min(i, enForms.length - 1)];
}

// Applies the static texts below `root` (data-i18n, data-i18n-ph, data-i18n-aria).
export function applyStatic(root) {
  if (!root || !root.querySelectorAll) return;
  for (const el of root.querySelectorAll("[data-i18n]")) el.textContent = pickI18n(el.getAttribute("data-i18n"));
  for (const el of root.querySelectorAll("[data-i18n-ph]")) el.setAttribute("placeholder", pickI18n(el.getAttribute("data-i18n-ph")));
  for (const el of root.querySelectorAll("[data-i18n-aria]")) el.setAttribute("aria-label", pickI18n(el.getAttribute("data-i18n-aria")));
  if (root.documentElement) root.documentElement.setAttribute("lang", currentLang);
}

// ---------------------------------------------------------------------------------------
// Bridge

function bridge() {
  const g = globalThis;
  return g.ruvo && g.ruvo.UI ? g.ruvo : null;
}

export function bindingsReady() { return !!bridge(); }
export function has(method) { const b = bridge(); return !!b && typeof b.UI[method] === "function"; }

// Calls a bridge method. Rejects with an error text (never an Error object from the bridge);
// a missing method rejects with "missing:<name>".
export async function call(method, ...args) {
  const b = bridge();
  if (!b || typeof b.UI[method] !== "function") throw "missing:" + method;
  try {
    return await b.UI[method](...args);
  } catch (e) {
    throw errText(e);
  }
}

// Calls a method and swallows failures: resolves [value, errorText].
export async function tryCall(method, ...args) {
  try { return [await call(method, ...args), null]; } catch (e) { return [null, errText(e)]; }
}

export function errText(e) {
  if (e == null) return "";
  if (typeof e === "string") return e;
  if (typeof e.message === "string") return e.message;
  try { return JSON.stringify(e); } catch { return String(e); }
}

export function onEvent(name, fn) {
  const b = bridge();
  if (!b || typeof b.on !== "function") return false;
  b.on(name, fn);
  return true;
}

export function eventsReady() { const b = bridge(); return !!b && typeof b.on === "function"; }

export function host() { const b = bridge(); return (b && b.host) || {}; }

// ---------------------------------------------------------------------------------------
// Interface state (one object, shared by every module)

export const S = {
  state: null,        // last AppState
  platform: null,     // PlatformInfo
  snap: null,         // last Snapshot
  wantConnect: false,
  locations: null,
  locationsError: false,
  balance: null,
  balanceErr: null,   // "network" | "busy" | "other" | null
  page: "home",
  appConfig: null,
  appConfigAt: 0,
  signedIn: false,
  shellShown: false,
  links: {},
};

// A tiny listener list so modules can re-render without importing one another in circles.
const hooks = new Map();
export function hook(name, fn) { if (!hooks.has(name)) hooks.set(name, []); hooks.get(name).push(fn); }
export function fire(name, ...args) { for (const fn of hooks.get(name) || []) { try { fn(...args); } catch (e) { console.error(name, e); } } }

// ---------------------------------------------------------------------------------------
// Formatting

const NNBSP = "\u202F";
const MINUS = "\u2212";

function groupDigits(intText) {
  return intText.replace(/\B(?=(\d{3})+(?!\d))/g, NNBSP);
}

// Money in minor units: "1 500 ₽", "1 500,50 ₽", "−20 ₽", "12 USD".
export function formatMoney(minor, currency = "RUB") {
  const n = Math.trunc(Number(minor) || 0);
  const neg = n < 0;
  const a = Math.abs(n);
  const whole = Math.floor(a / 100), frac = a % 100;
  let s = groupDigits(String(whole));
  if (frac) s += "," + String(frac).padStart(2, "0");
  const cur = !currency || currency === "RUB" ? "₽" : currency;
  return (neg ? MINUS : "") + s + " " + cur;
}

// Remaining time: whole days, else hours, else minutes; "срок истёк" when nothing is left.
export function formatRemaining(seconds, l = currentLang) {
  const s = Math.floor(Number(seconds) || 0);
  if (s <= 0) return l === "ru" ? "срок истёк" : "expired";
  const d = Math.floor(s / 86400), h = Math.floor(s / 3600), m = Math.max(1, Math.floor(s / 60));
  if (d >= 1) return d + " " + plural(d, ["день", "дня", "дней"], ["day", "days"], l);
  if (h >= 1) return h + " " + plural(h, ["час", "часа", "часов"], ["hour", "hours"], l);
  return m + " " + plural(m, ["минута", "минуты", "минут"], ["minute", "minutes"], l);
}

const RU_MONTHS_GEN = ["января", "февраля", "марта", "апреля", "мая", "июня", "июля", "августа", "сентября", "октября", "ноября", "декабря"];
const EN_MONTHS = ["January", "February", "March", "April", "May", "June", "July", "August", "September", "October", "November", "December"];

// "5 марта 2027" / "March 5, 2027" (local calendar date).
export function formatDate(when, l = currentLang) {
  const d = when instanceof Date ? when : new Date(when);
  if (isNaN(d.getTime())) return "";
  if (l === "ru") return d.getDate() + " " + RU_MONTHS_GEN[d.getMonth()] + " " + d.getFullYear();
  return EN_MONTHS[d.getMonth()] + " " + d.getDate() + ", " + d.getFullYear();
}

function decimal(x, l) {
  const s = x.toFixed(1);
  return l === "ru" ? s.replace(".", ",") : s;
}

// Byte totals in 1024 steps with one decimal.
export function formatBytes(n, l = currentLang) {
  let v = Math.max(0, Number(n) || 0);
  const units = l === "ru" ? ["Б", "КБ", "МБ", "ГБ", "ТБ"] : ["B", "KB", "MB", "GB", "TB"];
  let i = 0;
  while (v >= 1024 && i < units.length - 1) { v /= 1024; i++; }
  return (i === 0 ? String(Math.round(v)) : decimal(v, l)) + " " + units[i];
}

// Speed in bit/s: whole kbit/s below 1000 kbit/s, one decimal below 100 Mbit/s, whole
// below 1000 Mbit/s, else Gbit/s with one decimal.
export function formatSpeed(bps, l = currentLang) {
  const kb = Math.max(0, Number(bps) || 0) / 1000;
  const K = l === "ru" ? "Кбит/с" : "kbit/s", M = l === "ru" ? "Мбит/с" : "Mbit/s", G = l === "ru" ? "Гбит/с" : "Gbit/s";
  if (kb < 1000) return Math.floor(kb) + " " + K;
  const mb = kb / 1000;
  if (mb < 100) return decimal(Math.floor(mb * 10) / 10, l) + " " + M;
  if (mb < 1000) return Math.floor(mb) + " " + M;
  return decimal(Math.floor(mb / 100) / 10, l) + " " + G;
}

// Session timer: mm:ss, h:mm:ss, then "N д hh:mm:ss" / "N d hh:mm:ss".
export function formatTimer(ms, l = currentLang) {
  const total = Math.max(0, Math.floor((Number(ms) || 0) / 1000));
  const s = total % 60, m = Math.floor(total / 60) % 60, h = Math.floor(total / 3600) % 24, d = Math.floor(total / 86400);
  const p = (x) => String(x).padStart(2, "0");
  if (d > 0) return d + (l === "ru" ? " д " : " d ") + p(h) + ":" + p(m) + ":" + p(s);
  if (total >= 3600) return Math.floor(total / 3600) + ":" + p(m) + ":" + p(s);
  return p(m) + ":" + p(s);
}

// ---------------------------------------------------------------------------------------
// Errors

// Reads an error text: a JSON object {status, code, message, details}, or the API error
// form "CODE (status[, request id]): message", each optionally behind a "label: ".
export function parseError(text) {
  const raw = errText(text).trim();
  const out = { status: 0, code: "", message: raw, details: {}, label: "", raw };
  const brace = raw.indexOf("{");
  if (brace >= 0) {
    try {
      const j = JSON.parse(raw.slice(brace));
      if (j && typeof j === "object") {
        out.status = Number(j.status) || 0;
        out.code = typeof j.code === "string" ? j.code : "";
        out.message = typeof j.message === "string" ? j.message : "";
        out.details = j.details && typeof j.details === "object" ? j.details : {};
        const pre = raw.slice(0, brace).trim().replace(/:$/, "");
        if (/^[a-z_][a-z0-9_ ]*$/.test(pre)) out.label = pre;
        return out;
      }
    } catch { /* not JSON */ }
  }
  const m = /^(?:([a-z_][a-z0-9_ ]*):\s*)?([A-Z][A-Z0-9_]+) \((\d{3})(?:[^)]*)\):\s?([\s\S]*)$/.exec(raw);
  if (m) {
    out.label = m[1] || "";
    out.code = m[2];
    out.status = Number(m[3]);
    out.message = m[4];
  } else {
    const lm = /^([a-z_][a-z0-9_]*):\s*([\s\S]*)$/.exec(raw);
    if (lm) { out.label = lm[1]; out.message = lm[2]; }
  }
  return out;
}

const NETWORK_WORDS = ["network", "timeout", "deadline", "dial", "connection refused", "no such host", "context canceled",
  "eof", "connection reset", "forcibly closed", "broken pipe", "unreachable", "no route to host", "нет связи"];

export function isNetworkError(text) {
  const s = errText(text).toLowerCase();
  return NETWORK_WORDS.some((w) => s.includes(w));
}

export function isRateLimited(e) { return e.status === 429 || e.code === "RATE_LIMITED"; }

// The general error wording of every page. Raw codes, request ids and addresses never show.
export function humanError(text, fallbackRu, fallbackEn, l = currentLang) {
  const e = parseError(text);
  if (isNetworkError(e.raw)) return l === "ru" ? "Нет связи с сервером. Проверьте интернет и попробуйте ещё раз." : "No connection to the server. Check your internet and try again.";
  if (isRateLimited(e)) return l === "ru" ? "Слишком много попыток. Подождите минуту и попробуйте снова." : "Too many attempts. Wait a minute and try again.";
  if (e.status >= 500) return l === "ru" ? "Сервер временно недоступен. Попробуйте через пару минут." : "The server is temporarily unavailable. Try again in a couple of minutes.";
  if (l === "ru" && e.message && /[А-Яа-яЁё]/.test(e.message) && e.code) return e.message;
  if (l === "ru" && !e.code && /[А-Яа-яЁё]/.test(e.message) && !/[a-z]{3,}:\/\/|\d+\.\d+\.\d+\.\d+/i.test(e.message)) return e.message;
  return l === "ru" ? fallbackRu : (fallbackEn ?? fallbackRu);
}

// ---------------------------------------------------------------------------------------
// App configuration

const STORE_SCHEMES = ["https://", "market://", "itms-apps://", "macappstore://"];
export const LINK_KEYS = ["terms", "privacy", "appPrivacy", "site", "supportTelegram", "supportEmail", "channel", "cabinet"];
export const FALLBACK_LINKS = {
  terms: "https://ruvo.example/terms",
  privacy: "https://ruvo.example/privacy",
  appPrivacy: "https://ruvo.example/app-privacy",
  site: "https://ruvo.example",
  supportTelegram: "https://t.me/ruvo_support",
  supportEmail: "support@ruvo.example",
  channel: "https://t.me/ruvo_news",
  cabinet: "https://ruvo.example/cabinet",
};

function isObj(v) { return v !== null && typeof v === "object" && !Array.isArray(v); }
function posNum(v) { return typeof v === "number" && isFinite(v) && v > 0 ? v : undefined; }
function str(v) { return typeof v === "string" ? v : undefined; }
function i18nPair(v) {
  if (!isObj(v)) return undefined;
  const ru = str(v.ru), en = str(v.en);
  return ru === undefined && en === undefined ? undefined : { ru: ru ?? "", en: en ?? "" };
}

function httpsDotted(s) {
  const m = /^https:\/\/([^/?#\s@]+)(?:[/?#]\S*)?$/i.exec(s);
  if (!m) return false;
  const hostPart = m[1].replace(/:\d+$/, "");
  return /^[a-z0-9-]+(\.[a-z0-9-]+)+$/i.test(hostPart) && !hostPart.startsWith(".");
}

export function acceptLink(key, v) {
  if (typeof v !== "string" || v.length === 0 || v.length > 500) return false;
  if (key === "supportEmail") return /^[^\s@]+@[^\s@]+\.[^\s@]+$/.test(v);
  if (key === "supportTelegram" || key === "channel") return httpsDotted(v) || /^tg:\/\/\S+$/i.test(v);
  return httpsDotted(v);
}

export function parseLinks(v) {
  const out = {};
  if (!isObj(v)) return out;
  for (const k of LINK_KEYS) if (acceptLink(k, v[k])) out[k] = v[k];
  return out;
}

// Reads the raw app configuration defensively; anything unknown is absent.
export function parseAppConfig(raw) {
  const c = { telegramLogin: false, maintenance: { active: false, message: undefined }, update: {}, links: {} };
  if (!isObj(raw)) return c;
  if (isObj(raw.features)) c.telegramLogin = raw.features.telegramLogin === true;
  if (isObj(raw.maintenance)) {
    c.maintenance.active = raw.maintenance.active === true;
    c.maintenance.message = i18nPair(raw.maintenance.message);
  }
  if (isObj(raw.update)) {
    const u = raw.update;
    const up = {};
    for (const k of ["latestVersion"]) if (str(u[k]) !== undefined) up[k] = u[k];
    for (const k of ["latestBuild", "minBuild"]) if (posNum(u[k]) !== undefined) up[k] = u[k];
    for (const k of ["storeUrl", "apkUrl"]) {
      const s = str(u[k]);
      if (s && s.length <= 2000 && STORE_SCHEMES.some((p) => s.toLowerCase().startsWith(p)) && !/\s/.test(s)) up[k] = s;
    }
    const notes = i18nPair(u.notes);
    if (notes) up.notes = notes;
    c.update = up;
  }
  c.links = parseLinks(raw.links);
  return c;
}

// "required" below minBuild, "available" below latestBuild, else "" (also for an unknown build).
export function updateDecision(build, update) {
  const b = Number(build);
  if (!(b > 0) || !update) return "";
  if (update.minBuild && b < update.minBuild) return "required";
  if (update.latestBuild && b < update.latestBuild) return "available";
  return "";
}

export const MAINTENANCE_FRESH_MS = 5 * 60 * 1000;
// Maintenance blocks only when the configuration is fresher than five minutes.
export function maintenanceActive(cfg, fetchedAt, now) {
  return !!(cfg && cfg.maintenance && cfg.maintenance.active && now - fetchedAt < MAINTENANCE_FRESH_MS);
}

export function link(key) { return S.links[key] || FALLBACK_LINKS[key]; }

// ---------------------------------------------------------------------------------------
// Display redaction (diagnostics)

export const HIDDEN = "‹скрыто›";
const TLDS = ["gg", "com", "net", "org", "ru", "su", "io", "app", "dev", "cloud", "host", "me", "nl", "de", "fi", "kz", "tr", "am", "ge", "uk", "us", "local"];
const RE_URL = /\b[a-z][a-z0-9+.-]*:\/\/[^\s"'<>)\]]+/gi;
const RE_IPV4 = /\b(?:\d{1,3}\.){3}\d{1,3}(?::\d{1,5})?\b/g;
const RE_IPV6_BRACKET = /\[[0-9a-f:.]*:[0-9a-f:.]*\](?::\d{1,5})?/gi;
const RE_IPV6 = /(?<![\w:])[0-9a-f]{0,4}(?::[0-9a-f]{0,4}){2,7}(?:%\w+)?(?![\w:])/gi;
const RE_HOST = new RegExp("\\b(?:[a-z0-9](?:[a-z0-9-]{0,61}[a-z0-9])?\\.)+(?:" + TLDS.join("|") + ")\\b", "gi");

export function redactDisplay(text) {
  let s = String(text ?? "");
  s = s.replace(RE_URL, HIDDEN);
  s = s.replace(RE_IPV6_BRACKET, HIDDEN);
  s = s.replace(RE_IPV6, (m) => (m.includes("::") || (m.match(/:/g) || []).length >= 5 ? HIDDEN : m));
  s = s.replace(RE_IPV4, HIDDEN);
  s = s.replace(RE_HOST, HIDDEN);
  return s;
}

// ---------------------------------------------------------------------------------------
// Countries and flags

export const EN_COUNTRIES = {
  AE: "United Arab Emirates", AM: "Armenia", AT: "Austria", AU: "Australia", BE: "Belgium", BG: "Bulgaria", BR: "Brazil",
  CA: "Canada", CH: "Switzerland", CY: "Cyprus", CZ: "Czechia", DE: "Germany", DK: "Denmark", EE: "Estonia", ES: "Spain",
  FI: "Finland", FR: "France", GB: "United Kingdom", GE: "Georgia", GR: "Greece", HK: "Hong Kong", HU: "Hungary",
  IE: "Ireland", IL: "Israel", IN: "India", IT: "Italy", JP: "Japan", KZ: "Kazakhstan", LT: "Lithuania", LV: "Latvia",
  MD: "Moldova", NL: "Netherlands", NO: "Norway", PL: "Poland", PT: "Portugal", RO: "Romania", RS: "Serbia", RU: "Russia",
  SE: "Sweden", SG: "Singapore", TR: "Turkey", UA: "Ukraine", US: "United States",
};

export function flag(code) {
  const c = String(code || "").toUpperCase();
  if (!/^[A-Z]{2}$/.test(c)) return "🌐";
  return String.fromCodePoint(0x1f1e6 + c.charCodeAt(0) - 65, 0x1f1e6 + c.charCodeAt(1) - 65);
}

// Server names in Russian, the built-in table in English.
export function countryName(code, serverName, l = currentLang) {
  const c = String(code || "").toUpperCase();
  let name = serverName;
  if (!name && S.locations) {
    const loc = S.locations.find((x) => String(x.countryCode || "").toUpperCase() === c);
    if (loc) name = loc.country;
  }
  if (l === "ru") return name || c;
  return EN_COUNTRIES[c] || name || c;
}

// ---------------------------------------------------------------------------------------
// Document helpers (only used in the window)

export function $(sel, root) { return (root || document).querySelector(sel); }
export function $$(sel, root) { return Array.from((root || document).querySelectorAll(sel)); }

// el("div.card.big", {onclick}, children...)
export function el(spec, props, ...kids) {
  const [tag, ...classes] = spec.split(".");
  const n = document.createElement(tag || "div");
  if (classes.length) n.className = classes.join(" ");
  if (props) {
    for (const [k, v] of Object.entries(props)) {
      if (v === undefined || v === null || v === false) continue;
      if (k.startsWith("on") && typeof v === "function") n.addEventListener(k.slice(2), v);
      else if (k === "text") n.textContent = v;
      else if (k === "cls") n.className += " " + v;
      else n.setAttribute(k, v === true ? "" : String(v));
    }
  }
  for (const k of kids.flat()) {
    if (k === null || k === undefined || k === false) continue;
    n.appendChild(typeof k === "string" ? document.createTextNode(k) : k);
  }
  return n;
}

export function show(node, on) { if (node) node.classList.toggle("hidden", !on); }

let toastTimer = 0;
export function toast(text, ms = 3500) {
  const n = $("#toast");
  if (!n) return;
  n.textContent = text;
  n.classList.add("on");
  clearTimeout(toastTimer);
  toastTimer = setTimeout(() => n.classList.remove("on"), ms);
}

// A modal dialog: {title, body, buttons: [{label, primary, onclick, keep}], dismissable, onclose}.
export function dialog(opts) {
  const layer = $("#dialogs");
  const close = (how) => {
    wrap.remove();
    if (opts.onclose) opts.onclose(how);
  };
  const box = el("div.dialog", { role: "dialog", "aria-modal": "true" },
    opts.dismissable !== false ? el("button.dialog-x", { "aria-label": t("Закрыть", "Close"), onclick: () => close("x"), text: "×" }) : null,
    opts.image || null,
    opts.title ? el("h2.dialog-title", { text: opts.title }) : null,
    opts.body ? (typeof opts.body === "string" ? el("p.dialog-body", { text: opts.body }) : opts.body) : null,
    el("div.dialog-buttons", null, (opts.buttons || []).map((b) =>
      el("button." + (b.primary ? "btn-primary" : b.link ? "btn-link" : "btn-secondary"), {
        text: b.label, onclick: () => { if (!b.keep) close("button"); if (b.onclick) b.onclick(); },
      }))));
  const wrap = el("div.dialog-backdrop", { onclick: (e) => { if (e.target === wrap && opts.dismissable !== false) close("backdrop"); } }, box);
  layer.appendChild(wrap);
  return { close: () => close("code"), node: wrap };
}

export function openURL(url) {
  if (!url) return;
  if (has("OpenURL")) { call("OpenURL", url).catch(() => { const h = host(); if (h.openURL) h.openURL(url); }); return; }
  const h = host();
  if (typeof h.openURL === "function") h.openURL(url);
}

export function busyState(st) { return ["preparing", "connecting", "reconnecting", "failover", "disconnecting"].includes(st); }

export function sleep(ms) { return new Promise((r) => setTimeout(r, ms)); }
