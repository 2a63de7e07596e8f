// Data consent, the e-mail and code screens and the Telegram sign-in.

import { S, t, $, show, call, has, tryCall, fire, hook, parseError, humanError, isNetworkError, isRateLimited, openURL, lang } from "./core.js";

// ---------------------------------------------------------------------------------------
// Pure rules

export const EMAIL_MAX = 254;

// One at sign, non-blank parts, a dot inside the domain.
export function emailValid(s) {
  const v = String(s ?? "").trim();
  if (!v || v.length > EMAIL_MAX) return false;
  const parts = v.split("@");
  if (parts.length !== 2) return false;
  const [local, domain] = parts;
  if (!local.trim() || !domain.trim() || /\s/.test(v)) return false;
  const dot = domain.indexOf(".");
  return dot > 0 && dot < domain.length - 1 && !domain.endsWith(".");
}

// Real mailbox domains: never corrected.
export const KNOWN_DOMAINS = [
  "gmail.com", "googlemail.com", "yandex.ru", "ya.ru", "yandex.com", "yandex.by", "yandex.kz", "yandex.ua", "mail.ru", "inbox.ru",
  "list.ru", "bk.ru", "internet.ru", "rambler.ru", "lenta.ru", "autorambler.ru", "myrambler.ru", "ro.ru", "outlook.com", "hotmail.com",
  "live.com", "msn.com", "icloud.com", "me.com", "mac.com", "yahoo.com", "ymail.com", "aol.com", "proton.me", "protonmail.com",
  "pm.me", "tutanota.com", "tuta.io", "zoho.com", "gmx.com", "gmx.de", "gmx.net", "web.de", "mail.com", "fastmail.com",
  "hey.com", "ukr.net", "i.ua", "meta.ua", "tut.by", "mail.kz", "qip.ru", "sibmail.com", "ngs.ru", "e1.ru", "bigmir.net",
];
// Common mailbox domains: the targets of corrections.
export const COMMON_DOMAINS = [
  "gmail.com", "yandex.ru", "mail.ru", "inbox.ru", "list.ru", "bk.ru", "rambler.ru", "ya.ru", "outlook.com", "hotmail.com",
  "icloud.com", "yahoo.com", "proton.me", "live.com", "internet.ru",
];
export const DOMAIN_FIXES = { "gmail.ru": "gmail.com", "gmai.com": "gmail.com", "yandex.com.ru": "yandex.ru", "mail.com.ru": "mail.ru" };
const TLD_FIXES = { om: "com", con: "com", cm: "com", co: "com", comm: "com", cpm: "com", ry: "ru", rj: "ru", ri: "ru" };

export function levenshtein(a, b) {
  const m = a.length, n = b.length;
  let prev = Array.from({ length: n + 1 }, (_, j) => j);
  for (let i = 1; i <= m; i++) {
    const cur = [i];
    for (let j = 1; j <= n; j++) cur[j] = Math.min(prev[j] + 1, cur[j - 1] + 1, prev[j - 1] + (a[i - 1] === b[j - 1] ? 0 : 1));
    prev = cur;
  }
  return prev[n];
}

// Returns the corrected address, or "" when there is nothing to suggest.
export function suggestEmail(address) {
  const v = String(address ?? "").trim();
  const at = v.lastIndexOf("@");
  if (at <= 0 || v.indexOf("@") !== at) return "";
  const local = v.slice(0, at);
  const domain = v.slice(at + 1).toLowerCase();
  if (!domain || KNOWN_DOMAINS.includes(domain)) return "";
  if (DOMAIN_FIXES[domain]) return local + "@" + DOMAIN_FIXES[domain];
  const dot = domain.lastIndexOf(".");
  if (dot > 0) {
    const tld = domain.slice(dot + 1);
    if (TLD_FIXES[tld]) {
      const fixed = domain.slice(0, dot + 1) + TLD_FIXES[tld];
      if (COMMON_DOMAINS.includes(fixed)) return local + "@" + fixed;
    }
    let best = "", bestD = Infinity;
    for (const d of COMMON_DOMAINS) {
      if (d.slice(d.lastIndexOf(".") + 1) !== tld) continue;
      const dist = levenshtein(domain, d);
      if (dist < bestD) { best = d; bestD = dist; }
    }
    const limit = domain.length < 8 ? 1 : 2;
    if (best && bestD > 0 && bestD <= limit) return local + "@" + best;
  }
  return "";
}

export function resendSeconds(resendAfter) {
  const n = Number(resendAfter);
  if (!(n > 0)) return 60;
  return Math.min(600, Math.floor(n));
}

