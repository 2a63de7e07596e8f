// The home screen: the connect ring, status, live line, steps feed, timer, country pill,
// conflict banners, speed card; the snapshot handling and the ring's behaviour.

import { S, t, $, el, show, call, has, tryCall, fire, hook, formatTimer, formatSpeed, formatBytes, flag, countryName,
  maintenanceActive, dialog, lang, busyState, openURL, link } from "./core.js";
import { connView, present, ringAction, progressStep, arcLength, liveLine, doneSteps, silentTrack, networkBlocksVpn,
  sessionStart, ringSize, speedBetween, isNoAccess, PHRASE_MS, apiSilentHint, API_SILENT_MS } from "./connectlive.js";

export const LOCK_MS = 10000;
export const DOUBLE_PRESS_MS = 400;

const H = {
  sessionSince: 0,
  connectingSince: 0,   // start of the current "connecting" status (lock and slow hint)
  attemptSince: 0,      // start of this connect attempt (API silence)
  lastStartAt: 0,
  progress: null,
  silent: null,
  phrase: { stage: "", step: 0, last: 0, apiN: 0 },
  openedConnected: null, // the page opened with a connected state: no steps feed this session
  feedFade: 0,
  samples: [],          // {at, up, down}
  speeds: [],           // last 30 download speeds
  lockTimer: 0,
  lastStatus: "",
};

export function homeState() { return H; }

function chosenCountry() { return (S.state && S.state.settings && S.state.settings.preferredCountry) || ""; }

function ctxFor(snap) {
  const p = connView(snap || { state: "idle" }, !!H.sessionSince);
  // Entering "connecting" starts the lock (render stamps connectingSince right after).
  const locked = p.status === "connecting" && (H.lastStatus !== "connecting" || Date.now() - H.connectingSince < LOCK_MS);
  return {
    inSession: !!H.sessionSince,
    os: (S.platform && S.platform.os) || (globalThis.ruvo && globalThis.ruvo.host && globalThis.ruvo.host.os) || "linux",
    tester: !!(S.state && S.state.tester),
    chosenCountry: chosenCountry(),
    networkBlocksVpn: networkBlocksVpn(H.silent),
    lockPassed: p.status === "connecting" && !locked,
    locked: p.status === "connecting" && !!locked,
    survivesExit: !!(S.platform && S.platform.survivesExit),
    apiSilentHint: snap && snap.apiSilentSinceMs && Date.now() - snap.apiSilentSinceMs >= API_SILENT_MS ? apiSilentHint() : "",
    otherDevicePaid: !!(S.balance && S.balance.otherDevicePaid),
  };
}

// ---------------------------------------------------------------------------------------
// Snapshot handling

export function onSnapshot(snap) {
  if (!snap || typeof snap !== "object") return;
  const prev = S.snap;
  // An idle passing through a country change or a stop-start does not flicker the screen.
  if (S.wantConnect && snap.state === "idle" && snap.reason === "user_requested") return;
  if (snap.state === "connected") S.wantConnect = true;
  else if (snap.state === "idle" && snap.reason === "user_requested") S.wantConnect = false;
  else if (snap.state === "error" || snap.state === "blocked") S.wantConnect = false;
  H.silent = silentTrack(H.silent, snap, chosenCountry());
  H.sessionSince = sessionStart(H.sessionSince, snap, S.wantConnect);
  if (H.openedConnected === null) H.openedConnected = snap.state === "connected";
  S.snap = snap;
  const enteredConnected = snap.state === "connected" && (!prev || prev.state !== "connected");
  const enteredNoAccess = isNoAccess(snap) && !(prev && isNoAccess(prev));
  if (enteredConnected || enteredNoAccess) fire("balance:refresh");
  if (snap.state !== "connected") { H.samples = []; H.speeds = []; }
  render();
  fire("snapshot", snap);
}

// Shown at once when the user acts, before the engine answers.
function localSnap(state, reason) {
  const s = { state, since: new Date().toISOString(), steps: [] };
  if (reason) s.reason = reason;
  if (state === "preparing") s.country = chosenCountry();
  S.snap = s;
  H.progress = null;
  H.phrase = { stage: "", step: 0, last: Date.now(), apiN: 0 };
  render();
  fire("snapshot", s);
}

// ---------------------------------------------------------------------------------------
// Actions

export function start(opts = {}) {
  const now = Date.now();
  if (maintenanceActive(S.appConfig, S.appConfigAt, now)) { maintenanceDialog(); return false; }
  if (!opts.force && now - H.lastStartAt < DOUBLE_PRESS_MS) return false;
  H.lastStartAt = now;
  S.wantConnect = true;
  H.sessionSince = 0;
  H.attemptSince = now;
  H.openedConnected = false;
  localSnap("preparing");
  call("Connect").catch(() => {});
  return true;
}

