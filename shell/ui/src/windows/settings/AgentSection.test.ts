import { describe, expect, it } from "vitest";
import { agentLine } from "./AgentSection";

describe("the agent endpoint's line", () => {
  it.each([
    [false, 7070, true, { key: "settings.agentOff" }],
    [true, null, null, { key: "settings.agentBadPort" }],
    [true, 7070, null, { key: "settings.agentChecking" }],
    [true, 7070, true, { key: "settings.agentRunning", address: "http://127.0.0.1:7070/mcp" }],
    [true, 7071, false, { key: "settings.agentNotRunning", port: 7071 }],
  ] as const)("enabled %s, port %s, running %s", (enabled, port, running, want) => {
    expect(agentLine(enabled, port, running)).toEqual(want);
  });
});
