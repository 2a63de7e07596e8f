// The page's files against the window's content-security policy and the bridge contract:
// nothing from the network, no inline code or styles, only packaged or own assets.
import test from "node:test";
import assert from "node:assert/strict";
import fs from "node:fs";
import path from "node:path";
import { fileURLToPath } from "node:url";

const WEB = path.resolve(path.dirname(fileURLToPath(import.meta.url)), "../../../web");
const files = (dir) => fs.readdirSync(dir, { withFileTypes: true }).flatMap((d) => (d.isDirectory() ? files(path.join(dir, d.name)) : [path.join(dir, d.name)]));
const all = files(WEB);
const read = (f) => fs.readFileSync(f, "utf8");

test("index.html: no inline scripts, handlers or style attributes; modules in their order", () => {
  const html = read(path.join(WEB, "index.html"));
  assert.doesNotMatch(html, /<script(?![^>]*\bsrc=)[^>]*>/i, "inline script");
  assert.doesNotMatch(html, /\son[a-z]+\s*=/i, "inline event handler");
  assert.doesNotMatch(html, /\sstyle\s*=/i, "style attribute");
  assert.doesNotMatch(html, /<style/i, "style element");
  assert.doesNotMatch(html, /(src|href)="(https?:)?\/\//i, "remote resource");
  const order = [...html.matchAll(/<script[^>]*src="([^"]+)"/g)].map((m) => m[1]);
  assert.deepEqual(order, ["vendor/qrcode.js", ...["core", "connectlive", "home", "screens", "messages", "split", "notices", "auth", "app"].map((n) => "js/" + n + ".js")]);
  assert.match(html, /default-src 'none'; script-src ruvo:; style-src ruvo:; img-src ruvo: data:; font-src ruvo:; connect-src 'none'/);
});

test("scripts use no network, eval or inline markup", () => {
  for (const f of all.filter((x) => x.endsWith(".js"))) {
    const src = read(f);
    for (const bad of [/\bfetch\s*\(/, /XMLHttpRequest/, /\bWebSocket\b/, /\bEventSource\b/, /\beval\s*\(/, /new\s+Function\b/, /\.innerHTML\s*=/, /\.outerHTML\s*=/,
      /insertAdjacentHTML/, /document\.write/, /setAttribute\(\s*["']style["']/, /setTimeout\(\s*["']/, /sendBeacon/, /import\(\s*["']https?:/]) {
      assert.doesNotMatch(src, bad, path.relative(WEB, f) + " " + bad);
    }
    for (const m of src.matchAll(/from\s+"([^"]+)"/g)) assert.match(m[1], /^\.\/[a-z]+\.js$/, path.relative(WEB, f) + " imports " + m[1]);
  }
});

test("style sheet and images reference only the app's own files", () => {
  const css = read(path.join(WEB, "app.css"));
  for (const m of css.matchAll(/url\(\s*"?([^")]+)"?\s*\)/g)) assert.match(m[1], /^fonts\/Inter-(Regular|Bold|Black)\.otf$/, m[1]);
  assert.doesNotMatch(css, /@import/);
  for (const f of all.filter((x) => x.endsWith(".svg"))) {
    const svg = read(f);
    assert.doesNotMatch(svg, /<script|\son[a-z]+=|href="http|style=/i, path.relative(WEB, f));
  }
  for (const m of [...read(path.join(WEB, "index.html")).matchAll(/src="(img\/[^"]+)"/g), ...all.filter((x) => x.endsWith(".js")).flatMap((f) => [...read(f).matchAll(/"(img\/[a-z-]+\.svg)"/g)])]) {
    assert.ok(fs.existsSync(path.join(WEB, m[1])), m[1] + " exists");
  }
});

test("static texts carry both languages", () => {
  const html = read(path.join(WEB, "index.html"));
  for (const m of html.matchAll(/data-i18n(?:-ph|-aria)?="([^"]*)"/g)) {
    const [ru, en] = m[1].split("|");
    assert.ok(ru && en !== undefined && en !== "", "both halves: " + m[1]);
  }
});