export function telegramIntervalMs(v) {
  const n = Number(v);
  if (!(n > 0)) return 2000;
  return Math.min(10000, Math.max(1000, n));
}

export function deviceLimitText() {
  return t("Достигнут лимит устройств. Удалите одно из устройств в веб-кабинете и попробуйте снова.",
    "Device limit reached. Remove one of your devices in the web account and try again.");
}

// The sign-in error wording by API code; afterResend marks a wrong code after a resend.
export function signInError(text, afterResend = false) {
  const e = parseError(text);
  const found = (/(OTP_[A-Z_]+|DEVICE_LIMIT_REACHED)/.exec(e.raw) || [])[1] || "";
  // The service may also name a code problem as a validation failure with its reason.
  const reason = (e.details && typeof e.details.reason === "string" && e.details.reason)
    || (/\b(code_invalid|code_expired|code_used|too_many_attempts)\b/.exec(e.raw) || [])[1] || "";
  const byReason = { code_invalid: "OTP_INVALID", code_expired: "OTP_EXPIRED", code_used: "OTP_ALREADY_USED", too_many_attempts: "OTP_TOO_MANY_ATTEMPTS" }[reason] || "";
  const code = (e.code && e.code !== "VALIDATION_FAILED" ? e.code : "") || found || byReason || e.code;
  switch (code) {
    case "OTP_INVALID": return afterResend ? t("Неверный код. Нужен код из последнего письма.", "Wrong code. You need the code from the latest e-mail.") : t("Неверный код.", "Wrong code.");
    case "OTP_EXPIRED": return t("Код истёк. Отправьте новый.", "The code has expired. Send a new one.");
    case "OTP_ALREADY_USED": return t("Код уже использован. Отправьте новый.", "The code has already been used. Send a new one.");
    case "OTP_TOO_MANY_ATTEMPTS": return t("Слишком много попыток. Отправьте новый код.", "Too many attempts. Send a new code.");
    case "DEVICE_LIMIT_REACHED": return deviceLimitText();
  }
  return humanError(text, "Не удалось войти. Попробуйте ещё раз.", "Could not sign in. Try again.");
}

export function needsNewCode(text) {
  return /OTP_(EXPIRED|ALREADY_USED|TOO_MANY_ATTEMPTS)|\b(code_expired|code_used|too_many_attempts)\b/.test(String(text));
}

// ---------------------------------------------------------------------------------------
// Screens

const A = {
  emailTouched: false,
  masked: "",
  resendLeft: 0,
  resendTimer: 0,
  resent: false,
  verifying: false,
  tgGen: 0,
  tgTimer: 0,
};

export function showScreen(id) {
  for (const s of document.querySelectorAll(".screen")) show(s, s.id === id);
  fire("screen", id);
}

// Consent: resolves when the user agreed.
export function runConsent() {
  return new Promise((resolve) => {
    showScreen("screen-consent");
    const msg = $("#consent-msg");
    $("#consent-no").onclick = () => {
      msg.textContent = t("Без согласия приложение не сможет подключать вас к VPN. Вы можете согласиться в любой момент.",
        "Without your consent the app cannot connect you to the VPN. You can agree at any time.");
      show(msg, true);
    };
    $("#consent-yes").onclick = async () => {
      const [, err] = await tryCall("AcceptDataConsent");
      if (err !== null) {
        msg.textContent = t("Не удалось сохранить ответ. Попробуйте ещё раз.", "Could not save your answer. Please try again.");
        show(msg, true);
        return;
      }
      resolve();
    };
  });
}

export function showEmail() {
  stopTelegram();
  showScreen("screen-email");
  updateEmail();
  const tg = $("#tg-login");
  show(tg, !!(S.appConfig && S.appConfig.telegramLogin) && has("StartTelegramLogin"));
  setTimeout(() => $("#email").focus(), 0);
}

function updateEmail() {
  const v = $("#email").value;
  const ok = emailValid(v);
  $("#email-send").disabled = !ok;
  const err = $("#email-err");
  if (A.emailTouched && v.trim() && !ok) {
    err.textContent = t("Проверьте адрес — например, name@gmail.com", "Check the address — for example, name@gmail.com");
    show(err, true);
  } else if (err.dataset.kind !== "send") show(err, false);
  const sug = suggestEmail(v);
  const b = $("#email-suggest");
  if (sug && ok) {
    b.textContent = t("Возможно, вы имели в виду ", "Did you mean ") + sug + "?";
    b.dataset.value = sug;
    show(b, true);
  } else show(b, false);
}

