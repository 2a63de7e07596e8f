// The connection view's rules: engine snapshot → status, stage, progress band, the
// presentation (title, ring label, detail, accent, extra buttons), the progress corridor,
// the live detail line and the done-steps feed. Pure: the home screen renders the results.

import { t, countryName, lang } from "./core.js";

export const BUSY = ["preparing", "connecting", "reconnecting", "failover", "disconnecting"];
export const RETRY_MESSAGE = "Переподключаемся";

// Status, stage and progress band of a snapshot (inSession: a session start is known).
export function connView(snap, inSession) {
  const st = snap && snap.state;
  const retry = !!snap && snap.message === RETRY_MESSAGE;
  switch (st) {
    case "connected": return { status: "connected", stage: "", band: "" };
    case "preparing":
      if (inSession) return { status: "reconnecting", stage: retry ? "retrying" : "", band: "requesting-route" };
      if (snap.message === "Сервер готовит подключение") return { status: "connecting", stage: "preparing-server", band: "requesting-route" };
      return { status: "connecting", stage: retry ? "retrying" : "requesting-route", band: "requesting-route" };
    case "connecting":
      if (inSession) return { status: "reconnecting", stage: "", band: "establishing-tunnel" };
      return { status: "connecting", stage: "establishing-tunnel", band: "establishing-tunnel" };
    case "reconnecting": return { status: "reconnecting", stage: retry ? "retrying" : "", band: "requesting-route" };
    case "failover": return { status: inSession ? "reconnecting" : "connecting", stage: "switching-method", band: "switching-method" };
    case "disconnecting": return { status: "disconnecting", stage: "", band: "" };
    case "blocked": return { status: "blocked", stage: "", band: "" };
    case "error": return { status: "error", stage: "", band: "" };
    default: return { status: "disconnected", stage: "", band: "" };
  }
}

export function stageTitle(stage, snap) {
  switch (stage) {
    case "requesting-route": return t("Подбираем лучший сервер", "Finding the best server");
    case "preparing-server": return t("Сервер почти готов — ещё несколько секунд", "The server is almost ready — a few more seconds");
    case "verifying-manifest": return t("Проверяем защиту", "Checking protection");
    case "checking-conflicts": return t("Готовим подключение", "Preparing the connection");
    case "establishing-tunnel": return t("Устанавливаем защищённый канал", "Setting up a secure channel");
    case "switching-method": {
      const count = Number(snap && snap.endpointCount) || 0;
      if (count > 1) {
        const i = (Number(snap.endpointIndex) || 0) + 1;
        return t("Пробуем другой способ связи (" + i + " из " + count + ")", "Trying another way to connect (" + i + " of " + count + ")");
      }
      return t("Сбой связи — переключаемся на резервный канал", "Connection failed — switching to a backup channel");
    }
    case "retrying": return t("С первого раза не вышло — пробуем снова", "Didn't work the first time — trying again");
    default: return t("Подключение", "Connecting");
  }
}

// The access-denied test shared by the presentation and the ring's behaviour.
export function isNoAccess(snap) {
  if (!snap || snap.state !== "error") return false;
  if (snap.reason === "entitlement_inactive") return true;
  const m = String(snap.message || "").toLowerCase();
  return m.includes("entitlement") || m.includes("оплат") || m.includes("доступ");
}

export const PROTOCOL_NAMES = { "vless-reality": "VLESS + REALITY", amneziawg: "AmneziaWG" };

