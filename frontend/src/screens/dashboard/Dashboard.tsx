import { useCallback, useEffect, useMemo, useRef, useState } from "react";
import { useQueryClient } from "@tanstack/react-query";
import { hostApi } from "../../lib/host/api";
import { errorText } from "../../lib/host/errors";
import { useHostQuery } from "../../lib/host/query";
import { AppShell } from "../../shell/AppShell";
import { Card, CardHeader, ConnectButton, ProgressBar, SectionLabel, StatTile, ToneDot } from "../../kit/kit";
import { NodeName } from "../../kit/node-name";
import { jitterTone, latencyTone, lossTone, scoreTone, toneBg, toneText, type Tone } from "../../kit/quality";
import {
  DASH_PLACEHOLDER,
  chartBars,
  exitGroups,
  exitStats,
  formatBytes,
  formatMbps,
  groupNode,
  groupTraffic,
  healthScore,
  KERNEL_EXIT,
  kernelExit,
  kernelGroupName,
  kindLabel,
  nodeVerdict,
  protocolText,
  statusLook,
  testEntry,
  toDashState,
  UNKNOWN_TIP,
  type DashState,
  type ExitGroup,
} from "./logic";
import { ExitTable } from "./ExitTable";
import { RoutePath } from "./RoutePath";

import { present, type Loose as Obj } from "../../lib/host/answers";
import type { ConnectionRow, HealthSummary } from "../../lib/host/commands.gen";

// Stable stand-ins for missing data, so that memoised parts see no change between polls.
const NO_TESTS: Obj = {};
const NO_CONNECTIONS: ConnectionRow[] = [];

const STATE_KEY = ["state", "dashboard"];
const STATUS_KEY = ["status", "dashboard"];
const NET_TEST_KEY = ["net-test", "dashboard"];
const STRATEGIES_KEY = ["strategies", "dashboard"];
const GROUPS_KEY = ["proxyGroups", "dashboard"];

function HealthRing({ score }: { score: number | undefined }) {
  const r = 42;
  const c = 2 * Math.PI * r;
  const pct = score ?? 0;
  return (
    <div className="relative size-24 shrink-0">
      <svg viewBox="0 0 96 96" className="size-24 -rotate-90">
        <circle cx="48" cy="48" r={r} fill="none" stroke="var(--border)" strokeWidth="6" />
        {pct > 0 && <circle
          cx="48"
          cy="48"
          r={r}
          fill="none"
          stroke="var(--good)"
          strokeWidth="6"
          strokeLinecap="round"
          strokeDasharray={`${(pct / 100) * c} ${c}`}
          style={{ transition: "stroke-dasharray .7s" }}
        />}
      </svg>
      <div className="absolute inset-0 grid place-items-center text-center">
        <div>
          <div className="font-mono text-xl font-semibold" data-testid="health-score">
            {score ?? "—"}
          </div>
          <div className="label-mono">健康</div>
        </div>
      </div>
    </div>
  );
}

// The traffic poll lives in the card: its answer changes every second, and only the card shows it, so
// the rest of the dashboard is not drawn again each second.
function TrafficCard({ connected, polling }: { connected: boolean; polling: boolean }) {
  const { data: traffic } = useHostQuery(["traffic", "dashboard"], (api) => api.getTraffic(), {
    enabled: polling,
    refetchInterval: polling ? 1000 : false,
  });
  const live = connected && !!traffic?.hasData;
  const bars = chartBars(traffic?.chart);
  const idleMs = connected && traffic?.hasData ? traffic.idleMs : null;
  const idle = typeof idleMs === "number" && idleMs > 2000;
  return (
    <Card delay={200} className="flex-1">
      <CardHeader
        title="实时流量 · TRAFFIC"
        action={
          <div className="flex items-center gap-3 text-[11px] text-muted-foreground">
            <span className="flex items-center gap-1.5">
              <ToneDot tone="accent" />
              下载
            </span>
            <span className="flex items-center gap-1.5">
              <ToneDot tone="good" />
              上传
            </span>
          </div>
        }
      />
      <div className="p-4">
        <div className="grid grid-cols-2 gap-4">
          <div>
            <SectionLabel>实时下载</SectionLabel>
            <div className="mt-1 font-mono text-lg font-semibold tabular-nums" data-testid="download-speed">
              {live ? formatMbps(traffic?.downloadSpeed) : "0"} Mbps ↓
            </div>
          </div>
          <div>
            <SectionLabel>实时上传</SectionLabel>
            <div className="mt-1 font-mono text-lg font-semibold tabular-nums" data-testid="upload-speed">
              {live ? formatMbps(traffic?.uploadSpeed) : "0"} Mbps ↑
            </div>
          </div>
        </div>
        <div className="mt-4 flex h-24 items-end gap-1" data-testid="traffic-chart">
          {bars.map((b, i) => (
            <div key={i} className="flex h-full flex-1 flex-col justify-end" style={{ opacity: b.active ? 0.95 : 0.7 }}>
              <div
                className="bg-accent"
                style={{
                  height: b.down,
                  borderTopLeftRadius: b.topRounded === "down" ? 8 : 0,
                  borderTopRightRadius: b.topRounded === "down" ? 8 : 0,
                  transition: "height 700ms",
                }}
              />
              <div
                className="bg-good"
                style={{
                  height: b.up,
                  borderTopLeftRadius: b.topRounded === "up" ? 8 : 0,
                  borderTopRightRadius: b.topRounded === "up" ? 8 : 0,
                  transition: "height 700ms",
                }}
              />
            </div>
          ))}
        </div>
        <div className="mt-1 flex justify-between font-mono text-[10px] text-faint">
          <span>更早</span>
          <span>现在</span>
        </div>
        <div className="mt-3 flex justify-between border-t border-border pt-3 font-mono text-[11px] text-muted-foreground">
          <span data-testid="traffic-totals">
            累计 下载 {formatBytes(traffic?.downloadTotal)} · 上传 {formatBytes(traffic?.uploadTotal)}
          </span>
          {idle && <span>空闲 {Math.round(idleMs / 1000)}s</span>}
        </div>
      </div>
    </Card>
  );
}

