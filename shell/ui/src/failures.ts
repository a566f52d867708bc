// Failures the user must act on. The back end names such a failure by its kind (the
// "kind" of a failed answer on the link); the console never reads a failure's words.
// Each kind names the one-line fix its toast shows, and such a toast stays until the
// user dismisses it.
export const ACTION_FIXES = {
  "receiver-missing": "fixes.receiverMissing",
  "scrcpy-server-missing": "fixes.scrcpyServerMissing",
  "no-secret-store": "fixes.noSecretStore",
} as const;

export type ActionKind = keyof typeof ACTION_FIXES;

/// Kinds a console controller switches on: the iPhone's Developer Mode dialog in
/// devices/connection.ts, the copilot panel's "not connected" state
/// (copilot/model.ts) and a cancelled copy, which is no failure to show
/// (files/model.ts, files/FileManager.tsx).
export const HANDLED_KINDS = ["developer-mode-off", "passcode-set", "not-connected", "cancelled"] as const;

/// Kinds the back end may name that the console shows as their text, as it shows
/// any failure: nothing in the console can help with them.
export const SHOWN_AS_TEXT = ["receiver-running", "service-missing", "device-error"] as const;

/// The kind a failed call carries, if any.
export function errorKind(e: unknown): string | null {
  const kind = typeof e === "object" && e !== null ? (e as { kind?: unknown }).kind : undefined;
  return typeof kind === "string" && kind !== "" ? kind : null;
}

/// The text key of the fix for a failure of `kind`; none for a failure that asks nothing.
export function fixFor(kind: string | null): (typeof ACTION_FIXES)[ActionKind] | null {
  if (kind === null || !Object.prototype.hasOwnProperty.call(ACTION_FIXES, kind)) return null;
  return ACTION_FIXES[kind as ActionKind];
}