// ctx: {inSession, os, tester, chosenCountry, networkBlocksVpn, lockPassed, survivesExit,
//       apiSilentHint (text or ""), otherDevicePaid}
// → {status, stage, band, title, ring, detail, accent, pulse, glow, badge, cta, buttons[], warn}
export function present(snap, ctx = {}) {
  const v = connView(snap || { state: "idle" }, !!ctx.inSession);
  const s = snap || {};
  const p = { ...v, title: "", ring: "", detail: "", accent: "neutral", pulse: false, glow: false, badge: "", cta: "", buttons: [], warn: "" };
  const win = ctx.os !== "darwin" && ctx.os !== "macos";
  const place = (c, city) => [c ? countryName(c) : "", city || ""].filter(Boolean).join(", ");
  switch (v.status) {
    case "connecting":
      p.title = t("Подключение…", "Connecting…"); p.ring = p.title; p.accent = "connecting"; p.pulse = true;
      p.detail = stageTitle(v.stage, s);
      if (v.stage === "switching-method") p.badge = t("Резервный канал", "Backup channel");
      if (ctx.lockPassed) p.buttons.push({ id: "stop", label: t("Остановить", "Stop") });
      return p;
    case "connected": {
      p.title = t("Защищено", "Protected"); p.ring = t("Отключить", "Disconnect"); p.accent = "connected"; p.glow = true;
      const parts = [place(s.country, s.city)];
      if (ctx.tester && PROTOCOL_NAMES[s.protocol]) parts.push(PROTOCOL_NAMES[s.protocol]);
      p.detail = parts.filter(Boolean).join(" · ");
      break;
    }
    case "reconnecting":
      p.title = t("Восстанавливаем связь", "Reconnecting"); p.ring = t("Остановить", "Stop"); p.accent = "connecting";
      p.detail = v.stage ? stageTitle(v.stage, s) : t("Связь прервалась — переподключаемся", "The connection dropped — reconnecting");
      break;
    case "disconnecting":
      p.title = t("Отключаем…", "Disconnecting…"); p.ring = t("Подключить", "Connect"); p.accent = "neutral";
      break;
    case "blocked":
      p.ring = t("Повторить", "Retry"); p.accent = "blocked";
      if (s.reason === "existing_vpn_conflict") {
        p.title = t("Включён другой VPN", "Another VPN is on");
        p.detail = s.foreignVpn
          ? t("Отключите " + s.foreignVpn + " и попробуйте снова", "Turn off " + s.foreignVpn + " and try again")
          : t("Отключите другой VPN и попробуйте снова", "Turn off the other VPN and try again");
      } else {
        p.title = t("Сеть блокирует подключение", "The network blocks the connection");
        p.detail = lang() === "ru" && s.message ? s.message : t("Попробуйте другую сеть", "Try another network");
      }
      break;
    case "error":
      errorPresent(p, s, ctx, win);
      break;
    default:
      p.title = t("Не подключено", "Not connected"); p.ring = t("Подключить", "Connect"); p.accent = "neutral";
      p.detail = t("Трафик идёт напрямую", "Traffic goes directly");
  }
  unprotectedNote(p, s, ctx);
  return p;
}

function errorPresent(p, s, ctx, win) {
  const r = s.reason || "";
  const msg = String(s.message || "");
  const retry = t("Повторить", "Retry"), connect = t("Подключить", "Connect");
  p.accent = "error";
  if (r === "protection_lost") { p.title = t("Защита прервалась", "Protection was interrupted"); p.ring = connect; return; }
  if (r === "region_unavailable") {
    p.ring = retry;
    if (!ctx.chosenCountry) { p.title = t("Нет свободных серверов", "No free servers"); return; }
    p.title = t("Страна временно недоступна", "The country is temporarily unavailable");
    p.buttons.push({ id: "nearest", label: t("Подключить к ближайшей", "Connect to the nearest"), country: "" });
    return;
  }
  if (r === "country_mismatch" && s.offeredCountry) {
    const name = countryName(s.offeredCountry);
    p.title = t("Страна временно недоступна", "The country is temporarily unavailable"); p.ring = retry;
    p.detail = t("Ближайшая работающая страна — " + name, "The nearest working country is " + name);
    p.buttons.push({ id: "nearest", label: t("Подключить: ", "Connect: ") + name, country: s.offeredCountry });
    return;
  }
  if (r === "need_privileges") {
    p.title = win ? t("Нужны права администратора", "Administrator rights needed") : t("Нужен пароль Mac", "Mac password needed");
    p.ring = connect; p.accent = "connecting"; return;
  }
  if (r === "entitlement_suspended") { p.title = t("Доступ приостановлен", "Access suspended"); p.ring = retry; return; }
  if (isNoAccess(s)) {
    p.title = t("Нет доступа", "No access"); p.ring = t("Оплатить", "Pay"); p.cta = "topup";
    p.detail = t("Пополните баланс, чтобы подключиться", "Top up your balance to connect");
    p.buttons.push({ id: "connect", label: connect });
    if (ctx.otherDevicePaid) {
      p.detail = t("На другом устройстве аккаунта есть оплаченные дни — их можно перенести", "Another device of your account has paid days — you can move them");
      p.buttons.push({ id: "transfer", label: t("Перенести дни", "Move the days") });
    }
    return;
  }
  if ((r === "handshake_failed" || r === "attempts_exhausted") && ctx.networkBlocksVpn) {
    p.title = t("Сеть не пропускает VPN", "The network blocks VPN"); p.ring = connect; p.accent = "connecting";
    p.detail = t("Попробуйте другую сеть или мобильный интернет", "Try another network or mobile data");
    return;
  }
  if (r === "handshake_failed" || msg.includes("не ответил")) {
    p.title = s.country ? countryName(s.country) + t(" не ответила", " did not answer") : t("Узел не ответил", "The server did not answer");
    p.ring = connect; p.accent = "connecting"; return;
  }
  if (r === "manifest_expired") {
    p.title = t("Проверьте дату и время", "Check the date and time"); p.ring = connect; p.accent = "connecting";
    p.detail = ctx.os === "windows"
      ? t("Параметры → Время и язык → Дата и время: включите автоматическую установку", "Settings → Time & language → Date & time: turn on setting the time automatically")
      : win
        ? t("Настройки системы → Дата и время: включите автоматическую установку времени", "System settings → Date & time: turn on automatic time")
        : t("Системные настройки → Основные → Дата и время: включите автоматическую установку", "System Settings → General → Date & Time: set the time automatically");
    return;
  }
  if (r === "manifest_invalid") {
    p.title = t("Нужна новая версия", "A new version is needed"); p.ring = connect; p.accent = "connecting";
    p.detail = t("Новую версию ищите в нашем Telegram-канале и в письмах от нас", "Look for the new version in our Telegram channel and our e-mails");
    return;
  }
  if (s.fail === "server_slow") {
    p.title = t("Сервер не отвечает", "The server is not answering"); p.ring = retry; p.accent = "connecting";
    p.detail = ctx.apiSilentHint || ""; return;
  }
  if (s.fail === "network") { p.title = t("Нет связи с сервером", "No connection to the server"); p.ring = retry; p.accent = "connecting"; return; }
  if (s.fail === "path_changed") { p.title = t("Сеть сменилась", "The network changed"); p.ring = retry; p.accent = "connecting"; return; }
  if (r === "timeout" || msg.includes("Нет связи")) { p.title = t("Нет связи с сервером", "No connection to the server"); p.ring = retry; p.accent = "connecting"; return; }
  p.title = t("Не удалось подключиться", "Could not connect"); p.ring = retry;
  p.detail = lang() === "ru" && msg ? msg : t("Попробуйте ещё раз", "Try again");
}

