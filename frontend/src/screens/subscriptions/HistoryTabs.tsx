import { useEffect, useRef, useState } from "react";
import { useQueryClient } from "@tanstack/react-query";
import { hostApi } from "../../lib/host/api";
import { errorText } from "../../lib/host/errors";
import { useHostQuery } from "../../lib/host/query";
import { ConfirmDialog } from "../../shell/ConfirmDialog";
import { Button, Card, CardHeader, Chip, ProgressBar, SectionLabel, StatTile } from "../../kit/kit";
import { localDateTime, localTime, utcDay } from "../../kit/format";
import { saveText } from "../../lib/files";
import type { DedupeReport, NodeListDiff, Snapshot } from "../../lib/host/commands.gen";

const METHODS = ["指纹 + 同名", "仅指纹"] as const;
const PRIORITIES = ["延迟最低", "首见优先"] as const;

function Choice({ title, options, value, onChange }: { title: string; options: readonly string[]; value: string; onChange: (v: string) => void }) {
  return (
    <div className="flex items-center gap-2 text-xs">
      <span className="text-muted-foreground">{title}</span>
      {options.map((o) => (
        <button
          key={o}
          type="button"
          aria-pressed={o === value}
          onClick={() => onChange(o)}
          className={`rounded-md border px-2 py-0.5 ${o === value ? "border-accent bg-accent/10 text-accent" : "border-border"}`}
        >
          {o}
        </button>
      ))}
    </div>
  );
}

