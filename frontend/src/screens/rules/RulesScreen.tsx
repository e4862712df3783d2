import { useCallback, useState } from "react";
import { useQueryClient } from "@tanstack/react-query";
import { AppShell } from "../../shell/AppShell";
import { Card, SectionLabel, TabBar } from "../../kit/kit";
import { toneText, type Tone } from "../../kit/quality";
import { useHostQuery } from "../../lib/host/query";
import type { UserRule } from "../../lib/host/commands.gen";
import { DEFAULT_VIEW, meterColor, overviewOf, untestedCount, type RulesView } from "./logic";
import { Badge } from "./parts";
import { Classifiers } from "./Classifiers";
import { Strategies } from "./Strategies";
import { Pools } from "./Pools";
import { RuleSets } from "./RuleSets";
import { Behaviours, Chain } from "./Chain";
import { Hits } from "./Hits";
import { Simulate } from "./Simulate";

export { EXIT_POOL_MODE_LABELS } from "./logic";

function Meter({ label, value }: { label: string; value: number }) {
  return (
    <div className="min-w-[140px] flex-1">
      <div className="flex items-baseline justify-between text-xs">
        <span className="text-muted-foreground">{label}</span>
        <span className="font-mono">{value}%</span>
      </div>
      <div className="mt-1 h-1 w-full overflow-hidden rounded-full bg-border">
        <div className="h-full rounded-full" style={{ width: `${Math.max(0, Math.min(100, value))}%`, background: meterColor(value) }} />
      </div>
    </div>
  );
}

function Tile({ label, value, tone, onClick, title }: { label: string; value: string | number; tone: Tone; onClick: () => void; title?: string }) {
  return (
    <button type="button" onClick={onClick} title={title} className="rounded-lg border border-border bg-raised/40 p-3 text-left hover:border-accent">
      <SectionLabel>{label}</SectionLabel>
      <div className={`mt-1 font-mono text-xl font-semibold tabular-nums ${toneText[tone]}`}>{value}</div>
    </button>
  );
}

export function RulesScreen() {
  const client = useQueryClient();
  const rules = useHostQuery(["rules"], (api) => api.getRulesOverview());
  const user = useHostQuery<UserRule[]>(["rules", "user"], async (api) => {
    const v = await api.getRulesOverview();
    return Array.isArray(v?.userRules) ? v.userRules : [];
  });
  const [tab, setTab] = useState("presets");
  const view: RulesView = { ...DEFAULT_VIEW, ...(rules.data ?? {}) };
  if (user.data) view.userRules = user.data;
  const ov = overviewOf(view);
  const refresh = useCallback(
    () =>
      Promise.all([
        client.refetchQueries({ queryKey: ["rules"], exact: true }),
        client.refetchQueries({ queryKey: ["rules", "user"], exact: true }),
      ]).then(() => undefined),
    [client],
  );
  const dist = ov.distribution ?? { proxy: 0, direct: 0, block: 0 };
  const distTotal = (dist.proxy ?? 0) + (dist.direct ?? 0) + (dist.block ?? 0);
  const n = ov.nodes ?? { total: 0, healthy: 0, warning: 0 };

  const tabs = [
    { key: "presets", label: "出口池", content: <Pools onChange={refresh} ready={rules.data !== undefined || rules.isError} /> },
    { key: "sets", label: "规则集", content: <RuleSets onChange={refresh} /> },
    { key: "list", label: "流分类", content: <Classifiers view={view} onRefresh={refresh} /> },
    { key: "behaviors", label: "流行为", content: <Behaviours /> },
    { key: "policy", label: "流策略", content: <Strategies /> },
    { key: "chain", label: "路由链", content: <Chain view={view} /> },
    { key: "hits", label: "命中分析", content: <Hits view={view} onRefresh={refresh} /> },
    { key: "sim", label: "匹配模拟", content: <Simulate view={view} /> },
  ];

  return (
    <AppShell>
      <div className="space-y-4 p-4 md:p-6">
        <Card delay={40} className="p-4 md:p-5">
          <div className="flex flex-wrap items-start justify-between gap-3">
            <div>
              <div className="flex items-center gap-2">
                <SectionLabel>策略</SectionLabel>
                <span className={`font-mono text-[11px] ${view.connected ? "text-good" : "text-faint"}`} data-testid="rules-status">
                  {view.connected ? "● 运行正常" : "○ 未连接"}
                </span>
              </div>
              <h1 className="font-display mt-1 text-xl font-semibold">流量策略总览</h1>
              <p className="mt-1 text-sm text-muted-foreground">当前设备的流量分类、行为、策略与出口运行状态</p>
            </div>
            <button type="button" onClick={() => void refresh()} className="rounded-md border border-accent px-3 py-1.5 text-sm text-accent">
              刷新
            </button>
          </div>
          <div className="mt-4 grid grid-cols-2 gap-2 md:grid-cols-3 lg:grid-cols-6" data-testid="overview-tiles">
            <Tile label="流分类" value={ov.classifiers} tone="accent" onClick={() => setTab("list")} />
            <Tile label="流行为" value={ov.behaviors} tone="good" onClick={() => setTab("behaviors")} />
            <Tile label="流策略" value={ov.policies} tone="accent" onClick={() => setTab("policy")} />
            <Tile label="出口池" value={ov.pools} tone="good" onClick={() => setTab("presets")} />
            <Tile label="规则集" value={ov.ruleSets} tone="accent" onClick={() => setTab("sets")} />
            <Tile
              label="可用出口"
              value={`${n.healthy} / ${n.total}`}
              tone={n.warning > 0 ? "bad" : "good"}
              onClick={() => setTab("presets")}
              title={`测速可达 ${n.healthy} · 超时 ${n.warning} · 未测 ${untestedCount(n)}`}
            />
          </div>
          <div className="mt-4 flex flex-wrap items-center gap-4 border-t border-border pt-3">
            <Meter label="覆盖率" value={ov.coverage ?? 0} />
            <Meter label="策略健康" value={ov.health ?? 0} />
            <div className="flex flex-wrap items-center gap-1.5">
              {distTotal > 0 ? (
                <>
                  <Badge tone="accent">代理 {dist.proxy}%</Badge>
                  <Badge tone="good">直连 {dist.direct}%</Badge>
                  <Badge tone="bad">拦截 {dist.block}%</Badge>
                </>
              ) : (
                <span className="text-xs text-faint">暂无流量分布数据</span>
              )}
              {ov.warnings > 0 && (
                <button type="button" className="text-xs text-warn-text" onClick={() => setTab("hits")}>
                  ⚠ {ov.warnings} 个问题
                </button>
              )}
            </div>
          </div>
        </Card>
        <TabBar tabs={tabs} value={tab} onChange={setTab} />
      </div>
    </AppShell>
  );
}
