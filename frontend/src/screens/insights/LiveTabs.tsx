import { useEffect, useMemo, useRef, useState } from "react";
import { hostApi } from "../../lib/host/api";
import { useHostQuery } from "../../lib/host/query";
import { Button, Card, CardHeader } from "../../kit/kit";
import { NodeName } from "../../kit/node-name";
import { VirtualList } from "../../kit/virtual-list";
import {
  classifyLogLine,
  explain,
  filterGroups,
  groupByHost,
  mergeConnections,
  sortGroups,
  timeOfDay,
  type Sample,
  type Speeds,
} from "./logic";
import type { ConnectionRow } from "../../lib/host/commands.gen";
import { present } from "../../lib/host/answers";

const COLUMNS: [string, string, boolean][] = [
  ["主机", "host", false],
  ["协议", "proto", false],
  ["类型", "inboundType", false],
  ["规则集", "ruleSet", false],
  ["流分类", "classifier", false],
  ["流行为", "behavior", false],
  ["流策略", "strategy", false],
  ["出口", "exit", false],
  ["下载量", "downBytes", true],
  ["上传量", "upBytes", true],
  ["↓速度", "downSpeedBps", true],
  ["↑速度", "upSpeedBps", true],
];
// Narrow enough that the whole table fits the window at 1280 px; narrower windows scroll sideways.
const GRID = "2.2fr 52px 64px 1.2fr 76px 64px 1.1fr 1.1fr 76px 76px 76px 76px";

const behaviorTone = (b: string) => (b === "直连" ? "text-good" : b === "拦截" || b === "拒绝" ? "text-bad" : b === "代理" ? "text-accent" : "text-faint");
const exitTone = (e: string) => (e === "直连" ? "text-good" : e === "拦截" ? "text-bad" : "text-accent");

function Badge({ on, children, onClick, title, disabled }: { on: boolean; children: React.ReactNode; onClick: () => void; title?: string; disabled?: boolean }) {
  return (
    <button
      type="button"
      title={title}
      disabled={disabled}
      aria-pressed={on}
      onClick={onClick}
      className={`rounded-[4px] border px-2 py-0.5 font-mono text-[10px] ${on ? "border-accent bg-accent/10 text-accent" : "border-border text-faint"}`}
    >
      {children}
    </button>
  );
}

function Inbound({ v }: { v: unknown }) {
  if (v === "Tun") return <span className="text-accent">TUN</span>;
  if (v === "MixedIn") return <span className="text-good">系统代理</span>;
  return <span className="text-faint">{v ? String(v) : "—"}</span>;
}

