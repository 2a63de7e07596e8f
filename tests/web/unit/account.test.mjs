// Access kinds and chip, amounts, payments, locations, diagnostics, notices, messages, split.
import test from "node:test";
import assert from "node:assert/strict";
import { setLang, S } from "../../../web/js/core.js";
import * as sc from "../../../web/js/screens.js";
import * as split from "../../../web/js/split.js";
import * as notices from "../../../web/js/notices.js";
import * as msg from "../../../web/js/messages.js";

setLang("ru");
const NOW = Date.parse("2027-01-10T12:00:00Z");
const iso = (ms) => new Date(ms).toISOString();
const H = 3600000, D = 24 * H;

test("access kinds and the chip", () => {
  const bal = (access) => ({ access });
  const table = [
    [null, "unknown", "Проверяем доступ…", "muted"],
    [bal({ status: "active", trialSeconds: 3 * 86400 }), "trial_ready", "3 дня бесплатно", "ok"],
    [bal({ status: "pending" }), "unpaid", "Пополните баланс", "bad"],
    [bal({ status: "active", expiresAt: iso(NOW + 10 * D) }), "paid", "Осталось 10 дней", "ok"],
    [bal({ status: "active", expiresAt: iso(NOW + 5 * H) }), "paid", "Осталось 5 часов", "warn"],
    [bal({ status: "active", expiresAt: iso(NOW + 2 * D), trialStartedAt: iso(NOW - D), trialEndsAt: iso(NOW + 2 * D) }), "trial_active", "Пробный · 2 дня", "ok"],
    [bal({ status: "active", expiresAt: iso(NOW + 20 * H), trialStartedAt: iso(NOW - D), trialEndsAt: iso(NOW + 20 * H - 30000) }), "trial_active", "Пробный · 20 часов", "warn"],
    // Paid time beyond the trial end by more than a minute: paid.
    [bal({ status: "active", expiresAt: iso(NOW + 30 * D), trialStartedAt: iso(NOW - D), trialEndsAt: iso(NOW + 2 * D) }), "paid", "Осталось 30 дней", "ok"],
    [bal({ status: "expired", expiresAt: iso(NOW - D), trialStartedAt: iso(NOW - 4 * D), trialEndsAt: iso(NOW - D) }), "trial_over", "Пополните баланс", "bad"],
    [bal({ status: "expired", expiresAt: iso(NOW - D) }), "expired", "Пополните баланс", "bad"],
    [bal({ status: "expired", expiresAt: iso(NOW - D), trialUsedElsewhere: true }), "expired", "Пробный период уже использован", "bad"],
  ];
  for (const [b, kind, text, tone] of table) {
    assert.equal(sc.accessKind(b, NOW).kind, kind, JSON.stringify(b));
    assert.deepEqual(sc.chip(b, null, NOW), { text, tone }, JSON.stringify(b));
  }
  assert.deepEqual(sc.chip(null, "network", NOW), { text: "Доступ не проверен", tone: "muted" });
});

test("payment received: the access end moved later, or paid time appeared", () => {
  const b = (access) => ({ access });
  const e1 = iso(NOW + 10 * D), e2 = iso(NOW + 40 * D);
  const table = [
    [b({ expiresAt: e1 }), b({ expiresAt: e2 }), Date.parse(e2)],
    [b({ expiresAt: e1 }), b({ expiresAt: iso(NOW + 10 * D + 30000) }), 0],
    [b({ expiresAt: e1 }), b({ expiresAt: e1 }), 0],
    [b({ status: "active" }), b({ expiresAt: e2 }), Date.parse(e2)],
    [b({ status: "active" }), b({ expiresAt: iso(NOW + 3 * D), trialEndsAt: iso(NOW + 3 * D) }), 0],
    [b({ status: "active" }), b({ expiresAt: e2, trialEndsAt: iso(NOW + 3 * D) }), Date.parse(e2)],
    [null, b({ expiresAt: e2 }), 0],
  ];
  for (const [prev, next, want] of table) assert.equal(sc.paymentReceived(prev, next), want, JSON.stringify([prev, next]));
});

