// The pages behind the tabs and the stack: locations, balance and top-up with the payment
// watch, settings, protocol, support and diagnostics; the access chip and balance refresh.

import { S, t, $, el, show, call, has, tryCall, fire, hook, formatMoney, formatRemaining, formatDate, flag, countryName,
  parseError, humanError, isNetworkError, isRateLimited, toast, dialog, openURL, link, lang, busyState, redactDisplay, host, plural } from "./core.js";

// ---------------------------------------------------------------------------------------
// Access from the balance

const TRIAL_SLACK_MS = 60 * 1000;

function ts(v) { const n = Date.parse(v || ""); return isNaN(n) ? 0 : n; }

// {kind, remaining (s), endingSoon, trialSeconds, takenElsewhere}
export function accessKind(bal, now = Date.now()) {
  if (!bal || typeof bal !== "object" || !bal.access) return { kind: "unknown", remaining: 0, endingSoon: false };
  const a = bal.access;
  const exp = ts(a.expiresAt);
  const trialStart = ts(a.trialStartedAt);
  const trialEnd = ts(a.trialEndsAt);
  const trialSeconds = Number(a.trialSeconds) || 0;
  const takenElsewhere = a.trialUsedElsewhere === true;
  const base = { trialSeconds, takenElsewhere };
  if (a.status === "active" && !exp && !trialStart) return { ...base, kind: "trial_ready", remaining: 0, endingSoon: false };
  if (a.status === "pending" && !exp && !trialStart) return { ...base, kind: "unpaid", remaining: 0, endingSoon: false };
  const remaining = exp ? Math.max(0, Math.floor((exp - now) / 1000)) : Math.max(0, Number(a.secondsRemaining) || 0);
  const trial = !!trialEnd && (!exp || exp - trialEnd <= TRIAL_SLACK_MS);
  if (remaining > 0) return { ...base, kind: trial ? "trial_active" : "paid", remaining, endingSoon: remaining <= 86400 };
  return { ...base, kind: trial ? "trial_over" : "expired", remaining: 0, endingSoon: false };
}

// The access end that counts as paid time (for the "payment received" toast).
export function paidEnd(bal) {
  if (!bal || !bal.access) return 0;
  const exp = ts(bal.access.expiresAt);
  const trialEnd = ts(bal.access.trialEndsAt);
  if (!exp) return 0;
  if (trialEnd && exp - trialEnd <= TRIAL_SLACK_MS) return 0;
  return exp;
}

// The new access end when a balance shows a payment against the one before: the end moved
// later by more than a minute, or there was none and the new one is paid time. 0 otherwise.
export function paymentReceived(prev, next) {
  if (!prev || !next || !next.access) return 0;
  const oldExp = prev.access ? ts(prev.access.expiresAt) : 0;
  const newExp = ts(next.access.expiresAt);
  if (oldExp && newExp - oldExp > 60000) return newExp;
  if (!oldExp && paidEnd(next)) return newExp;
  return 0;
}

export function chip(bal, err, now = Date.now()) {
  const k = accessKind(bal, now);
  if (k.kind === "unknown") return err ? { text: t("Доступ не проверен", "Access not checked"), tone: "muted" } : { text: t("Проверяем доступ…", "Checking access…"), tone: "muted" };
  if (k.takenElsewhere && k.remaining <= 0 && k.kind !== "paid") return { text: t("Пробный период уже использован", "The trial has already been used"), tone: "bad" };
  switch (k.kind) {
    case "trial_ready": return { text: (k.trialSeconds ? formatRemaining(k.trialSeconds) : t("Пробный период", "Trial")) + t(" бесплатно", " free"), tone: "ok" };
    case "trial_active": return { text: t("Пробный · ", "Trial · ") + formatRemaining(k.remaining), tone: k.endingSoon ? "warn" : "ok" };
    case "paid": return { text: t("Осталось ", "Left: ") + formatRemaining(k.remaining), tone: k.endingSoon ? "warn" : "ok" };
    default: return { text: t("Пополните баланс", "Top up your balance"), tone: "bad" };
  }
}

export function liveAccess(bal) { const k = accessKind(bal).kind; return k === "paid" || k === "trial_active" || k === "trial_ready"; }

function renderChip() {
  const c = chip(S.balance, S.balanceErr);
  const n = $("#access-chip");
  if (!n) return;
  n.dataset.tone = c.tone;
  n.querySelector(".chip-text").textContent = c.text;
}

// ---------------------------------------------------------------------------------------
// Balance refresh

let busyRetry = 0;
export async function refreshBalance() {
  const [raw, err] = await tryCall("Balance");
  if (err === null && raw && typeof raw === "object") {
    const until = paymentReceived(S.balance, raw);
    if (until) toast(t("Оплата получена, доступ до ", "Payment received, access until ") + formatDate(until), 6000);
    S.balance = raw;
    S.balanceErr = null;
  } else if (err !== null) {
    const e = parseError(err);
    S.balanceErr = isNetworkError(e.raw) ? "network" : e.status >= 500 || isRateLimited(e) ? "busy" : "other";
    if (S.balanceErr === "busy" && !busyRetry) busyRetry = setTimeout(() => { busyRetry = 0; refreshBalance(); }, 30000);
  }
  renderChip();
  if (S.page === "balance") renderBalance();
  if (S.page === "topup") renderTopup();
  fire("balance");
}

// ---------------------------------------------------------------------------------------
// Locations

export function unavailableText(reason) {
  switch (reason) {
    case "node_not_ready": return t("Сервер запускается", "The server is starting");
    case "management_read_only": return t("Идёт обновление", "Being updated");
    case "no_heartbeat": return t("Нет связи с сервером", "No link to the server");
    case "maintenance": return t("Технические работы", "Maintenance");
    case "capacity": return t("Нет свободных мест", "No free places");
    default: return t("Временно недоступна", "Temporarily unavailable");
  }
}

export function matchLocation(loc, q) {
  const s = String(q || "").trim().toLowerCase();
  if (!s) return true;
  return [loc.country, countryName(loc.countryCode, loc.country), loc.city, loc.countryCode].some((x) => String(x || "").toLowerCase().includes(s));
}