export function DedupeTab() {
  const client = useQueryClient();
  const [report, setReport] = useState<DedupeReport>();
  const [busy, setBusy] = useState(false);
  const [message, setMessage] = useState("");
  const [method, setMethod] = useState<string>(METHODS[0]);
  const [priority, setPriority] = useState<string>(PRIORITIES[0]);
  const choices = useRef({ method, priority });
  choices.current = { method, priority };

  const run = async (apply: boolean) => {
    setBusy(true);
    setMessage("");
    try {
      const r = await hostApi().dedupeNodes({ ...choices.current, apply });
      setReport(r?.report);
      if (apply) {
        setMessage(`已应用：去除 ${r?.report?.duplicated ?? 0} 个重复节点，保留 ${r?.report?.kept ?? 0} 个（已存档快照，可回滚）`);
        // The frame's counts and the snapshot list change with the node list.
        void client.invalidateQueries({ queryKey: ["subscriptions"] });
        void client.invalidateQueries({ queryKey: ["state"] });
        void client.invalidateQueries({ queryKey: ["snapshots"] });
      }
    } catch (e) {
      setMessage(errorText(e, "扫描失败"));
    } finally {
      setBusy(false);
    }
  };
  useEffect(() => {
    void run(false);
  }, []);

  const rows = report?.rows ?? [];
  const groups = report?.groups ?? [];
  const top = Math.max(Number(groups[0]?.n) || 0, 1);
  const fig = (k: "imported" | "duplicated" | "merged" | "grouped" | "kept") => (report ? (report[k] ?? 0) : "—");
  return (
    <div className="space-y-4">
      <Card className="p-5">
        <div className="flex flex-wrap items-start justify-between gap-3">
          <div>
            <SectionLabel>去重与自动分组</SectionLabel>
            <h2 className="mt-1 text-lg font-semibold">导入时自动清理重复节点</h2>
            <p className="mt-1 text-sm text-muted-foreground">按服务器指纹（地址 + 端口 + 凭据）去重、同名合并，并按地区自动生成分组。</p>
          </div>
          <div className="flex gap-2">
            <Button disabled={busy} onClick={() => void run(false)}>
              {busy ? "扫描中…" : "重新扫描"}
            </Button>
            <Button variant="accent" disabled={busy || !report} onClick={() => void run(true)}>
              应用去重
            </Button>
          </div>
        </div>
        <div className="mt-3 flex flex-wrap items-center gap-4">
          <Choice title="去重方式：" options={METHODS} value={method} onChange={setMethod} />
          <Choice title="保留优先级：" options={PRIORITIES} value={priority} onChange={setPriority} />
          {report && <span className="ml-auto text-xs text-faint">上次扫描 {localTime(report.ranAt)}</span>}
        </div>
        {message !== "" && (
          <p className="mt-2 text-sm text-accent" data-testid="dedupe-message">
            {message}
          </p>
        )}
        <div className="mt-4 grid grid-cols-5 gap-4" data-testid="dedupe-metrics">
          <StatTile label="当前节点" value={fig("imported")} />
          <StatTile label="重复" value={fig("duplicated")} tone={report && report.duplicated > 0 ? "warn" : undefined} />
          <StatTile label="同名合并" value={fig("merged")} tone="accent" />
          <StatTile label="自动分组" value={fig("grouped")} tone="good" />
          <StatTile label="去重后保留" value={fig("kept")} tone="accent" />
        </div>
      </Card>
      <div className="grid gap-4 lg:grid-cols-2">
        <Card>
          <CardHeader title="去重明细" hint="保留项 ← 合并项" />
          <div className="space-y-3 p-4 text-sm" data-testid="dedupe-rows">
            {rows.length === 0 && (
              <p className="text-muted-foreground">{report ? "没有发现重复节点 ✓" : "点击「重新扫描」开始检测重复"}</p>
            )}
            {rows.map((r, i) => (
              <div key={`${r.keepId}-${i}`}>
                <div>
                  <span className="text-good">✓</span> {r.keep}
                </div>
                <div className="mt-1 flex flex-wrap gap-1">
                  {(r.dupes ?? []).map((d, j) => (
                    <span key={j} className="line-through">
                      <Chip>{d}</Chip>
                    </span>
                  ))}
                </div>
                <div className="mt-1 text-xs text-faint">{r.reason}</div>
              </div>
            ))}
          </div>
        </Card>
        <Card>
          <CardHeader title="按地区自动分组" />
          <div className="space-y-2 p-4 text-sm">
            {groups.length === 0 && <div className="rounded-lg border border-dashed border-border p-4 text-center text-xs text-muted-foreground">暂无数据</div>}
            {groups.map((g, i) => (
              <div key={`${g.region}-${i}`} className="flex items-center gap-3">
                <span className="w-24 truncate">{g.region}</span>
                <div className="flex-1">
                  <ProgressBar value={((Number(g.n) || 0) / top) * 100} delay={240 + i * 60} />
                </div>
                <span className="w-10 text-right font-mono text-xs">{g.n}</span>
              </div>
            ))}
            <div className="mt-3 space-y-1 rounded-lg border border-border p-3 text-xs">
              <div className="flex justify-between">
                <span className="text-muted-foreground">去重方式</span>
                <span>{report?.method ?? "—"}</span>
              </div>
              <div className="flex justify-between">
                <span className="text-muted-foreground">保留优先级</span>
                <span>{report?.priority ?? "—"}</span>
              </div>
              <div className="flex justify-between">
                <span className="text-muted-foreground">自动生成流策略组</span>
                <span>已开启</span>
              </div>
            </div>
          </div>
        </Card>
      </div>
    </div>
  );
}