test("custom amount", () => {
  const table = [["1 500,50", {}, { minor: 150050 }], ["1500.5 ₽", {}, { minor: 150050 }], ["", {}, { empty: true }], ["  ", {}, { empty: true }],
    ["1.500.50", {}, { error: "format" }], ["12345678", {}, { error: "format" }], ["1234567", {}, { minor: 123456700 }], ["10,123", {}, { error: "format" }],
    ["-5", {}, { error: "format" }], ["abc", {}, { error: "format" }], ["50", { min: 10000 }, { error: "min", minor: 5000 }],
    ["20000", { min: 10000, max: 1500000 }, { error: "max", minor: 2000000 }], ["100", { min: 10000 }, { minor: 10000 }]];
  for (const [text, lim, want] of table) assert.deepEqual(sc.parseAmount(text, lim.min, lim.max), want, text);
  assert.equal(sc.accessFor(15000, { priceMinor: 30000, periodDays: 30 }), 15 * 86400);
  assert.equal(sc.accessFor(100, { priceMinor: 29900, periodDays: 30 }), Math.floor(100 * 30 * 86400 / 29900));
  assert.equal(sc.accessFor(15000, null), 0);
});

test("order keys, packages and the stored payment", () => {
  assert.equal(sc.orderKey("m1", 0, ""), "pack:m1");
  assert.equal(sc.orderKey("m1", 0, "sbp"), "pack:m1|sbp");
  assert.equal(sc.orderKey("", 150050, ""), "amount:150050");
  const bal = { topUp: { packages: [{ code: "y", months: 12, days: 365, priceMinor: 1 }, { code: "m", months: 1, days: 30, priceMinor: 1 },
    { code: "free", months: 1, days: 30, priceMinor: 0 }, { code: "zero", months: 0, days: 30, priceMinor: 5 }] } };
  assert.deepEqual(sc.packagesOf(bal).map((p) => p.code), ["m", "y"]);
  const p = { url: "https://pay.example/x", key: "pack:m", at: NOW - 10 * 60000, id: "t1", acc: "acc-1" };
  assert.deepEqual(sc.restorePending(JSON.stringify(p), "acc-1", NOW), p);
  assert.equal(sc.restorePending(JSON.stringify(p), "acc-2", NOW), null, "another account");
  assert.equal(sc.restorePending(JSON.stringify({ ...p, url: "http://pay.example/x" }), "acc-1", NOW), null, "not https");
  assert.equal(sc.restorePending(JSON.stringify({ ...p, at: NOW - 31 * 60000 }), "acc-1", NOW), null, "older than 30 min");
  assert.equal(sc.restorePending("{broken", "acc-1", NOW), null);
});

test("payment confirmation by a new YooKassa history entry", () => {
  const before = new Set(["h1"]);
  assert.equal(sc.newYooKassaEntry(before, { history: [{ id: "h1", provider: "yookassa" }, { id: "h2", provider: "yookassa" }] }), true);
  assert.equal(sc.newYooKassaEntry(before, { history: [{ id: "h1", provider: "yookassa" }, { id: "b1", provider: "bonus" }] }), false, "a bonus from another provider does not count");
  assert.equal(sc.newYooKassaEntry(before, { history: [{ id: "h1", provider: "yookassa" }] }), false);
});

test("paid-check outcomes", () => {
  const table = [[null, "none"], [{ checks: [], extended: false }, "none"], [{ stop: "offline", checks: [] }, "offline"],
    [{ stop: "rate_limited" }, "rate_limited"], [{ checks: [{ topUpId: "a", kind: "succeeded" }], extended: true }, "credited"],
    [{ checks: [{ topUpId: "a", kind: "pending" }, { topUpId: "b", kind: "canceled" }], extended: false }, "pending"],
    [{ checks: [{ topUpId: "a", kind: "not_found" }], extended: false }, "not_paid"]];
  for (const [r, want] of table) assert.equal(sc.paidOutcome(r), want, JSON.stringify(r));
});