export async function loadLocations(tries = 3) {
  for (let i = 1; i <= tries; i++) {
    const [v, err] = await tryCall("Locations");
    if (err === null) {
      S.locations = Array.isArray(v) ? v : (v && Array.isArray(v.locations) ? v.locations : []);
      S.locationsError = false;
      if (S.page === "locations") renderLocations();
      fire("locations");
      return true;
    }
    if (i < tries) await new Promise((r) => setTimeout(r, 700 * i));
  }
  S.locationsError = true;
  if (S.page === "locations") renderLocations();
  return false;
}

function chooseCountry(code) {
  const cur = (S.state && S.state.settings && S.state.settings.preferredCountry) || "";
  if (code === cur) { fire("go", "home"); return; }
  if (S.state && S.state.settings) S.state.settings.preferredCountry = code;
  const connected = S.snap && S.snap.state === "connected";
  if (connected) {
    S.wantConnect = true;
    fire("local-snap", { state: "preparing", since: new Date().toISOString(), country: code, steps: [] });
  }
  fire("go", "home");
  call("SetPreferredCountry", code).catch(() => {});
}

export function renderLocations() {
  const list = $("#loc-list"), search = $("#loc-search");
  const busy = busyState((S.snap || {}).state);
  show($("#loc-lock"), busy);
  const cur = (S.state && S.state.settings && S.state.settings.preferredCountry) || "";
  const locs = S.locations || [];
  show(search, locs.length > 8);
  const q = locs.length > 8 ? search.value : "";
  const rows = [];
  const tile = (code, name, sub, opts = {}) => el("button.tile" + (code === cur ? ".chosen" : "") + (opts.unavailable ? ".unavailable" : ""),
    { disabled: busy || opts.unavailable, onclick: () => chooseCountry(code), "data-code": code || "auto" },
    el("span.flag", { text: code ? flag(code) : "⚡" }),
    el("span.tile-text", null, el("span.tile-name", { text: name }), sub ? el("span.tile-sub", { text: sub }) : null),
    opts.badge ? el("span.tile-badge", { text: opts.badge }) : null,
    code === cur ? el("span.tile-check", { text: "✓" }) : null);
  if (!q) rows.push(tile("", t("Авто — лучший сервер", "Auto — best server"), t("Выберем самый быстрый", "We pick the fastest"), { badge: t("рекомендуем", "recommended") }));
  if (S.locationsError && !locs.length) {
    rows.push(el("div.empty", null, el("p", { text: t("Нет связи с сервером", "No connection to the server") }),
      el("button.btn-secondary.small", { text: t("Повторить", "Retry"), onclick: () => { S.locationsError = false; renderLocations(); loadLocations(); } })));
  } else if (S.locations && !locs.length) {
    rows.push(el("p.empty", { text: t("Серверов пока нет", "There are no servers yet") }));
  } else {
    const shown = locs.filter((l) => matchLocation(l, q));
    for (const l of shown) {
      const code = String(l.countryCode || "").toUpperCase();
      rows.push(tile(code, countryName(code, l.country), l.available === false ? unavailableText(l.unavailableReason) : l.city || "", { unavailable: l.available === false }));
    }
    if (q && !shown.length) rows.push(el("p.empty", { text: t("Ничего не нашлось", "Nothing found") }));
    else if (locs.length && locs.every((l) => l.available === false)) rows.push(el("p.empty", { text: t("Сейчас ни одна страна не принимает новые подключения. Список обновится при следующем открытии.", "No country accepts new connections right now. The list refreshes next time you open it.") }));
  }
  list.replaceChildren(...rows);
}

// ---------------------------------------------------------------------------------------
// Balance page

export function renderBalance() {
  const body = $("#balance-body");
  const b = S.balance;
  if (!b) {
    body.replaceChildren(S.balanceErr
      ? el("div.empty", null,
        el("p", { text: S.balanceErr === "network" ? humanError("network", "", "")
          : S.balanceErr === "busy" ? humanError("INTERNAL (503): busy", "", "") : t("Не удалось загрузить баланс.", "Could not load the balance.") }),
        el("button.btn-secondary.small", { text: t("Повторить", "Retry"), onclick: () => { S.balanceErr = null; renderBalance(); refreshBalance(); } }))
      : el("p.empty", { text: t("Загружаем…", "Loading…") }), devicesBox());
    return;
  }
  const k = accessKind(b);
  const a = b.access || {};
  const cur = b.currency || "RUB";
  const amount = Number(b.balanceMinor ?? b.amountMinor ?? 0);
  let trialLine = null;
  if (k.kind === "trial_ready" && k.trialSeconds) trialLine = t("Пробный период: ", "Trial: ") + formatRemaining(k.trialSeconds) + t(" с первого подключения", " from the first connection");
  else if (k.kind === "trial_active") trialLine = t("Пробный период: осталось ", "Trial: ") + formatRemaining(k.remaining) + (lang() === "ru" ? "" : " left");
  let access;
  const exp = ts(a.expiresAt);
  if ((k.kind === "paid" || k.kind === "trial_active") && exp) access = t("Доступ до ", "Access until ") + formatDate(exp) + " · " + formatRemaining(k.remaining);
  else if (k.kind === "trial_ready") access = t("Доступ с первого подключения", "Access from the first connection");
  else if (k.kind === "unpaid") access = t("Доступ не оплачен", "Access not paid");
  else access = t("Доступ закончился", "Access has ended");
  const rate = b.rate && b.rate.priceMinor > 0 && b.rate.periodDays > 0
    ? formatMoney(b.rate.priceMinor, cur) + " = " + b.rate.periodDays + " " + plural(b.rate.periodDays, ["день", "дня", "дней"], ["day", "days"]) + t(" доступа", " of access") : "";
  const hist = Array.isArray(b.history) ? b.history : [];
  body.replaceChildren(
    el("div.card.balance-card", null,
      el("div.muted", { text: t("На балансе", "Balance") }),
      el("div.amount", { text: formatMoney(amount, cur) }),
      trialLine ? el("div.line", { text: trialLine }) : null,
      el("div.line", { text: access }),
      el("button.btn-primary.wide", { text: t("Пополнить", "Top up"), onclick: () => fire("go", "topup") }),
      rate ? el("div.muted.small", { text: rate }) : null),
    el("h2.section", { text: t("История пополнений", "Top-up history") }),
    hist.length ? el("div.list", null, hist.map((h) => el("div.row", null,
      el("span", { text: formatDate(h.at) }),
      el("span.muted", { text: h.provider === "apple" ? "App Store" : t("ЮKassa", "YooKassa") }),
      el("span.right", { text: formatMoney(h.creditMinor ?? h.amountMinor ?? 0, cur) + (h.days ? " · " + h.days + " " + plural(h.days, ["день", "дня", "дней"], ["day", "days"]) : "") }))))
      : el("p.empty", { text: t("Пополнений этого устройства пока не было.", "This device has no top-ups yet.") }),
    el("button.btn-link", { text: t("Оплатил, а доступ не продлился", "I paid but access was not extended"), onclick: checkPaid }),
    devicesBox());
}

