import { describe, expect, it } from "vitest";
import { renderToStaticMarkup } from "react-dom/server";
import { I18nextProvider, Trans } from "react-i18next";
import { createI18n, flatKeys, initialLanguage } from "./index";
import { en } from "./en";
import { zh } from "./zh";

describe("texts", () => {
  it("have the same keys in both languages", () => {
    expect(flatKeys(zh).sort()).toEqual(flatKeys(en).sort());
  });

  it("have no empty text", () => {
    for (const table of [en, zh]) {
      for (const key of flatKeys(table)) {
        const v = key.split(".").reduce<unknown>((o, k) => (o as Record<string, unknown>)[k], table);
        expect(typeof v === "string" && v.length > 0, key).toBe(true);
      }
    }
  });

  it("choose plurals by count and fill placeholders as given", () => {
    const i18n = createI18n("en");
    expect(i18n.t("welcome.devices", { count: 1 })).toBe("1 device found");
    expect(i18n.t("welcome.devices", { count: 3 })).toBe("3 devices found");
    expect(i18n.t("toasts.failedToConnect", { error: "<b>&</b>" })).toBe("Failed to connect: <b>&</b>");
  });

  it("fall back to English for a missing text", () => {
    const i18n = createI18n("zh");
    i18n.addResource("en", "translation", "only.english", "Only English");
    expect(i18n.t("only.english")).toBe("Only English");
    expect(i18n.t("common.settings")).toBe("设置");
  });

  it("show <s> parts in bold and device text as text", () => {
    const i18n = createI18n("en");
    const html = renderToStaticMarkup(
      <I18nextProvider i18n={i18n}>
        <Trans i18nKey="macrosScreen.playConfirm" values={{ name: "<img src=x onerror=alert(1)>" }} components={{ s: <strong /> }} />
      </I18nextProvider>,
    );
    expect(html).toContain("<strong>&lt;img src=x onerror=alert(1)&gt;</strong>");
    expect(html).not.toContain("<img");
  });
});

describe("the language at start", () => {
  it.each([
    ["en", "zh-CN", "en"],
    ["zh", "en-US", "zh"],
    [null, "zh-TW", "zh"],
    [null, "ZH", "zh"],
    [null, "en-GB", "en"],
    ["fr", "fr-FR", "en"],
    [null, undefined, "en"],
  ])("stored %s with system %s gives %s", (stored, system, want) => {
    expect(initialLanguage(stored, system)).toBe(want);
  });
});
