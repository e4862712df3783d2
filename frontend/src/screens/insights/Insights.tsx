import { AppShell } from "../../shell/AppShell";
import { Card, SectionLabel, StatTile, TabBar } from "../../kit/kit";
import { ConnectionsTab, LogTab } from "./LiveTabs";
import { formatBytes } from "./logic";
import { AttributionTab, LatencyTab, RankingTab } from "./TrafficTabs";
import { useInsights } from "./useInsights";

export function InsightsScreen() {
  const { data } = useInsights();
  const by = data.todayByAction ?? {};
  const tabs = [
    { key: "conn", label: "实时连接", content: <ConnectionsTab /> },
    { key: "traffic", label: "流量排行", content: <RankingTab data={data} /> },
    { key: "attr", label: "流量归属", content: <AttributionTab data={data} /> },
    { key: "trend", label: "延迟与稳定性", content: <LatencyTab data={data} /> },
    { key: "log", label: "内核日志", content: <LogTab /> },
  ];
  return (
    <AppShell>
      <div className="mx-auto grid max-w-[1280px] grid-cols-[minmax(0,1fr)] gap-4 p-4 md:p-6">
        <Card>
          <div className="grid gap-4 p-5">
            <div>
              <SectionLabel>洞察 · Insights</SectionLabel>
              <h1 className="font-display mt-1 text-xl font-semibold">你的网络到底跑去了哪里</h1>
              <p className="mt-1 text-sm text-muted-foreground">实时流量排行与归属、延迟稳定性。连接后自动采样，本机聚合不含访问内容，可随时清除。</p>
            </div>
            <div className="grid grid-cols-2 gap-4 md:grid-cols-4" data-testid="insights-metrics">
              <StatTile label="今日总流量" value={formatBytes(data.todayTotal)} />
              <StatTile label="代理流量" value={formatBytes(by.proxy)} tone="accent" />
              <StatTile label="直连流量" value={formatBytes(by.direct)} tone="good" />
              <StatTile label="已拦截请求" value={Number(data.todayBlocked) || 0} tone="bad" />
            </div>
          </div>
        </Card>
        <TabBar tabs={tabs} />
      </div>
    </AppShell>
  );
}
