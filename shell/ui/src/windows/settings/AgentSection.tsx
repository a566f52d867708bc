// What the settings window shows of the agent endpoint and of updates: whether the
// MCP server runs and where, or why not; and whether this build can update itself.
import { useEffect, useState } from "react";
import { useTranslation } from "react-i18next";
import type { Shell } from "../../shell";
import { mcpEnabled, mcpPort, type KeyValueStore } from "../../settings/store";

export type AgentLine =
  | { key: "settings.agentChecking" }
  | { key: "settings.agentOff" }
  | { key: "settings.agentBadPort" }
  | { key: "settings.agentRunning"; address: string }
  | { key: "settings.agentNotRunning"; port: number };

/// The endpoint's line from the stored choice and the server's answer (none yet).
export function agentLine(enabled: boolean, port: number | null, running: boolean | null): AgentLine {
  if (!enabled) return { key: "settings.agentOff" };
  if (port === null) return { key: "settings.agentBadPort" };
  if (running === null) return { key: "settings.agentChecking" };
  return running ? { key: "settings.agentRunning", address: `http://127.0.0.1:${port}/mcp` } : { key: "settings.agentNotRunning", port };
}

export function AgentSection({ shell, store }: { shell: Shell; store: KeyValueStore }) {
  const { t } = useTranslation();
  const [running, setRunning] = useState<boolean | null>(null);
  const [updates, setUpdates] = useState<boolean | null>(null);
  useEffect(() => {
    let gone = false;
    // The main window starts the server right after its own start: ask again shortly.
    const ask = () =>
      shell
        .invoke<boolean>("get_mcp_status")
        .then((v) => !gone && setRunning(v === true))
        .catch(() => !gone && setRunning(false));
    void ask();
    const h = setInterval(() => void ask(), 3000);
    shell
      .windowOp<{ configured?: unknown }>("update_status")
      .then((s) => !gone && setUpdates(!(s && s.configured === false)))
      .catch(() => {});
    return () => {
      gone = true;
      clearInterval(h);
    };
  }, [shell]);
  const line = agentLine(mcpEnabled(store), mcpPort(store), running);
  const { key, ...values } = line;
  return (
    <>
      <div className="settings-group" data-testid="agent-section">
        <div className="group-title">{t("settings.agentSection")}</div>
        <div className="hint selectable" data-testid="agent-status" data-state={key.replace("settings.agent", "").toLowerCase()}>
          {t(key, values)}
        </div>
      </div>
      <div className="settings-group" data-testid="updates-section">
        <div className="group-title">{t("settings.updatesSection")}</div>
        {updates !== null && (
          <div className="hint" data-testid="updates-status">
            {updates ? t("settings.updatesConfigured") : t("settings.updatesNotConfigured")}
          </div>
        )}
      </div>
    </>
  );
}