async function sendEmail() {
  const v = $("#email").value.trim();
  if (!emailValid(v)) return;
  const btn = $("#email-send");
  btn.disabled = true;
  const err = $("#email-err");
  err.dataset.kind = "";
  show(err, false);
  try {
    const ch = (await call("StartLogin", v)) || {};
    A.masked = ch.emailMasked || v;
    A.resent = false;
    openCode(ch);
  } catch (e) {
    err.textContent = signInError(e);
    err.dataset.kind = "send";
    show(err, true);
  } finally {
    btn.disabled = !emailValid($("#email").value);
  }
}

function openCode(ch) {
  showScreen("screen-code");
  $("#code-email").textContent = A.masked;
  const note = $("#code-note");
  note.textContent = ch.sameAsBefore ? t("Код уже отправлен — введите код из этого письма.", "The code was already sent — enter the code from that e-mail.") : "";
  show(note, !!ch.sameAsBefore);
  setCode("");
  show($("#code-err"), false);
  show($("#code-hint"), false);
  startCountdown(resendSeconds(ch.resendAfter));
  setTimeout(() => $("#code").focus(), 0);
}

function startCountdown(sec) {
  clearInterval(A.resendTimer);
  A.resendLeft = sec;
  const paint = () => {
    const b = $("#code-resend");
    if (A.resendLeft > 0) {
      b.textContent = t("Отправить снова через ", "Send again in ") + A.resendLeft + t(" с", " s");
      b.disabled = true;
    } else {
      b.textContent = t("Отправить код снова", "Send the code again");
      b.disabled = false;
    }
  };
  paint();
  A.resendTimer = setInterval(() => { A.resendLeft--; paint(); if (A.resendLeft <= 0) clearInterval(A.resendTimer); }, 1000);
}

function setCode(v) {
  const digits = String(v).replace(/\D/g, "").slice(0, 6);
  const input = $("#code");
  input.value = digits;
  const cells = document.querySelectorAll("#code-cells .cell");
  cells.forEach((c, i) => { c.textContent = digits[i] || ""; c.classList.toggle("active", i === digits.length); });
  return digits;
}

async function onCodeInput() {
  const digits = setCode($("#code").value);
  if (digits.length === 6 && !A.verifying) verify(digits);
}

async function verify(code) {
  A.verifying = true;
  const input = $("#code");
  input.disabled = true;
  show($("#code-status"), true);
  show($("#code-err"), false);
  show($("#code-hint"), false);
  try {
    await call("VerifyLogin", code);
    A.verifying = false;
    input.disabled = false;
    show($("#code-status"), false);
    clearInterval(A.resendTimer);
    fire("signed-in");
  } catch (e) {
    // A verified code with a failed device step still signed the user in: the bridge
    // reports that step's error. Only a code error or the device limit keeps this screen.
    if (!/OTP_|DEVICE_LIMIT/.test(String(e)) && (await signedInNow())) {
      A.verifying = false; input.disabled = false; show($("#code-status"), false);
      clearInterval(A.resendTimer);
      fire("signed-in");
      return;
    }
    A.verifying = false;
    input.disabled = false;
    show($("#code-status"), false);
    const err = $("#code-err");
    err.textContent = signInError(e, A.resent);
    show(err, true);
    show($("#code-hint"), needsNewCode(e));
    input.focus();
  }
}

async function resend() {
  if (A.resendLeft > 0) return;
  setCode("");
  show($("#code-err"), false);
  show($("#code-hint"), false);
  const note = $("#code-note");
  try {
    const ch = (await call("StartLogin", $("#email").value.trim())) || {};
    A.resent = true;
    if (ch.emailMasked) { A.masked = ch.emailMasked; $("#code-email").textContent = A.masked; }
    note.textContent = ch.sameAsBefore
      ? t("Код уже отправлен — введите код из этого письма.", "The code was already sent — enter the code from that e-mail.")
      : t("Отправили новый код. Код из прошлого письма больше не действует.", "We sent a new code. The code from the previous e-mail no longer works.");
    show(note, true);
    startCountdown(resendSeconds(ch.resendAfter));
  } catch (e) {
    const err = $("#code-err");
    err.textContent = signInError(e);
    show(err, true);
  }
}

// ---------------------------------------------------------------------------------------
// Telegram

function stopTelegram() { A.tgGen++; clearTimeout(A.tgTimer); }

