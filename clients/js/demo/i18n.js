// The page's texts in the browser's language: the helper's own catalogs
// (po/*.po), exported to JSON at build time and served as i18n/<lang>.json.
// English, the source language, needs none. As in the helper, a text is a
// whole sentence whose {placeholders} are filled after translation:
//
//   await useLanguage(pickLanguage(navigator.languages));
//   tr("Login refused: {reason}", { reason });
//   translatePage(document);   // every [data-i18n] element, and its data-i18n-* attributes
//
// xgettext reads tr/trn here and in demo.js, and the data-i18n texts of
// index.html (po/check-catalogs.sh).

/** The languages with a catalog besides English. */
export const LANGUAGES = ["nl", "fr", "de"];

let catalog = { language: "en", plural: "n!=1", messages: {} };

/** The first of the browser's languages ("fr-BE", "nl") that has a catalog, else "en". */
export function pickLanguage(languages) {
  for (const tag of languages ?? []) {
    const primary = String(tag).toLowerCase().split(/[-_]/)[0];
    if (primary === "en" || LANGUAGES.includes(primary)) return primary;
  }
  return "en";
}

/** Loads the catalog of `language`; English (or a catalog that fails to load) uses the source texts. */
export async function useLanguage(language) {
  catalog = { language: "en", plural: "n!=1", messages: {} };
  if (!LANGUAGES.includes(language)) return "en";
  try {
    const res = await fetch(`i18n/${language}.json`, { cache: "no-store" });
    if (!res.ok) return "en";
    catalog = await res.json();
  } catch {
    return "en";
  }
  return catalog.language;
}

function fill(text, args) {
  return text.replace(/\{([A-Za-z_][A-Za-z0-9_]*)\}/g, (whole, name) => (name in args ? String(args[name]) : whole));
}

// The plural rules the catalogs name (the helper refuses any other).
function pluralIndex(n) {
  if (catalog.plural === "n>1") return n > 1 ? 1 : 0;
  if (catalog.plural === "0") return 0;
  return n !== 1 ? 1 : 0;
}

/** The translation of `msgid`, its {placeholders} filled from `args`. */
export function tr(msgid, args = {}) {
  return fill(catalog.messages[msgid]?.[0] || msgid, args);
}

/** The form for `n` ("{n}" is filled too). */
export function trn(singular, plural, n, args = {}) {
  const found = catalog.messages[singular]?.[pluralIndex(n)];
  return fill(found || (n !== 1 ? plural : singular), { ...args, n });
}

/**
 * Translates the page: each [data-i18n] element's text (its English text is
 * the msgid), and each attribute named in data-i18n-attrs ("alt value").
 */
export function translatePage(root) {
  root.documentElement.lang = catalog.language;
  for (const el of root.querySelectorAll("[data-i18n]")) {
    el.dataset.i18n ||= el.textContent.trim();
    el.textContent = tr(el.dataset.i18n);
  }
  for (const el of root.querySelectorAll("[data-i18n-attrs]")) {
    for (const name of el.dataset.i18nAttrs.split(" ")) {
      const key = `i18n${name[0].toUpperCase()}${name.slice(1)}`;
      el.dataset[key] ||= el.getAttribute(name);
      el.setAttribute(name, tr(el.dataset[key]));
    }
  }
}