// A new country chosen while connected: a new session, shown as preparing at once; the
// engine's idle on the way is not shown because the user still wants to be online.
export function switchCountry(s) {
  S.wantConnect = true;
  H.sessionSince = 0;
  H.attemptSince = Date.now();
  H.openedConnected = false;
  localSnap("preparing");
  if (s && s.country) S.snap.country = s.country;
  render();
}

export function stop() {
  S.wantConnect = false;
  H.sessionSince = 0;
  localSnap("idle", "user_requested");
  const m = has("Cancel") ? "Cancel" : has("Disconnect") ? "Disconnect" : "Toggle";
  call(m).catch(() => {});
}

function maintenanceDialog() {
  const m = S.appConfig && S.appConfig.maintenance && S.appConfig.maintenance.message;
  const text = m ? (lang() === "ru" ? m.ru || m.en : m.en || m.ru) : "";
  dialog({
    title: t("Технические работы", "Maintenance"),
    body: text || t("Сейчас идут технические работы. Попробуйте подключиться чуть позже.", "Maintenance is under way. Please try connecting a little later."),
    buttons: [{ label: t("Понятно", "OK"), primary: true }],
  });
}

function onRing() {
  const snap = S.snap || { state: "idle" };
  const ctx = ctxFor(snap);
  const a = ringAction(snap, ctx);
  if (a === "stop") stop();
  else if (a === "topup") fire("go", "topup");
  else if (a === "stop+topup") { stop(); fire("go", "topup"); }
  else if (a === "start") start();
}

async function onExtra(b) {
  if (b.id === "stop") stop();
  else if (b.id === "connect" || b.id === "retry") start({ force: true });
  else if (b.id === "nearest") {
    await tryCall("SetPreferredCountry", b.country || "");
    if (S.state && S.state.settings) S.state.settings.preferredCountry = b.country || "";
    start({ force: true });
  } else if (b.id === "transfer") {
    const from = (S.balance && S.balance.otherDeviceId) || "";
    const to = (S.balance && S.balance.deviceId) || "";
    openURL(link("cabinet") + "?transferFrom=" + encodeURIComponent(from) + "&transferTo=" + encodeURIComponent(to));
  }
}

// ---------------------------------------------------------------------------------------
// Rendering

let last = {};

