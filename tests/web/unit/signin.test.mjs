// E-mail checks, typo suggestions, the sign-in error texts and the sign-in timers.
import test from "node:test";
import assert from "node:assert/strict";
import { setLang } from "../../../web/js/core.js";
import * as auth from "../../../web/js/auth.js";

setLang("ru");

test("e-mail address check", () => {
  const table = [["a@b.co", true], ["user@gmail.com", true], [" user@gmail.com ", true], ["user@gmail", false], ["user@@gmail.com", false],
    ["@gmail.com", false], ["user@.com", false], ["user@gmail.", false], ["us er@gmail.com", false], ["", false],
    ["a@" + "b".repeat(250) + ".ru", false], ["a@" + "b".repeat(247) + ".ru", true]];
  for (const [v, ok] of table) assert.equal(auth.emailValid(v), ok, v.slice(0, 30));
});

test("typo suggestions", () => {
  const table = [
    ["user@gmail.com", ""], ["user@yandex.ru", ""], ["user@company.de", ""],          // real or unrelated domains stay
    ["user@gmail.ru", "user@gmail.com"],                                              // fixed domain table
    ["user@gmail.con", "user@gmail.com"], ["user@mail.ry", "user@mail.ru"], ["user@yandex.rj", "user@yandex.ru"],
    ["user@outlook.cpm", "user@outlook.com"], ["user@hotmail.comm", "user@hotmail.com"], // TLD typos onto common domains
    ["user@gmial.com", "user@gmail.com"], ["user@yandx.ru", "user@yandex.ru"], ["user@yadnex.ru", "user@yandex.ru"],
    ["user@mal.ru", "user@mail.ru"],                                                  // short domain: distance 1
    ["user@mial.ru", ""],                                                             // a swap is distance 2: too far for a short domain
    ["user@mxyl.ru", ""],                                                             // short domain at distance 2: no
    ["user@qwerty.com", ""], ["user@gmai.com", "user@gmail.com"], ["no-at-sign", ""],
  ];
  for (const [v, want] of table) assert.equal(auth.suggestEmail(v), want, v);
  // On a tie the earlier common domain wins: "bj.ru" is 1 from "bk.ru" and from no other.
  assert.equal(auth.suggestEmail("x@bj.ru"), "x@bk.ru");
  assert.equal(auth.levenshtein("kitten", "sitting"), 3);
  assert.equal(auth.levenshtein("", "abc"), 3);
});

test("sign-in error texts", () => {
  const table = [
    ["OTP_INVALID (400): bad", false, "Неверный код."],
    ["OTP_INVALID (400): bad", true, "Неверный код. Нужен код из последнего письма."],
    ["OTP_EXPIRED (400): old", false, "Код истёк. Отправьте новый."],
    ["OTP_ALREADY_USED (409, req 9): used", false, "Код уже использован. Отправьте новый."],
    ["OTP_TOO_MANY_ATTEMPTS (429): many", false, "Слишком много попыток. Отправьте новый код."],
    ["device: DEVICE_LIMIT_REACHED (403): limit", false, "Достигнут лимит устройств. Удалите одно из устройств в веб-кабинете и попробуйте снова."],
    ["dial tcp: i/o timeout", false, "Нет связи с сервером. Проверьте интернет и попробуйте ещё раз."],
    ["INTERNAL (500): boom", false, "Сервер временно недоступен. Попробуйте через пару минут."],
    ["WEIRD (400): strange", false, "Не удалось войти. Попробуйте ещё раз."],
    // A validation failure that names the code problem by its reason.
    ['VALIDATION_FAILED (400): {"error":{"code":"VALIDATION_FAILED","message":"неверный код","details":{"reason":"code_invalid"}}}', false, "Неверный код."],
    ['{"status":400,"code":"VALIDATION_FAILED","message":"x","details":{"reason":"code_expired"}}', false, "Код истёк. Отправьте новый."],
  ];
  for (const [text, resent, want] of table) assert.equal(auth.signInError(text, resent), want, text);
  setLang("en");
  assert.equal(auth.signInError("OTP_EXPIRED (400): old"), "The code has expired. Send a new one.");
  assert.equal(auth.signInError("WEIRD (400): strange"), "Could not sign in. Try again.");
  setLang("ru");
  for (const [text, want] of [["OTP_EXPIRED (400): x", true], ["OTP_ALREADY_USED (400): x", true], ["OTP_TOO_MANY_ATTEMPTS (429): x", true], ["OTP_INVALID (400): x", false],
    ['VALIDATION_FAILED (400): {"details":{"reason":"code_expired"}}', true], ['VALIDATION_FAILED (400): {"details":{"reason":"code_invalid"}}', false]]) {
    assert.equal(auth.needsNewCode(text), want, text);
  }
});

test("resend countdown and Telegram poll pace", () => {
  for (const [v, want] of [[900, 600], [600, 600], [45, 45], [undefined, 60], [0, 60], [-3, 60], ["x", 60]]) assert.equal(auth.resendSeconds(v), want, String(v));
  for (const [v, want] of [[200, 1000], [60000, 10000], [2500, 2500], [undefined, 2000], [0, 2000]]) assert.equal(auth.telegramIntervalMs(v), want, String(v));
});
