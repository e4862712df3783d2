import { useEffect, useRef, useState } from "react";
import { useQueryClient } from "@tanstack/react-query";
import { hostApi } from "../../lib/host/api";
import { useHostQuery } from "../../lib/host/query";
import { Button, Card, CardHeader, SectionLabel } from "../../kit/kit";
import { NodeName } from "../../kit/node-name";
import { latencyTone, toneText } from "../../kit/quality";
import { VirtualList } from "../../kit/virtual-list";
import {
  EXIT_MODES,
  NET_PLACEHOLDER,
  allMode,
  currentNode,
  editorFrom,
  exitEntries,
  exitModeLabel,
  isCurrentExit,
  isLoaded,
  memberScore,
  modeChangeRecord,
  modeInfo,
  needsNode,
  netTestKey,
  normalizeExitMode,
  saveDefaultPlan,
  toNetState,
  type EditorState,
  type ExitEntry,
  type NetState,
  type Obj,
  type Source,
} from "./logic";

const STATE_KEY = ["state", "network"];
const STRATEGIES_KEY = ["strategies", "network"];
const PRESETS_KEY = ["outbound-presets", "network"];
const TESTS_KEY = ["node-tests", "network"];

const SOURCES: [Source, string][] = [
  ["all", "全部订阅"],
  ["direct", "直连"],
  ["block", "拦截"],
  ["preset", "出口池"],
  ["nodes", "出口"],
];

function ModeButtons({ modes, value, disabled, onPick }: { modes: readonly string[]; value: string; disabled: boolean; onPick: (m: string) => void }) {
  return (
    <div className="flex flex-wrap gap-1">
      {modes.map((m) => (
        <button
          key={m}
          type="button"
          aria-pressed={value === m}
          disabled={disabled}
          onClick={() => onPick(m)}
          className={`rounded-md border px-2.5 py-1 text-xs disabled:opacity-50 ${value === m ? "border-accent bg-accent/10 text-accent" : "border-border text-muted-foreground"}`}
        >
          {modeInfo(m)?.label}
        </button>
      ))}
    </div>
  );
}

