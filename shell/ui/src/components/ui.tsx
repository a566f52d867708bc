// The console's small component set over Radix UI primitives and cmdk.
import * as RDialog from "@radix-ui/react-dialog";
import * as RSelect from "@radix-ui/react-select";
import * as RSwitch from "@radix-ui/react-switch";
import * as RSlider from "@radix-ui/react-slider";
import * as RCollapsible from "@radix-ui/react-collapsible";
import { Command } from "cmdk";
import { Fragment, useEffect, useRef, useState, type ReactNode } from "react";

export function Dialog(props: {
  open: boolean;
  onOpenChange: (open: boolean) => void;
  title: ReactNode;
  children?: ReactNode;
  footer?: ReactNode;
  className?: string;
}) {
  return (
    <RDialog.Root open={props.open} onOpenChange={props.onOpenChange}>
      <RDialog.Portal>
        <RDialog.Overlay className="dialog-overlay" />
        <RDialog.Content className={`dialog ${props.className ?? ""}`} aria-describedby={undefined}>
          <RDialog.Title className="dialog-title">{props.title}</RDialog.Title>
          <div className="dialog-body">{props.children}</div>
          {props.footer && <div className="dialog-footer">{props.footer}</div>}
        </RDialog.Content>
      </RDialog.Portal>
    </RDialog.Root>
  );
}

export interface Choice<T extends string> {
  value: T;
  label: ReactNode;
  disabled?: boolean;
}

export function Select<T extends string>(props: {
  value: T;
  choices: readonly Choice<T>[];
  onChange: (v: T) => void;
  disabled?: boolean;
  label?: string;
  testId?: string;
}) {
  return (
    <RSelect.Root value={props.value} onValueChange={(v) => props.onChange(v as T)} disabled={props.disabled}>
      <RSelect.Trigger className="select-trigger" aria-label={props.label} data-testid={props.testId}>
        <RSelect.Value />
        <RSelect.Icon className="select-icon">▾</RSelect.Icon>
      </RSelect.Trigger>
      <RSelect.Portal>
        <RSelect.Content className="select-content" position="popper" sideOffset={4}>
          <RSelect.Viewport>
            {props.choices.map((c) => (
              <RSelect.Item key={c.value} value={c.value} disabled={c.disabled} className="select-item">
                <RSelect.ItemText>{c.label}</RSelect.ItemText>
              </RSelect.Item>
            ))}
          </RSelect.Viewport>
        </RSelect.Content>
      </RSelect.Portal>
    </RSelect.Root>
  );
}

export function Switch(props: {
  checked: boolean;
  onChange: (v: boolean) => void;
  disabled?: boolean;
  label?: string;
  testId?: string;
}) {
  return (
    <RSwitch.Root
      className="switch"
      checked={props.checked}
      onCheckedChange={props.onChange}
      disabled={props.disabled}
      aria-label={props.label}
      data-testid={props.testId}
    >
      <RSwitch.Thumb className="switch-thumb" />
    </RSwitch.Root>
  );
}

export function Slider(props: {
  value: number;
  min: number;
  max: number;
  step: number;
  onChange: (v: number) => void;
  disabled?: boolean;
  label?: string;
  testId?: string;
}) {
  return (
    <RSlider.Root
      className="slider"
      value={[props.value]}
      min={props.min}
      max={props.max}
      step={props.step}
      disabled={props.disabled}
      onValueChange={(v) => props.onChange(v[0])}
      data-testid={props.testId}
    >
      <RSlider.Track className="slider-track">
        <RSlider.Range className="slider-range" />
      </RSlider.Track>
      <RSlider.Thumb className="slider-thumb" aria-label={props.label} />
    </RSlider.Root>
  );
}