test("payment error texts", () => {
  const nm = "Деньги не списаны.";
  const table = [["sbp_unavailable: VALIDATION_FAILED (400): x", nm, false], ["payment_provider_not_configured: x", nm, false],
    ["RATE_LIMITED (429): x", nm, false], ["PAYMENT_FAILED (402): x", nm, false], ["VALIDATION_FAILED (400): x", nm, false],
    ["INTERNAL (502): x", "зачислятся автоматически", true], ["context deadline exceeded", "зачислятся автоматически", true], ["???", "зачислятся автоматически", true]];
  for (const [text, part, unknown] of table) {
    const r = sc.payErrorText(text);
    assert.ok(r.text.includes(part), text + " → " + r.text);
    assert.equal(r.unknown, unknown, text);
  }
});

test("locations: search and unavailable reasons", () => {
  const loc = { countryCode: "DE", country: "Германия", city: "Франкфурт" };
  for (const [q, ok] of [["герм", true], ["FRANK", false], ["франк", true], ["de", true], ["", true], ["нидер", false]]) assert.equal(sc.matchLocation(loc, q), ok, q);
  setLang("en");
  assert.equal(sc.matchLocation(loc, "germ"), true, "the English display name matches too");
  setLang("ru");
  assert.equal(sc.unavailableText("capacity"), "Нет свободных мест");
  assert.equal(sc.unavailableText("whatever"), "Временно недоступна");
});

test("diagnostics report cleaning, log tail and send results", () => {
  const rep = "Ruvo VPN 2.0.11\nАккаунт: u***@x.ru (user@example.com)\nControl Plane: api.example — доступен\nСостояние: idle\nЖурнал:\nстрока 1\nстрока 2";
  assert.equal(sc.cleanReport(rep), "Ruvo VPN 2.0.11\nАккаунт: u***@x.ru\nСвязь с сервером: доступен\nСостояние: idle");
  const lines = Array.from({ length: 130 }, (_, i) => "line " + i).join("\n\n");
  const tail = sc.logLines(lines);
  assert.equal(tail.length, 80);
  assert.equal(tail[79], "line 129");
  assert.equal(sc.logLine('{"time":"2026-12-18T01:02:03Z","level":"warning","msg":"сбой","err":"x"}'), "01:02:03 WARNING сбой err=x");
  const table = [["sent", "Журнал отправлен."], ["rate_limited", "Журнал уже отправляется, попробуйте через минуту."], ["busy", "Журнал уже отправляется, попробуйте через минуту."],
    ["too_soon", "Журнал уже отправляется, попробуйте через минуту."], ["other", "Не удалось отправить: нет связи с сервером."], ["", "Не удалось отправить: нет связи с сервером."]];
  for (const [w, want] of table) assert.equal(sc.diagSendText(w), want);
  assert.notEqual(sc.diagSendText("off"), sc.diagSendText("no_device"));
});

test("protocol choice reads unknown values as Auto", () => {
  for (const [v, want] of [["", ""], ["amneziawg", "amneziawg"], ["vless-reality", "vless-reality"], ["wireguard", ""], [undefined, ""]]) assert.equal(sc.protocolValue(v), want);
});

test("licence notices are split into sections", () => {
  const text = "Intro line\n\n==========\nlibfoo\n==========\nMIT text\n\n============\nlibbar 2.0\n============\nBSD text\n--- zlib\nzlib text\n";
  const s = notices.splitNotices(text);
  assert.deepEqual(s.map((x) => x.title), ["Ruvo VPN", "libfoo", "libbar 2.0", "libbar 2.0 — zlib"]);
  assert.equal(s[1].text, "MIT text");
  assert.equal(s[3].text, "zlib text");
  assert.deepEqual(notices.splitNotices("=========\nshort rule\n=========\nx").map((x) => x.title), ["Ruvo VPN"], "nine = is not a frame");
  assert.deepEqual(notices.filterSections(s, "BSD").map((x) => x.title), ["libbar 2.0"]);
  assert.deepEqual(notices.filterSections(s, "ZLIB").map((x) => x.title), ["libbar 2.0 — zlib"]);
  assert.deepEqual(notices.splitNotices("--- alone\ntext").map((x) => x.title), ["alone"], "a part before any framed title keeps its own name");
});

