// The welcome screen: the device list with its Wi-Fi actions and nicknames.
import { useEffect, useState } from "react";
import { Trans, useTranslation } from "react-i18next";
import { errorText, type Shell } from "../shell";
import type { Connection, ConnectionState } from "../devices/connection";
import {
  deviceId,
  displayName,
  isWifiSerial,
  majorVersion,
  shortSerial,
  wifiAddress,
  type AndroidDevice,
  type PlatformDevice,
} from "../devices/devices";
import { readNickname, writeNickname, type KeyValueStore } from "../settings/store";
import { showToast } from "../toast";
import { Dialog } from "../components/ui";
import { PhoneIcon } from "../components/icons";
import { followAnswer } from "../open";

interface Props {
  shell: Shell;
  store: KeyValueStore;
  conn: Connection;
  state: ConnectionState;
  version: string | null;
}

export function WelcomeScreen({ shell, store, conn, state, version }: Props) {
  const { t, i18n } = useTranslation();
  const [renaming, setRenaming] = useState<string | null>(null);
  const [menu, setMenu] = useState<{ device: PlatformDevice; x: number; y: number } | null>(null);
  const [wifiBusy, setWifiBusy] = useState<string | null>(null);
  const [, setNickVersion] = useState(0);
  const [wifiOpen, setWifiOpen] = useState(false);
  const [address, setAddress] = useState("");
  const [connectingIp, setConnectingIp] = useState(false);
  const [contactOpen, setContactOpen] = useState(false);

  useEffect(() => {
    if (!menu) return;
    const close = () => setMenu(null);
    window.addEventListener("pointerdown", close);
    return () => window.removeEventListener("pointerdown", close);
  }, [menu]);

  // The link commands; a shell without a display answers the address instead.
  const call = (cmd: string, args: Record<string, unknown> = {}) =>
    shell.invoke(cmd, args).then(
      (answer) => void followAnswer(answer, shell.windowLabel),
      (e) => void showToast(errorText(e)),
    );

  const rename = (id: string, text: string) => {
    writeNickname(store, id, text);
    setNickVersion((n) => n + 1);
    setRenaming(null);
  };

  const toggleWifi = async (d: AndroidDevice) => {
    const name = displayName(d, store);
    setWifiBusy(d.serial);
    try {
      if (isWifiSerial(d.serial)) {
        await shell.invoke("wifi_disconnect", { address: d.serial });
        showToast(t("welcome.wifiDisconnected", { name }), "info");
      } else if (d.wifi_available) {
        const ip = await shell.invoke<string | null>("get_device_ip", { serial: d.serial });
        if (ip) {
          await shell.invoke("wifi_disconnect", { address: `${ip}:5555` });
          showToast(t("welcome.wifiDisconnected", { name }), "info");
        }
      } else {
        const addr = await shell.invoke<string>("wifi_enable", { serial: d.serial });
        showToast(t("welcome.nowAvailableAt", { name, address: addr }), "info");
      }
      await conn.refreshDevices();
    } catch (e) {
      showToast(errorText(e));
    } finally {
      setWifiBusy(null);
    }
  };

  const connectByIp = async () => {
    if (connectingIp || address.trim() === "") return;
    setConnectingIp(true);
    try {
      await shell.invoke("wifi_connect", { address: wifiAddress(address) });
      showToast(t("welcome.wifiConnected"), "info");
      setAddress("");
      setWifiOpen(false);
      await conn.refreshDevices();
    } catch (e) {
      // The command's text already says that the connect failed and to what.
      showToast(errorText(e));
    } finally {
      setConnectingIp(false);
    }
  };

  const copyId = (d: PlatformDevice) => {
    void navigator.clipboard?.writeText(deviceId(d)).catch(() => {});
    showToast(t(d.platform === "ios" ? "welcome.udidCopied" : "welcome.serialCopied"), "info");
  };

  const count = state.devices.length;
  const adbMissing = state.adbStatus && state.adbStatus.available === false;
  const langPath = i18n.language.startsWith("en") ? "en" : "zh";

  return (
    <main className="welcome" data-testid="welcome">
      <img className="logo" src="./logo.svg" alt="" />
      <h1>{t("common.appName")}</h1>
      <p className="tagline">{t("welcome.tagline")}</p>

      <div className="device-header">
        <span data-testid="device-count">
          {count > 0 ? t("welcome.devices", { count }) : state.searched ? t("welcome.noneFound") : t("welcome.searching")}
        </span>
        <button className="text-button" data-testid="refresh" onClick={() => void conn.refreshDevices()}>
          {t("common.refresh")}
        </button>
      </div>

      {count === 0 &&
        state.searched &&
        (adbMissing ? (
          <div className="empty-list" data-testid="no-adb">
            <p className="hint">{t("welcome.noAdb")}</p>
            {state.adbStatus?.error && <p className="hint error-text">{String(state.adbStatus.error)}</p>}
            <div className="button-row">
              <button className="link-button" onClick={() => void call("open_platform_tools")}>
                {t("welcome.getPlatformTools")} →
              </button>
              <button className="text-button" onClick={() => void conn.checkAdb()}>
                {t("welcome.recheck")}
              </button>
            </div>
          </div>
        ) : (
          <div className="empty-list" data-testid="no-devices">
            <p className="hint">{t("welcome.noDevices")}</p>
            <ul className="checklist" data-testid="device-checklist">
              <li>{t("welcome.checkUsbDebugging")}</li>
              <li>{t("welcome.checkCable")}</li>
              <li>{t("welcome.checkAdbDevices")}</li>
              <li>{t("welcome.checkIphone")}</li>
            </ul>
            <button className="link-button" onClick={() => void call("open_homepage")}>
              {t("welcome.tutorial")} →
            </button>
          </div>
        ))}

      <ul className="device-list">
        {state.devices.map((d) => {
          const id = deviceId(d);
          const name = displayName(d, store);
          const busy = state.connectingSerial === id;
          const major = d.platform === "ios" ? majorVersion(d.ios_version) : null;
          return (
            <li
              key={`${d.platform}:${id}`}
              className={`device-row ${busy ? "busy" : ""}`}
              data-testid="device-row"
              onClick={() => renaming !== id && conn.clickDevice(d)}
              onContextMenu={(e) => {
                e.preventDefault();
                setMenu({ device: d, x: e.clientX, y: e.clientY });
              }}
            >
              <span className="device-icon">
                <PhoneIcon apple={d.platform === "ios"} />
              </span>
              <div className="device-text">
                {renaming === id ? (
                  <input
                    className="rename-input"
                    autoFocus
                    defaultValue={name}
                    onClick={(e) => e.stopPropagation()}
                    onBlur={(e) => rename(id, e.currentTarget.value)}
                    onKeyDown={(e) => {
                      if (e.key === "Enter") rename(id, e.currentTarget.value);
                      if (e.key === "Escape") setRenaming(null);
                    }}
                  />
                ) : (
                  <div
                    className="device-name"
                    data-hint={t("welcome.doubleClickRename")}
                    onDoubleClick={(e) => {
                      e.stopPropagation();
                      setRenaming(id);
                    }}
                  >
                    {name}
                  </div>
                )}
                {d.platform === "ios" ? (
                  <div className="device-sub">
                    <span>iOS {d.ios_version}</span>
                    {d.connection_type === "network" && (
                      <span className="badge" title={d.network_ip ? t("welcome.wifiWithIp", { ip: d.network_ip }) : t("welcome.wifi")}>
                        {t("welcome.wifi")}
                      </span>
                    )}
                    {d.connection_type === "usb" && <span className="badge">{t("welcome.usb")}</span>}
                    {!d.paired && <div className="hint warn">{t("welcome.notTrusted")}</div>}
                    <div className="hint">{t("welcome.iosUsbHint")}</div>
                    {major !== null && major < 27 && (
                      <div className="hint">
                        {t("welcome.ios27Hint")}{" "}
                        <button
                          className="link-button"
                          onClick={(e) => {
                            e.stopPropagation();
                            void call("open_homepage", { path: `${langPath}/hardware` });
                          }}
                        >
                          {t("welcome.buyDongle")}
                        </button>
                      </div>
                    )}
                  </div>
                ) : (
                  <div className="device-sub">{shortSerial(d.serial)}</div>
                )}
              </div>
              {busy ? (
                <span className="spinner" aria-label="…" />
              ) : (
                d.platform === "android" && (
                  <button
                    className={`wifi-toggle ${isWifiSerial(d.serial) || d.wifi_available ? "on" : ""}`}
                    title={isWifiSerial(d.serial) ? t("welcome.disableWifi") : t("welcome.enableWifi")}
                    disabled={wifiBusy === d.serial}
                    onClick={(e) => {
                      e.stopPropagation();
                      void toggleWifi(d);
                    }}
                  >
                    {wifiBusy === d.serial ? <span className="spinner" /> : "Wi-Fi"}
                  </button>
                )
              )}
            </li>
          );
        })}
      </ul>

      {menu && (
        <div className="context-menu" style={{ left: menu.x, top: menu.y }} onPointerDown={(e) => e.stopPropagation()}>
          <button onClick={() => (setMenu(null), conn.clickDevice(menu.device))}>{t("common.connect")}</button>
          <button onClick={() => (setMenu(null), setRenaming(deviceId(menu.device)))}>{t("common.rename")}</button>
          {readNickname(store, deviceId(menu.device)) !== null && (
            <button onClick={() => (setMenu(null), rename(deviceId(menu.device), ""))}>{t("welcome.resetName")}</button>
          )}
          {menu.device.platform === "android" && (
            <button onClick={() => (setMenu(null), void toggleWifi(menu.device as AndroidDevice))}>
              {isWifiSerial((menu.device as AndroidDevice).serial) ? t("welcome.disableWifi") : t("welcome.enableWifi")}
            </button>
          )}
          <hr />
          <button onClick={() => (setMenu(null), copyId(menu.device))}>
            {menu.device.platform === "ios" ? t("welcome.copyUdid") : t("welcome.copySerial")}
          </button>
        </div>
      )}

      <footer className="welcome-footer">
        {version && <span>v{version}</span>}
        <button className="link-button" onClick={() => void call("open_homepage")}>
          {t("welcome.website")}
        </button>
        <button
          className="link-button"
          data-testid="contact"
          onClick={() => (i18n.language.startsWith("zh") ? setContactOpen(true) : void call("open_x_account"))}
        >
          {t("welcome.contact")}
        </button>
      </footer>

      <Dialog open={contactOpen} onOpenChange={setContactOpen} title={t("welcome.contact")} className="contact-dialog">
        <img className="contact-code" src="./contact-wechat.svg" alt={t("welcome.contactWechatAlt")} data-testid="contact-code" />
        <p className="contact-lines">{t("welcome.contactWechat")}</p>
      </Dialog>

      <WifiDialogHost open={wifiOpen} setOpen={setWifiOpen} address={address} setAddress={setAddress} busy={connectingIp} connect={connectByIp} />
    </main>
  );
}

/// The "Connect by IP" dialog; the title bar's button opens it through `openWifiDialog`.
let openWifi: (() => void) | null = null;
export function openWifiDialog() {
  openWifi?.();
}

function WifiDialogHost(props: {
  open: boolean;
  setOpen: (v: boolean) => void;
  address: string;
  setAddress: (v: string) => void;
  busy: boolean;
  connect: () => void;
}) {
  const { t } = useTranslation();
  useEffect(() => {
    openWifi = () => props.setOpen(true);
    return () => {
      openWifi = null;
    };
  });
  return (
    <Dialog
      open={props.open}
      onOpenChange={props.setOpen}
      title={t("welcome.connectByIp")}
      footer={
        <button className="primary" disabled={props.busy || props.address.trim() === ""} onClick={props.connect}>
          {t("common.connect")}
        </button>
      }
    >
      <p className="hint">
        <Trans i18nKey="welcome.ipHint" components={{ s: <strong /> }} />
      </p>
      <input
        className="text-input"
        placeholder="192.168.1.100"
        value={props.address}
        onChange={(e) => props.setAddress(e.target.value)}
        onKeyDown={(e) => e.key === "Enter" && props.connect()}
      />
    </Dialog>
  );
}