// ---------------------------------------------------------------------------------------
// Devices of the account (on the balance page)

const DV = { view: null, error: "", seq: 0 };

function devicesBox() { const b = el("div", { id: "devices-box" }); queueMicrotask(renderDevices); return b; }

export async function loadDevices() {
  if (!has("Devices")) return;
  const seq = ++DV.seq;
  const [v, err] = await tryCall("Devices");
  if (seq !== DV.seq) return;
  DV.view = err === null && v && typeof v === "object" ? v : DV.view;
  DV.error = err === null ? "" : humanError(err, "Не удалось загрузить устройства.", "Could not load the devices.");
  renderDevices();
}

function renderDevices() {
  const box = document.getElementById("devices-box");
  if (!box) return;
  const v = DV.view;
  const list = v && Array.isArray(v.devices) ? v.devices : [];
  const kids = [el("h2.section", { text: t("Устройства", "Devices") + (v && v.slotsLimit ? " · " + (v.slotsUsed || 0) + "/" + v.slotsLimit : "") })];
  if (DV.error && !v) kids.push(el("p.empty", { text: DV.error }));
  else if (!v) kids.push(el("p.empty", { text: t("Загружаем…", "Loading…") }));
  else {
    kids.push(el("div.list", null, list.map((d) => el("div.row.device", { "data-id": d.id || "" },
      el("span.svc-text", null,
        el("span", { text: (d.name || d.platform || t("Устройство", "Device")) + (d.isCurrent ? t(" · это устройство", " · this device") : "") }),
        el("span.muted.small", { text: [d.platform, d.lastSeen ? t("был в сети ", "last seen ") + d.lastSeen : "", d.paidUntil ? t("оплачено до ", "paid until ") + d.paidUntil : ""].filter(Boolean).join(" · ") })),
      d.isCurrent
        ? el("button.btn-secondary.small", { text: t("Переименовать", "Rename"), onclick: () => renameDevice(d) })
        : el("button.btn-secondary.small", { text: t("Удалить", "Remove"), onclick: () => revokeDevice(d) })))));
    if (v.note) kids.push(el("p.muted.small", { text: v.note }));
  }
  box.replaceChildren(...kids);
}

function revokeDevice(d) {
  dialog({
    title: t("Удалить устройство?", "Remove the device?"),
    body: t("«" + (d.name || d.platform) + "» выйдет из аккаунта и освободит место для другого устройства.", "“" + (d.name || d.platform) + "” will be signed out and free a place for another device."),
    buttons: [{ label: t("Отмена", "Cancel") }, { label: t("Удалить", "Remove"), primary: true, onclick: async () => {
      const [, err] = await tryCall("RevokeDevice", d.id);
      if (err !== null) toast(humanError(err, "Не удалось удалить устройство.", "Could not remove the device."));
      loadDevices();
    } }],
  });
}

function renameDevice(d) {
  const input = el("input.field", { type: "text", maxlength: "64", value: d.name || "" });
  const dlg = dialog({
    title: t("Имя устройства", "Device name"), body: input,
    buttons: [{ label: t("Отмена", "Cancel") }, { label: t("Сохранить", "Save"), primary: true, keep: true, onclick: async () => {
      const name = input.value.trim();
      if (!name) { toast(t("Имя не может быть пустым", "The name cannot be empty")); return; }
      const [, err] = await tryCall("RenameDevice", name);
      if (err !== null) { toast(humanError(err, "Не удалось переименовать.", "Could not rename.")); return; }
      dlg.close();
      loadDevices();
    } }],
  });
}

// The outcome of a paid check {stop, error, checks: [{topUpId, kind, reason}], extended}:
// credited, none, pending, not_paid, offline or rate_limited.
export function paidOutcome(r) {
  if (!r || typeof r !== "object") return "none";
  if (r.stop === "rate_limited" || r.stop === "offline") return r.stop;
  if (r.extended === true) return "credited";
  const checks = Array.isArray(r.checks) ? r.checks.filter((c) => c && typeof c === "object") : [];
  if (!checks.length) return "none";
  if (checks.some((c) => c.kind === "pending" || c.kind === "waiting_for_capture")) return "pending";
  if (checks.some((c) => c.kind === "succeeded")) return "credited";
  return "not_paid";
}

async function checkPaid() {
  const d = dialog({ title: t("Проверяем платежи…", "Checking payments…"), buttons: [] });
  const [r, err] = await tryCall("CheckPaid");
  d.close();
  if (err !== null) { toast(humanError(err, "Не удалось проверить платежи.", "Could not check the payments.")); return; }
  const outcome = paidOutcome(r);
  const texts = {
    credited: t("Платёж найден, доступ продлён.", "Payment found, access extended."),
    none: t("Новых платежей не нашли.", "No new payments found."),
    pending: t("Платёж ещё обрабатывается банком.", "The payment is still being processed by the bank."),
    not_paid: t("Платёж не прошёл.", "The payment did not go through."),
    offline: t("Платёжная система сейчас недоступна. Попробуйте позже.", "The payment system is unavailable now. Try later."),
    rate_limited: t("Слишком много проверок. Подождите минуту.", "Too many checks. Wait a minute."),
  };
  if (outcome === "credited") refreshBalance();
  const ids = (r && Array.isArray(r.checks) ? r.checks.map((c) => c && c.topUpId) : []).filter(Boolean);
  const buttons = [{ label: t("Понятно", "OK"), primary: true }];
  if (!["credited", "offline", "rate_limited"].includes(outcome)) {
    buttons.unshift({ label: t("Написать в поддержку", "Contact support"), onclick: () => {
      supportDraft = { subject: t("Оплата не продлила доступ", "Payment did not extend access"),
        message: t("Я оплатил, но доступ не продлился.", "I paid but my access was not extended.") + (ids.length ? "\n" + t("Платежи: ", "Payments: ") + ids.join(", ") : "") };
      fire("go", "support");
    } });
  }
  dialog({ title: texts[outcome] || texts.none, buttons });
}

