import { useEffect, useLayoutEffect, useState, useSyncExternalStore } from "react";
import { useTranslation } from "react-i18next";
import { toasts, type ToastStore } from "../toast";

/// Where the stack sits: its usual place at the bottom, or just above a text field
/// that has the focus, so no toast ever covers what the user types.
/// Besides a focused field, anything marked `data-toast-avoid` (a row that reports
/// how a copy ended) keeps the stack above it.
function liftFor(): number | null {
  const tops: number[] = [];
  const el = document.activeElement;
  if ((el instanceof HTMLInputElement || el instanceof HTMLTextAreaElement) && el.type !== "hidden") tops.push(el.getBoundingClientRect().top);
  for (const a of document.querySelectorAll("[data-toast-avoid]")) tops.push(a.getBoundingClientRect().top);
  // Only what sits in the lower part of the window is in the stack's way.
  const low = tops.filter((top) => top > window.innerHeight / 2);
  if (low.length === 0) return null;
  return Math.max(16, window.innerHeight - Math.min(...low) + 8);
}

function useLift(list: readonly unknown[]): number | null {
  const [lift, setLift] = useState<number | null>(null);
  useLayoutEffect(() => setLift(liftFor()), [list]);
  useEffect(() => {
    const measure = () => setLift(liftFor());
    // Focus moves after "focusout": the next field (or none) is known a moment later.
    const out = () => setTimeout(measure, 0);
    window.addEventListener("focusin", measure);
    window.addEventListener("focusout", out);
    window.addEventListener("resize", measure);
    return () => {
      window.removeEventListener("focusin", measure);
      window.removeEventListener("focusout", out);
      window.removeEventListener("resize", measure);
    };
  }, []);
  return lift;
}

/// The stack of toasts at the bottom centre, newest last. Messages are text only. A
/// toast with a fix stays until its close button (or the toast) is clicked.
export function Toaster({ store = toasts }: { store?: ToastStore }) {
  const { t } = useTranslation();
  const list = useSyncExternalStore(
    (fn) => store.subscribe(fn),
    () => store.list(),
  );
  const lift = useLift(list);
  return (
    <div className="toasts" role="status" aria-live="polite" style={lift !== null ? { bottom: lift } : undefined}>
      {list.map((toast) => (
        <div
          key={toast.id}
          className={`toast toast-${toast.type} ${toast.fix ? "toast-action" : ""}`}
          data-testid="toast"
          onClick={() => store.dismiss(toast.id)}
        >
          <span className="toast-message">{toast.message}</span>
          {toast.fix && (
            <>
              <span className="toast-fix" data-testid="toast-fix">
                {toast.fix}
              </span>
              <button
                className="toast-close"
                data-testid="toast-close"
                aria-label={t("fixes.dismiss")}
                title={t("fixes.dismiss")}
                onClick={(e) => {
                  e.stopPropagation();
                  store.dismiss(toast.id);
                }}
              >
                ×
              </button>
            </>
          )}
        </div>
      ))}
    </div>
  );
}
