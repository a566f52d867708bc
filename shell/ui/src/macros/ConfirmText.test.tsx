import { describe, expect, it } from "vitest";
import { renderToStaticMarkup } from "react-dom/server";
import { I18nextProvider } from "react-i18next";
import { createI18n } from "../i18n";
import { ConfirmText } from "./MacrosScreen";

// Text as React writes it into HTML.
const esc = (s: string) =>
  s.replace(/&/g, "&amp;").replace(/</g, "&lt;").replace(/>/g, "&gt;").replace(/"/g, "&quot;").replace(/'/g, "&#x27;");

describe("confirmation texts", () => {
  it.each(["plain", "<img src=x onerror=alert(1)>", "a</s><s>b", "<0>zero</0>", "{{mod}}", "x &amp; y", "<strong>bold</strong>"])(
    "show the name %s exactly as stored",
    (name) => {
      const i18n = createI18n("en");
      const html = renderToStaticMarkup(
        <I18nextProvider i18n={i18n}>
          <ConfirmText i18nKey="macrosScreen.loopConfirm" name={name} mod="Ctrl" />
        </I18nextProvider>,
      );
      expect(html).toBe(`Loop <strong>${esc(name)}</strong>${esc("? You'll be taken back to the device screen first; press Ctrl+E to stop.")}`);
    },
  );
});
