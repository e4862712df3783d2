import { Button, Card, SectionLabel } from "../../kit/kit";
import { NodeName } from "../../kit/node-name";
import { latencyTone, toneText } from "../../kit/quality";
import { VirtualList } from "../../kit/virtual-list";
import { DefaultEditor, ModeButtons } from "./DefaultEditor";
import { EXIT_MODES, exitModeLabel, isCurrentExit, memberScore, modeInfo, netTestKey, normalizeExitMode, type EditorState, type ExitEntry, type NetNode, type NetState, type Pool } from "./logic";
import type { NetTests } from "../../kit/net-test";

/** One exit in detail: its mode, its members with their tests, and what can be done with it. */
export function ExitDetail({
  entry,
  entries,
  net,
  presets,
  tests,
  shown,
  chosen,
  busy,
  noTests,
  msg,
  onClose,
  onSaveDefault,
  onChangeMode,
  onPickMember,
  onApply,
  onTest,
}: {
  entry: ExitEntry;
  entries: ExitEntry[];
  net: NetState;
  presets: Pool[];
  tests: NetTests;
  /** What the entry runs: the kernel's pick while connected. */
  shown: NetNode | undefined;
  /** The member marked as picked: none while the kernel runs the group direct or through another group. */
  chosen: NetNode | undefined;
  busy: boolean;
  noTests: boolean;
  msg: string;
  onClose: () => void;
  onSaveDefault: (ed: EditorState) => void;
  onChangeMode: (mode: string) => void;
  onPickMember: (n: NetNode) => void;
  onApply: () => void;
  onTest: () => void;
}) {
  return (
    <Card className="p-4" delay={0}>
      <div className="flex items-start justify-between">
        <SectionLabel>网络出口详情</SectionLabel>
        <button type="button" className="text-xs text-muted-foreground" onClick={onClose}>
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
          <div className="truncate" data-testid="exit-now">{shown?.name ?? "—"}</div>
        </div>
      </div>
      <div className="mt-3">
        {entry.isDefault ? (
          <DefaultEditor key="default" net={net} presets={presets} busy={busy} onSave={onSaveDefault} />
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
                      <ModeButtons modes={EXIT_MODES.map((m) => m.key)} value={normalizeExitMode(entry.kind)} disabled={busy} onPick={onChangeMode} />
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
                  const isChosen = chosen?.id === n.id;
                  const score = memberScore(t);
                  return (
                    <div className="flex items-center gap-2 border-b border-border py-1.5" data-testid="member-row">
                      <span className={`size-1.5 shrink-0 rounded-full ${isChosen ? "bg-accent" : "bg-border"}`} />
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
                        onClick={() => onPickMember(n)}
                        className={`rounded border px-2 py-0.5 text-[11px] disabled:opacity-50 ${isChosen ? "border-accent text-accent" : "border-border"}`}
                      >
                        {isChosen ? "已选中" : "选中"}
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
                onClick={onApply}
              >
                {isCurrentExit(entry, net) ? "重新应用" : "设为当前网络出口"}
              </Button>
              <Button
                disabled={busy || noTests || entry.nodes.length === 0}
                title={noTests ? "此版本尚不支持节点测速" : undefined}
                onClick={onTest}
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
  );
}
