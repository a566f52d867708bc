import { afterEach, describe, expect, it, vi } from "vitest";
import { ToastStore } from "./toast";

afterEach(() => vi.useRealTimers());

describe("toasts", () => {
  it("count ids from 1, error and 4000 ms by default, newest last", () => {
    vi.useFakeTimers();
    const s = new ToastStore();
    expect(s.show("first")).toBe(1);
    expect(s.show("second", "info")).toBe(2);
    expect(s.list()).toEqual([
      { id: 1, message: "first", type: "error" },
      { id: 2, message: "second", type: "info" },
    ]);
    vi.advanceTimersByTime(3999);
    expect(s.list()).toHaveLength(2);
    vi.advanceTimersByTime(1);
    expect(s.list()).toEqual([]);
  });

  it("keep a toast of duration 0 until it is dismissed", () => {
    vi.useFakeTimers();
    const s = new ToastStore();
    const id = s.show("sticky", "info", 0);
    vi.advanceTimersByTime(600_000);
    expect(s.has(id)).toBe(true);
    s.dismiss(id);
    expect(s.has(id)).toBe(false);
  });

  it("update the message and, when given, the type", () => {
    const s = new ToastStore();
    const id = s.show("downloading", "info", 0);
    s.update(id, "50%");
    expect(s.list()[0]).toEqual({ id, message: "50%", type: "info" });
    s.update(id, "failed", "error");
    expect(s.list()[0]).toEqual({ id, message: "failed", type: "error" });
    s.update(99, "nobody");
    expect(s.list()).toHaveLength(1);
  });

  it("tell subscribers about every change", () => {
    const s = new ToastStore();
    let n = 0;
    s.subscribe(() => n++);
    const id = s.show("x");
    s.update(id, "y");
    s.dismiss(id);
    s.dismiss(id);
    expect(n).toBe(3);
  });
});
