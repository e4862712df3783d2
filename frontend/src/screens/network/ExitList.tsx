import { Card, CardHeader } from "../../kit/kit";
import { NodeName } from "../../kit/node-name";
import { exitModeLabel, isCurrentExit, isLoaded, type ExitEntry, type NetNode, type NetState } from "./logic";

/** The exits: every strategy with members and the default exit, each with its mode and the exit it runs. */
export function ExitList({
  entries,
  net,
  selectedKey,
  keyOf,
  shownOf,
  onPick,
  onRefresh,
  loading = false,
}: {
  entries: ExitEntry[];
  net: NetState;
  selectedKey: string | undefined;
  keyOf: (e: ExitEntry) => string;
  shownOf: (e: ExitEntry) => NetNode | undefined;
  onPick: (key: string) => void;
  onRefresh: () => void;
  /** The list is still being read: it says so rather than that there are no exits. */
  loading?: boolean;
}) {
  return (
    <Card className="min-w-0 flex-1" delay={80}>
      <CardHeader
        title="网络出口列表"
        hint={loading ? "读取中…" : `${entries.length} 个 · 含默认出口组`}
        action={
          <button type="button" className="text-xs text-accent" onClick={onRefresh}>
            刷新
          </button>
        }
      />
      {entries.length === 0 && loading ? (
        <p className="p-4 text-sm text-faint">正在读取网络出口…</p>
      ) : entries.length === 0 ? (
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
            const node = shownOf(e);
            return (
              <button
                key={keyOf(e)}
                type="button"
                data-testid="exit-entry"
                onClick={() => onPick(keyOf(e))}
                className={`grid w-full grid-cols-2 gap-2 rounded-md px-2 py-2 text-left text-xs md:grid-cols-[1fr_1.4fr_0.7fr_1.2fr_0.5fr_0.7fr] ${selectedKey === keyOf(e) ? "bg-accent/10" : "hover:bg-raised/60"}`}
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
  );
}