// ---------------------------------------------------------------------------------------
// Top-up

const PAY_KEY = "ruvo.pendingPay";
export const PAY_REUSE_MS = 30 * 60 * 1000;
const P = { selected: "", amountText: "", paying: false, pending: null, watch: 0, watchStart: 0, lastCheck: 0, status: "", hiddenAt: 0, historyIds: null, lastKey: "" };

// The custom amount: blanks and ₽ dropped, comma read as a dot, 1–7 digits with up to 2
// decimals. → {minor} | {empty} | {error: "format"|"min"|"max"}
export function parseAmount(text, minMinor = 0, maxMinor = 0) {
  const s = String(text ?? "").replace(/[\s\u00a0\u202f₽]/g, "").replace(/,/g, ".");
  if (!s) return { empty: true };
  const m = /^(\d{1,7})(?:\.(\d{1,2}))?$/.exec(s);
  if (!m) return { error: "format" };
  const minor = Number(m[1]) * 100 + Number((m[2] || "").padEnd(2, "0"));
  if (minMinor > 0 && minor < minMinor) return { error: "min", minor };
  if (maxMinor > 0 && minor > maxMinor) return { error: "max", minor };
  return { minor };
}

// Seconds of access an amount buys at the balance's rate.
export function accessFor(minor, rate) {
  if (!rate || !(rate.priceMinor > 0) || !(rate.periodDays > 0)) return 0;
  return Math.floor((minor * rate.periodDays * 86400) / rate.priceMinor);
}

export function orderKey(pkg, minor, method) {
  return (pkg ? "pack:" + pkg : "amount:" + minor) + (method ? "|" + method : "");
}

export function packagesOf(bal) {
  const list = bal && bal.topUp && Array.isArray(bal.topUp.packages) ? bal.topUp.packages : [];
  return list.filter((p) => p && p.priceMinor > 0 && p.months > 0 && p.days > 0).sort((a, b) => a.days - b.days);
}