function DefaultEditor({
  net,
  presets,
  busy,
  onSave,
}: {
  net: NetState;
  presets: Obj[];
  busy: boolean;
  onSave: (ed: EditorState) => void;
}) {
  const [ed, setEd] = useState<EditorState>(() => editorFrom(net, presets));
  const presetId = net.settings.defaultPresetId;
  useEffect(() => setEd(editorFrom(net, presets)), [presetId]); // eslint-disable-line react-hooks/exhaustive-deps
  const set = (p: Partial<EditorState>) => setEd((x) => ({ ...x, ...p }));
  const custom = presets.find((p) => p.id === "preset_custom_default");
  const pick = (source: Source) => {
    const next: Partial<EditorState> = { source };
    if (source === "preset" && !ed.presetId && presets[0]) {
      next.presetId = presets[0].id;
      next.mode = normalizeExitMode(presets[0].mode) || "urltest";
      next.defaultNode = presets[0].selectedNodeId ?? "";
    }
    if (source === "nodes" && ed.nodeIds.length === 0 && custom) next.nodeIds = (custom.nodeIds ?? []).map(String);
    if (source === "all") Object.assign(next, allMode(net));
    set(next);
  };
  const chosenPreset = presets.find((p) => p.id === ed.presetId);
  const candidates =
    ed.source === "preset"
      ? net.nodes.filter((n) => (chosenPreset?.nodeIds ?? []).includes(n.id))
      : ed.source === "nodes"
        ? net.nodes.filter((n) => ed.nodeIds.includes(n.id))
        : net.nodes;
  const plain = ed.source === "direct" || ed.source === "block";
  const modes = ed.source === "all" ? EXIT_MODES.map((m) => m.key).filter((k) => k !== "selector") : EXIT_MODES.map((m) => m.key);
  return (
    <div className="space-y-3 text-xs" data-testid="default-editor">
      <div>
        <SectionLabel>默认出口</SectionLabel>
        <div className="mt-1 flex flex-wrap gap-1">
          {SOURCES.map(([k, label]) => (
            <button
              key={k}
              type="button"
              aria-pressed={ed.source === k}
              disabled={busy}
              onClick={() => pick(k)}
              className={`rounded-md border px-2.5 py-1 disabled:opacity-50 ${ed.source === k ? "border-accent bg-accent/10 text-accent" : "border-border text-muted-foreground"}`}
            >
              {label}
            </button>
          ))}
        </div>
      </div>
      {ed.source === "preset" && (
        <select
          aria-label="出口池"
          className="w-full rounded-md border border-border bg-surface px-2 py-1.5"
          value={ed.presetId ?? ""}
          onChange={(e) => {
            const p = presets.find((x) => x.id === e.target.value);
            set({ presetId: e.target.value, mode: normalizeExitMode(p?.mode) || "urltest", defaultNode: p?.selectedNodeId ?? "" });
          }}
        >
          {presets.length === 0 ? (
            <option value="">暂无可选出口池</option>
          ) : (
            <>
              {!chosenPreset && <option value={ed.presetId ?? ""}>{ed.presetId ?? ""}</option>}
              {presets.map((p) => (
                <option key={p.id} value={p.id}>
                  {p.name}
                </option>
              ))}
            </>
          )}
        </select>
      )}
      {ed.source === "nodes" && (
        <div className="max-h-[160px] overflow-y-auto rounded-md border border-border p-1" data-testid="node-checklist">
          {net.nodes.length === 0 ? (
            <p className="p-2 text-faint">暂无可选节点</p>
          ) : (
            net.nodes.map((n) => (
              <label key={n.id} className="flex items-center gap-2 px-1 py-0.5">
                <input
                  type="checkbox"
                  checked={ed.nodeIds.includes(n.id)}
                  onChange={() => set({ nodeIds: ed.nodeIds.includes(n.id) ? ed.nodeIds.filter((x) => x !== n.id) : [...ed.nodeIds, n.id] })}
                />
                <NodeName name={String(n.name)} />
              </label>
            ))
          )}
        </div>
      )}
      {!plain && (
        <div>
          <SectionLabel>出口选择策略</SectionLabel>
          <div className="mt-1">
            <ModeButtons modes={modes} value={ed.mode} disabled={busy} onPick={(m) => set({ mode: m })} />
          </div>
          <p className="mt-1 text-muted-foreground">{modeInfo(ed.mode)?.editor}</p>
        </div>
      )}
      {!plain && needsNode(ed.mode) && (
        <div>
          <SectionLabel>默认出口节点</SectionLabel>
          <select aria-label="默认出口节点" className="mt-1 w-full rounded-md border border-border bg-surface px-2 py-1.5" value={ed.defaultNode} onChange={(e) => set({ defaultNode: e.target.value })}>
            <option value="">默认第一个节点</option>
            {candidates.map((n) => (
              <option key={n.id} value={n.id}>
                {n.name}
              </option>
            ))}
          </select>
        </div>
      )}
      <Button variant="accent" disabled={busy || (ed.source === "preset" && !ed.presetId) || (ed.source === "nodes" && ed.nodeIds.length === 0)} onClick={() => onSave(ed)}>
        保存
      </Button>
    </div>
  );
}