// Overlay for a connection that does not protect the traffic right now.
export function unprotectedNote(p, s, ctx = {}) {
  if (p.status === "connected") {
    if (s.guardFailed) p.warn = t("Защита от утечек не включилась: если VPN оборвётся, трафик может пойти мимо него", "Leak protection did not turn on: if the VPN drops, traffic may bypass it");
    return p;
  }
  if (p.status !== "error" && p.status !== "blocked") return p;
  if (p.cta || p.buttons.some((b) => b.id === "nearest") || s.reason === "need_privileges") return p;
  if (s.internetClosed && s.tunnelUp) {
    p.title = t("Страна не сменилась", "The country did not change"); p.ring = t("Отключить", "Disconnect");
    p.buttons.push({ id: "retry", label: t("Повторить сейчас", "Retry now") });
    p.detail = t("VPN работает через прежнюю страну", "The VPN still runs through the previous country");
  } else if (s.internetClosed) {
    p.title = t("Нет связи с VPN", "No connection to the VPN"); p.ring = t("Отключить", "Disconnect");
    p.buttons.push({ id: "retry", label: t("Повторить сейчас", "Retry now") });
    let d = t("Интернет заблокирован, пока VPN не переподключится", "The internet stays blocked until the VPN reconnects");
    if (ctx.survivesExit) d += t(". Чтобы вернуть интернет, откройте приложение и нажмите «Отключить»", ". To get the internet back, open the app and press Disconnect");
    p.detail = d;
  } else {
    p.ring = t("Повторить", "Retry");
    p.warn = t("VPN не подключён — интернет сейчас без защиты", "VPN is not connected — your internet is unprotected now");
  }
  return p;
}

// What a press on the ring does: "stop", "topup", "stop+topup", "start" or "" (locked).
export function ringAction(snap, ctx = {}) {
  if (ctx.locked) return "";
  const st = snap ? snap.state : "idle";
  if (st === "connected" || BUSY.includes(st)) return "stop";
  if (st === "error" && isNoAccess(snap)) return snap.internetClosed ? "stop+topup" : "topup";
  if (st === "error" && snap.internetClosed) return "stop";
  return "start";
}

// ---------------------------------------------------------------------------------------
// Progress

export const BANDS = {
  "requesting-route": [3, 35],
  "preparing-server": [35, 55],
  "verifying-manifest": [55, 62],
  "checking-conflicts": [62, 68],
  "establishing-tunnel": [68, 95],
  "switching-method": [68, 95],
  "retrying": [68, 95],
};
export const TAU_MS = 2500;

