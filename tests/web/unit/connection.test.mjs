// Snapshot → status, stage, band and presentation; progress; live line; silent nodes; ring.
import test from "node:test";
import assert from "node:assert/strict";
import { setLang, S } from "../../../web/js/core.js";
import * as cl from "../../../web/js/connectlive.js";

setLang("ru");

test("connection status, stage and progress band", () => {
  const R = "Переподключаемся";
  const table = [
    [{ state: "connected" }, false, "connected", "", ""],
    [{ state: "preparing" }, true, "reconnecting", "", "requesting-route"],
    [{ state: "preparing", message: R }, true, "reconnecting", "retrying", "requesting-route"],
    [{ state: "preparing", message: "Сервер готовит подключение" }, false, "connecting", "preparing-server", "requesting-route"],
    [{ state: "preparing", message: R }, false, "connecting", "retrying", "requesting-route"],
    [{ state: "preparing" }, false, "connecting", "requesting-route", "requesting-route"],
    [{ state: "connecting" }, true, "reconnecting", "", "establishing-tunnel"],
    [{ state: "connecting" }, false, "connecting", "establishing-tunnel", "establishing-tunnel"],
    [{ state: "reconnecting", message: R }, false, "reconnecting", "retrying", "requesting-route"],
    [{ state: "reconnecting" }, true, "reconnecting", "", "requesting-route"],
    [{ state: "failover" }, true, "reconnecting", "switching-method", "switching-method"],
    [{ state: "failover" }, false, "connecting", "switching-method", "switching-method"],
    [{ state: "disconnecting" }, false, "disconnecting", "", ""],
    [{ state: "blocked" }, false, "blocked", "", ""],
    [{ state: "error" }, false, "error", "", ""],
    [{ state: "idle" }, false, "disconnected", "", ""],
    [{ state: "bogus" }, false, "disconnected", "", ""],
  ];
  for (const [snap, inSession, status, stage, band] of table) {
    assert.deepEqual(cl.connView(snap, inSession), { status, stage, band }, JSON.stringify([snap, inSession]));
  }
});

test("switching-method counts the way", () => {
  assert.equal(cl.stageTitle("switching-method", { endpointIndex: 2, endpointCount: 9 }), "Пробуем другой способ связи (3 из 9)");
  assert.equal(cl.stageTitle("switching-method", { endpointIndex: 0, endpointCount: 1 }), "Сбой связи — переключаемся на резервный канал");
  setLang("en");
  assert.equal(cl.stageTitle("switching-method", { endpointIndex: 2, endpointCount: 9 }), "Trying another way to connect (3 of 9)");
  setLang("ru");
});

