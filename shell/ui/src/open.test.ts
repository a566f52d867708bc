import { describe, expect, it } from "vitest";
import { addressOf, backLabel, followAnswer, type Opener } from "./open";

function opener(automated: boolean) {
  const seen: string[][] = [];
  const o: Opener = { automated, current: "main", openTab: (u) => seen.push(["tab", u]), go: (u) => seen.push(["go", u]) };
  return { o, seen };
}

describe("addresses a command answers", () => {
  it.each([
    [{ url: "https://example.org/a" }, "https://example.org/a"],
    [{ url: "HTTP://example.org" }, "HTTP://example.org"],
    [{ url: "/?window=settings" }, "/?window=settings"],
    [{ url: "javascript:alert(1)" }, null],
    [{ url: "file:///etc/passwd" }, null],
    [{ url: "//evil.example/?window=x" }, null],
    [{ url: "/?window=settings&x=1" }, null],
    [null, null],
    ["https://example.org", null],
  ])("%j gives %s", (answer, want) => {
    expect(addressOf(answer)).toBe(want);
  });

  it("opens links in a tab, and a window in place only for an automated browser", () => {
    const people = opener(false);
    expect(followAnswer({ url: "/?window=settings" }, "main", people.o)).toBe(true);
    expect(followAnswer({ url: "https://example.org" }, "main", people.o)).toBe(true);
    expect(followAnswer(null, "main", people.o)).toBe(false);
    expect(people.seen).toEqual([
      ["tab", "/?window=settings"],
      ["tab", "https://example.org"],
    ]);
    const robot = opener(true);
    followAnswer({ url: "/?window=file-manager" }, "main", robot.o);
    followAnswer({ url: "https://example.org" }, "main", robot.o);
    expect(robot.seen).toEqual([
      ["go", "/?window=file-manager&back=main"],
      ["tab", "https://example.org"],
    ]);
    expect(backLabel("?window=file-manager&back=main")).toBe("main");
    expect(backLabel("?window=file-manager&back=%3Cx%3E")).toBeNull();
    expect(backLabel("?window=settings")).toBeNull();
  });
});
