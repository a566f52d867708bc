import { describe, expect, it } from "vitest";
import { resolveTheme, THEME_CYCLE, THEME_LABEL_KEY } from "./theme";
import { createI18n } from "./i18n";

describe("theme", () => {
  it("resolves auto from the system and keeps explicit choices", () => {
    expect(resolveTheme("auto", true)).toBe("dark");
    expect(resolveTheme("auto", false)).toBe("light");
    expect(resolveTheme("light", true)).toBe("light");
    expect(resolveTheme("dark", false)).toBe("dark");
  });

  it("cycles light, dark, auto with their tooltips", () => {
    const i18n = createI18n("en");
    let p: keyof typeof THEME_CYCLE = "light";
    const seen: string[] = [];
    for (let i = 0; i < 4; i++) {
      seen.push(`${p}:${i18n.t(THEME_LABEL_KEY[p])}`);
      p = THEME_CYCLE[p];
    }
    expect(seen).toEqual(["light:Light", "dark:Dark", "auto:System", "light:Light"]);
  });
});
