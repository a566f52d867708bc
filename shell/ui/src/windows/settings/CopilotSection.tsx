// "Conversation copilot": the settings that the copilot panel and its commands read,
// stored as the `copilot` member of the stream settings, and a test of each model route.
import { useEffect, useMemo, useSyncExternalStore } from "react";
import { useTranslation } from "react-i18next";
import type { Shell } from "../../shell";
import type { KeyRoute } from "../../copilot/model";
import { CANDIDATE_COUNTS, copilotForm, CopilotSettings, JUDGE_PROVIDERS, type JudgeProvider, type RouteTest } from "../../settings/copilot";
import { CommitInput, Section, Select, Slider, Switch } from "../../components/ui";
import { showActionToast, showToast } from "../../toast";

function TestLine({ route, test, onTest }: { route: KeyRoute; test: RouteTest; onTest: () => void }) {
  const { t } = useTranslation();
  return (
    <div className="row">
      <button className="choice" data-testid={`copilot-test-${route}`} disabled={test.kind === "testing"} onClick={onTest}>
        {test.kind === "testing" ? t("settings.copilotTesting") : t("settings.copilotTest")}
      </button>
      {(test.kind === "ok" || test.kind === "failed") && (
        <span
          className={`hint copilot-test-result ${test.kind === "failed" ? "field-error" : ""}`}
          data-testid={`copilot-test-${route}-result`}
          data-kind={test.kind}
        >
          {test.kind === "ok"
            ? t("settings.copilotTestOk", { detail: test.detail })
            : t("settings.copilotTestFailed", { error: test.message })}
        </span>
      )}
    </div>
  );
}