interface HealthValues {
  score?: number;
  latency?: number;
  jitter?: number;
  loss?: number;
  availability?: number;
  // The last test could not reach its target: nothing is known of the exit.
  unknown?: boolean;
}

function HealthRow({ label, value, bar, tone }: { label: string; value: string; bar: number; tone: Tone }) {
  return (
    <div className="grid grid-cols-[56px_1fr_64px] items-center gap-3 text-xs">
      <span className="text-muted-foreground">{label}</span>
      <ProgressBar value={Math.max(0, Math.min(100, bar))} tone={tone} delay={300} />
      <span className={`text-right font-mono ${toneText[tone]}`}>{value}</span>
    </div>
  );
}

function HealthCard({ h }: { h: HealthValues }) {
  const known = (v: number | undefined): v is number => typeof v === "number";
  const untested = h.unknown ? "未知" : "待测";
  const avTone: Tone = !known(h.availability) ? "faint" : h.availability >= 99 ? "good" : h.availability >= 95 ? "warn" : "bad";
  return (
    <Card delay={260} className="flex-1">
      <CardHeader title="网络健康度 · HEALTH" />
      <div className="space-y-3.5 p-4" data-testid="health-card">
        <HealthRow label="健康度" value={known(h.score) ? String(h.score) : "待测"} bar={h.score ?? 0} tone={scoreTone(h.score ?? 0)} />
        <HealthRow
          label="延迟"
          value={known(h.latency) ? `${h.latency} ms` : "待测"}
          bar={known(h.latency) ? Math.max(8, 100 - h.latency / 3) : 8}
          tone={known(h.latency) ? latencyTone(h.latency) : "faint"}
        />
        <HealthRow
          label="抖动"
          value={known(h.jitter) ? `${h.jitter} ms` : "待测"}
          bar={known(h.jitter) ? Math.max(8, 100 - h.jitter * 10) : 8}
          tone={known(h.jitter) ? jitterTone(h.jitter) : "faint"}
        />
        <HealthRow
          label="丢包率"
          value={known(h.loss) ? `${h.loss}%` : untested}
          bar={known(h.loss) ? 100 - Math.min(100, h.loss) : 8}
          tone={known(h.loss) ? lossTone(h.loss) : "faint"}
        />
        <HealthRow
          label="可用率"
          value={known(h.availability) ? `${Math.round(h.availability)}%` : untested}
          bar={known(h.availability) ? h.availability : 8}
          tone={avTone}
        />
        {h.unknown && (
          <p className="text-[11px] text-muted-foreground" data-testid="health-unknown">
            {UNKNOWN_TIP}
          </p>
        )}
      </div>
    </Card>
  );
}