export function render() {
  if (typeof document === "undefined" || !$("#ring")) return;
  const snap = S.snap || { state: "idle" };
  const ctx = ctxFor(snap);
  const p = present(snap, ctx);
  const now = Date.now();

  // Lock and connecting clocks.
  if (p.status === "connecting" && H.lastStatus !== "connecting") {
    H.connectingSince = now;
    if (!H.attemptSince) H.attemptSince = now;
    clearTimeout(H.lockTimer);
    H.lockTimer = setTimeout(render, LOCK_MS + 5);
  }
  if (p.status !== "connecting" && p.status !== "reconnecting") { H.connectingSince = p.status === "connecting" ? H.connectingSince : 0; }
  if (p.status !== "connecting" && p.status !== "reconnecting" && busyState(snap.state) === false) H.attemptSince = 0;
  if (H.lastStatus !== p.status) requestAnimationFrame(layout);
  H.lastStatus = p.status;

  const ring = $("#ring");
  ring.dataset.state = p.accent;
  ring.classList.toggle("pulse", p.pulse);
  ring.classList.toggle("glow", p.glow);
  // The ring stays disabled while connecting; after the first 10 s a stop button shows instead.
  ring.disabled = p.status === "connecting";
  $("#ring-label").textContent = p.status === "connecting" ? t("Подключение…", "Connecting…") : p.ring;
  ring.setAttribute("aria-label", $("#ring-label").textContent);

  // Progress ring.
  const busy = p.status === "connecting" || p.status === "reconnecting";
  H.progress = progressStep(H.progress, busy ? p.band : "", now, busy);
  const pctNode = $("#ring-pct"), arc = $("#ring-arc"), spin = $("#ring-spin");
  if (busy && H.progress.pct !== null && H.progress.band) {
    pctNode.textContent = H.progress.pct + "%";
    show(pctNode, true);
    const len = arcLength(H.progress.pct);
    arc.setAttribute("stroke-dasharray", len.toFixed(2) + " 1000");
    show(arc, true); show(spin, false);
  } else {
    show(pctNode, false);
    arc.setAttribute("stroke-dasharray", p.status === "connected" ? "1000 0" : "0 1000");
    show(arc, p.status === "connected");
    show(spin, busyState(snap.state) && p.status !== "connected");
  }
  ring.classList.toggle("has-pct", busy && !!H.progress.band);

  // Title (long titles shrink instead of wrapping), badge, detail.
  const title = $("#status-title");
  if (last.title !== p.title) { title.textContent = p.title; fitTitle(title); last.title = p.title; }
  title.dataset.accent = p.accent;
  $("#status-badge").textContent = p.badge;
  show($("#status-badge"), !!p.badge);

  let detail = p.detail;
  let live = detail;
  if (p.status === "connecting" || (p.status === "reconnecting" && p.stage)) {
    const stage = p.stage || p.band;
    const ph = H.phrase;
    const apiN = (snap.apiTry && snap.apiTry.n) || 0;
    if (ph.stage !== stage || ph.apiN !== apiN) { ph.stage = stage; ph.step = 0; ph.last = now; ph.apiN = apiN; }
    else if (now - ph.last >= PHRASE_MS) { ph.step++; ph.last = now; }
    const line = liveLine({ stage, snap, phraseStep: ph.step, connectingSince: H.connectingSince, attemptSince: H.attemptSince, now });
    live = line.text;
  }
  const liveNode = $("#status-live");
  if (liveNode.dataset.text !== live) {
    liveNode.dataset.text = live;
    // A lens runs over the letters of a new phrase (off under reduced motion, see app.css).
    if (busy && live !== detail) {
      liveNode.replaceChildren(...Array.from(live).map((ch, i) => {
        const sp = document.createElement("span");
        sp.className = "lens";
        sp.textContent = ch;
        sp.style.animationDelay = i * 18 + "ms";
        return sp;
      }));
    } else liveNode.textContent = live;
  }
  $("#status-sr").textContent = detail;

  // Extra buttons.
  const key = JSON.stringify(p.buttons.map((b) => b.label));
  if (last.buttons !== key) {
    const box = $("#status-buttons");
    box.replaceChildren(...p.buttons.map((b) => el("button." + (b.id === "stop" ? "btn-secondary" : "btn-primary") + ".small", { text: b.label, onclick: () => onExtra(b) })));
    last.buttons = key;
  }
  $("#status-warn").textContent = p.warn;
  show($("#status-warn"), !!p.warn);

  renderFeed(snap, p);
  renderTimer(p);
  renderPill(snap, p);
  renderConflicts(snap);
  renderSpeed(snap);
  const tabLoc = document.querySelector('.tab[data-page="locations"]');
  if (tabLoc) tabLoc.classList.toggle("locked", busyState(snap.state));
}

function fitTitle(node) {
  node.classList.remove("shrink-1", "shrink-2", "shrink-3");
  if (!node.parentElement) return;
  const max = node.parentElement.clientWidth || 360;
  for (const c of ["shrink-1", "shrink-2", "shrink-3"]) {
    if (node.scrollWidth <= max) break;
    node.classList.add(c);
  }
}

function renderFeed(snap, p) {
  const feed = $("#steps-feed"), list = $("#steps-list");
  const compact = ringSize(window.innerWidth, window.innerHeight).compact;
  if (compact || H.openedConnected || p.status === "reconnecting") { show(feed, false); return; }
  if (p.status === "connecting") {
    const labels = doneSteps(snap.steps);
    const key = labels.join("|");
    if (list.dataset.key !== key) {
      list.replaceChildren(...labels.map((l) => el("div.step", null, el("span.check", { text: "✓" }), l)));
      list.dataset.key = key;
      list.classList.toggle("scrolled", labels.length > 3);
      list.style.transform = labels.length > 3 ? "translateY(" + -(labels.length - 3) * 22 + "px)" : "";
    }
    feed.classList.remove("fade", "collapse");
    show(feed, labels.length > 0);
  } else if (p.status === "connected" && !feed.classList.contains("hidden") && !feed.classList.contains("fade")) {
    feed.classList.add("fade");
    setTimeout(() => { feed.classList.add("collapse"); setTimeout(() => { show(feed, false); feed.classList.remove("fade", "collapse"); list.dataset.key = ""; }, 240); }, 600);
  } else if (p.status !== "connected") {
    show(feed, false);
  }
}

function renderTimer(p) {
  const n = $("#timer");
  const on = (p.status === "connected" || p.status === "reconnecting") && H.sessionSince > 0;
  show(n, on);
  if (on) n.textContent = formatTimer(Date.now() - H.sessionSince);
}

function renderPill(snap, p) {
  const pill = $("#country-pill");
  let code = "", text = "";
  if (p.status === "connected" || p.status === "reconnecting") {
    code = snap.country || "";
    text = [code ? countryName(code) : "", snap.city || ""].filter(Boolean).join(", ");
  }
  if (!text) {
    code = chosenCountry();
    text = code ? countryName(code) : t("Авто — лучший сервер", "Auto — best server");
  }
  $("#pill-flag").textContent = code ? flag(code) : "⚡";
  $("#pill-text").textContent = text;
  pill.disabled = busyState(snap.state);
}

