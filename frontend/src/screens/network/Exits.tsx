import { useMemo, useRef, useState } from "react";
import { useQueryClient } from "@tanstack/react-query";
import { hostApi } from "../../lib/host/api";
import { present } from "../../lib/host/answers";
import { useHostQuery } from "../../lib/host/query";
import { useKernelPicks } from "../../kit/kernel-picks";
import { ExitDetail } from "./ExitDetail";
import { ExitList } from "./ExitList";
import { Card } from "../../kit/kit";
import {
  currentNode,
  exitEntries,
  isCurrentExit,
  modeChangeRecord,
  modeInfo,
  saveDefaultPlan,
  shownNode,
  summaryEntries,
  summaryNetState,
  toNetState,
  type EditorState,
  type ExitEntry,
  type NetState,
} from "./logic";
import { readNetTests, type NetTests } from "../../kit/net-test";

const SUMMARY_KEY = ["exit-summary", "network"];
const STATE_KEY = ["state", "network"];
const STRATEGIES_KEY = ["strategies", "network"];
const PRESETS_KEY = ["outbound-presets", "network"];
const TESTS_KEY = ["node-tests", "network"];

export function Exits() {
  const client = useQueryClient();
  // The list comes from the summary (counts and the node each row names); the node rows, the strategies'
  // members and the pools are read once an exit is opened.
  const summaryQ = useHostQuery(SUMMARY_KEY, (api) => api.getExitSummary(), { staleTime: 0 });
  const [selected, setSelected] = useState<string | undefined>();
  const opened = selected !== undefined;
  const state = useHostQuery<NetState>(
    STATE_KEY,
    async (api) => {
      const s = await api.getState();
      return toNetState(s, { subscriptions: s.nodes }, s.settings);
    },
    { staleTime: 0, enabled: opened },
  );
  const strategies = useHostQuery(STRATEGIES_KEY, (api) => api.getStrategies(), { staleTime: 0, enabled: opened });
  const presetsQ = useHostQuery(PRESETS_KEY, (api) => api.getOutboundPresets(), { staleTime: 60_000, enabled: opened });
  const testsQ = useHostQuery(TESTS_KEY, (api) => api.getNetTestCache(), { staleTime: 60_000 });
  const picks = useKernelPicks();
  const [msg, setMsg] = useState("");
  const busyRef = useRef(false);
  // A host without node tests says so once; the button then stays off instead of failing again.
  const [noTests, setNoTests] = useState(false);
  const [busy, setBusy] = useState(false);

  const summary = summaryQ.data?.summary;
  const listNet = useMemo(() => summaryNetState(summaryQ.data?.state, summary, summaryQ.data?.state.settings), [summaryQ.data, summary]);
  const listed = useMemo(() => summaryEntries(listNet, summary), [listNet, summary]);
  const summaries = present(summary?.strategies);

  // The opened exit in whole, once its answers are in.
  const whole = state.data && strategies.data && presetsQ.data;
  const net = state.data ?? listNet;
  const presets = present(presetsQ.data?.presets);
  const list = present(strategies.data?.strategies);
  const tests = useMemo((): NetTests => readNetTests(testsQ.data?.tests), [testsQ.data]);
  const entries = whole ? exitEntries(net, list, presets) : [];
  // The default entry keeps its place in the selection when the default it stands for changes.
  const keyOf = (e: ExitEntry) => (e.isDefault ? "\u0000default" : e.id);
  const entry = entries.find((e) => keyOf(e) === selected);
  const reading = opened && !whole && listed.some((e) => keyOf(e) === selected);

  const refresh = () =>
    Promise.all([
      client.refetchQueries({ queryKey: SUMMARY_KEY }),
      client.refetchQueries({ queryKey: STATE_KEY }),
      client.refetchQueries({ queryKey: STRATEGIES_KEY }),
      client.refetchQueries({ queryKey: PRESETS_KEY }),
      client.refetchQueries({ queryKey: TESTS_KEY }),
    ]);

  const runExitAction = async (action: () => Promise<unknown>, success: string, failure = "操作失败") => {
    if (busyRef.current) return;
    busyRef.current = true;
    setBusy(true);
    setMsg("");
    try {
      await action();
      setMsg(success);
      await refresh();
    } catch (e) {
      setMsg(e instanceof Error && e.message ? e.message : failure);
    } finally {
      busyRef.current = false;
      setBusy(false);
    }
  };

  const saveDefault = (ed: EditorState) =>
    runExitAction(async () => {
      const plan = saveDefaultPlan(ed, presets);
      if ("error" in plan) throw new Error(plan.error);
      const api = hostApi();
      if (plan.call === "setDefaultStrategy") await api.setDefaultStrategy(plan.mode, plan.memberId);
      else if (plan.call === "applyDefaultPreset") await api.applyDefaultPreset(plan.id);
      else {
        await api.upsertOutboundPreset(plan.input);
        await api.applyDefaultPreset(plan.input.id);
      }
    }, "已保存默认出口");

  const changeMode = (e: ExitEntry, mode: string) => {
    const wasCurrent = isCurrentExit(e, net);
    return runExitAction(async () => {
      await hostApi().updateStrategy(modeChangeRecord(e.strategy!, mode, new Date().toISOString()));
      if (wasCurrent) await hostApi().setCurrentStrategy(e.id, e.selectedMemberId);
    }, `已切换为 ${modeInfo(mode)?.label ?? mode}`);
  };

  // What the kernel runs in each group while connected; the stored pick otherwise.
  const nodeOf = (e: ExitEntry) => shownNode(e, net, picks, list);
  const chosenOf = (e: ExitEntry) => {
    const n = nodeOf(e);
    return n && e.nodes.includes(n) ? n : n ? undefined : (e.nodes.find((m) => m.id === e.selectedMemberId) ?? e.nodes[0]);
  };

  const shownEntry = entry ? nodeOf(entry) : undefined;
  const panel = !!entry || reading;
  return (
    <div className={`flex flex-col md:flex-row ${panel ? "gap-3" : ""}`}>
      <ExitList
        entries={listed}
        net={listNet}
        selectedKey={selected}
        keyOf={keyOf}
        shownOf={(e) => shownNode(e, listNet, picks, summaries)}
        onPick={setSelected}
        onRefresh={() => void refresh()}
        loading={summaryQ.isPending}
      />
      <div
        className={`transition-all ${panel ? "md:w-2/5" : "pointer-events-none w-0 opacity-0 md:w-0"}`}
        aria-hidden={!panel}
        data-testid="exit-panel"
      >
        {reading && (
          <Card className="p-4 text-xs text-faint" delay={0}>
            正在读取网络出口详情…
          </Card>
        )}
        {entry && (
          <ExitDetail
            entry={entry}
            entries={entries}
            net={net}
            presets={presets}
            tests={tests}
            shown={shownEntry}
            chosen={chosenOf(entry)}
            busy={busy}
            noTests={noTests}
            msg={msg}
            onClose={() => setSelected(undefined)}
            onSaveDefault={(ed) => void saveDefault(ed)}
            onChangeMode={(m) => void changeMode(entry, m)}
            onPickMember={(n) => void runExitAction(() => hostApi().selectStrategyMember(entry.id, n.id), `已选择 ${n.name} 作为默认出口`)}
            onApply={() =>
              void runExitAction(
                () => hostApi().setCurrentStrategy(entry.id, entry.selectedMemberId),
                isCurrentExit(entry, net) ? "已重新应用当前网络出口" : "已设为当前网络出口",
              )
            }
            onTest={() =>
              void runExitAction(async () => {
                const n = chosenOf(entry) ?? currentNode(entry, net) ?? entry.nodes[0];
                try {
                  await hostApi().runNodeTest([n.id]);
                } catch (err) {
                  const text = typeof err === "string" ? err : err instanceof Error ? err.message : "";
                  if (/^Command test_nodes not found$/.test(text)) {
                    setNoTests(true);
                    throw new Error("此版本尚不支持节点测速");
                  }
                  throw new Error(text || "测速失败");
                }
                await client.refetchQueries({ queryKey: TESTS_KEY });
              }, "测速已触发")
            }
          />
        )}
      </div>
    </div>
  );
}