// A stored open payment, usable only when it is recent, on https and of this account.
export function restorePending(raw, accountId, now = Date.now()) {
  let p;
  try { p = typeof raw === "string" ? JSON.parse(raw) : raw; } catch { return null; }
  if (!p || typeof p !== "object" || typeof p.url !== "string" || !/^https:\/\//i.test(p.url)) return null;
  if (!accountId || p.acc !== accountId) return null;
  if (!(now - Number(p.at) < PAY_REUSE_MS)) return null;
  return p;
}

// Wording of a failed checkout by label, code and status.
export function payErrorText(text) {
  const e = parseError(text);
  const nm = t(" Деньги не списаны.", " No money was taken.");
  const labels = {
    payment_provider_not_configured: t("Оплата сейчас не настроена.", "Payment is not set up right now."),
    sbp_unavailable: t("СБП сейчас недоступна.", "SBP is unavailable right now."),
    sberpay_unavailable: t("SberPay сейчас недоступен.", "SberPay is unavailable right now."),
    rate_unavailable: t("Тариф сейчас недоступен.", "The rate is unavailable right now."),
  };
  const key = e.label && labels[e.label] ? e.label : Object.keys(labels).find((k) => e.raw.includes(k));
  if (key) return { text: labels[key] + nm, unknown: false };
  if (isNetworkError(e.raw)) return { text: unknownText(), unknown: true };
  if (isRateLimited(e)) return { text: t("Слишком много попыток оплаты. Подождите минуту.", "Too many payment attempts. Wait a minute.") + nm, unknown: false };
  if (e.status === 402 || e.code === "PAYMENT_FAILED") return { text: t("Банк отклонил платёж.", "The bank declined the payment.") + nm, unknown: false };
  if (e.status >= 400 && e.status < 500) return { text: t("Оплата не прошла.", "The payment failed.") + nm, unknown: false };
  return { text: unknownText(), unknown: true };
}

function unknownText() {
  return t("Не удалось узнать, прошла ли оплата. Если деньги списались, они зачислятся автоматически.",
    "We could not find out whether the payment went through. If money was taken, it will be credited automatically.");
}

function accountId() { return (S.state && S.state.accountId) || ""; }

function loadPending() {
  if (P.pending) return P.pending;
  try { P.pending = restorePending(localStorage.getItem(PAY_KEY), accountId()); } catch { P.pending = null; }
  return P.pending;
}
function savePending(p) { P.pending = p; try { if (p) localStorage.setItem(PAY_KEY, JSON.stringify(p)); else localStorage.removeItem(PAY_KEY); } catch { /* private mode */ } }

export function forgetPayment() { stopWatch(); savePending(null); P.status = ""; P.paying = false; }

async function pay(pkg, minor, method) {
  if (P.paying) return;
  P.paying = true;
  const key = orderKey(pkg, minor, method);
  P.lastKey = key;
  P.lastOrder = { pkg, minor, method };
  P.status = "";
  try {
    const open = loadPending();
    if (open && open.key === key && Date.now() - open.at < PAY_REUSE_MS) {
      let still = true;
      if (open.id) {
        const [st] = await tryCall("TopUpStatus", open.id);
        if (st && st.status && st.status !== "pending") { still = false; if (st.status === "succeeded") refreshBalance(); }
      }
      if (still) { await openPayment(open.url); startWatch(); renderTopup(); return; }
      savePending(null);
    }
    let co;
    if (pkg && method) co = await call("StartTopUpVia", pkg, method);
    else if (pkg) co = await call("StartTopUp", pkg);
    else co = await call("StartTopUpAmount", minor);
    if (!co || !co.confirmationUrl) { P.status = "err:" + t("Сервер не вернул страницу оплаты", "The server did not return a payment page"); renderTopup(); return; }
    savePending({ url: co.confirmationUrl, key, at: Date.now(), id: co.topUpId || "", acc: accountId() });
    P.historyIds = historyIds(S.balance);
    await openPayment(co.confirmationUrl);
    startWatch();
  } catch (e) {
    const pe = payErrorText(e);
    P.status = (pe.unknown ? "unk:" : "err:") + pe.text;
  } finally {
    P.paying = false;
    renderTopup();
  }
}

async function openPayment(url, browser = "") {
  P.openedIn = "";
  if (has("OpenPayment")) {
    const [name] = await tryCall("OpenPayment", url, browser);
    P.openedIn = typeof name === "string" ? name : "";
  } else openURL(url);
}

function historyIds(bal) { return new Set((bal && Array.isArray(bal.history) ? bal.history : []).map((h) => h.id)); }

function startWatch() {
  stopWatch();
  P.watchStart = Date.now();
  const tick = async () => {
    const age = Date.now() - P.watchStart;
    if (age > 10 * 60 * 1000) { stopWatch(); P.status = "slow"; renderTopup(); return; }
    await checkPayment();
    if (!P.pending) return;
    P.watch = setTimeout(tick, age > 2 * 60 * 1000 ? 15000 : 5000);
  };
  P.watch = setTimeout(tick, 5000);
}
function stopWatch() { clearTimeout(P.watch); P.watch = 0; }

// A new YooKassa entry in the history that was not there before.
export function newYooKassaEntry(before, bal) {
  const hist = bal && Array.isArray(bal.history) ? bal.history : [];
  return hist.some((h) => h && h.provider === "yookassa" && before && !before.has(h.id));
}

async function checkPayment() {
  const p = P.pending;
  if (!p) return;
  P.lastCheck = Date.now();
  await refreshBalance();
  let st = null;
  if (p.id) { const [v] = await tryCall("TopUpStatus", p.id); st = v; }
  if (!P.pending) return;
  if (st && st.status === "canceled") {
    stopWatch(); savePending(null);
    P.status = "err:" + cancelText(st.cancellationReason);
  } else if ((st && st.status === "succeeded") || ((!st || !st.status || st.status === "unknown") && newYooKassaEntry(P.historyIds, S.balance))) {
    stopWatch(); savePending(null);
    P.status = "ok:" + t("Оплата подтверждена, срок продлён.", "Payment confirmed, access extended.");
    fire("go", "topup");
    if (has("SystemNotify") === false && host().focus) host().focus();
  }
  renderTopup();
}

function cancelText(reason) {
  const map = {
    insufficient_funds: t("Недостаточно средств на карте.", "Insufficient funds on the card."),
    expired_on_confirmation: t("Время на оплату истекло.", "The time to pay has run out."),
    canceled_by_merchant: t("Платёж отменён.", "The payment was cancelled."),
    card_expired: t("Срок действия карты истёк.", "The card has expired."),
  };
  return (map[reason] || t("Платёж отменён.", "The payment was cancelled.")) + t(" Деньги не списаны.", " No money was taken.");
}

function onReturn() {
  if (P.pending && P.watch) {
    if (P.hiddenAt && Date.now() - P.hiddenAt > 15000) P.hint = true;
    checkPayment();
  }
  P.hiddenAt = 0;
}

export function renderTopup() {
  const body = $("#topup-body");
  if (!body) return;
  const b = S.balance;
  const cur = (b && b.currency) || "RUB";
  if (P.pending && (P.watch || P.status === "slow")) { body.replaceChildren(waitingView()); return; }
  const top = (b && b.topUp) || {};
  const yk = top.yookassa || {};
  const packs = packagesOf(b);
  if (!P.selected || !packs.some((p) => p.code === P.selected)) P.selected = packs.length ? packs[0].code : "";
  const kids = [];
  if (P.status) kids.push(statusNote());
  if (!b) { kids.push(el("p.empty", { text: t("Загружаем…", "Loading…") })); body.replaceChildren(...kids); return; }
  if (!yk.available) {
    kids.push(el("p.banner.warn", { text: yk.reason === "not_configured" || yk.reason === "payment_provider_not_configured"
      ? t("Оплата в приложении пока не настроена.", "In-app payment is not set up yet.")
      : t("Сервер сейчас не может принять оплату. Попробуйте позже.", "The server cannot accept payment right now. Try later.") }));
    body.replaceChildren(...kids); return;
  }
  if (packs.length) {
    kids.push(el("div.list", null, packs.map((p) => el("button.pack" + (p.code === P.selected ? ".chosen" : ""), { onclick: () => { P.selected = p.code; renderTopup(); } },
      el("span.pack-months", { text: p.months + " " + plural(p.months, ["месяц", "месяца", "месяцев"], ["month", "months"]) }),
      el("span.muted", { text: p.days + " " + plural(p.days, ["день", "дня", "дней"], ["day", "days"]) }),
      p.discountPercent > 0 ? el("span.discount", { text: "−" + p.discountPercent + "%" }) : null,
      el("span.right", { text: formatMoney(p.priceMinor, cur) })))));
  } else kids.push(el("p.muted", { text: t("Готовых пакетов нет, но можно пополнить на свою сумму.", "No packages, but you can still top up any amount.") }));
  const pack = packs.find((p) => p.code === P.selected);
  const methods = Array.isArray(yk.methods) ? yk.methods : Array.isArray(top.methods) ? top.methods : [];
  const via = has("StartTopUpVia");
  const wallets = [];
  if (pack && via && methods.includes("sbp")) wallets.push(el("button.pay-btn", { onclick: () => pay(pack.code, 0, "sbp"), "aria-label": t("Оплатить через СБП", "Pay with SBP") }, el("img", { src: "img/pay-sbp.svg", alt: "СБП" })));
  if (pack && via && (methods.includes("sberpay") || methods.includes("sberbank"))) wallets.push(el("button.pay-btn", { onclick: () => pay(pack.code, 0, "sberpay"), "aria-label": t("Оплатить через SberPay", "Pay with SberPay") }, el("img", { src: "img/pay-sberpay.svg", alt: "SberPay" })));
  if (pack) {
    const price = formatMoney(pack.priceMinor, cur);
    kids.push(el("div.pay-row", null, wallets,
      el("button.btn-primary.wide", { disabled: P.paying, onclick: () => pay(pack.code, 0, "") },
        el("img.card-icon", { src: "img/pay-card.svg", alt: "" }),
        wallets.length ? t("Банковской картой — ", "Bank card — ") + price : t("Оплатить ", "Pay ") + price + t(" картой", " by card"))));
  }
  // Custom amount.
  const min = Number(top.minAmountMinor) || 0, max = Number(top.maxAmountMinor) || 0;
  const input = el("input.field", { type: "text", inputmode: "decimal", placeholder: t("Своя сумма, ₽", "Your amount, ₽"), value: P.amountText });
  const note = el("p.form-note");
  const payAmount = el("button.btn-secondary.wide", { text: t("Пополнить на эту сумму", "Top up this amount"), disabled: true });
  const check = () => {
    P.amountText = input.value;
    const r = parseAmount(input.value, min, max);
    note.className = "form-note";
    payAmount.disabled = true;
    if (r.empty) note.textContent = "";
    else if (r.error === "format") { note.textContent = t("Введите сумму, например 500 или 1 500,50", "Enter an amount, for example 500 or 1500.50"); note.className = "form-error"; }
    else if (r.error === "min") { note.textContent = t("Минимум ", "Minimum ") + formatMoney(min, cur); note.className = "form-error"; }
    else if (r.error === "max") { note.textContent = t("Максимум ", "Maximum ") + formatMoney(max, cur); note.className = "form-error"; }
    else {
      const sec = accessFor(r.minor, b.rate);
      note.textContent = sec ? t("≈ ", "≈ ") + formatRemaining(sec) + t(" доступа", " of access") : "";
      payAmount.disabled = P.paying;
      payAmount.onclick = () => pay("", r.minor, "");
    }
  };
  input.addEventListener("input", check);
  kids.push(el("h2.section", { text: t("Своя сумма", "Custom amount") }), input, note, payAmount);
  body.replaceChildren(...kids);
  check();
}

function statusNote() {
  const [kind, ...rest] = P.status.split(":");
  const text = rest.join(":");
  if (kind === "ok") return el("p.banner.ok", { text });
  const box = el("div.banner." + (kind === "unk" ? "warn" : "bad"), null, el("span", { text }));
  if (kind === "unk" && P.lastOrder) box.appendChild(el("button.btn-link", { text: t("Повторить", "Retry"), onclick: () => { const o = P.lastOrder; pay(o.pkg, o.minor, o.method); } }));
  return box;
}

function waitingView() {
  const p = P.pending;
  const kids = [];
  if (P.status === "slow") {
    kids.push(el("p.banner.warn", { text: t("Банк ещё подтверждает платёж. Как только он пройдёт, доступ продлится сам.", "The bank is still confirming the payment. Access extends by itself once it goes through.") }));
  } else {
    kids.push(el("h2.section", { text: t("Ждём оплату…", "Waiting for the payment…") }));
    kids.push(el("p.muted", { text: P.openedIn ? t("Страница оплаты открыта в ", "The payment page is open in ") + P.openedIn : t("Страница оплаты открыта в браузере", "The payment page is open in your browser") }));
  }
  if (P.hint) kids.push(el("p.form-note", { text: t("Если страница оплаты закрылась, откройте её снова.", "If the payment page closed, open it again.") }));
  kids.push(el("button.btn-secondary.wide", { text: t("Я не вижу страницу — открыть снова", "I don't see the page — open it again"), onclick: () => openPayment(p.url) }));
  if (has("Browsers")) {
    const other = el("button.btn-secondary.wide.hidden", { text: t("Открыть в другом браузере", "Open in another browser"), onclick: () => chooseBrowser(p.url) });
    tryCall("Browsers").then(([v]) => { if (v && Array.isArray(v.installed) && v.installed.length > 1) show(other, true); });
    kids.push(other);
  }
  kids.push(el("button.btn-link", { text: t("Оплата не прошла? Начать заново", "Payment failed? Start over"), onclick: () => { forgetPayment(); renderTopup(); } }));
  kids.push(el("p.pay-link", { text: p.url }));
  const qr = qrImage(p.url);
  if (qr) kids.push(qr);
  return el("div.waiting", null, kids);
}

async function chooseBrowser(url) {
  const [v] = await tryCall("Browsers");
  const list = (v && v.installed) || [];
  dialog({ title: t("Выберите браузер", "Choose a browser"), buttons: list.map((b) => ({ label: b.name, onclick: () => openPayment(url, b.id) })) });
}

export function qrImage(text) {
  const gen = globalThis.qrcode;
  if (typeof gen !== "function") return null;
  try {
    const q = gen(0, "M");
    q.addData(text);
    q.make();
    return el("img.qr", { src: q.createDataURL(4, 8), alt: t("QR-код ссылки на оплату", "QR code of the payment link") });
  } catch { return null; }
}

// ---------------------------------------------------------------------------------------
// Settings

function settings() { return (S.state && S.state.settings) || {}; }

async function saveToggle(field, value, input) {
  const next = { ...settings(), [field]: value };
  const [, err] = await tryCall("SaveSettings", next);
  if (err !== null) { input.checked = !value; toast(t("Настройка не сохранилась", "The setting was not saved")); return; }
  if (S.state) S.state.settings = next;
}

function toggleRow(label, field, def) {
  const s = settings();
  const on = s[field] === undefined ? def : !!s[field];
  const input = el("input", { type: "checkbox", role: "switch" });
  input.checked = on;
  input.addEventListener("change", () => saveToggle(field, input.checked, input));
  return el("label.row.toggle", { "data-field": field }, el("span", { text: label }), input, el("span.switch"));
}

function navRow(label, page, extra) {
  return el("button.row.nav", { onclick: () => fire("go", page) }, el("span", { text: label }), extra ? el("span.muted", { text: extra }) : null, el("span.chev", { text: "›" }));
}

function linkRow(label, url) { return el("button.row.nav", { onclick: () => openURL(url) }, el("span", { text: label }), el("span.chev", { text: "↗" })); }

export function renderSettings() {
  const body = $("#settings-body");
  const st = S.state || {};
  const os = (S.platform && S.platform.os) || "";
  const masked = st.emailMasked || "";
  const name = masked || t("Ваш аккаунт", "Your account");
  const ver = "Ruvo VPN " + ((S.platform && S.platform.version) || st.version || "") + " (" + ((S.platform && S.platform.build) || "") + ")";
  const adv = el("div.advanced.hidden", null,
    toggleRow(t("Отправлять журнал ошибок", "Send error logs"), "sendErrorLogs", true),
    navRow(t("Диагностика", "Diagnostics"), "diag"));
  const rows = [
    el("div.card.account", null, el("span.avatar", { text: (masked || "R").slice(0, 1).toUpperCase() }),
      el("span.account-text", null, el("span.account-name", { text: name }), el("span.muted.small", { text: ver }))),
    el("div.group", null,
      os === "windows" ? toggleRow(t("Запускать при входе в Windows", "Launch at Windows sign-in"), "launchAtLogin", false) : null,
      os === "darwin" || os === "macos" ? toggleRow(t("Открывать при входе в Mac", "Open at Mac login"), "launchAtLogin", false) : null,
      os === "linux" ? toggleRow(t("Запускать при входе в систему", "Launch at sign-in"), "launchAtLogin", false) : null,
      toggleRow(t("Подключаться при запуске", "Connect at start"), "autoConnect", false),
      toggleRow(t("Уведомления", "Notifications"), "notifications", true)),
    el("div.group", null,
      st.tester ? navRow(t("Протокол", "Protocol"), "protocol", protocolLabel(settings().preferredProtocol)) : null,
      navRow(t("Сайты без VPN", "Sites without VPN"), "split"),
      el("button.row.nav", { onclick: (e) => { adv.classList.toggle("hidden"); e.currentTarget.classList.toggle("open"); } }, el("span", { text: t("Дополнительно", "Advanced") }), el("span.chev", { text: "⌄" })),
      adv,
      navRow(t("Поддержка", "Support"), "support"),
      linkRow(t("Поддержка в Telegram", "Support in Telegram"), link("supportTelegram")),
      navRow(t("Сторонние лицензии", "Third-party licences"), "notices")),
    el("div.group", null,
      linkRow(t("Условия использования", "Terms of use"), link("terms")),
      linkRow(t("Политика конфиденциальности", "Privacy policy"), link("privacy"))),
    el("button.btn-secondary.wide", { text: t("Выйти", "Sign out"), onclick: () => fire("logout") }),
    el("button.btn-link.danger", { text: t("Удалить аккаунт", "Delete account"), onclick: deleteAccount }),
  ];
  body.replaceChildren(...rows);
}

function deleteAccount() {
  dialog({
    title: t("Удалить аккаунт?", "Delete the account?"),
    body: t("Аккаунт, устройства и оставшийся доступ будут удалены без возможности восстановления.", "The account, its devices and remaining access will be deleted for good."),
    buttons: [
      { label: t("Отмена", "Cancel") },
      { label: t("Удалить", "Delete"), primary: true, onclick: async () => {
        const [, err] = await tryCall("DeleteAccount");
        if (err === null) { fire("signed-out"); return; }
        toast(isNetworkError(err) ? t("Аккаунт не удалён: нет связи с сервером.", "The account was not deleted: no connection to the server.") : t("Аккаунт не удалён. Попробуйте позже.", "The account was not deleted. Try later."));
      } },
    ],
  });
}

export const PROTOCOLS = [["", "Авто", "Auto"], ["vless-reality", "VLESS (запасной)", "VLESS (backup)"], ["amneziawg", "AmneziaWG", "AmneziaWG"]];
export function protocolValue(v) { return PROTOCOLS.some((p) => p[0] === v) ? v : ""; }
function protocolLabel(v) { const p = PROTOCOLS.find((x) => x[0] === protocolValue(v)); return t(p[1], p[2]); }

export function renderProtocol() {
  const cur = protocolValue(settings().preferredProtocol);
  $("#protocol-body").replaceChildren(...PROTOCOLS.map(([v, ru, en]) => el("button.tile" + (v === cur ? ".chosen" : ""), {
    onclick: async () => {
      const [, err] = await tryCall("SetPreferredProtocol", v);
      if (err === null && S.state && S.state.settings) S.state.settings.preferredProtocol = v;
      else if (err !== null) toast(t("Настройка не сохранилась", "The setting was not saved"));
      fire("go", "settings");
    },
  }, el("span.tile-name", { text: t(ru, en) }), v === cur ? el("span.tile-check", { text: "✓" }) : null)));
}

// ---------------------------------------------------------------------------------------
// Support

let supportDraft = null;
export function renderSupport() {
  const body = $("#support-body");
  const subject = el("input.field", { type: "text", maxlength: "200", placeholder: t("Тема", "Subject") });
  const message = el("textarea.field.area", { rows: "7", maxlength: "5000", placeholder: t("Опишите, что случилось", "Describe what happened") });
  if (supportDraft) { subject.value = supportDraft.subject; message.value = supportDraft.message; supportDraft = null; }
  const err = el("p.form-error.hidden");
  const send = el("button.btn-primary.wide", { text: t("Отправить", "Send") });
  const check = () => { send.disabled = !subject.value.trim() || !message.value.trim(); };
  subject.addEventListener("input", check); message.addEventListener("input", check);
  send.addEventListener("click", async () => {
    send.disabled = true;
    show(err, false);
    const [, e] = await tryCall("SendSupport", subject.value.trim(), message.value.trim());
    if (e === null) {
      const masked = (S.state && S.state.emailMasked) || "";
      body.replaceChildren(el("div.card.done", null, el("div.big-check", { text: "✓" }),
        el("h2", { text: t("Сообщение отправлено", "Message sent") }),
        el("p", { text: masked ? t("Ответим на " + masked + " в ближайшее время.", "We will reply to " + masked + " soon.") : t("Ответим в ближайшее время.", "We will reply soon.") })));
      return;
    }
    const pe = parseError(e);
    err.textContent = isNetworkError(pe.raw) ? t("Нет связи с сервером. Текст сохранён — попробуйте ещё раз.", "No connection to the server. Your text is kept — try again.")
      : isRateLimited(pe) ? t("Слишком много сообщений. Подождите немного и попробуйте снова.", "Too many messages. Wait a little and try again.")
        : t("Не удалось отправить. Напишите нам на ", "Could not send. Write to us at ") + link("supportEmail");
    show(err, true);
    check();
  });
  check();
  body.replaceChildren(el("p.muted", { text: t("Опишите проблему — ответим на почту вашего аккаунта.", "Describe the problem — we reply to your account e-mail.") }), subject, message, err, send);
}

// ---------------------------------------------------------------------------------------
// Diagnostics

// The report without the control-plane line's raw form, e-mail addresses and the log part.
export function cleanReport(text) {
  const lines = String(text ?? "").split("\n");
  const out = [];
  for (let line of lines) {
    if (/^\s*(Журнал|Log|---\s*(журнал|log))/i.test(line)) break;
    const m = /^\s*Control Plane:.*?[—-]\s*(.*)$/.exec(line);
    if (m) line = "Связь с сервером: " + m[1].trim();
    else if (/^\s*Control Plane:/.test(line)) line = "Связь с сервером: " + line.replace(/^\s*Control Plane:\s*/, "");
    line = line.replace(/\s*\([^()\s]+@[^()\s]+\)/g, "");
    out.push(line);
  }
  while (out.length && !out[out.length - 1].trim()) out.pop();
  return out.join("\n");
}

export function logLines(text, n = 80) {
  return String(text ?? "").split("\n").filter((l) => l.trim()).slice(-n).map(logLine);
}

// A JSON log entry as "hh:mm:ss message key=value ..."; other lines stay as they are.
export function logLine(line) {
  let e;
  try { e = JSON.parse(line); } catch { return line; }
  if (!e || typeof e !== "object" || typeof e.msg !== "string") return line;
  const time = typeof e.time === "string" && e.time.length >= 19 ? e.time.slice(11, 19) + " " : "";
  const lvl = e.level && e.level !== "info" ? String(e.level).toUpperCase() + " " : "";
  const rest = Object.entries(e).filter(([k]) => !["time", "level", "msg"].includes(k))
    .map(([k, v]) => k + "=" + (typeof v === "string" ? v : JSON.stringify(v))).join(" ");
  return time + lvl + e.msg + (rest ? " " + rest : "");
}

export function diagSendText(word) {
  switch (word) {
    case "sent": return t("Журнал отправлен.", "The log was sent.");
    case "rate_limited": case "busy": case "too_soon": return t("Журнал уже отправляется, попробуйте через минуту.", "The log is already being sent, try again in a minute.");
    case "no_device": return t("Компьютер ещё не зарегистрирован — подключитесь один раз и попробуйте снова.", "This computer is not registered yet — connect once and try again.");
    case "off": case "expired": return t("Отправка журнала сейчас недоступна.", "Sending the log is unavailable right now.");
    default: return t("Не удалось отправить: нет связи с сервером.", "Could not send: no connection to the server.");
  }
}

const D = { timer: 0, report: "", logAtBottom: true };

export function startDiag() {
  stopDiag();
  const body = $("#diag-body");
  const rows = el("div.card.diag-rows");
  const report = el("pre.report");
  const log = el("pre.log");
  const note = el("p.form-note.hidden");
  log.addEventListener("scroll", () => { D.logAtBottom = log.scrollTop + log.clientHeight >= log.scrollHeight - 4; });
  const copy = el("button.btn-secondary.small", { text: t("Копировать", "Copy"), onclick: async () => {
    const text = redactDisplay(D.report + "\n\n" + log.textContent);
    const h = host();
    const ok = typeof h.clipboard === "function" ? (await h.clipboard(text).catch(() => false)) !== false : false;
    note.textContent = ok ? t("Скопировано", "Copied") : t("Не удалось скопировать", "Could not copy");
    show(note, true);
  } });
  const send = el("button.btn-primary.small", { text: t("Отправить", "Send"), onclick: async () => {
    send.disabled = true;
    const [w, err] = await tryCall("SendDiagLog");
    note.textContent = diagSendText(err === null ? String(w || "").trim() : "");
    show(note, true);
    send.disabled = false;
  } });
  body.replaceChildren(rows, el("div.diag-buttons", null, copy, send), note,
    el("h2.section", { text: t("Отчёт", "Report") }), report, el("h2.section", { text: t("Журнал", "Log") }), log);
  const tick = async () => {
    const s = S.snap || {};
    const chosen = (S.state && S.state.settings && S.state.settings.preferredCountry) || "";
    const kv = [
      [t("Состояние", "State"), s.state || "idle"],
      [t("Причина", "Reason"), s.reason || "—"],
      [t("Попытка", "Attempt"), s.maxAttempts ? (s.attempt ?? 0) + t(" из ", " of ") + s.maxAttempts : String(s.attempt ?? 0)],
      [t("Страна", "Country"), chosen ? countryName(chosen) : t("авто", "auto")],
      [t("Переподключения", "Reconnects"), String(s.reconnects ?? 0)],
      [t("Сообщение", "Message"), s.message || "—"],
    ];
    rows.replaceChildren(...kv.map(([k, v]) => el("div.row", null, el("span.muted", { text: k }), el("span.right", { text: redactDisplay(v) }))));
    const [rep] = await tryCall("DiagnosticsText");
    if (typeof rep === "string") { D.report = cleanReport(rep); report.textContent = redactDisplay(D.report); }
    const [tail] = await tryCall("LogTail");
    if (typeof tail === "string") {
      const atBottom = D.logAtBottom;
      log.textContent = redactDisplay(logLines(tail).join("\n"));
      if (atBottom) log.scrollTop = log.scrollHeight;
    }
  };
  tick();
  D.timer = setInterval(tick, 1500);
}
export function stopDiag() { clearInterval(D.timer); D.timer = 0; }

// A payment page handed over by an in-app message: wait for it like our own checkout.
async function payFromMessage(url, key) {
  if (typeof url !== "string" || !/^https:\/\//i.test(url)) return;
  savePending({ url, key, at: Date.now(), id: "", acc: accountId() });
  P.historyIds = historyIds(S.balance);
  P.status = "";
  fire("go", "topup");
  await openPayment(url);
  startWatch();
  renderTopup();
}

export function initScreens() {
  hook("pay-url", payFromMessage);
  $("#loc-search").addEventListener("input", renderLocations);
  hook("balance:refresh", refreshBalance);
  hook("chip", renderChip);
  hook("signed-out-local", () => { forgetPayment(); stopDiag(); S.balance = null; S.balanceErr = null; DV.view = null; DV.error = ""; });
  document.addEventListener("visibilitychange", () => { if (document.hidden) P.hiddenAt = Date.now(); else onReturn(); });
  window.addEventListener("blur", () => { P.hiddenAt = Date.now(); });
  window.addEventListener("focus", onReturn);
  setInterval(renderChip, 60000);
  void lang;
}