export function bandValue(band, tMs) {
  const c = BANDS[band];
  if (!c) return 0;
  return c[0] + (c[1] - c[0]) * (1 - Math.exp(-Math.max(0, tMs) / TAU_MS));
}

// The progress record: {band, since, best}. The band used is the stage's corridor when it has one.
export function progressStep(rec, band, nowMs, busy) {
  if (!busy || !band) return { band: "", since: 0, best: 0, pct: null };
  const r = rec && rec.band ? { ...rec } : { band: "", since: nowMs, best: 0 };
  if (r.band !== band) { r.band = band; r.since = nowMs; }
  r.best = Math.max(r.best || 0, bandValue(band, nowMs - r.since));
  r.pct = Math.floor(r.best);
  return r;
}

export const RING_RADIUS = 47;
export function arcLength(pct) { return (Math.max(0, Math.min(100, pct)) / 100) * 2 * Math.PI * RING_RADIUS; }

// ---------------------------------------------------------------------------------------
// Live line

const POOLS = {
  "requesting-route": [
    ["Сверяем доступ к аккаунту", "Checking your account access"], ["Ищем ближайший узел", "Looking for the nearest node"],
    ["Сравниваем загрузку серверов", "Comparing server load"], ["Запрашиваем маршрут", "Requesting a route"],
    ["Проверяем подпись маршрута", "Checking the route signature"], ["Выбираем способ связи", "Choosing a way to connect"],
    ["Готовим ключи сессии", "Preparing session keys"], ["Учитываем вашу сеть", "Taking your network into account"],
  ],
  "preparing-server": [
    ["Сервер поднимает канал для вас", "The server is opening a channel for you"], ["Обычно это пара секунд", "It usually takes a couple of seconds"],
    ["Сервер получает ваш ключ", "The server is receiving your key"], ["Резервируем место на узле", "Reserving a place on the node"],
    ["Сервер проверяет доступ", "The server is checking access"], ["Ещё чуть-чуть", "Just a little more"],
    ["Настраиваем маршрут на сервере", "Setting up the route on the server"], ["Сервер запускает защиту", "The server is starting protection"],
  ],
  "establishing-tunnel": [
    ["Обмениваемся ключами", "Exchanging keys"], ["Открываем туннель", "Opening the tunnel"],
    ["Настраиваем сетевой адаптер", "Setting up the network adapter"], ["Проверяем, что данные идут", "Checking that data flows"],
    ["Направляем трафик в туннель", "Routing traffic into the tunnel"], ["Настраиваем DNS", "Setting up DNS"],
    ["Шифруем канал", "Encrypting the channel"], ["Проверяем скорость отклика", "Checking response time"],
  ],
  "switching-method": [
    ["Пробуем запасной узел", "Trying a backup node"], ["Меняем способ маскировки", "Changing the disguise"],
    ["Ищем путь в обход блокировок", "Looking for a way around blocks"], ["Проверяем другой порт", "Trying another port"],
    ["Подключаемся через резервный канал", "Connecting through a backup channel"], ["Сеть капризничает — не сдаёмся", "The network is being difficult — not giving up"],
    ["Пробуем другой протокол", "Trying another protocol"], ["Проверяем соседний сервер", "Checking a nearby server"],
  ],
  "retrying": [
    ["Пробуем ещё раз", "Trying again"], ["Повторяем запрос", "Repeating the request"],
    ["Проверяем связь с сервером", "Checking the link to the server"], ["Ищем другой вход", "Looking for another entry point"],
    ["Ждём ответа сервера", "Waiting for the server"], ["Меняем маршрут запроса", "Changing the request path"],
    ["Сеть медленная — ждём", "The network is slow — waiting"], ["Почти получилось", "Almost there"],
  ],
};
export const PHRASE_MS = 1800;
export const SLOW_HINT_AFTER_MS = 20000;
export const API_SILENT_MS = 20000;

export function phrasePool(stage) { return POOLS[stage] || POOLS["requesting-route"]; }