test("presentation of each case", () => {
  S.locations = [{ countryCode: "DE", country: "Германия" }, { countryCode: "NL", country: "Нидерланды" }];
  const E = (o) => ({ state: "error", ...o });
  const table = [
    // snapshot, context, title, ring, accent, extra button ids, cta
    [{ state: "connecting" }, {}, "Подключение…", "Подключение…", "connecting", [], ""],
    [{ state: "connecting" }, { lockPassed: true }, "Подключение…", "Подключение…", "connecting", ["stop"], ""],
    [{ state: "connected", country: "NL", city: "Амстердам" }, {}, "Защищено", "Отключить", "connected", [], ""],
    [{ state: "reconnecting" }, {}, "Восстанавливаем связь", "Остановить", "connecting", [], ""],
    [{ state: "disconnecting" }, {}, "Отключаем…", "Подключить", "neutral", [], ""],
    [{ state: "blocked", reason: "existing_vpn_conflict", foreignVpn: "WireGuard" }, {}, "Включён другой VPN", "Повторить", "blocked", [], ""],
    [{ state: "blocked", reason: "own_address_in_local_net" }, {}, "Сеть блокирует подключение", "Повторить", "blocked", [], ""],
    [E({ reason: "protection_lost" }), {}, "Защита прервалась", "Повторить", "error", [], ""],
    [E({ reason: "region_unavailable" }), {}, "Нет свободных серверов", "Повторить", "error", [], ""],
    [E({ reason: "region_unavailable" }), { chosenCountry: "DE" }, "Страна временно недоступна", "Повторить", "error", ["nearest"], ""],
    [E({ reason: "country_mismatch", offeredCountry: "NL" }), { chosenCountry: "DE" }, "Страна временно недоступна", "Повторить", "error", ["nearest"], ""],
    [E({ reason: "need_privileges" }), { os: "windows" }, "Нужны права администратора", "Подключить", "connecting", [], ""],
    [E({ reason: "need_privileges" }), { os: "darwin" }, "Нужен пароль Mac", "Подключить", "connecting", [], ""],
    [E({ reason: "entitlement_suspended" }), {}, "Доступ приостановлен", "Повторить", "error", [], ""],
    [E({ reason: "entitlement_inactive" }), {}, "Нет доступа", "Оплатить", "error", ["connect"], "topup"],
    [E({ reason: "api_error", message: "нужна оплата" }), {}, "Нет доступа", "Оплатить", "error", ["connect"], "topup"],
    [E({ reason: "entitlement_inactive" }), { otherDevicePaid: true }, "Нет доступа", "Оплатить", "error", ["connect", "transfer"], "topup"],
    [E({ reason: "attempts_exhausted" }), { networkBlocksVpn: true }, "Сеть не пропускает VPN", "Повторить", "connecting", [], ""],
    [E({ reason: "handshake_failed", country: "DE" }), {}, "Германия не ответила", "Повторить", "connecting", [], ""],
    [E({ reason: "handshake_failed" }), {}, "Узел не ответил", "Повторить", "connecting", [], ""],
    [E({ reason: "api_error", message: "узел не ответил" }), {}, "Узел не ответил", "Повторить", "connecting", [], ""],
    [E({ reason: "manifest_expired" }), {}, "Проверьте дату и время", "Повторить", "connecting", [], ""],
    [E({ reason: "manifest_invalid" }), {}, "Нужна новая версия", "Повторить", "connecting", [], ""],
    [E({ reason: "api_error", fail: "server_slow" }), {}, "Сервер не отвечает", "Повторить", "connecting", [], ""],
    [E({ reason: "api_error", fail: "network" }), {}, "Нет связи с сервером", "Повторить", "connecting", [], ""],
    [E({ reason: "api_error", fail: "path_changed" }), {}, "Сеть сменилась", "Повторить", "connecting", [], ""],
    [E({ reason: "timeout" }), {}, "Нет связи с сервером", "Повторить", "connecting", [], ""],
    [E({ reason: "api_error", message: "Нет связи с API" }), {}, "Нет связи с сервером", "Повторить", "connecting", [], ""],
    [E({ reason: "tunnel_setup", message: "адаптер не создан" }), {}, "Не удалось подключиться", "Повторить", "error", [], ""],
    [{ state: "idle" }, {}, "Не подключено", "Подключить", "neutral", [], ""],
    // Overlay of an unprotected state (it also turns the ring of the plain error cases above into "Повторить").
    [E({ reason: "attempts_exhausted", internetClosed: true, tunnelUp: true }), {}, "Страна не сменилась", "Отключить", "error", ["retry"], ""],
    [E({ reason: "attempts_exhausted", internetClosed: true }), {}, "Нет связи с VPN", "Отключить", "error", ["retry"], ""],
    [E({ reason: "entitlement_inactive", internetClosed: true }), {}, "Нет доступа", "Оплатить", "error", ["connect"], "topup"],
    [E({ reason: "need_privileges", internetClosed: true }), { os: "windows" }, "Нужны права администратора", "Подключить", "connecting", [], ""],
  ];
  for (const [snap, ctx, title, ring, accent, buttons, cta] of table) {
    const p = cl.present(snap, ctx);
    const what = JSON.stringify([snap, ctx]);
    assert.equal(p.title, title, what);
    assert.equal(p.ring, ring, what);
    assert.equal(p.accent, accent, what);
    assert.deepEqual(p.buttons.map((b) => b.id), buttons, what);
    assert.equal(p.cta, cta, what);
  }
});