export function MigrationTab() {
  const q = useHostQuery(["migration"], (api) => api.getMigrationReport());
  const [open, setOpen] = useState(false);
  if (q.isPending) return <Card className="p-5 text-sm">读取迁移报告…</Card>;
  const m = q.data?.migration;
  if (!m)
    return <Card className="p-5 text-sm text-muted-foreground">还没有导入记录。完成一次订阅导入或配置导入后，这里会显示真实转换报告。</Card>;
  const warnings = m.warnings ?? [];
  return (
    <div className="grid gap-4 lg:grid-cols-2">
      <Card className="p-5">
        <SectionLabel>迁移报告</SectionLabel>
        <h2 className="mt-1 text-lg font-semibold">{m.format}</h2>
        <p className="mt-1 text-xs text-muted-foreground">
          来源：<span className="font-mono">{m.source}</span> · {localDateTime(m.at)}
        </p>
        <ul className="mt-3 space-y-1 text-sm" data-testid="migration-lines">
          <li>
            <span className="text-good">✓</span> 解析 {m.imported} 个出口
          </li>
          <li>
            <span className="text-good">✓</span> 格式 {m.format}
          </li>
          <li>
            {warnings.length ? <span className="text-warn-text">△</span> : <span className="text-good">✓</span>} {warnings.length} 条警告
          </li>
        </ul>
        <div className="mt-4 grid grid-cols-3 gap-4">
          <StatTile label="本次解析" value={m.imported ?? 0} tone="accent" />
          <StatTile label="需要注意" value={warnings.length} tone={warnings.length > 0 ? "warn" : undefined} />
          <StatTile label="当前共保留" value={m.kept ?? 0} tone="good" />
        </div>
        <Button variant="accent" className="mt-4" onClick={() => setOpen(!open)}>
          {open ? "收起详情" : "查看转换详情"}
        </Button>
      </Card>
      <Card>
        <CardHeader title="转换详情" hint="最近一次导入" />
        <div className="p-4 text-sm">
          {!open ? (
            <p className="text-muted-foreground">点击「查看转换详情」展开最近一次导入的详细映射与警告。</p>
          ) : (
            <div className="space-y-2 rounded-lg border border-border p-3" data-testid="migration-details">
              {[
                ["来源", m.source],
                ["识别格式", m.format],
                ["解析节点", m.imported],
                ["导入后共保留", m.kept],
              ].map(([k, v]) => (
                <div key={k} className="flex justify-between text-xs">
                  <span className="text-muted-foreground">{k}</span>
                  <span className="font-mono">{v ?? "—"}</span>
                </div>
              ))}
              <div className="pt-2 text-xs font-medium">警告（{warnings.length}）</div>
              {warnings.length === 0 ? (
                <p className="text-xs text-good">✓ 无警告，全部转换成功</p>
              ) : (
                warnings.map((w, i) => (
                  <p key={i} className="text-xs text-warn-text">
                    △ {w}
                  </p>
                ))
              )}
            </div>
          )}
        </div>
      </Card>
    </div>
  );
}