export function Section(props: {
  title: ReactNode;
  defaultOpen?: boolean;
  children: ReactNode;
  testId?: string;
  onOpenChange?: (open: boolean) => void;
}) {
  return (
    <RCollapsible.Root
      className="section"
      defaultOpen={props.defaultOpen ?? true}
      onOpenChange={props.onOpenChange}
      data-testid={props.testId}
    >
      <RCollapsible.Trigger className="section-trigger">
        <span>{props.title}</span>
        <span className="section-chevron">▾</span>
      </RCollapsible.Trigger>
      <RCollapsible.Content className="section-content">{props.children}</RCollapsible.Content>
    </RCollapsible.Root>
  );
}

export interface CommandItem {
  id: string;
  label: string;
  keys?: string[];
  section: string;
}

/// A filterable list of commands grouped by section, in the order of each section's
/// first command.
export function CommandList(props: {
  items: readonly CommandItem[];
  sections: Record<string, string>;
  placeholder: string;
  empty: string;
  onChoose: (id: string) => void;
}) {
  const order: string[] = [];
  for (const it of props.items) if (!order.includes(it.section)) order.push(it.section);
  return (
    <Command className="command-list" label={props.placeholder}>
      <Command.Input className="command-input" placeholder={props.placeholder} autoFocus />
      <Command.List>
        <Command.Empty className="command-empty">{props.empty}</Command.Empty>
        {order.map((section) => (
          <Command.Group key={section} heading={props.sections[section] ?? section}>
            {props.items
              .filter((it) => it.section === section)
              .map((it) => (
                <Command.Item key={it.id} value={it.label} onSelect={() => props.onChoose(it.id)} className="command-item">
                  <span>{it.label}</span>
                  {it.keys && (
                    <span className="keycaps">
                      {it.keys.map((k, i) => (
                        <kbd key={i}>{k}</kbd>
                      ))}
                    </span>
                  )}
                </Command.Item>
              ))}
          </Command.Group>
        ))}
      </Command.List>
    </Command>
  );
}

/// A text field that keeps what is typed to itself and hands it on when the user
/// leaves the field or presses Enter; a new value from outside shows while the field
/// is not being edited.
/// A path that may wrap only after its separators ("/" and "\\"), never inside a name
/// that fits on a line.
export function PathText({ path }: { path: string }) {
  const parts = path.split(/(?<=[/\\])/);
  return (
    <>
      {parts.map((p, i) => (
        <Fragment key={i}>
          {p}
          {i < parts.length - 1 && <wbr />}
        </Fragment>
      ))}
    </>
  );
}

export function CommitInput(props: {
  value: string;
  /// A commit that resolves to false was refused: the field goes back to the value
  /// that is actually kept, so nothing looks saved that is not.
  onCommit: (v: string) => void | Promise<boolean | void>;
  type?: "text" | "password";
  placeholder?: string;
  label?: string;
  testId?: string;
  invalid?: boolean;
  inputMode?: "decimal" | "text";
  onDraft?: (v: string) => void;
}) {
  const [draft, setDraft] = useState(props.value);
  const editing = useRef(false);
  const kept = useRef(props.value);
  kept.current = props.value;
  useEffect(() => {
    if (!editing.current) setDraft(props.value);
  }, [props.value]);
  const commit = () => {
    editing.current = false;
    if (draft === props.value) return;
    const r = props.onCommit(draft);
    if (r instanceof Promise)
      void r.then(
        (ok) => {
          if (ok === false && !editing.current) setDraft(kept.current);
        },
        () => {},
      );
  };
  return (
    <input
      className="text-input"
      type={props.type ?? "text"}
      value={draft}
      placeholder={props.placeholder}
      aria-label={props.label}
      aria-invalid={props.invalid || undefined}
      data-testid={props.testId}
      inputMode={props.inputMode}
      autoComplete="off"
      spellCheck={false}
      onFocus={() => (editing.current = true)}
      onChange={(e) => {
        editing.current = true;
        setDraft(e.target.value);
        props.onDraft?.(e.target.value);
      }}
      onBlur={commit}
      onKeyDown={(e) => {
        if (e.key === "Enter" && !e.nativeEvent.isComposing) commit();
      }}
    />
  );
}