export function CopilotSection(props: {
  shell: Shell;
  copilot: unknown;
  current: () => unknown;
  update: (copilot: Record<string, unknown>) => void;
}) {
  const { t, i18n } = useTranslation();
  const { shell, current, update } = props;
  const actions = useMemo(
    () =>
      new CopilotSettings({
        shell,
        current,
        update,
        toast: (m) => void showToast(m),
        actionToast: (m, fix) => void showActionToast(m, fix),
        t: (k) => i18n.t(k),
      }),
    [shell, current, update, i18n],
  );
  const unkept = useSyncExternalStore(
    (fn) => actions.subscribe(fn),
    () => actions.keyState,
  );
  useEffect(() => void actions.checkStore(), [actions]);
  const tests = useSyncExternalStore(
    (fn) => actions.subscribe(fn),
    () => actions.testState,
  );
  const f = copilotForm(props.copilot);

  return (
    <Section title={t("settings.copilotSection")} defaultOpen={false} testId="copilot-section">
      <div className="hint">{t("settings.copilotDesc")}</div>
      <div className="row">
        <span>{t("settings.copilotEnabled")}</span>
        <Switch checked={f.enabled} label={t("settings.copilotEnabled")} testId="copilot-enabled" onChange={(v) => actions.set("enabled", v)} />
      </div>
      <div className="row">
        <span>{t("settings.copilotAuto")}</span>
        <Switch checked={f.auto} label={t("settings.copilotAuto")} testId="copilot-auto" onChange={(v) => actions.set("auto", v)} />
      </div>
      <div className="row">
        <span>
          {t("settings.copilotOpacity")} <b>{Math.round(f.opacity * 100)}%</b>
        </span>
        <Slider
          value={f.opacity}
          min={0.3}
          max={1}
          step={0.01}
          label={t("settings.copilotOpacity")}
          testId="copilot-opacity"
          onChange={(v) => actions.set("opacity", Math.round(v * 100) / 100)}
        />
      </div>
      <div className="row">
        <span>{t("settings.copilotCandidates")}</span>
        <Select
          value={String(f.candidateCount)}
          label={t("settings.copilotCandidates")}
          testId="copilot-candidates"
          choices={CANDIDATE_COUNTS.map((n) => ({ value: String(n), label: String(n) }))}
          onChange={(v) => actions.set("candidate_count", Number(v))}
        />
      </div>
      <label className="field">
        <span>{t("settings.copilotRelationship")}</span>
        <CommitInput
          value={f.relationship}
          placeholder={t("settings.copilotRelationshipPlaceholder")}
          label={t("settings.copilotRelationship")}
          testId="copilot-relationship"
          onCommit={(v) => actions.set("relationship", v)}
        />
      </label>

      <div className="subsection" data-testid="copilot-judge">
        <div className="group-title">
          {t("settings.copilotJudge")} <span className="hint">{t("settings.copilotJudgeOptional")}</span>
        </div>
        <div className="row">
          <span>{t("settings.copilotProvider")}</span>
          <Select<JudgeProvider>
            value={f.judge.provider}
            label={t("settings.copilotProvider")}
            testId="copilot-provider"
            choices={JUDGE_PROVIDERS.map((p) => ({ value: p, label: t(`copilot.providers.${p}`) }))}
            onChange={(v) => actions.set(["judge", "provider"], v)}
          />
        </div>
        <label className="field">
          <span>{t("settings.copilotBaseUrl")}</span>
          <CommitInput
            value={f.judge.baseUrl}
            placeholder={t(f.judge.provider === "custom" ? "settings.copilotCustomUrl" : "settings.copilotPresetDefault")}
            label={t("settings.copilotBaseUrl")}
            testId="copilot-judge-url"
            onCommit={(v) => actions.setText(["judge", "base_url"], v)}
          />
        </label>
        <label className="field">
          <span>{t("settings.copilotApiKey")}</span>
          <CommitInput
            type="password"
            value={f.judge.apiKey}
            label={t("settings.copilotApiKey")}
            testId="copilot-judge-key"
            onCommit={(v) => actions.setKey("judge", v)}
          />
          {unkept.judge && (
            <span className="hint field-error" data-testid="copilot-judge-key-warning">
              {t("settings.copilotKeyNotKept")}
            </span>
          )}
        </label>
        <label className="field">
          <span>{t("settings.copilotModel")}</span>
          <CommitInput
            value={f.judge.model}
            placeholder={t("settings.copilotPresetDefault")}
            label={t("settings.copilotModel")}
            testId="copilot-judge-model"
            onCommit={(v) => actions.setText(["judge", "model"], v)}
          />
        </label>
        <TestLine route="judge" test={tests.judge} onTest={() => void actions.test("judge")} />
      </div>

      <div className="subsection" data-testid="copilot-reply">
        <div className="group-title">{t("settings.copilotReply")}</div>
        <div className="hint">{t("settings.copilotReplyHint")}</div>
        <label className="field">
          <span>{t("settings.copilotBaseUrl")}</span>
          <CommitInput
            value={f.reply.baseUrl}
            placeholder={t("settings.copilotPresetDefault")}
            label={t("settings.copilotBaseUrl")}
            testId="copilot-reply-url"
            onCommit={(v) => actions.setText(["reply", "base_url"], v)}
          />
        </label>
        <label className="field">
          <span>{t("settings.copilotApiKey")}</span>
          <CommitInput
            type="password"
            value={f.reply.apiKey}
            label={t("settings.copilotApiKey")}
            testId="copilot-reply-key"
            onCommit={(v) => actions.setKey("reply", v)}
          />
          {unkept.reply && (
            <span className="hint field-error" data-testid="copilot-reply-key-warning">
              {t("settings.copilotKeyNotKept")}
            </span>
          )}
        </label>
        <label className="field">
          <span>{t("settings.copilotModel")}</span>
          <CommitInput
            value={f.reply.model}
            placeholder={t("settings.copilotPresetDefault")}
            label={t("settings.copilotModel")}
            testId="copilot-reply-model"
            onCommit={(v) => actions.setText(["reply", "model"], v)}
          />
        </label>
        <div className="row">
          <button className="text-button" data-testid="copilot-reply-preset" onClick={() => actions.useDefaultReply()}>
            {t("settings.copilotReplyPreset")}
          </button>
        </div>
        <TestLine route="reply" test={tests.reply} onTest={() => void actions.test("reply")} />
      </div>

      <div className="subsection" data-testid="copilot-sides">
        <div className="group-title">{t("settings.copilotSides")}</div>
        <div className="row">
          <span>{t("settings.copilotMeOnRight")}</span>
          <Switch
            checked={f.meOnRight}
            label={t("settings.copilotMeOnRight")}
            testId="copilot-me-on-right"
            onChange={(v) => actions.set(["screen", "me_on_right"], v)}
          />
        </div>
        <div className="row">
          <span>{t("settings.copilotAllOther")}</span>
          <Switch
            checked={f.allFromOther}
            label={t("settings.copilotAllOther")}
            testId="copilot-all-other"
            onChange={(v) => actions.set(["screen", "all_from_other"], v)}
          />
        </div>
      </div>
    </Section>
  );
}