test("in-app message eligibility", () => {
  const m = { id: "m1", title: "T", maxShows: 2, shown: 0, minIntervalSec: 0 };
  const table = [
    [m, {}, true], [{ ...m, shown: 2 }, {}, false], [{ ...m, shown: 1 }, {}, true], [{ ...m, maxShows: 0, shown: 9 }, {}, true],
    [{ ...m, id: "" }, {}, false], [{ ...m, title: "" }, {}, false], [{ ...m, expiresAt: iso(NOW - 1000) }, {}, false],
    [{ ...m, expiresAt: iso(NOW + 1000) }, {}, true],
    [m, { m1: NOW - 10 * 60000 }, false], [m, { m1: NOW - 61 * 60000 }, true],
    [{ ...m, minIntervalSec: 300 }, { m1: NOW - 10 * 60000 }, true],
  ];
  for (const [x, shown, want] of table) assert.equal(msg.eligible(x, shown, NOW), want, JSON.stringify([x, shown]));
  assert.deepEqual(msg.pruneShown({ a: NOW - 31 * D, b: NOW - D, c: "x" }, NOW), { b: NOW - D });
});

test("sites without VPN: selection rules and errors", () => {
  const cat = split.readCatalog({ services: [{ key: "gos", name: { ru: "Госуслуги" }, recommended: true }, { key: "vk", name: "VK" }, { name: "no key" }] });
  assert.equal(cat.limitExtra, 5);
  assert.deepEqual(cat.services.map((s) => s.key), ["gos", "vk"]);
  assert.equal(cat.services[0].name.en, "Госуслуги");
  const sel = split.readSelection({ removedRecommended: [], added: [] });
  const gos = cat.services[0], vk = cat.services[1];
  assert.equal(split.isOn(gos, sel), true, "recommended services are on for everybody");
  assert.equal(split.isOn(vk, sel), false);
  const off = split.toggle(gos, sel, 5);
  assert.deepEqual(off.removedRecommended, ["gos"]);
  assert.equal(split.isOn(gos, off), false);
  assert.equal(split.toggle(vk, { removedRecommended: [], added: ["a", "b"] }, 2), null, "the limit holds");
  assert.deepEqual(split.toggle(vk, sel, 5).added, ["vk"]);
  assert.equal(split.saveErrorText('{"status":400,"code":"VALIDATION_FAILED","message":"m","details":{"limit":5,"requested":6}}'), "Можно добавить не больше 5");
  assert.equal(split.saveErrorText("dial tcp: connection refused"), "Нет связи с сервером. Проверьте интернет и попробуйте ещё раз.");
  assert.equal(split.saveErrorText('{"status":409,"code":"CONFLICT","message":"Сервис уже добавлен","details":{}}'), "Сервис уже добавлен");
});

test("sites without VPN: three quick changes cause one re-apply, 1.5 s after the last", () => {
  // A hand-driven clock so the delay is checked exactly.
  let now = 0, seq = 0;
  const timers = new Map();
  const clock = { setTimeout: (fn, ms) => { timers.set(++seq, { fn, at: now + ms }); return seq; }, clearTimeout: (id) => timers.delete(id) };
  const advance = (ms) => { now += ms; for (const [id, t] of [...timers]) if (t.at <= now) { timers.delete(id); t.fn(); } };
  const applied = [];
  const r = split.reapplier(() => applied.push(now), 1500, clock);
  r.poke(); advance(400); r.poke(); advance(400); r.poke();
  advance(1499);
  assert.deepEqual(applied, []);
  advance(1);
  assert.deepEqual(applied, [2300]);
  r.poke(); advance(100); r.flush();
  assert.deepEqual(applied, [2300, 2400], "leaving the page applies at once");
  advance(5000);
  assert.equal(applied.length, 2);
  r.flush();
  assert.equal(applied.length, 2, "nothing pending, nothing applied");
  void S;
});