// The live detail line: {text, pinned}. ctx: {stage, snap, phraseStep (count of 1.8 s ticks
// since the stage or the entry point changed), connectingSince, attemptSince, now}.
export function liveLine(ctx) {
  const s = ctx.snap || {};
  const silentFrom = Math.max(Number(s.apiSilentSinceMs) || 0, ctx.attemptSince || 0);
  if (s.apiSilentSinceMs && ctx.now - silentFrom >= API_SILENT_MS) {
    return { text: apiSilentHint(), pinned: true };
  }
  if (s.apiTry && s.apiTry.n) {
    const head = t("Пробуем вход " + s.apiTry.n + " из " + s.apiTry.of + "…", "Trying entry " + s.apiTry.n + " of " + s.apiTry.of + "…");
    if (!ctx.phraseStep) return { text: head, pinned: false };
  }
  const step = ctx.phraseStep || 0;
  if (step === 0) return { text: stageTitle(ctx.stage, s), pinned: false };
  if (ctx.connectingSince && ctx.now - ctx.connectingSince >= SLOW_HINT_AFTER_MS && step % 3 === 0) {
    return { text: t("Обычно подключение занимает до 30 секунд", "Connecting usually takes up to 30 seconds"), pinned: false };
  }
  const pool = phrasePool(ctx.stage);
  const pair = pool[(step - 1) % pool.length];
  return { text: t(pair[0], pair[1]), pinned: false };
}

export function apiSilentHint() {
  return t("Сервер не отвечает из этой сети — попробуйте другую сеть или перезагрузите роутер",
    "The server does not answer from this network — try another network or restart your router");
}

// ---------------------------------------------------------------------------------------
// Done steps

export function stepLabel(step) {
  switch (step) {
    case "network": return t("Сеть найдена", "Network found");
    case "account": return t("Аккаунт проверен", "Account checked");
    case "server": return t("Связь с сервером", "Server reached");
    case "route": return t("Сервер выбран", "Server chosen");
    case "route-cached": return t("Маршрут из памяти", "Route from memory");
    case "keys": return t("Ключи проверены", "Keys checked");
    case "device": return t("Компьютер настроен", "Computer set up");
    case "data": return t("Данные идут", "Data flows");
  }
  if (typeof step === "string" && step.startsWith("country:")) {
    const code = step.slice(8);
    return code ? t("Страна выбрана: ", "Country chosen: ") + countryName(code) : t("Сервер: авто", "Server: auto");
  }
  return "";
}

export function doneSteps(steps) {
  return (Array.isArray(steps) ? steps : []).map(stepLabel).filter(Boolean);
}

// ---------------------------------------------------------------------------------------
// Silent nodes: handshake failures and exhausted attempts, counted once per
// (reason, country, since); a connected state resets the record.

export function silentTrack(rec, snap, chosenCountry) {
  const r = rec || { keys: [], countries: [] };
  if (!snap) return r;
  if (snap.state === "connected") return { keys: [], countries: [] };
  if (snap.state === "error" && (snap.reason === "handshake_failed" || snap.reason === "attempts_exhausted")) {
    const country = snap.country || chosenCountry || "auto";
    const key = snap.reason + "|" + country + "|" + snap.since;
    if (!r.keys.includes(key)) {
      return { keys: [...r.keys, key], countries: r.countries.includes(country) ? r.countries : [...r.countries, country] };
    }
  }
  return r;
}

export function networkBlocksVpn(rec) { return !!rec && (rec.countries.length >= 2 || rec.keys.length >= 3); }

// ---------------------------------------------------------------------------------------
// Session start: the earlier of the kept start and connectedAt while connected; cleared
// when the user does not want to be online or the state leaves the reconnect family.

export function sessionStart(prev, snap, wantConnect) {
  if (!snap) return prev;
  if (snap.state === "connected") {
    const at = Date.parse(snap.connectedAt || "") || Date.parse(snap.since || "") || Date.now();
    return prev ? Math.min(prev, at) : at;
  }
  if (!wantConnect || !["reconnecting", "failover", "preparing", "connecting"].includes(snap.state)) return 0;
  return prev;
}

// ---------------------------------------------------------------------------------------
// Ring geometry

export function ringSize(width, height) {
  const usable = height - 28;
  const compact = usable < 720;
  const ring = Math.round(Math.min(300, Math.max(180, Math.min(width - 40, usable * (compact ? 0.30 : 0.34)))));
  const button = Math.round(ring * 196 / 300);
  const icon = Math.round(button * 0.33);
  return { compact, ring, button, icon, label: Math.max(13, Math.round(button * 0.082)), pct: Math.round(icon * 0.72) };
}

// Speed samples: bits per second between two counter readings, null when a counter went down.
export function speedBetween(a, b) {
  if (!a || !b) return null;
  const dt = (b.at - a.at) / 1000;
  if (dt <= 0 || b.up < a.up || b.down < a.down) return null;
  return { up: (b.up - a.up) * 8 / dt, down: (b.down - a.down) * 8 / dt };
}