export function HistoryTab({ liveCount }: { liveCount?: number } = {}) {
  const client = useQueryClient();
  const q = useHostQuery(["snapshots"], (api) => api.getSnapshots());
  const snaps = q.data?.snapshots ?? [];
  const [message, setMessage] = useState("");
  const [compare, setCompare] = useState<{ a: Snapshot; b: Snapshot; diff: NodeListDiff }>();
  const [rolling, setRolling] = useState<string>();
  const [asking, setAsking] = useState<Snapshot>();

  const rollback = async (s: Snapshot) => {
    setAsking(undefined);
    setRolling(s.id);
    try {
      const r = await hostApi().rollbackSnapshot(s.id);
      const a = r?.diff?.added?.length ?? 0;
      const rm = r?.diff?.removed?.length ?? 0;
      setMessage(`已回滚到 v${s.v}：恢复 ${r?.restored ?? 0} 个节点（+${a} / −${rm}）`);
      await client.refetchQueries({ queryKey: ["snapshots"] });
      void client.invalidateQueries({ queryKey: ["subscriptions"] });
      void client.invalidateQueries({ queryKey: ["state"] });
    } catch (e) {
      setMessage(errorText(e, "回滚失败"));
    } finally {
      setRolling(undefined);
    }
  };

  const compareTwo = async (a: Snapshot, b: Snapshot) => {
    try {
      const diff = await hostApi().compareSnapshots(a.id, b.id);
      setCompare({ a, b, diff });
    } catch (e) {
      setMessage(errorText(e, "对比失败"));
    }
  };

  const exportAll = () => {
    if (snaps.length === 0) {
      setMessage("没有可导出的快照");
      return;
    }
    saveText(`zephlin-snapshots-${utcDay()}.json`, JSON.stringify(snaps, null, 2), "application/json");
  };

  const added = compare?.diff.added ?? [];
  const removed = compare?.diff.removed ?? [];
  return (
    <Card>
      <CardHeader title="配置快照" hint="每次导入/去重/回滚前自动存档 · 保留 5 个版本" />
      <div className="space-y-3 p-4">
        {message !== "" && (
          <p className="text-sm text-accent" data-testid="history-message">
            {message}
          </p>
        )}
        {liveCount !== undefined && snaps.length > 0 && (
          <p className="text-xs text-muted-foreground" data-testid="history-live">
            当前节点列表：{liveCount} 节点
          </p>
        )}
        {snaps.length === 0 && <p className="text-sm text-muted-foreground">还没有快照。完成一次订阅导入后会自动生成第一个版本。</p>}
        {snaps.map((s, i) => (
          <div key={s.id} className="flex flex-wrap items-center gap-3 rounded-lg border border-border p-3 text-sm" data-testid="snapshot-row">
            <span className="font-mono text-accent">v{s.v}</span>
            <div className="min-w-0 flex-1">
              <div className="font-medium">{s.by}</div>
              <div className="truncate text-xs text-faint">{s.diff}</div>
            </div>
            <span className="text-xs text-muted-foreground">{localDateTime(s.at)}</span>
            <span className="text-xs">{s.nodeCount} 节点</span>
            {i === 0 ? (
              // A snapshot is taken before a change: it is the list of now only while the counts agree.
              liveCount === undefined || liveCount === s.nodeCount ? (
                <Chip active>当前</Chip>
              ) : (
                <span title={`这是上次变更之前的存档；当前节点列表有 ${liveCount} 个节点`}>
                  <Chip>变更前</Chip>
                </span>
              )
            ) : (
              <div className="flex gap-2">
                <Button className="px-2.5 py-1 text-xs" onClick={() => void compareTwo(snaps[0], s)}>
                  对比
                </Button>
                <Button className="px-2.5 py-1 text-xs" variant="danger" disabled={rolling === s.id} onClick={() => setAsking(s)}>
                  {rolling === s.id ? "回滚中…" : "回滚"}
                </Button>
              </div>
            )}
          </div>
        ))}
        {compare && (
          <div className="rounded-lg border border-border p-3" data-testid="snapshot-compare">
            <div className="flex items-center gap-2 text-sm">
              <span className="font-mono">v{compare.a.v}</span> 对比 <span className="font-mono">v{compare.b.v}</span>
              <Button className="ml-auto px-2.5 py-1 text-xs" onClick={() => setCompare(undefined)}>
                关闭对比
              </Button>
            </div>
            <div className="mt-2 grid grid-cols-2 gap-3 text-xs">
              <div>
                <div className="text-good">新增（{added.length}）</div>
                <div className="mt-1 max-h-40 overflow-y-auto font-mono">
                  {added.length === 0 ? "无" : added.map((t, i) => <div key={i} className="text-good">+ {t}</div>)}
                </div>
              </div>
              <div>
                <div className="text-bad">移除（{removed.length}）</div>
                <div className="mt-1 max-h-40 overflow-y-auto font-mono">
                  {removed.length === 0 ? "无" : removed.map((t, i) => <div key={i} className="text-bad">− {t}</div>)}
                </div>
              </div>
            </div>
          </div>
        )}
        <div className="flex gap-2">
          <Button
            onClick={() => (snaps.length < 2 ? setMessage("至少需要两个快照才能对比") : void compareTwo(snaps[0], snaps[1]))}
          >
            对比最新两版
          </Button>
          <Button onClick={exportAll}>导出快照</Button>
        </div>
      </div>
      <ConfirmDialog
        open={!!asking}
        title="确认回滚"
        description={
          <>
            确定把节点列表回滚到 <strong>v{asking?.v}</strong>（{asking?.nodeCount} 个节点）吗？ 回滚前的状态会另存为快照。
          </>
        }
        confirmLabel="确认回滚"
        note="当前节点列表将被替换"
        actionLabel="ACTION · ROLLBACK"
        onConfirm={() => asking && void rollback(asking)}
        onCancel={() => setAsking(undefined)}
      />
    </Card>
  );
}