test("presentation details", () => {
  assert.equal(cl.present({ state: "idle" }).detail, "Трафик идёт напрямую");
  assert.equal(cl.present({ state: "connected", country: "NL", city: "Амстердам", protocol: "vless-reality" }).detail, "Нидерланды, Амстердам");
  assert.equal(cl.present({ state: "connected", country: "NL", city: "Амстердам", protocol: "vless-reality" }, { tester: true }).detail, "Нидерланды, Амстердам · VLESS + REALITY");
  assert.equal(cl.present({ state: "failover", endpointIndex: 2, endpointCount: 9 }).badge, "Резервный канал");
  assert.match(cl.present({ state: "connected", guardFailed: true }).warn, /не включилась/);
  assert.equal(cl.present({ state: "error", reason: "tunnel_setup" }).warn, "VPN не подключён — интернет сейчас без защиты");
  assert.equal(cl.present({ state: "error", reason: "region_unavailable" }, { chosenCountry: "DE" }).warn, "", "an extra country button suppresses the overlay");
  const closed = cl.present({ state: "error", reason: "attempts_exhausted", internetClosed: true }, { survivesExit: true });
  assert.match(closed.detail, /нажмите «Отключить»/);
  assert.equal(cl.present({ state: "error", reason: "country_mismatch", offeredCountry: "NL" }).buttons[0].label, "Подключить: Нидерланды");
  assert.equal(cl.present({ state: "error", reason: "country_mismatch", offeredCountry: "NL" }).buttons[0].country, "NL");
  assert.equal(cl.present({ state: "error", reason: "region_unavailable" }, { chosenCountry: "DE" }).buttons[0].country, "");
  setLang("en");
  assert.equal(cl.present({ state: "connected" }).title, "Protected");
  assert.equal(cl.present({ state: "blocked", reason: "existing_vpn_conflict" }).title, "Another VPN is on");
  setLang("ru");
});

test("ring press", () => {
  const table = [
    [{ state: "connected" }, {}, "stop"], [{ state: "preparing" }, {}, "stop"], [{ state: "disconnecting" }, {}, "stop"],
    [{ state: "connecting" }, { locked: true }, ""], [{ state: "idle" }, {}, "start"], [{ state: "blocked" }, {}, "start"],
    [{ state: "error", reason: "entitlement_inactive" }, {}, "topup"],
    [{ state: "error", reason: "entitlement_inactive", internetClosed: true }, {}, "stop+topup"],
    [{ state: "error", reason: "attempts_exhausted", internetClosed: true }, {}, "stop"],
    [{ state: "error", reason: "attempts_exhausted" }, {}, "start"],
  ];
  for (const [snap, ctx, want] of table) assert.equal(cl.ringAction(snap, ctx), want, JSON.stringify(snap));
});

test("progress stays inside its corridor and never goes down", () => {
  let rec = null;
  const seen = [];
  const steps = [[0, "requesting-route"], [2000, "requesting-route"], [9000, "requesting-route"], [9000, "establishing-tunnel"],
    [9500, "requesting-route"], [10000, "requesting-route"], [30000, "switching-method"], [90000, "switching-method"]];
  for (const [t, band] of steps) { rec = cl.progressStep(rec, band, t, true); seen.push(rec.pct); }
  for (let i = 1; i < seen.length; i++) assert.ok(seen[i] >= seen[i - 1], "never decreases: " + seen);
  assert.equal(seen[0], 3);
  assert.ok(seen[2] <= 35);
  assert.ok(seen[seen.length - 1] <= 95 && seen[seen.length - 1] >= 94);
  assert.equal(Math.floor(cl.bandValue("requesting-route", 2500)), Math.floor(3 + 32 * (1 - Math.exp(-1))));
  assert.deepEqual(cl.progressStep(rec, "requesting-route", 0, false), { band: "", since: 0, best: 0, pct: null });
  assert.equal(cl.arcLength(100).toFixed(3), (2 * Math.PI * 47).toFixed(3));
});

test("live line: stage title, phrases, slow hint, entry points, API silence", () => {
  const base = { stage: "requesting-route", snap: {}, connectingSince: 0, attemptSince: 0, now: 100000 };
  assert.equal(cl.liveLine({ ...base, phraseStep: 0 }).text, "Подбираем лучший сервер");
  const phrases = new Set();
  for (let s = 1; s <= 8; s++) phrases.add(cl.liveLine({ ...base, phraseStep: s }).text);
  assert.equal(phrases.size, 8);
  assert.ok(!phrases.has("Подбираем лучший сервер"), "never repeats the title");
  assert.equal(cl.liveLine({ ...base, phraseStep: 9 }).text, cl.liveLine({ ...base, phraseStep: 1 }).text, "cycles");
  const slow = { ...base, connectingSince: base.now - 21000 };
  assert.equal(cl.liveLine({ ...slow, phraseStep: 3 }).text, "Обычно подключение занимает до 30 секунд");
  assert.notEqual(cl.liveLine({ ...slow, phraseStep: 4 }).text, "Обычно подключение занимает до 30 секунд");
  assert.notEqual(cl.liveLine({ ...base, connectingSince: base.now - 19000, phraseStep: 3 }).text, "Обычно подключение занимает до 30 секунд");
  assert.equal(cl.liveLine({ ...base, snap: { apiTry: { n: 2, of: 4 } }, phraseStep: 0 }).text, "Пробуем вход 2 из 4…");
  const silent = { ...base, snap: { apiSilentSinceMs: base.now - 25000 }, attemptSince: base.now - 30000, phraseStep: 2 };
  assert.equal(cl.liveLine(silent).pinned, true);
  // Silence counts from the later of the two starts.
  assert.equal(cl.liveLine({ ...silent, attemptSince: base.now - 10000 }).pinned, false);
  for (const st of ["preparing-server", "establishing-tunnel", "switching-method", "retrying", "requesting-route"]) {
    const n = cl.phrasePool(st).length;
    assert.ok(n >= 8 && n <= 10, st);
  }
});

