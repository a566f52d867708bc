// "Location": a position to simulate on the phone of the live session, and the map.
import { useEffect, useMemo, useState, useSyncExternalStore } from "react";
import { useTranslation } from "react-i18next";
import type { Shell } from "../../shell";
import type { KeyValueStore } from "../../settings/store";
import { LocationPicker, mapProvider, statusLine } from "../../settings/location";
import { Section } from "../../components/ui";
import { showToast } from "../../toast";

export function LocationSection({ shell, store }: { shell: Shell; store: KeyValueStore }) {
  const { t, i18n } = useTranslation();
  const picker = useMemo(
    () => new LocationPicker({ shell, store, toast: (m, type) => void showToast(m, type), t: (k, v) => i18n.t(k, v) }),
    [shell, store, i18n],
  );
  const s = useSyncExternalStore(
    (fn) => picker.subscribe(fn),
    () => picker.current,
  );
  // While open, the phone's state is read again whenever the window comes back to the
  // front: a phone may have been connected or unplugged in the main window meanwhile.
  const [open, setOpen] = useState(false);
  useEffect(() => {
    if (!open) return;
    void picker.refresh();
    const again = () => void picker.refresh();
    window.addEventListener("focus", again);
    return () => window.removeEventListener("focus", again);
  }, [open, picker]);
  const line = statusLine(s.status);
  const invalid = s.position === null;
  const provider = mapProvider(i18n.language);

  return (
    <Section
      title={t("settings.locationSection")}
      defaultOpen={false}
      testId="location-section"
      onOpenChange={setOpen}
    >
      <div className="hint">{t("settings.locationDesc")}</div>
      <div className="location-fields">
        <label>
          <span className="hint">{t("settings.locationLat")}</span>
          <input
            className="text-input"
            inputMode="decimal"
            value={s.latText}
            aria-invalid={invalid || undefined}
            data-testid="location-lat"
            onChange={(e) => picker.edit("lat", e.target.value)}
          />
        </label>
        <label>
          <span className="hint">{t("settings.locationLon")}</span>
          <input
            className="text-input"
            inputMode="decimal"
            value={s.lonText}
            aria-invalid={invalid || undefined}
            data-testid="location-lon"
            onChange={(e) => picker.edit("lon", e.target.value)}
          />
        </label>
      </div>
      {invalid && (
        <div className="hint field-error" data-testid="location-invalid">
          {t("settings.locationInvalid")}
        </div>
      )}
      <div className="button-row wrap">
        <button className="choice" data-testid="location-send" disabled={invalid || s.busy} onClick={() => void picker.send()}>
          {t("settings.locationSend")}
        </button>
        <button className="choice" data-testid="location-stop" disabled={s.busy} onClick={() => void picker.stop()}>
          {t("settings.locationStop")}
        </button>
        <button
          className="text-button"
          data-testid="location-map"
          disabled={invalid}
          onClick={() => void picker.openMap(i18n.language)}
        >
          {t(provider === "tencent" ? "settings.locationOpenTencent" : "settings.locationOpenGoogle")}
        </button>
      </div>
      {line && (
        <div className="hint" data-testid="location-status" data-kind={s.status.kind}>
          {t(line.key, line.vars)}
        </div>
      )}
    </Section>
  );
}
