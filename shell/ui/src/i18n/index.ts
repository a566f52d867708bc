// The console's languages: English (the fallback) and Chinese.
import i18next, { type i18n } from "i18next";
import { initReactI18next } from "react-i18next";
import { en } from "./en";
import { zh } from "./zh";
import { STORAGE_KEYS, type KeyValueStore } from "../settings/store";

export type Language = "en" | "zh";

export const LANGUAGES: readonly { value: Language; label: string }[] = [
  { value: "en", label: "English" },
  { value: "zh", label: "简体中文" },
];

export const TABLES = { en, zh } as const;

/// The stored language when it is one of ours; else Chinese for a Chinese system
/// language; else English.
export function initialLanguage(stored: string | null, systemLanguage: string | undefined): Language {
  if (stored === "en" || stored === "zh") return stored;
  return (systemLanguage ?? "").toLowerCase().startsWith("zh") ? "zh" : "en";
}

export function createI18n(lang: Language): i18n {
  const instance = i18next.createInstance();
  void instance.use(initReactI18next).init({
    resources: { en: { translation: en }, zh: { translation: zh } },
    lng: lang,
    fallbackLng: "en",
    // React renders every text as text, so nothing is escaped twice; placeholders
    // are filled as given.
    interpolation: { escapeValue: false },
    returnNull: false,
    initAsync: false,
  });
  return instance;
}

/// Stores the choice and switches at once.
export function chooseLanguage(instance: i18n, store: KeyValueStore, lang: Language) {
  store.setItem(STORAGE_KEYS.language, lang);
  void instance.changeLanguage(lang);
}

/// Every key of a table as dotted paths.
export function flatKeys(table: object, prefix = ""): string[] {
  const out: string[] = [];
  for (const [k, v] of Object.entries(table)) {
    const key = prefix ? `${prefix}.${k}` : k;
    if (v && typeof v === "object") out.push(...flatKeys(v, key));
    else out.push(key);
  }
  return out;
}