test("done steps", () => {
  assert.deepEqual(cl.doneSteps(["network", "country:NL", "country:", "account", "server", "route", "route-cached", "keys", "device", "data", "weird"]),
    ["Сеть найдена", "Страна выбрана: Нидерланды", "Сервер: авто", "Аккаунт проверен", "Связь с сервером", "Сервер выбран", "Маршрут из памяти", "Ключи проверены", "Компьютер настроен", "Данные идут"]);
  assert.deepEqual(cl.doneSteps(undefined), []);
});

test("silent nodes: two countries or three failures mean the network blocks VPN", () => {
  const err = (country, since, reason = "handshake_failed") => ({ state: "error", reason, country, since });
  let r = cl.silentTrack(null, err("DE", "t1"));
  r = cl.silentTrack(r, err("DE", "t1"));
  assert.equal(cl.networkBlocksVpn(r), false, "the same snapshot counts once");
  r = cl.silentTrack(r, err("NL", "t2"));
  assert.equal(cl.networkBlocksVpn(r), true);
  let a = cl.silentTrack(null, err("", "t1", "attempts_exhausted"), "");
  a = cl.silentTrack(a, err("", "t2", "attempts_exhausted"), "");
  assert.equal(cl.networkBlocksVpn(a), false);
  a = cl.silentTrack(a, err("", "t3", "attempts_exhausted"), "");
  assert.equal(cl.networkBlocksVpn(a), true);
  assert.deepEqual(a.countries, ["auto"]);
  assert.equal(cl.networkBlocksVpn(cl.silentTrack(a, { state: "connected" })), false);
  assert.equal(cl.networkBlocksVpn(cl.silentTrack(cl.silentTrack(null, err("DE", "1", "timeout")), err("NL", "2", "timeout"))), false);
});

test("session start", () => {
  const at = Date.parse("2026-12-18T01:00:00Z");
  assert.equal(cl.sessionStart(0, { state: "connected", connectedAt: "2026-12-18T01:00:00Z" }, true), at);
  assert.equal(cl.sessionStart(at - 5000, { state: "connected", connectedAt: "2026-12-18T01:00:00Z" }, true), at - 5000, "kept across reconnects");
  assert.equal(cl.sessionStart(at, { state: "reconnecting" }, true), at);
  assert.equal(cl.sessionStart(at, { state: "reconnecting" }, false), 0);
  assert.equal(cl.sessionStart(at, { state: "error" }, true), 0);
});

test("ring geometry", () => {
  const table = [[440, 800, { compact: false, ring: 262 }], [440, 700, { compact: true, ring: 202 }], [1200, 1200, { compact: false, ring: 300 }],
    [200, 900, { compact: false, ring: 180 }]];
  for (const [w, h, want] of table) {
    const g = cl.ringSize(w, h);
    assert.equal(g.compact, want.compact);
    assert.equal(g.ring, want.ring, w + "x" + h);
    assert.equal(g.button, Math.round(g.ring * 196 / 300));
    assert.equal(g.icon, Math.round(g.button * 0.33));
    assert.equal(g.label, Math.max(13, Math.round(g.button * 0.082)));
    assert.equal(g.pct, Math.round(g.icon * 0.72));
  }
});

test("speed between two counter readings", () => {
  assert.deepEqual(cl.speedBetween({ at: 0, up: 0, down: 0 }, { at: 1000, up: 125, down: 1250000 }), { up: 1000, down: 10000000 });
  assert.equal(cl.speedBetween({ at: 0, up: 500, down: 500 }, { at: 1000, up: 10, down: 900 }), null, "a new tunnel resets the counters");
  assert.equal(cl.speedBetween(null, { at: 1, up: 1, down: 1 }), null);
});
