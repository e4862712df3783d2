import { memo, useMemo, useRef, useState } from "react";
import { Card, CardHeader, Chip } from "../../kit/kit";
import { NodeName } from "../../kit/node-name";
import { jitterTone, latencyTone, lossTone, scoreTone, toneText } from "../../kit/quality";
import { VirtualTableBody } from "../../kit/virtual-list";
import {
  ASCENDING_FIRST,
  baseRows,
  formatBytes,
  indexTests,
  indexedTest,
  kindLabel,
  nodeScore,
  protocolText,
  sortRows,
  statsByExit,
  UNKNOWN_TIP,
  type ConnRef,
  type DashNode,
  type ExitGroup,
  type SortKey,
} from "./logic";
import type { NetTests } from "../../kit/net-test";

const PROBE_HINT = "应用侧周期探测值（与内核自动切换的探测相互独立）";
// Fixed column widths keep the table's layout cheap while rows come and go during scrolling.
const COLUMNS: { key: SortKey; label: string; width: string; probe?: boolean }[] = [
  { key: "name", label: "出口", width: "26%" },
  { key: "type", label: "协议", width: "11%" },
  { key: "server", label: "地址", width: "19%" },
  { key: "latency", label: "延迟", width: "7%", probe: true },
  { key: "jitter", label: "抖动", width: "7%", probe: true },
  { key: "loss", label: "丢包", width: "7%", probe: true },
  { key: "score", label: "评分", width: "6%", probe: true },
  { key: "conns", label: "连接", width: "6%" },
  { key: "traffic", label: "流量", width: "11%" },
];
const rowKey = (n: DashNode, i: number) => n.id ?? i;

export interface ExitTableProps {
  nodes: DashNode[];
  group?: ExitGroup;
  current?: DashNode;
  tests: NetTests;
  conns: ConnRef[];
  onPick: (node: DashNode) => void;
  /** The nodes are still being read: say so rather than that there are none. */
  loading?: boolean;
}