export function ConnectionsTab() {
  const [dir, setDir] = useState("全部");
  const [search, setSearch] = useState("");
  const [sort, setSort] = useState<{ key: string; order: "asc" | "desc" }>({ key: "downBytes", order: "desc" });
  const [inspect, setInspect] = useState(false);
  const [toggling, setToggling] = useState(false);
  const prev = useRef<(ConnectionRow & Speeds)[]>([]);
  const samples = useRef(new Map<string, Sample>());
  const conns = useHostQuery(["connections", "logs"], (api) => api.getConnections(), { refetchInterval: 3000 });
  const blocked = useHostQuery(["blocked-events"], (api) => api.getBlockedEvents(), { refetchInterval: 3000, enabled: inspect });

  // Leaving the tab hands the kernel's log level back.
  useEffect(
    () => () => {
      hostApi()
        .setBlockInspect(false)
        .catch(() => undefined);
    },
    [],
  );

  const merged = useMemo(() => {
    const list = present(conns.data?.connections);
    const m = mergeConnections(prev.current, samples.current, list, Date.now());
    prev.current = m.merged;
    samples.current = m.samples;
    return m.merged;
  }, [conns.data]);
  const groups = useMemo(() => groupByHost(merged).map(explain), [merged]);
  const rows = useMemo(() => sortGroups(filterGroups(groups, dir, search), sort.key, sort.order), [groups, dir, search, sort]);
  const running = Boolean(conns.data?.running);
  const error = conns.data?.error;

  const toggleInspect = async () => {
    setToggling(true);
    try {
      const r = await hostApi().setBlockInspect(!inspect);
      setInspect(r.enabled);
    } catch {
      setInspect(false);
    } finally {
      setToggling(false);
    }
  };
  const sortBy = (key: string) =>
    setSort((s) => (s.key === key ? { key, order: s.order === "asc" ? "desc" : "asc" } : { key, order: "desc" }));
  const events = [...present(blocked.data?.events)].reverse();

  return (
    <div className="grid grid-cols-[minmax(0,1fr)] gap-4">
      <Card>
        <CardHeader
          title="实时连接"
          hint={running ? `${groups.length} 个主机 · ${merged.length} 条连接` : "未连接"}
          action={
            <div className="flex flex-wrap items-center gap-1.5">
              <input
                className="w-56 rounded-md border border-border bg-background px-2 py-1 text-xs outline-none focus:border-accent"
                placeholder="过滤主机/规则集/出口/进程…"
                value={search}
                onChange={(e) => setSearch(e.target.value)}
              />
              {["全部", "代理", "直连"].map((d) => (
                <Badge key={d} on={dir === d} onClick={() => setDir(d)}>
                  {d}
                </Badge>
              ))}
              <Badge on={inspect} disabled={toggling} onClick={() => void toggleInspect()} title="开启后内核日志临时提升为 debug 以解析被拦截/拒绝的连接；离开本页自动关闭">
                拦截统计<span className={inspect ? "text-bad" : "text-faint"}>{inspect ? "·开" : "·关"}</span>
              </Badge>
            </div>
          }
        />
        <div className="overflow-x-auto">
          <div className="min-w-[980px]" data-testid="connections-table">
            <div className="hidden gap-2 border-b border-border px-4 py-2 font-mono text-[10px] text-faint md:grid" style={{ gridTemplateColumns: GRID }}>
              {COLUMNS.map(([label, key, right]) => (
                <button key={key} type="button" className={right ? "text-right" : "text-left"} onClick={() => sortBy(key)}>
                  {label}
                  {sort.key === key ? (sort.order === "asc" ? " ↑" : " ↓") : ""}
                </button>
              ))}
            </div>
            {rows.length === 0 ? (
              <p className="p-6 text-sm text-muted-foreground" data-testid="connections-empty">
                {running ? (error ? `连接获取失败：${error}` : "暂无活动连接。") : "当前未连接，连接后这里会显示 sing-box 的真实连接。"}
              </p>
            ) : (
              <VirtualList
                items={rows}
                height="60vh"
                estimateSize={40}
                getKey={(g) => g.host}
                render={(g) => (
                  <div className="grid items-center gap-2 border-b border-border/50 px-4 py-2 text-xs md:grid" style={{ gridTemplateColumns: GRID }} data-testid="connection-row">
                    <span className="truncate font-mono">
                      {g.host}
                      {g.count > 1 && <span className="ml-1 text-faint">×{g.count}</span>}
                    </span>
                    <span className="hidden md:inline">{g.proto}</span>
                    <span className="hidden md:inline">
                      <Inbound v={g.inboundType} />
                    </span>
                    <span className="hidden truncate md:inline" title={g.rule === "—" ? "—" : `${g.rule ?? ""} ${g.rulePayload ?? ""}`}>
                      {g.ruleSet}
                    </span>
                    <span className="hidden text-faint md:inline">{g.classifier}</span>
                    <span className={`hidden md:inline ${behaviorTone(g.behavior)}`}>{g.behavior}</span>
                    <span className="hidden truncate md:inline" title={Array.isArray(g.chains) ? g.chains.join(" › ") : ""}>
                      {g.strategy}
                    </span>
                    <span className={`hidden truncate md:inline ${exitTone(g.exit)}`} title={g.exit}>
                      <NodeName name={String(g.exit ?? "")} />
                    </span>
                    <span className="hidden text-right font-mono md:inline">{g.down}</span>
                    <span className="hidden text-right font-mono md:inline">{g.up}</span>
                    <span className="hidden text-right font-mono text-good md:inline">{g.downSpeed ?? "—"}</span>
                    <span className="hidden text-right font-mono text-accent md:inline">{g.upSpeed ?? "—"}</span>
                  </div>
                )}
              />
            )}
          </div>
        </div>
      </Card>
      {inspect && (
        <Card>
          <CardHeader title="拦截流量" hint={`今日 ${blocked.data?.todayBlocked ?? 0} 条 · 内核日志 debug 级解析（离开本页自动关闭）`} />
          <div className="max-h-72 overflow-y-auto p-2">
            {events.length === 0 ? (
              <p className="p-3 text-sm text-muted-foreground">暂无拦截事件。触发拦截规则的连接（如广告域名）会实时出现在这里。</p>
            ) : (
              events.map((e, i) => (
                <div key={i} className="flex gap-3 px-2 py-1 text-xs">
                  <span className="font-mono text-faint">{timeOfDay(e.at)}</span>
                  <span className="font-mono">{String(e.network ?? "").toUpperCase()}</span>
                  <span className="min-w-0 flex-1 truncate font-mono">{e.target}</span>
                  <span className="hidden text-bad md:inline" title={e.rule}>
                    {e.rule}
                  </span>
                </div>
              ))
            )}
          </div>
        </Card>
      )}
    </div>
  );
}

