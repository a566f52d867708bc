import { useSyncExternalStore } from "react";
import { toasts, type ToastStore } from "../toast";

/// The stack of toasts at the bottom centre, newest last. Messages are text only.
export function Toaster({ store = toasts }: { store?: ToastStore }) {
  const list = useSyncExternalStore(
    (fn) => store.subscribe(fn),
    () => store.list(),
  );
  return (
    <div className="toasts" role="status" aria-live="polite">
      {list.map((t) => (
        <div key={t.id} className={`toast toast-${t.type}`} data-testid="toast" onClick={() => store.dismiss(t.id)}>
          {t.message}
        </div>
      ))}
    </div>
  );
}
