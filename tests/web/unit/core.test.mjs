// Language, plurals, formatting, error wording, app configuration and display redaction.
import test from "node:test";
import assert from "node:assert/strict";
import net from "node:net";
import * as core from "../../../web/js/core.js";

const { setLang } = core;

test("language from a locale", () => {
  const cases = [["ru", "ru"], ["ru-RU", "ru"], ["ru_KZ", "ru"], ["RU-ru", "ru"], ["en-GB", "en"], ["en", "en"],
    ["rus", "en"], ["run", "en"], ["", "en"], [null, "en"], ["uk-UA", "en"], ["ru.UTF-8", "en"]];
  for (const [loc, want] of cases) assert.equal(core.langFromLocale(loc), want, String(loc));
});

test("static texts: one attribute with both languages", () => {
  assert.equal(core.pickI18n("Получить код|Get code", "ru"), "Получить код");
  assert.equal(core.pickI18n("Получить код|Get code", "en"), "Get code");
  assert.equal(core.pickI18n("Только русский", "en"), "Только русский");
  assert.equal(core.pickI18n("Только русский|", "en"), "Только русский");
});

test("plural forms", () => {
  const ru = ["день", "дня", "дней"], en = ["day", "days"];
  const table = [[0, "дней", "days"], [1, "день", "day"], [2, "дня", "days"], [4, "дня", "days"], [5, "дней", "days"],
    [11, "дней", "days"], [12, "дней", "days"], [14, "дней", "days"], [21, "день", "days"], [22, "дня", "days"],
    [101, "день", "days"], [111, "дней", "days"], [112, "дней", "days"], [1004, "дня", "days"]];
  for (const [n, r, e] of table) {
    assert.equal(core.plural(n, ru, en, "ru"), r, "ru " + n);
    assert.equal(core.plural(n, ru, en, "en"), e, "en " + n);
  }
});

test("money", () => {
  setLang("ru");
  const nb = "\u202F";
  const table = [[0, "RUB", "0 ₽"], [29900, "RUB", "299 ₽"], [150050, "RUB", "1" + nb + "500,50 ₽"], [123456789, "RUB", "1" + nb + "234" + nb + "567,89 ₽"],
    [-2000, "RUB", "\u221220 ₽"], [1205, "USD", "12,05 USD"], [100000000, "", "1" + nb + "000" + nb + "000 ₽"]];
  for (const [m, c, want] of table) assert.equal(core.formatMoney(m, c), want, String(m));
});

test("data sizes, speeds, timer, remaining time, dates", () => {
  const sizes = [[0, "0 Б", "0 B"], [1023, "1023 Б", "1023 B"], [1024, "1,0 КБ", "1.0 KB"], [1536, "1,5 КБ", "1.5 KB"],
    [734003200, "700,0 МБ", "700.0 MB"], [5 * 1024 ** 3, "5,0 ГБ", "5.0 GB"]];
  for (const [n, r, e] of sizes) { assert.equal(core.formatBytes(n, "ru"), r); assert.equal(core.formatBytes(n, "en"), e); }
  const speeds = [[0, "0 Кбит/с", "0 kbit/s"], [999999, "999 Кбит/с", "999 kbit/s"], [1000000, "1,0 Мбит/с", "1.0 Mbit/s"],
    [45670000, "45,6 Мбит/с", "45.6 Mbit/s"], [99999999, "99,9 Мбит/с", "99.9 Mbit/s"], [100000000, "100 Мбит/с", "100 Mbit/s"],
    [999999999, "999 Мбит/с", "999 Mbit/s"], [1250000000, "1,2 Гбит/с", "1.2 Gbit/s"]];
  for (const [n, r, e] of speeds) { assert.equal(core.formatSpeed(n, "ru"), r, "ru " + n); assert.equal(core.formatSpeed(n, "en"), e, "en " + n); }
  const timers = [[0, "00:00", "00:00"], [65000, "01:05", "01:05"], [3599000, "59:59", "59:59"], [3600000, "1:00:00", "1:00:00"],
    [3725000, "1:02:05", "1:02:05"], [86400000 + 3723000, "1 д 01:02:03", "1 d 01:02:03"]];
  for (const [n, r, e] of timers) { assert.equal(core.formatTimer(n, "ru"), r); assert.equal(core.formatTimer(n, "en"), e); }
  const rem = [[0, "срок истёк"], [-5, "срок истёк"], [30, "1 минута"], [300, "5 минут"], [7200, "2 часа"], [86400, "1 день"], [22 * 86400, "22 дня"], [25 * 86400, "25 дней"]];
  for (const [n, want] of rem) assert.equal(core.formatRemaining(n, "ru"), want, String(n));
  assert.equal(core.formatRemaining(2 * 86400, "en"), "2 days");
  assert.equal(core.formatDate(new Date(2027, 2, 5), "ru"), "5 марта 2027");
  assert.equal(core.formatDate(new Date(2027, 2, 5), "en"), "March 5, 2027");
  assert.equal(core.formatDate("not a date", "ru"), "");
});

