// The command palette: every command the session offers, filtered as the user types.
import * as RDialog from "@radix-ui/react-dialog";
import { useTranslation } from "react-i18next";
import { CommandList } from "../components/ui";
import { keyCaps, type CommandId, type CommandSpec } from "./commands";

export function CommandPalette(props: {
  open: boolean;
  onOpenChange(open: boolean): void;
  commands: readonly CommandSpec[];
  /// Whether a toggling command is on now (its second label is shown).
  isOn(id: CommandId): boolean;
  mod: string;
  onRun(id: CommandId): void;
}) {
  const { t } = useTranslation();
  const items = props.commands.map((c) => ({
    id: c.id,
    label: t(c.labelOn && props.isOn(c.id) ? c.labelOn : c.label),
    keys: keyCaps(c, props.mod),
    section: c.section,
  }));
  const sections = {
    audio: t("commands.sections.audio"),
    actions: t("commands.sections.actions"),
    device: t("commands.sections.device"),
    macros: t("commands.sections.macros"),
  };
  return (
    <RDialog.Root open={props.open} onOpenChange={props.onOpenChange}>
      <RDialog.Portal>
        <RDialog.Overlay className="dialog-overlay" />
        <RDialog.Content className="palette" data-testid="palette" aria-describedby={undefined}>
          <RDialog.Title className="visually-hidden">{t("commands.labels.commandBar")}</RDialog.Title>
          <CommandList
            items={items}
            sections={sections}
            placeholder={t("commandBar.placeholder")}
            empty={t("commandBar.empty")}
            onChoose={(id) => {
              props.onOpenChange(false);
              props.onRun(id as CommandId);
            }}
          />
        </RDialog.Content>
      </RDialog.Portal>
    </RDialog.Root>
  );
}