function renderConflicts(snap) {
  const box = $("#conflicts");
  const list = (Array.isArray(snap.conflicts) ? snap.conflicts : []).filter((c) => c && c.kind === "existing_vpn");
  const key = JSON.stringify(list.map((c) => !!c.fatal));
  if (box.dataset.key === key) return;
  box.dataset.key = key;
  box.replaceChildren(...list.map((c) => el("div.banner." + (c.fatal ? "bad" : "warn"), {
    text: c.fatal
      ? t("Другой VPN пересекается с нашим — выключите его, чтобы подключиться", "Another VPN overlaps with ours — turn it off to connect")
      : t("Включён другой VPN — подключаемся поверх него", "Another VPN is on — connecting on top of it"),
  })));
}

function renderSpeed(snap) {
  const card = $("#speed-card");
  const on = snap.state === "connected";
  show(card, on);
  if (!on) return;
  const down = H.speeds.length ? H.speeds[H.speeds.length - 1] : null;
  const up = H.lastUp;
  if (H.samples.length < 2 || down === null) {
    $("#speed-down").textContent = "";
    $("#speed-up").textContent = "";
    $("#speed-caption").textContent = t("Измеряем скорость…", "Measuring speed…");
  } else {
    $("#speed-down").textContent = "↓ " + formatSpeed(down);
    $("#speed-up").textContent = "↑ " + formatSpeed(up || 0);
    $("#speed-caption").textContent = t("Получено ", "Received ") + formatBytes(snap.bytesDown) + " · " + t("отправлено ", "sent ") + formatBytes(snap.bytesUp);
  }
  const max = Math.max(1, ...H.speeds);
  const n = H.speeds.length;
  const pts = H.speeds.map((v, i) => ((n === 1 ? 300 : (i * 300) / (n - 1)).toFixed(1) + "," + (44 - (v / max) * 40 - 2).toFixed(1))).join(" ");
  $("#spark-line").setAttribute("points", pts);
}

function sampleSpeed() {
  const snap = S.snap;
  if (!snap || snap.state !== "connected") return;
  const s = { at: Date.now(), up: Number(snap.bytesUp) || 0, down: Number(snap.bytesDown) || 0 };
  const prev = H.samples[H.samples.length - 1];
  H.samples.push(s);
  if (H.samples.length > 2) H.samples.shift();
  const sp = speedBetween(prev, s);
  if (sp) { H.speeds.push(sp.down); H.lastUp = sp.up; if (H.speeds.length > 30) H.speeds.shift(); }
}

// Ring size from the window, shrunk when the page overflows.
export function layout() {
  const page = $("#pages");
  if (!page || $("#page-home").classList.contains("hidden")) return;
  const g = ringSize(window.innerWidth, window.innerHeight);
  const root = document.documentElement.style;
  const apply = (ring) => {
    const button = Math.round(ring * 196 / 300), icon = Math.round(button * 0.33);
    root.setProperty("--ring", ring + "px");
    root.setProperty("--ring-button", button + "px");
    root.setProperty("--ring-icon", icon + "px");
    root.setProperty("--ring-label", Math.max(13, Math.round(button * 0.082)) + "px");
    root.setProperty("--ring-pct", Math.round(icon * 0.72) + "px");
  };
  document.body.classList.toggle("compact", g.compact);
  document.body.classList.remove("tight");
  apply(g.ring);
  const over = page.scrollHeight - page.clientHeight;
  if (over > 0) {
    let r = Math.max(150, g.ring - over);
    apply(r);
    const over2 = page.scrollHeight - page.clientHeight;
    if (over2 > 0) { document.body.classList.add("tight"); r = Math.max(120, r - (page.scrollHeight - page.clientHeight)); apply(r); }
  }
}

export function initHome() {
  $("#ring").addEventListener("click", onRing);
  $("#country-pill").addEventListener("click", () => { if (!busyState((S.snap || {}).state)) fire("go", "locations"); });
  $("#access-chip").addEventListener("click", () => fire("go", "balance"));
  window.addEventListener("resize", layout);
  setInterval(() => {
    const snap = S.snap;
    if (snap && S.page === "home" && ["preparing", "connecting", "reconnecting", "failover"].includes(snap.state)) render();
  }, 120);
  setInterval(() => {
    sampleSpeed();
    if (S.page === "home" && S.snap && (S.snap.state === "connected" || S.snap.state === "reconnecting")) render();
  }, 1000);
  hook("lang", () => { last = {}; render(); });
  layout();
  render();
}