test("error texts are parsed in both forms", () => {
  const cases = [
    ["OTP_INVALID (400, req 7f3a): неверный код", { code: "OTP_INVALID", status: 400, message: "неверный код", label: "" }],
    ["sbp_unavailable: PAYMENT_FAILED (402): bank", { code: "PAYMENT_FAILED", status: 402, message: "bank", label: "sbp_unavailable" }],
    ['{"status":400,"code":"VALIDATION_FAILED","message":"лимит","details":{"limit":5,"requested":6}}', { code: "VALIDATION_FAILED", status: 400, message: "лимит", label: "" }],
    ["split: {\"status\":429,\"code\":\"RATE_LIMITED\",\"message\":\"x\"}", { code: "RATE_LIMITED", status: 429, message: "x", label: "split" }],
    ["dial tcp 10.0.0.1:443: connection refused", { code: "", status: 0 }],
  ];
  for (const [text, want] of cases) {
    const got = core.parseError(text);
    for (const [k, v] of Object.entries(want)) assert.equal(got[k], v, text + " " + k);
  }
  assert.deepEqual(core.parseError(cases[2][0]).details, { limit: 5, requested: 6 });
});

test("general error wording", () => {
  setLang("ru");
  const fb = "Запасной текст.";
  const table = [
    ["Get \"https://api\": context deadline exceeded", "Нет связи с сервером. Проверьте интернет и попробуйте ещё раз."],
    ["read tcp: connection reset by peer", "Нет связи с сервером. Проверьте интернет и попробуйте ещё раз."],
    ["unexpected EOF", "Нет связи с сервером. Проверьте интернет и попробуйте ещё раз."],
    ["RATE_LIMITED (429): slow down", "Слишком много попыток. Подождите минуту и попробуйте снова."],
    ["INTERNAL (503, req 1): oops", "Сервер временно недоступен. Попробуйте через пару минут."],
    ["VALIDATION_FAILED (400): имя слишком длинное", "имя слишком длинное"],
    ["VALIDATION_FAILED (400): name too long", fb],
    ["что-то пошло не так", "что-то пошло не так"],
    ["", fb],
  ];
  for (const [text, want] of table) assert.equal(core.humanError(text, fb, "Fallback."), want, text);
  assert.equal(core.humanError("VALIDATION_FAILED (400): имя слишком длинное", fb, "Fallback.", "en"), "Fallback.");
  assert.equal(core.humanError("ошибка по адресу https://10.1.2.3/x", fb, "Fallback."), fb, "addresses never show");
});

test("app links are accepted only in their forms", () => {
  const long = "https://ruvo.example/" + "a".repeat(480);
  const table = [
    ["terms", "https://ruvo.example/terms", true], ["terms", "http://ruvo.example/terms", false], ["terms", "https://localhost/x", false],
    ["terms", "https://ruvo.example", true], ["terms", "javascript:alert(1)", false], ["terms", long, false],
    ["terms", "https://ruvo.example/" + "a".repeat(479), true], ["site", "https://a.b:8443/x?y=1", true], ["site", "https:// ruvo.example", false],
    ["supportEmail", "help@ruvo.example", true], ["supportEmail", "help@ruvo", false], ["supportEmail", "https://ruvo.example", false],
    ["supportTelegram", "tg://resolve?domain=ruvo", true], ["supportTelegram", "https://t.me/ruvo", true], ["channel", "tg://x", true],
    ["cabinet", "tg://resolve?domain=ruvo", false], ["privacy", 42, false], ["privacy", "", false],
  ];
  for (const [k, v, ok] of table) assert.equal(core.acceptLink(k, v), ok, k + " " + String(v).slice(0, 40));
  assert.deepEqual(core.parseLinks({ terms: "https://ruvo.example/t", bogus: "https://x.y", site: "ftp://x.y" }), { terms: "https://ruvo.example/t" });
});