export function Exits() {
  const client = useQueryClient();
  const state = useHostQuery<NetState>(
    STATE_KEY,
    async (api) => {
      const s = await api.getState();
      return toNetState(s, { subscriptions: s.nodes }, s.settings);
    },
    { staleTime: 0, placeholderData: NET_PLACEHOLDER },
  );
  const strategies = useHostQuery<Obj>(STRATEGIES_KEY, (api) => api.getStrategies(), { staleTime: 0 });
  const presetsQ = useHostQuery<Obj>(PRESETS_KEY, (api) => api.getOutboundPresets(), { staleTime: 60_000 });
  const testsQ = useHostQuery(TESTS_KEY, (api) => api.getNetTestCache(), { staleTime: 60_000 });
  const [selected, setSelected] = useState<string | undefined>();
  const [msg, setMsg] = useState("");
  const busyRef = useRef(false);
  // A host without node tests says so once; the button then stays off instead of failing again.
  const [noTests, setNoTests] = useState(false);
  const [busy, setBusy] = useState(false);

  const net = state.data ?? NET_PLACEHOLDER;
  const presets: Obj[] = Array.isArray(presetsQ.data?.presets) ? presetsQ.data.presets : [];
  const list: Obj[] = Array.isArray(strategies.data?.strategies) ? strategies.data.strategies : [];
  const tests: Obj = testsQ.data?.tests ?? {};
  const entries = exitEntries(net, list, presets);
  // The default entry keeps its place in the selection when the default it stands for changes.
  const keyOf = (e: ExitEntry) => (e.isDefault ? "\u0000default" : e.id);
  const entry = entries.find((e) => keyOf(e) === selected);

  const refresh = () =>
    Promise.all([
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

  const chosenOf = (e: ExitEntry) => e.nodes.find((n) => n.id === e.selectedMemberId) ?? e.nodes[0];

  return (
    <div className={`flex flex-col md:flex-row ${entry ? "gap-3" : ""}`}>
      <Card className="min-w-0 flex-1" delay={80}>
        <CardHeader
          title="网络出口列表"
          hint={`${entries.length} 个 · 含默认出口组`}
          action={
            <button type="button" className="text-xs text-accent" onClick={() => void refresh()}>
              刷新
            </button>
          }
        />
        {entries.length === 0 ? (
          <p className="p-4 text-sm text-faint">还没有可用网络出口。请先到「订阅」导入节点。</p>
        ) : (
          <div className="p-2">
            <div className="hidden grid-cols-[1fr_1.4fr_0.7fr_1.2fr_0.5fr_0.7fr] gap-2 px-2 py-1 text-[11px] text-faint md:grid">
              <span>来源 / 订阅名</span>
              <span>流策略</span>
              <span>选路模式</span>
              <span>当前出口</span>
              <span>出口数</span>
              <span>状态</span>
            </div>
            {entries.map((e) => {
              const cur = isCurrentExit(e, net);
              const loaded = isLoaded(e, net);
              const node = currentNode(e, net);
              return (
                <button
                  key={keyOf(e)}
                  type="button"
                  data-testid="exit-entry"
                  onClick={() => setSelected(keyOf(e))}
                  className={`grid w-full grid-cols-2 gap-2 rounded-md px-2 py-2 text-left text-xs md:grid-cols-[1fr_1.4fr_0.7fr_1.2fr_0.5fr_0.7fr] ${selected === keyOf(e) ? "bg-accent/10" : "hover:bg-raised/60"}`}
                >
                  <span className="truncate text-muted-foreground">{e.isDefault ? "—" : e.strategy?.sourceSubscriptionName || "—"}</span>
                  <span className="min-w-0">
                    <span className="flex items-center gap-1.5">
                      <span className={`size-1.5 shrink-0 rounded-full ${cur ? "bg-good" : loaded ? "bg-accent" : "bg-border"}`} />
                      <span className="truncate">
                        {e.name}
                        {e.isDefault ? "（默认出口）" : ""}
                      </span>
                    </span>
                    {node && (
                      <span className="block truncate text-[10px] text-faint md:hidden">
                        选中 <NodeName name={String(node.name)} />
                      </span>
                    )}
                  </span>
                  <span>{exitModeLabel(e.groupKind ?? e.kind)}</span>
                  <span className="truncate">{node ? <NodeName name={String(node.name)} /> : "—"}</span>
                  <span className="font-mono">{e.nodeCount}</span>
                  <span className={cur ? "text-good" : loaded ? "text-accent" : "text-faint"}>{cur ? "当前默认" : loaded ? "已加载" : "未加载"}</span>
                </button>
              );
            })}
          </div>
        )}
      </Card>
      <div
        className={`transition-all ${entry ? "md:w-2/5" : "pointer-events-none w-0 opacity-0 md:w-0"}`}
        aria-hidden={!entry}
        data-testid="exit-panel"
      >
        {entry && (
          <Card className="p-4" delay={0}>
            <div className="flex items-start justify-between">
              <SectionLabel>网络出口详情</SectionLabel>
              <button type="button" className="text-xs text-muted-foreground" onClick={() => setSelected(undefined)}>
                关闭
              </button>
            </div>
            <h3 className="mt-1 text-sm font-semibold">
              {entry.name}
              {entry.isDefault ? "（默认出口）" : ""}
            </h3>
            <div className={`text-xs ${isCurrentExit(entry, net) ? "text-accent" : "text-faint"}`}>{isCurrentExit(entry, net) ? "● 当前网络出口" : "未激活"}</div>
            <div className="mt-2 grid grid-cols-2 gap-2 rounded-md border border-border p-2 text-xs">
              <div>
                <div className="text-faint">出口数</div>
                <div className="font-mono">{entry.nodeCount}</div>
              </div>
              <div>
                <div className="text-faint">当前选中</div>
                <div className="truncate">{currentNode(entry, net)?.name ?? "—"}</div>
              </div>
            </div>
            <div className="mt-3">
              {entry.isDefault ? (
                <DefaultEditor key="default" net={net} presets={presets} busy={busy} onSave={(ed) => void saveDefault(ed)} />
              ) : (
                <div className="space-y-3 text-xs">
                  {entry.kind !== "direct" && entry.kind !== "block" && (
                    <div>
                      <SectionLabel>出口选择策略</SectionLabel>
                      {entry.groupKind ? (
                        <p className="mt-1 text-muted-foreground">
                          组类型跟随「{entries.find((x) => x.id === entry.strategy?.target)?.name ?? entry.strategy?.target}」：{exitModeLabel(entry.groupKind)}
                          （在出口组或流策略编辑中修改被借方的模式）
                        </p>
                      ) : (
                        <>
                          <div className="mt-1">
                            <ModeButtons modes={EXIT_MODES.map((m) => m.key)} value={normalizeExitMode(entry.kind)} disabled={busy} onPick={(m) => void changeMode(entry, m)} />
                          </div>
                          <p className="mt-1 text-muted-foreground">{modeInfo(normalizeExitMode(entry.kind))?.panel ?? "未知模式"}</p>
                        </>
                      )}
                    </div>
                  )}
                  <div>
                    <SectionLabel>网络出口清单 · {entry.nodes.length}</SectionLabel>
                    <VirtualList
                      items={entry.nodes}
                      getKey={(n) => String(n.id)}
                      height={240}
                      estimateSize={52}
                      className="mt-1 rounded-md border border-border"
                      itemClassName="px-2"
                      render={(n) => {
                        const t = tests[netTestKey(n)];
                        const chosen = chosenOf(entry)?.id === n.id;
                        const score = memberScore(t);
                        return (
                          <div className="flex items-center gap-2 border-b border-border py-1.5" data-testid="member-row">
                            <span className={`size-1.5 shrink-0 rounded-full ${chosen ? "bg-accent" : "bg-border"}`} />
                            <div className="min-w-0 flex-1">
                              <NodeName name={String(n.name)} className="block truncate" />
                              <div className="truncate font-mono text-[10px] text-faint">
                                {n.type}
                                {n.reality ? "+reality" : ""} · {n.server}:{n.port}
                              </div>
                            </div>
                            <div className="text-right font-mono text-[10px]">
                              <div className={typeof t?.latency === "number" ? toneText[latencyTone(t.latency)] : "text-faint"}>
                                {typeof t?.latency === "number" ? `${t.latency} ms` : "—"}
                              </div>
                              <div className="text-accent">{score ?? "—"}</div>
                            </div>
                            <button
                              type="button"
                              disabled={busy}
                              onClick={() =>
                                void runExitAction(() => hostApi().selectStrategyMember(entry.id, n.id), `已选择 ${n.name} 作为默认出口`)
                              }
                              className={`rounded border px-2 py-0.5 text-[11px] disabled:opacity-50 ${chosen ? "border-accent text-accent" : "border-border"}`}
                            >
                              {chosen ? "已选中" : "选中"}
                            </button>
                          </div>
                        );
                      }}
                    />
                  </div>
                  <div className="flex flex-wrap gap-2">
                    <Button
                      variant="accent"
                      disabled={busy}
                      onClick={() =>
                        void runExitAction(
                          () => hostApi().setCurrentStrategy(entry.id, entry.selectedMemberId),
                          isCurrentExit(entry, net) ? "已重新应用当前网络出口" : "已设为当前网络出口",
                        )
                      }
                    >
                      {isCurrentExit(entry, net) ? "重新应用" : "设为当前网络出口"}
                    </Button>
                    <Button
                      disabled={busy || noTests || entry.nodes.length === 0}
                      title={noTests ? "此版本尚不支持节点测速" : undefined}
                      onClick={() =>
                        void runExitAction(async () => {
                          const n = currentNode(entry, net) ?? entry.nodes[0];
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
                    >
                      测试选中出口
                    </Button>
                  </div>
                </div>
              )}
            </div>
            {msg && (
              <p className="mt-3 text-xs text-accent" data-testid="exit-message">
                {msg}
              </p>
            )}
          </Card>
        )}
      </div>
    </div>
  );
}
