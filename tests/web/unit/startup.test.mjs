// Splash progress, titles and end; the access-watch pace.
import test from "node:test";
import assert from "node:assert/strict";
import { setLang } from "../../../web/js/core.js";
import * as app from "../../../web/js/app.js";

setLang("ru");

test("splash percentage", () => {
  const table = [[0, false, false, 8], [2500, false, false, 91], [1250, false, false, 8 + Math.round(83 * 0.75)],
    [0, true, false, 52], [0, false, true, 64], [0, true, true, 96], [2500, true, true, 99], [10000, true, true, 99]];
  for (const [t, loc, acc, want] of table) assert.equal(app.splashPercent(t, loc, acc), want, JSON.stringify([t, loc, acc]));
  let last = 0;
  for (let t = 0; t <= 2500; t += 80) { const p = app.splashPercent(t, false, false); assert.ok(p >= last); last = p; }
});

test("splash end: not before 900 ms, never after 2.5 s", () => {
  assert.equal(app.splashDone(500, true, true, true).done, false);
  assert.equal(app.splashDone(900, true, true, true).done, true);
  assert.equal(app.splashDone(1500, true, true, false).done, false, "waits for a location");
  assert.equal(app.splashDone(1500, true, false, true).done, false);
  assert.deepEqual(app.splashDone(2500, false, false, false), { done: true, forced: true, haveLocation: false });
});

test("splash titles and hints", () => {
  const table = [[100, true, true, "Почти готово"], [100, false, true, "Импортируем страны"], [100, true, false, "Сверяем подписку"],
    [100, false, false, "Связываемся с серверами"], [800, false, false, "Импортируем страны"], [3999, false, false, "Импортируем страны"],
    [4000, false, false, "Сверяем подписку"]];
  for (const [t, loc, acc, want] of table) assert.equal(app.splashTitle(t, loc, acc), want, String(t));
  assert.equal(app.splashHint(0), app.splashHint(2799));
  assert.notEqual(app.splashHint(0), app.splashHint(2800));
  assert.equal(app.splashHint(0), app.splashHint(4 * 2800));
});

test("access-watch pace", () => {
  const m = 60000;
  const table = [["none", 0, 15000], ["none", 9 * m, 15000], ["none", 11 * m, 120000], ["none", 59 * m, 120000], ["none", 61 * m, 600000],
    ["soon", 0, 30000], ["soon", 30 * m, 120000], ["soon", 61 * m, null], [null, 0, null]];
  for (const [mode, idle, want] of table) assert.equal(app.accessPollMs(mode, idle), want, mode + " " + idle);
});