test("app configuration is read defensively", () => {
  assert.deepEqual(core.parseAppConfig(null), { telegramLogin: false, maintenance: { active: false, message: undefined }, update: {}, links: {} });
  const c = core.parseAppConfig({
    features: { telegramLogin: "true" }, maintenance: { active: 1, message: { ru: "Работы" } },
    update: { latestBuild: 105, minBuild: -1, latestVersion: "2.1", storeUrl: "ftp://x", apkUrl: "market://details?id=x", notes: { en: "n" } },
  });
  assert.equal(c.telegramLogin, false, "only JSON true enables");
  assert.equal(c.maintenance.active, false, "only JSON true activates");
  assert.deepEqual(c.maintenance.message, { ru: "Работы", en: "" });
  assert.deepEqual(c.update, { latestVersion: "2.1", latestBuild: 105, apkUrl: "market://details?id=x", notes: { ru: "", en: "n" } });
  for (const u of ["https://x.y/a", "itms-apps://a", "macappstore://b", "market://c"]) assert.equal(core.parseAppConfig({ update: { storeUrl: u } }).update.storeUrl, u);
  assert.equal(core.parseAppConfig({ features: { telegramLogin: true }, maintenance: { active: true } }).telegramLogin, true);
});

test("update decision and maintenance freshness", () => {
  const table = [[100, { minBuild: 120 }, "required"], [100, { latestBuild: 105, minBuild: 90 }, "available"], [100, { latestBuild: 100 }, ""],
    [0, { minBuild: 120 }, ""], [undefined, { latestBuild: 105 }, ""], [100, {}, ""], [100, { minBuild: 120, latestBuild: 130 }, "required"]];
  for (const [b, u, want] of table) assert.equal(core.updateDecision(b, u), want, JSON.stringify([b, u]));
  const cfg = { maintenance: { active: true } };
  const now = 10 * 60000;
  assert.equal(core.maintenanceActive(cfg, now - 6 * 60000, now), false, "six minutes old does not block");
  assert.equal(core.maintenanceActive(cfg, now - 4 * 60000, now), true);
  assert.equal(core.maintenanceActive({ maintenance: { active: false } }, now, now), false);
});

test("display redaction hides addresses and host names", () => {
  const table = [
    ["peer 203.0.113.7:51820 up", "peer ‹скрыто› up"],
    ["GET https://api.ruvo.example/v1/route?x=1 ok", "GET ‹скрыто› ok"],
    ["v6 2001:db8::1 and fe80::1%eth0", "v6 ‹скрыто› and ‹скрыто›"],
    ["full 2001:0db8:0000:0000:0000:ff00:0042:8329", "full ‹скрыто›"],
    ["time 01:35:00 stays", "time 01:35:00 stays"],
    ["edge7.ruvo.gg and node.example.kz", "‹скрыто› and ‹скрыто›"],
    ["file report.txt stays", "file report.txt stays"],
    ["[2001:db8::2]:443", "‹скрыто›"],
  ];
  for (const [input, want] of table) assert.equal(core.redactDisplay(input), want, input);
});

test("display redaction leaves no address Node's own parser recognises", () => {
  // Random addresses checked with an independent parser: net.isIP on every remaining token.
  let seed = 7;
  const rnd = (n) => { seed = (seed * 1103515245 + 12345) % 2147483648; return seed % n; };
  for (let i = 0; i < 300; i++) {
    const v4 = [rnd(256), rnd(256), rnd(256), rnd(256)].join(".");
    const groups = Array.from({ length: 8 }, () => rnd(65536).toString(16));
    const cut = rnd(6);
    const v6 = rnd(2) ? groups.join(":") : groups.slice(0, cut + 1).join(":") + "::" + groups.slice(cut + 2).join(":");
    const line = "a " + v4 + (rnd(2) ? ":" + rnd(65536) : "") + " b " + v6 + " c";
    const out = core.redactDisplay(line);
    for (const tok of out.split(/[\s[\]]+/)) {
      assert.equal(net.isIP(tok.replace(/:\d+$/, "")) === 4 || net.isIP(tok) !== 0, false, line + " → " + out);
    }
  }
});

test("flags and country names", () => {
  assert.equal(core.flag("nl"), "🇳🇱");
  assert.equal(core.flag(""), "🌐");
  assert.equal(core.countryName("DE", "Германия", "ru"), "Германия");
  assert.equal(core.countryName("DE", "Германия", "en"), "Germany");
  assert.equal(core.countryName("XX", "Нарния", "en"), "Нарния");
  assert.equal(Object.keys(core.EN_COUNTRIES).length, 43);
});
