import { useCallback, useRef, useState } from "react";
import { useQueryClient } from "@tanstack/react-query";
import { errorText } from "../../lib/host/errors";
import { useHostQuery } from "../../lib/host/query";
import { AppShell } from "../../shell/AppShell";
import { ConfirmDialog } from "../../shell/ConfirmDialog";
import { Button, Card, SectionLabel, StatTile, TabBar } from "../../kit/kit";
import { hostApi } from "../../lib/host/api";
import type { ImportRecord, NetTestCache } from "../../lib/host/commands.gen";
import { ROWS_KEY, netTestKey, type Frame, type NetTests } from "./logic";
import { ListTab } from "./ListTab";
import { ImportTab } from "./ImportTab";
import { DedupeTab, HistoryTab, MigrationTab } from "./HistoryTabs";
import { ShareTab } from "./ShareTab";

const NO_RECORDS: ImportRecord[] = [];
const NO_TESTS: NetTests = {};

export function SubscriptionsScreen() {
  const client = useQueryClient();
  const summary = useHostQuery(["subscriptions"], (api) => api.getSubscriptionSummary());
  const state = useHostQuery(["state", "subscriptions"], async (api) => {
    const settings = await api.getSettings();
    return {
      selectedNodeId: settings?.selectedNodeId ?? undefined,
      templateDeletePrompt: settings?.templateDeletePrompt !== false,
      settings,
    };
  });
  const testsQuery = useHostQuery(["node-tests"], (api) => api.getNetTestCache());

  const records = summary.data?.records ?? NO_RECORDS;
  const count = summary.data?.count ?? 0;
  const loading = summary.isPending;
  const tests: NetTests = testsQuery.data?.tests ?? NO_TESTS;

  const [tab, setTab] = useState("list");
  const [status, setStatus] = useState("");
  const [testing, setTesting] = useState<string>();
  const testingRef = useRef<string>(undefined);
  const [clearing, setClearing] = useState(false);

  const refresh = useCallback(async () => {
    await Promise.all([
      client.refetchQueries({ queryKey: ["subscriptions"], exact: true }),
      client.refetchQueries({ queryKey: ROWS_KEY }),
      client.refetchQueries({ queryKey: ["state", "subscriptions"], exact: true }),
    ]);
  }, [client]);

  const testNodes = useCallback(
    async (marker: string, importId?: string) => {
      if (testingRef.current) return;
      testingRef.current = marker;
      setTesting(marker);
      try {
        const nodes = (await hostApi().getNodeRows(importId)).nodes;
        const ids = nodes.map((n) => n.id);
        const keys = nodes.map(netTestKey);
        for (const q of client.getQueryCache().getAll()) {
          const first = q.queryKey[0];
          if (first !== "node-tests" && first !== "net-test") continue;
          // Both keys hold a net-test cache answer.
          const data = q.state.data as Partial<NetTestCache> | undefined;
          if (!data?.tests || typeof data.tests !== "object") continue;
          const next = { ...data.tests };
          for (const k of keys) delete next[k];
          client.setQueryData(q.queryKey, { ...data, tests: next });
        }
        if (ids.length > 0) await hostApi().runNodeTest(ids);
      } catch {
        // The rows keep or lose their figures; there is no message for a failed test.
      } finally {
        await client.refetchQueries({ queryKey: ["node-tests"] }).catch(() => undefined);
        testingRef.current = undefined;
        setTesting(undefined);
      }
    },
    [client],
  );

  const clearAll = async () => {
    setClearing(false);
    try {
      const r = await hostApi().clearAllSubscriptions();
      setStatus(`已清空 ${r?.removed ?? 0} 个节点，可重新导入`);
      setTab("import");
      await refresh();
    } catch (e) {
      setStatus(errorText(e, "清空失败"));
    }
  };

  const frame: Frame = {
    records,
    loading,
    tests,
    selectedNodeId: state.data?.selectedNodeId,
    templateDeletePrompt: state.data?.templateDeletePrompt ?? true,
    settings: state.data?.settings,
    testing,
    setStatus,
    setTab,
    refresh,
    testNodes,
  };

  const figure = (v: unknown) => (loading ? "…" : typeof v === "number" ? v : 0);

  const tabs = [
    { key: "import", label: "添加配置", content: <ImportTab frame={frame} /> },
    { key: "list", label: "订阅列表", content: <ListTab frame={frame} /> },
    { key: "dedupe", label: "去重与分组", content: <DedupeTab /> },
    { key: "migrate", label: "迁移报告", content: <MigrationTab /> },
    { key: "history", label: "版本历史", content: <HistoryTab liveCount={loading ? undefined : count} /> },
    { key: "share", label: "分享与导出", content: <ShareTab /> },
  ];

  return (
    <AppShell>
      <div className="space-y-4 p-6">
        <Card className="p-5">
          <div className="flex flex-wrap items-start justify-between gap-4">
            <div>
              <SectionLabel>订阅与配置 · Sources</SectionLabel>
              <h1 className="font-display mt-1 text-xl font-semibold">管理外部配置来源</h1>
              <p className="mt-1 text-sm text-muted-foreground">支持机场订阅、Clash / Sing-box / V2Ray 配置、URL 与本地文件。</p>
            </div>
            <div className="flex flex-wrap gap-2">
              {count > 0 && (
                <Button onClick={() => void testNodes("all")} disabled={!!testing}>
                  {testing === "all" ? "测速中…" : "全部测速"}
                </Button>
              )}
              {count > 0 && (
                <Button variant="danger" onClick={() => setClearing(true)}>
                  清空全部
                </Button>
              )}
              <Button variant="accent" onClick={() => setTab("import")}>
                添加配置
              </Button>
            </div>
          </div>
          <div className="mt-4 grid grid-cols-3 gap-4" data-testid="sub-metrics">
            <StatTile label="出口数量" value={figure(summary.data?.count)} tone="accent" />
            <StatTile label="区域分组" value={figure(summary.data?.regions)} tone="accent" />
            <StatTile label="节点种类" value={figure(summary.data?.kinds)} />
          </div>
          {status !== "" && (
            <p className="mt-3 text-sm text-accent" data-testid="sub-status">
              {status}
            </p>
          )}
        </Card>
        <TabBar tabs={tabs} value={tab} onChange={setTab} />
      </div>
      <ConfirmDialog
        open={clearing}
        title="确认清空全部节点"
        description={
          <>
            确定清空全部 <span className="text-bad">{count}</span> 个节点吗？ 订阅源与出口预设引用也会同步清理。
          </>
        }
        actionLabel="ACTION · CLEAR_ALL"
        onConfirm={() => void clearAll()}
        onCancel={() => setClearing(false)}
      />
    </AppShell>
  );
}