async function startTelegram() {
  stopTelegram();
  const gen = A.tgGen;
  showScreen("screen-telegram");
  const status = $("#tg-status"), err = $("#tg-err");
  status.textContent = t("Готовим вход…", "Preparing sign-in…");
  show(status, true);
  for (const id of ["#tg-match", "#tg-instr", "#tg-open", "#tg-retry"]) show($(id), false);
  show(err, false);
  let st;
  try {
    st = (await call("StartTelegramLogin")) || {};
  } catch (e) {
    if (gen !== A.tgGen) return;
    err.textContent = signInError(e);
    show(err, true);
    show($("#tg-retry"), true);
    status.textContent = "";
    return;
  }
  if (gen !== A.tgGen) return;
  const deadline = Date.now() + (Number(st.expiresInSec) > 0 ? Number(st.expiresInSec) : 300) * 1000;
  $("#tg-match").textContent = st.matchCode || "";
  show($("#tg-match"), !!st.matchCode);
  const bot = st.botUsername ? "@" + String(st.botUsername).replace(/^@/, "") : t("нашему боту", "our bot");
  $("#tg-instr").textContent = t("Отправьте этот код боту " + bot + " и подтвердите вход.", "Send this code to " + bot + " and confirm the sign-in.");
  show($("#tg-instr"), true);
  status.textContent = t("Ждём подтверждения в Telegram…", "Waiting for confirmation in Telegram…");
  const open = $("#tg-open");
  open.onclick = () => openURL(st.url);
  show(open, !!st.url);
  const interval = telegramIntervalMs(st.pollIntervalMs);
  const fail = (text) => { if (gen !== A.tgGen) return; err.textContent = text; show(err, true); show($("#tg-retry"), true); status.textContent = ""; };
  const timeUp = t("Время вышло. Попробуйте снова или войдите по почте.", "Time is up. Try again or sign in with e-mail.");
  const poll = async () => {
    if (gen !== A.tgGen) return;
    if (Date.now() > deadline) { fail(timeUp); return; }
    let wait = interval;
    try {
      const word = await call("PollTelegramLogin");
      if (gen !== A.tgGen) return;
      if (word === "approved") { stopTelegram(); fire("signed-in"); return; }
      if (word === "denied") { fail(t("Вход отменён в Telegram.", "Sign-in was cancelled in Telegram.")); return; }
      if (word === "expired" || word === "used") { fail(timeUp); return; }
    } catch (e) {
      if (gen !== A.tgGen) return;
      const pe = parseError(e);
      if (/DEVICE_LIMIT/.test(pe.raw)) { fail(deviceLimitText()); return; }
      if (isRateLimited(pe)) wait = Math.max(wait, 5000);
      else if (!isNetworkError(pe.raw)) {
        if (await signedInNow()) { if (gen === A.tgGen) { stopTelegram(); fire("signed-in"); } return; }
        fail(signInError(e));
        return;
      }
    }
    A.tgTimer = setTimeout(poll, wait);
  };
  A.tgTimer = setTimeout(poll, interval);
}

async function signedInNow() {
  const [st] = await tryCall("State");
  return !!(st && st.loggedIn);
}

// Forget everything typed on the sign-in screens.
export function resetAuth() {
  stopTelegram();
  clearInterval(A.resendTimer);
  A.emailTouched = false;
  $("#email").value = "";
  const err = $("#email-err"); err.dataset.kind = ""; show(err, false);
  show($("#email-suggest"), false);
  setCode("");
}

export function initAuth() {
  const email = $("#email");
  email.addEventListener("input", () => { const e = $("#email-err"); if (e.dataset.kind === "send") { e.dataset.kind = ""; } updateEmail(); });
  email.addEventListener("blur", () => { A.emailTouched = true; updateEmail(); });
  email.addEventListener("keydown", (e) => { if (e.key === "Enter") sendEmail(); });
  $("#email-send").addEventListener("click", sendEmail);
  $("#email-suggest").addEventListener("click", (e) => { email.value = e.currentTarget.dataset.value || email.value; updateEmail(); email.focus(); });
  $("#tg-login").addEventListener("click", startTelegram);
  const code = $("#code");
  code.addEventListener("input", onCodeInput);
  $("#code-cells").addEventListener("click", () => code.focus());
  $("#code-resend").addEventListener("click", resend);
  const back = () => { clearInterval(A.resendTimer); showEmail(); };
  $("#code-change").addEventListener("click", back);
  $("#code-back").addEventListener("click", back);
  $("#tg-back").addEventListener("click", showEmail);
  $("#tg-email").addEventListener("click", showEmail);
  $("#tg-retry").addEventListener("click", startTelegram);
  hook("lang", () => { if (!$("#screen-email").classList.contains("hidden")) updateEmail(); });
  void lang;
}
