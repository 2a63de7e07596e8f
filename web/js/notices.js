// Licence notices: the document split into collapsible sections with a search field.

import { t, $, el, tryCall } from "./core.js";

const RULE = /^={10,}\s*$/;

// Sections at a title framed above and below by lines of ten or more "=", and at lines
// beginning with "--- "; text before the first title belongs to the product's section.
export function splitNotices(text, product = "Ruvo VPN") {
  const lines = String(text ?? "").replace(/\r\n/g, "\n").split("\n");
  const out = [];
  let cur = { title: product, lines: [] };
  let framed = ""; // the last framed title: a "--- " part is named after its component
  const push = () => { const body = cur.lines.join("\n").trim(); if (body || cur !== out[0]) out.push({ title: cur.title, text: body }); };
  for (let i = 0; i < lines.length; i++) {
    const l = lines[i];
    if (RULE.test(l) && i + 2 < lines.length && RULE.test(lines[i + 2]) && lines[i + 1].trim() && !RULE.test(lines[i + 1])) {
      push();
      framed = lines[i + 1].trim();
      cur = { title: framed, lines: [] };
      i += 2;
      continue;
    }
    if (l.startsWith("--- ")) {
      push();
      const name = l.slice(4).replace(/\s*-{3,}\s*$/, "").trim() || l.trim();
      cur = { title: framed ? framed + " — " + name : name, lines: [] };
      continue;
    }
    cur.lines.push(l);
  }
  push();
  return out.filter((s, i) => i > 0 || s.text);
}

export function filterSections(sections, q) {
  const s = String(q || "").trim().toLowerCase();
  if (!s) return sections;
  return sections.filter((x) => x.title.toLowerCase().includes(s) || x.text.toLowerCase().includes(s));
}

let sections = null;

export async function openNotices() {
  const body = $("#notices-body");
  if (!sections) {
    body.replaceChildren(el("p.empty", { text: t("Загружаем…", "Loading…") }));
    const [text, err] = await tryCall("ThirdPartyNotices");
    if (err !== null || typeof text !== "string") {
      body.replaceChildren(el("p.empty", { text: t("Не удалось загрузить текст лицензий.", "Could not load the licence texts.") }));
      return;
    }
    sections = splitNotices(text);
  }
  const search = el("input.field", { type: "search", placeholder: t("Поиск", "Search") });
  const list = el("div.notices");
  const paint = () => {
    list.replaceChildren(...filterSections(sections, search.value).map((s) => {
      const d = el("details.notice", null, el("summary", { text: s.title }));
      // The text goes in only when opened: some licences are long.
      d.addEventListener("toggle", () => { if (d.open && d.children.length < 2) d.appendChild(el("pre", { text: s.text })); });
      return d;
    }));
  };
  search.addEventListener("input", paint);
  body.replaceChildren(search, list);
  paint();
}