export const ExitTable = memo(function ExitTable({ nodes, group, current, tests, conns, onPick, loading }: ExitTableProps) {
  const [sort, setSort] = useState<{ key: SortKey; asc: boolean }>({ key: "score", asc: false });
  const scrollTo = useRef<((i: number) => void) | null>(null);
  const rows = useMemo(() => {
    const index = indexTests(tests);
    const stats = statsByExit(conns);
    const none = { count: 0, up: 0, down: 0 };
    const ctx = {
      test: (n: DashNode) => indexedTest(index, n, false),
      stats: (n: DashNode) => stats.get(n.name) ?? none,
    };
    return { list: sortRows(baseRows(group, nodes), sort.key, sort.asc, ctx), ctx };
  }, [nodes, group, tests, conns, sort]);

  const clickHeader = (key: SortKey) =>
    setSort((s) => (s.key === key ? { key, asc: !s.asc } : { key, asc: ASCENDING_FIRST.includes(key) }));

  const locate = () => {
    if (!current) return;
    const i = rows.list.indexOf(current);
    if (i < 0) return;
    scrollTo.current?.(i);
    setTimeout(() => {
      const el = document.getElementById(`node-row-${current.id}`);
      if (!el) return;
      el.classList.add("bg-accent/25");
      setTimeout(() => el.classList.remove("bg-accent/25"), 1200);
    }, 150);
  };

  return (
    <Card delay={320}>
      <CardHeader
        title={`出口选择 · ${group?.name ?? "全部出口"}`}
        hint={`${rows.list.length} 个 · ${group ? kindLabel(group.kind) : "按综合评分"} · 点击表头排序`}
        action={
          group && (
            <button
              type="button"
              title="点击定位到列表中的当前出口"
              onClick={locate}
              className="max-w-[220px] truncate rounded-md border border-border px-2 py-1 text-xs hover:bg-raised"
            >
              {current ? <NodeName name={String(current.name ?? "")} /> : "—"}
            </button>
          )
        }
      />
      <div className="h-[320px] overflow-auto [contain:strict]" data-testid="exit-table-box">
        {loading && rows.list.length === 0 ? (
          <p className="p-6 text-center text-sm text-muted-foreground" data-testid="exit-table-loading">
            正在读取出口…
          </p>
        ) : rows.list.length === 0 ? (
          <p className="p-6 text-center text-sm text-muted-foreground">暂无实测数据。连接后自动对节点测速并在此推荐，也可到「订阅」手动选择。</p>
        ) : (
          <table className="w-full min-w-[760px] table-fixed border-collapse text-xs" data-testid="exit-table">
            <colgroup>
              {COLUMNS.map((c) => (
                <col key={c.key} style={{ width: c.width }} />
              ))}
            </colgroup>
            <thead className="sticky top-0 z-10 bg-surface">
              <tr className="border-b border-border text-left text-faint">
                {COLUMNS.map((c) => (
                  <th
                    key={c.key}
                    title={c.probe ? PROBE_HINT : undefined}
                    onClick={() => clickHeader(c.key)}
                    className="cursor-pointer select-none whitespace-nowrap px-3 py-2 font-normal"
                  >
                    {c.label}
                    {sort.key === c.key && <span className="ml-1 text-accent">{sort.asc ? "▲" : "▼"}</span>}
                  </th>
                ))}
              </tr>
            </thead>
            <VirtualTableBody
              items={rows.list}
              getKey={rowKey}
              colCount={9}
              estimateSize={44}
              scrollToIndexRef={scrollTo}
              renderRow={(n) => {
                const t = rows.ctx.test(n);
                const st = rows.ctx.stats(n);
                const isCurrent = n === current;
                const lat = t?.latency;
                return (
                  <tr
                    key={n.id}
                    id={`node-row-${n.id}`}
                    data-testid="exit-row"
                    onClick={() => onPick(n)}
                    className={`h-[44px] cursor-pointer border-b border-border/60 hover:bg-raised ${isCurrent ? "bg-accent/5" : ""}`}
                  >
                    <td className="px-3">
                      <div className="flex min-w-0 items-center gap-2">
                        <span className={`size-1.5 shrink-0 rounded-full ${isCurrent ? "bg-accent" : typeof lat === "number" ? "bg-good" : "bg-faint"}`} />
                        <NodeName name={String(n.name ?? "")} className="truncate" />
                        {isCurrent && (
                          <Chip active tone="accent">
                            当前
                          </Chip>
                        )}
                      </div>
                    </td>
                    <td className="px-3 font-mono text-muted-foreground">{protocolText(n)}</td>
                    <td className="truncate px-3 font-mono text-muted-foreground">
                      {n.server}:{n.port}
                    </td>
                    <td className={`px-3 font-mono ${typeof lat === "number" ? toneText[latencyTone(lat)] : "text-faint"}`}>
                      {typeof lat === "number" ? `${lat}ms` : "—"}
                    </td>
                    <td className={`px-3 font-mono ${typeof t?.jitter === "number" ? toneText[jitterTone(t.jitter)] : "text-faint"}`}>
                      {typeof t?.jitter === "number" ? `${t.jitter}ms` : "—"}
                    </td>
                    <td
                      className={`px-3 font-mono ${typeof t?.loss === "number" ? toneText[lossTone(t.loss)] : "text-faint"}`}
                      title={t?.unknown === true ? UNKNOWN_TIP : undefined}
                    >
                      {typeof t?.loss === "number" ? `${t.loss}%` : t?.unknown === true ? "未知" : "—"}
                    </td>
                    <td className={`px-3 font-mono ${typeof lat === "number" ? toneText[scoreTone(nodeScore(t))] : "text-faint"}`}>
                      {typeof lat === "number" ? nodeScore(t) : "—"}
                    </td>
                    <td className="px-3 font-mono">{st.count}</td>
                    <td className="truncate px-3 font-mono text-muted-foreground">
                      {st.down > 0 || st.up > 0 ? `↓${formatBytes(st.down)} ↑${formatBytes(st.up)}` : "—"}
                    </td>
                  </tr>
                );
              }}
            />
          </table>
        )}
      </div>
      {rows.list.length > 0 && (
        <div className="border-t border-border px-4 py-2 text-[11px] text-faint">
          {group ? `当前为「${group.name}」的出口列表` : "点击出口即可切换 · 查看详情请前往「订阅」"}
        </div>
      )}
    </Card>
  );
});