const LEVELS = ["全部", "错误", "警告", "信息", "调试"] as const;
const LEVEL_TONE: Record<string, string> = { 错误: "text-bad", 警告: "text-warn-text", 信息: "text-accent", 调试: "text-faint" };

export function LogTab() {
  const [level, setLevel] = useState<string>("全部");
  const [copied, setCopied] = useState(false);
  const logs = useHostQuery(
    ["kernel", "logs"],
    async (api) => {
      const r = await api.getLogs();
      return r.entries.map((e) => ({ t: e.at, line: e.message }));
    },
    { refetchInterval: 2000 },
  );
  const entries = useMemo(() => {
    const all = (logs.data ?? []).map((e) => ({ ...e, level: classifyLogLine(e.line) }));
    return level === "全部" ? all : all.filter((e) => e.level === level);
  }, [logs.data, level]);
  const scroller = useRef<HTMLDivElement>(null);
  useEffect(() => {
    const el = scroller.current?.firstElementChild as HTMLElement | null;
    if (el) el.scrollTop = el.scrollHeight;
  }, [entries]);

  const copy = async () => {
    const text = entries.map((e) => `${timeOfDay(e.t)}\t${e.level}\t${e.line}`).join("\n");
    try {
      await navigator.clipboard.writeText(text);
      setCopied(true);
      setTimeout(() => setCopied(false), 2000);
    } catch {
      // Nothing to report: the clipboard was not ours to write.
    }
  };
  const clear = async () => {
    try {
      await hostApi().clearLogs();
      await logs.refetch();
    } catch {
      // The next poll shows what the host kept.
    }
  };

  return (
    <Card>
      <CardHeader
        title="内核日志"
        hint="sing-box 原始输出 · 每 2 秒刷新"
        action={
          <div className="flex flex-wrap items-center gap-1.5">
            {LEVELS.map((l) => (
              <Badge key={l} on={level === l} onClick={() => setLevel(l)}>
                {l}
              </Badge>
            ))}
            <Button className="px-3 py-1 text-xs" onClick={() => void copy()}>
              {copied ? "已复制" : "复制日志"}
            </Button>
            <Button className="px-3 py-1 text-xs" onClick={() => void clear()}>
              清除日志
            </Button>
          </div>
        }
      />
      <div ref={scroller} className="p-2" data-testid="log-list">
        {entries.length === 0 ? (
          <div className="grid h-[460px] place-items-center text-sm text-muted-foreground">暂无内核输出。连接后在仪表盘点击“连接”开始采集 sing-box 实时日志。</div>
        ) : (
          <VirtualList
            items={entries}
            height={460}
            estimateSize={28}
            getKey={(_e, i) => i}
            render={(e) => (
              <div className="flex gap-3 px-2 py-1 font-mono text-[11px]">
                <span className="shrink-0 text-faint">{timeOfDay(e.t)}</span>
                <span className={`shrink-0 ${LEVEL_TONE[e.level]}`}>{e.level}</span>
                <span className="min-w-0 break-all">{e.line}</span>
              </div>
            )}
          />
        )}
      </div>
    </Card>
  );
}