export function Dashboard() {
  const client = useQueryClient();
  const stateQ = useHostQuery<DashState>(
    STATE_KEY,
    async (api) => {
      // The state's nodes are the lean rows, enough for the exit table; connecting reads the whole node.
      const state = await api.getState();
      return toDashState(state, { subscriptions: state.nodes }, state.settings);
    },
    { placeholderData: DASH_PLACEHOLDER },
  );
  const dash = stateQ.data ?? DASH_PLACEHOLDER;
  const on = dash.connected;
  const every = (ms: number) => (on ? ms : false);

  const statusQ = useHostQuery(STATUS_KEY, (api) => api.getStatus(), { enabled: on, refetchInterval: every(2000) });
  const healthQ = useHostQuery(["health", "dashboard"], (api) => api.getHealth(), { enabled: on, refetchInterval: every(3000) });
  const connsQ = useHostQuery(["connections", "dashboard"], (api) => api.getConnections(), {
    enabled: on,
    refetchInterval: every(3000),
  });
  const netTestQ = useHostQuery(NET_TEST_KEY, (api) => api.getNetTestCache(), {
    refetchInterval: every(30 * 60_000),
    staleTime: 60_000,
  });
  const strategiesQ = useHostQuery(STRATEGIES_KEY, (api) => api.getStrategies(), { enabled: on, staleTime: 10_000 });
  const groupsQ = useHostQuery(GROUPS_KEY, (api) => api.getProxyGroups(), {
    enabled: on,
    refetchInterval: every(5000),
  });
  // The rules change with the configuration, which connection events announce: no poll (each read
  // generates the configuration, seconds of the main process at 25,000 nodes).
  const rulesQ = useHostQuery(["rules", "dashboard"], (api) => api.getRulesOverview(), { staleTime: 15_000 });
  const localQ = useHostQuery(["local-ips", "dashboard"], (api) => api.getLocalIpAddresses(), { staleTime: 60_000 });
  const publicQ = useHostQuery(["public-ip", "dashboard"], (api) => api.getPublicIpInfo(), { staleTime: 5 * 60_000 });

  const [busy, setBusy] = useState(false);
  const busyRef = useRef(false);
  const [message, setMessage] = useState<string | undefined>();
  const [pickedGroupId, setPickedGroupId] = useState<string | undefined>();
  const [pickedNodeId, setPickedNodeId] = useState<string | undefined>();
  const messageTimer = useRef<ReturnType<typeof setTimeout> | undefined>(undefined);
  useEffect(() => () => clearTimeout(messageTimer.current), []);

  const shownConnected: boolean = statusQ.data ? !!statusQ.data.connected : on;
  const tests: Obj = netTestQ.data?.tests ?? NO_TESTS;
  const conns = useMemo(() => (connsQ.data?.connections ? present(connsQ.data.connections) : NO_CONNECTIONS), [connsQ.data]);
  const groups = useMemo(() => exitGroups(strategiesQ.data), [strategiesQ.data]);
  const group: ExitGroup | undefined = groups.find((g) => g.id === pickedGroupId) ?? groups[0];
  const gNode = groupNode(group, dash.nodes);
  // What the kernel runs in a group, once it is known: a pick from the tray or another screen shows here too.
  // "direct" or another group is shown as such: never as the group's first member.
  const kernelNode = (g: ExitGroup | undefined): Obj | undefined => {
    const reported = groupsQ.data?.groups;
    const now = g && shownConnected && reported && typeof reported === "object" ? reported[kernelGroupName(g)] : undefined;
    return kernelExit(now, dash.nodes, groups);
  };
  const picked = pickedNodeId !== undefined ? dash.nodes.find((n) => n?.id === pickedNodeId) : undefined;
  const current: Obj | undefined = kernelNode(group) ?? picked ?? gNode ?? dash.node;
  const currentTest = testEntry(tests, current, true);
  // A health answer from before a disconnect (or a kernel that died) says nothing of now.
  const health: Partial<HealthSummary> = shownConnected ? (healthQ.data ?? {}) : {};
  const pick = (k: "latency" | "jitter" | "loss"): number | undefined =>
    typeof currentTest?.[k] === "number" ? currentTest[k] : typeof health[k] === "number" ? health[k] : undefined;
  const latency = pick("latency");
  const jitter = pick("jitter");
  const verdict = nodeVerdict(currentTest);
  // The exit's own test first; the health probe only where the test says nothing.
  const unknown = shownConnected && (verdict === "unknown" || (verdict === "untested" && health.unknown === true));
  const loss = unknown ? undefined : pick("loss");
  const availability = unknown
    ? undefined
    : typeof health.availability === "number" && verdict !== "down"
      ? health.availability
      : typeof loss === "number"
        ? Math.max(0, 100 - loss)
        : undefined;
  const dead = shownConnected && !!current && (verdict === "down" || (verdict === "untested" && health.loss === 100));
  const score = healthScore(currentTest, latency);
  const currentStats = exitStats(conns, current?.name);

  // One automatic test of the first nodes per visit, once connected.
  const tested = useRef(false);
  useEffect(() => {
    if (tested.current || !on || dash.nodes.length === 0) return;
    tested.current = true;
    const ids = dash.nodes.slice(0, 50).map((n) => n.id);
    hostApi()
      .runNodeTest(ids)
      .then(() => client.refetchQueries({ queryKey: NET_TEST_KEY }))
      .catch(() => undefined);
  }, [on, dash.nodes, client]);

  const refetch = (...keys: string[][]) => Promise.all(keys.map((queryKey) => client.refetchQueries({ queryKey })));

  const toggle = async () => {
    if (busyRef.current) return;
    busyRef.current = true;
    setBusy(true);
    setMessage(undefined);
    try {
      if (shownConnected) {
        await hostApi().disconnect();
      } else {
        // The host connects the selected node with the stored settings.
        const r = await hostApi().connect();
        // Only a connection that asked for TUN can have been downgraded from it.
        if (r?.connected && r.tunActive === false && dash.settings.tun)
          setMessage("已连接，但 TUN 未生效：无管理员权限，已降级为系统代理模式");
        else if (!r?.connected) setMessage("连接失败");
      }
      await refetch(STATE_KEY, STATUS_KEY);
    } catch (e) {
      setMessage(typeof e === "string" ? e : errorText(e, "操作失败"));
    } finally {
      busyRef.current = false;
      setBusy(false);
    }
  };

  const pickNode = async (node: Obj) => {
    setPickedNodeId(node.id);
    setMessage(undefined);
    clearTimeout(messageTimer.current);
    const known = dash.nodes.some((n) => n === node);
    const name = known ? node.name : node.id;
    try {
      if (group) {
        try {
          await hostApi().selectStrategyMember(group.id, node.id);
        } catch (e) {
          console.warn("[pickNode] selectStrategyMember 失败，回退到 selectProxy:", e);
          await hostApi().selectProxy(kernelGroupName(group), name);
        }
      } else {
        await hostApi().selectNode({ nodeId: node.id });
      }
      await refetch(STATE_KEY, STATUS_KEY, STRATEGIES_KEY, GROUPS_KEY);
    } catch (e) {
      const text = errorText(e);
      console.error("[pickNode] 切换出口失败:", text);
      setMessage(`切换出口失败: ${text}`);
      messageTimer.current = setTimeout(() => setMessage(undefined), 6000);
    }
  };

  const pickRef = useRef(pickNode);
  pickRef.current = pickNode;
  const onPick = useCallback((n: Obj) => void pickRef.current(n), []);

  const look = statusLook(dash.connectionState, shownConnected, busy);
  const stateTone: Tone =
    dash.connectionState === "connected" || shownConnected
      ? "good"
      : dash.connectionState === "connecting"
        ? "accent"
        : dash.connectionState === "disconnecting"
          ? "warn"
          : dash.connectionState === "failed"
            ? "bad"
            : "faint";
  const running = busy || shownConnected || dash.connectionState === "connecting";
  const nodeTest = testEntry(tests, dash.node, true);

  return (
    <AppShell>
      <div className="mx-auto flex max-w-[1280px] flex-col gap-4 p-4 md:p-6">
        {shownConnected && typeof statusQ.data?.message === "string" && statusQ.data.message !== "" && (
          // What the connection does not do although it is up: the kernel being brought back with the
          // traffic held, a system setting that could not be made.
          <div
            role="status"
            data-testid="status-warning"
            className="rounded-xl border border-warn/50 bg-warn/10 px-4 py-2.5 text-sm text-warn-text"
          >
            {statusQ.data.message}
          </div>
        )}
        <Card delay={120}>
          <div className="flex flex-col gap-5 p-5 lg:flex-row lg:items-center">
            <div className="flex flex-col items-center gap-2">
              <ConnectButton size="lg" running={running} onToggle={toggle} />
              <span className={`font-mono text-[11px] ${toneText[look.tone]}`} data-testid="connect-status">
                {look.text}
              </span>
            </div>
            <div className="min-w-0 flex-1">
              <SectionLabel>当前连接 · Connection</SectionLabel>
              <div className="mt-1.5 flex items-center gap-2">
                <span className={`size-2 rounded-full ${toneBg[stateTone]}`} />
                <span className="text-lg font-semibold">{look.text}</span>
                {groups.length > 0 && (
                  <span className="rounded-md border border-border px-1.5 py-0.5 font-mono text-[10px] text-muted-foreground">
                    {groups.length} 个出口
                  </span>
                )}
              </div>
              <div className="mt-3">
                {groups.length > 0 ? (
                  <div className="flex flex-col gap-1.5">
                    {groups.map((g) => {
                      const gn = kernelNode(g) ?? groupNode(g, dash.nodes);
                      const t = testEntry(tests, gn, false);
                      const tr = groupTraffic(conns, g.name);
                      const sel = g === group;
                      return (
                        <button
                          key={g.id}
                          type="button"
                          data-testid="exit-group"
                          onClick={() => {
                            setPickedGroupId(g.id);
                            setPickedNodeId(undefined);
                          }}
                          className={`flex flex-wrap items-center gap-2 rounded-lg border px-3 py-2 text-left text-xs ${sel ? "border-accent bg-accent/10" : "border-border hover:bg-raised"}`}
                        >
                          <span className="font-medium">{g.name}</span>
                          <span className="text-muted-foreground">({g.nodeCount}出口)</span>
                          <span className="text-faint">· {kindLabel(g.kind)}</span>
                          <span className="ml-auto flex items-center gap-2">
                            {gn ? (
                              <span className="text-good">
                                已选中 <NodeName name={String(gn.name ?? "")} />
                              </span>
                            ) : (
                              <span className="text-faint">未选择</span>
                            )}
                            {typeof t?.latency === "number" && (
                              <span className={`font-mono ${toneText[latencyTone(t.latency)]}`}>{t.latency}ms</span>
                            )}
                            {tr.up + tr.down > 0 && (
                              <span className="font-mono text-muted-foreground">
                                ↑{formatBytes(tr.up)} ↓{formatBytes(tr.down)}
                              </span>
                            )}
                          </span>
                        </button>
                      );
                    })}
                  </div>
                ) : dash.node ? (
                  <div>
                    <NodeName name={String(dash.node.name ?? "")} className="text-base font-medium" />
                    <div className="mt-1 font-mono text-[11px] text-muted-foreground">
                      {protocolText(dash.node)} · TCP ·{" "}
                      {typeof nodeTest?.latency === "number" ? (
                        <span className={toneText[latencyTone(nodeTest.latency)]}>{nodeTest.latency} ms</span>
                      ) : (
                        "— ms"
                      )}
                    </div>
                  </div>
                ) : (
                  <p className="text-sm text-muted-foreground">还没有可用的出口节点。请先在「订阅」中导入配置并选中一个节点再连接。</p>
                )}
              </div>
            </div>
            {dead && (
              <div role="alert" data-testid="dead-exit" className="rounded-lg border border-bad/50 bg-bad/10 px-3 py-2 text-xs text-bad lg:max-w-[220px]">
                当前出口「{String(current?.name ?? "")}」测速不通，流量可能无法经它转发，请换一个出口。
              </div>
            )}
            {current && (
              <div className="flex items-center gap-5">
                <div className="min-w-0">
                  <SectionLabel>{group?.name ?? "当前出口"}</SectionLabel>
                  <NodeName name={String(current.name ?? "")} className="mt-1 block max-w-[180px] truncate text-sm font-medium" />
                </div>
                <HealthRing score={score} />
                <div className="flex flex-col gap-3">
                  <StatTile
                    label="延迟"
                    value={latency ?? "—"}
                    unit="ms"
                    tone={typeof latency === "number" && latency < 100 ? "good" : undefined}
                  />
                  <StatTile label="连接数" value={currentStats.count} tone="accent" />
                </div>
              </div>
            )}
          </div>
        </Card>

        <div className="flex flex-col gap-4 lg:flex-row">
          <TrafficCard connected={shownConnected} polling={on} />
          <HealthCard h={{ score, latency, jitter, loss, availability, unknown }} />
        </div>

        <RoutePath
          connected={shownConnected}
          direct={current?.[KERNEL_EXIT] !== undefined && current.direct === true}
          dead={dead}
          dash={dash}
          group={group}
          node={current ?? dash.node}
          test={testEntry(tests, current ?? dash.node, true)}
          latency={latency}
          rules={rulesQ.data}
          localIps={localQ.data}
          publicIp={publicQ.data}
        />

        <ExitTable
          nodes={dash.nodes}
          group={group}
          current={current}
          tests={tests}
          conns={conns}
          onPick={onPick}
          loading={stateQ.isPlaceholderData}
        />
      </div>
      {message && (
        <div
          role="alert"
          data-testid="error-banner"
          className="fixed bottom-20 left-1/2 z-40 max-w-[90vw] -translate-x-1/2 rounded-xl border border-bad/50 bg-popover px-4 py-2.5 text-sm text-bad shadow-panel md:bottom-6"
        >
          {message}
        </div>
      )}
    </AppShell>
  );
}
