import { useCallback, useEffect, useMemo, useRef, useState } from "react";
import { useQueryClient } from "@tanstack/react-query";
import { hostApi } from "../../lib/host/api";
import { errorText } from "../../lib/host/errors";
import { useHostQuery } from "../../lib/host/query";
import { AppShell } from "../../shell/AppShell";
import {
  DASH_PLACEHOLDER,
  exitFigures,
  exitGroups,
  exitStats,
  groupNode,
  KERNEL_EXIT,
  kernelExit,
  kernelGroupName,
  testEntry,
  toDashState,
  type DashNode,
  type DashState,
  type ExitGroup,
} from "./logic";
import { ConnectionCard } from "./ConnectionCard";
import { ExitTable } from "./ExitTable";
import { HealthCard } from "./HealthCard";
import { RoutePath } from "./RoutePath";
import { TrafficCard } from "./TrafficCard";

import { present } from "../../lib/host/answers";
import type { ConnectionRow } from "../../lib/host/commands.gen";
import { readNetTests, type NetTests } from "../../kit/net-test";

// Stable stand-ins for missing data, so that memoised parts see no change between polls.
const NO_TESTS: NetTests = {};
const NO_CONNECTIONS: ConnectionRow[] = [];

const STATE_KEY = ["state", "dashboard"];
const STATUS_KEY = ["status", "dashboard"];
const NET_TEST_KEY = ["net-test", "dashboard"];
const STRATEGIES_KEY = ["strategies", "dashboard"];
const GROUPS_KEY = ["proxyGroups", "dashboard"];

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
  const tests = useMemo(() => (netTestQ.data?.tests ? readNetTests(netTestQ.data.tests) : NO_TESTS), [netTestQ.data]);
  const conns = useMemo(() => (connsQ.data?.connections ? present(connsQ.data.connections) : NO_CONNECTIONS), [connsQ.data]);
  const groups = useMemo(() => exitGroups(strategiesQ.data), [strategiesQ.data]);
  const group: ExitGroup | undefined = groups.find((g) => g.id === pickedGroupId) ?? groups[0];
  const gNode = groupNode(group, dash.nodes);
  // What the kernel runs in a group, once it is known: a pick from the tray or another screen shows here too.
  // "direct" or another group is shown as such: never as the group's first member.
  const kernelNode = (g: ExitGroup | undefined): DashNode | undefined => {
    const reported = groupsQ.data?.groups;
    const now = g && shownConnected && reported && typeof reported === "object" ? reported[kernelGroupName(g)] : undefined;
    return kernelExit(now, dash.nodes, groups);
  };
  const picked = pickedNodeId !== undefined ? dash.nodes.find((n) => n.id === pickedNodeId) : undefined;
  const current: DashNode | undefined = kernelNode(group) ?? picked ?? gNode ?? dash.node;
  const currentTest = testEntry(tests, current, true);
  // A health answer from before a disconnect (or a kernel that died) says nothing of now.
  const figures = exitFigures(currentTest, shownConnected ? healthQ.data : undefined, shownConnected, !!current);
  const { latency, dead, score } = figures;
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

  const pickNode = async (node: DashNode) => {
    setPickedNodeId(node.id);
    setMessage(undefined);
    clearTimeout(messageTimer.current);
    const known = dash.nodes.some((n) => n === node);
    const name = known ? (node.name ?? node.id) : node.id;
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
  const onPick = useCallback((n: DashNode) => void pickRef.current(n), []);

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
        <ConnectionCard
          dash={dash}
          shownConnected={shownConnected}
          busy={busy}
          onToggle={toggle}
          groups={groups}
          group={group}
          exitOf={(g) => kernelNode(g) ?? groupNode(g, dash.nodes)}
          onPickGroup={(g) => {
            setPickedGroupId(g.id);
            setPickedNodeId(undefined);
          }}
          tests={tests}
          conns={conns}
          current={current}
          dead={dead}
          score={score}
          latency={latency}
          connCount={currentStats.count}
        />

        <div className="flex flex-col gap-4 lg:flex-row">
          <TrafficCard connected={shownConnected} polling={on} />
          <HealthCard h={figures} />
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
