import { useState } from "react";
import { hostApi } from "../../lib/host/api";
import { errorText } from "../../lib/host/errors";
import { Card, SectionLabel, StatTile } from "../../kit/kit";
import { toneBg, toneText, type Tone } from "../../kit/quality";
import { ConfirmDialog } from "../../shell/ConfirmDialog";
import { barWidth, formatBytes, hitOrder, type RulesView } from "./logic";
import { Badge, Message, SmallButton } from "./parts";

const arr = <T,>(v: T[] | null | undefined): T[] => (Array.isArray(v) ? v : []);
const actionTone = (a: unknown): Tone => (a === "direct" ? "good" : a === "block" ? "bad" : "accent");

export function Hits({ view, onRefresh }: { view: RulesView; onRefresh: () => Promise<void> }) {
  const [msg, setMsg] = useState<{ text: string; ok: boolean } | null>(null);
  const [busy, setBusy] = useState(false);
  const [asking, setAsking] = useState(false);
  const hits: Partial<NonNullable<RulesView["hits"]>> = view.hits ?? {};
  const byAction: Partial<NonNullable<typeof hits.byAction>> = hits.byAction ?? {};
  const bytes: Partial<NonNullable<RulesView["traffic"]>["byActionBytes"]> = view.traffic?.byActionBytes ?? {};
  const rules = arr(view.rules);
  const zero = arr(view.zeroHitUserRules);
  const daily = arr(view.daily);
  const byRule = arr(hits.byRule);
  const redundant = arr(view.redundant);
  const unverifiable = arr(view.unverifiableBlockRules);
  const maxBytes = Math.max(1, ...daily.map((d) => Number(d.totalBytes) || 0));
  const first = Number(byRule[0]?.hits) || 0;

  const run = async (work: () => Promise<string>, fallback: string) => {
    setBusy(true);
    try {
      const text = await work();
      setMsg({ text, ok: true });
      await onRefresh();
    } catch (e) {
      setMsg({ text: errorText(e, fallback), ok: false });
    } finally {
      setBusy(false);
    }
  };
  const clean = () =>
    run(async () => {
      const r = await hostApi().cleanZeroRules();
      const n = Number(r?.removed) || 0;
      return n > 0 ? `已删除 ${n} 条零命中用户流分类` : "没有可清理的零命中用户流分类";
    }, "清理失败");
  const reorder = () =>
    run(async () => {
      await hostApi().reorderRules(hitOrder(arr(view.userRules), rules));
      return "已按命中次数重排用户流分类（高命中前置），下次连接生效";
    }, "排序失败");

  return (
    <div className="space-y-3">
      <Card className="p-4" delay={40}>
        <SectionLabel>命中率分析 · 实时</SectionLabel>
        <h2 className="mt-1 text-base font-semibold">流分类实际使用情况</h2>
        <p className="mt-1 text-xs text-muted-foreground">连接时每 3 秒采样当前活动连接，按真实流分类顺序统计命中；流量按命中动作归集。每日自动存档，保留 30 天。</p>
        <div className="mt-2 rounded-lg border border-border bg-raised/40 p-3 text-xs text-muted-foreground">
          命中分析展示<b className="text-foreground">每条流分类的实际使用情况</b>，帮助发现冗余规则和优化匹配顺序。
          <ul className="mt-1 list-disc pl-4">
            <li><b>零命中流分类</b>：从未被匹配的规则，可考虑清理以提升性能</li>
            <li><b>冗余流分类</b>：被前面的规则覆盖，永远不会被匹配到</li>
            <li><b>应用排序建议</b>：将高命中的用户流分类前置，减少匹配开销</li>
            <li><b>清理无效流分类</b>：删除零命中的用户自定义流分类</li>
          </ul>
        </div>
        <div className="mt-3 flex flex-wrap gap-2">
          <SmallButton disabled={busy} onClick={() => void reorder()}>
            应用排序建议
          </SmallButton>
          <SmallButton tone="accent" disabled={busy || zero.length === 0} onClick={() => setAsking(true)}>
            {busy ? "处理中…" : `清理无效流分类${zero.length > 0 ? `（${zero.length}）` : ""}`}
          </SmallButton>
        </div>
        <div className="mt-3 grid grid-cols-2 gap-3 md:grid-cols-4">
          <StatTile label="累计命中" value={Number(hits.total) || 0} tone="accent" />
          <StatTile label="今日命中" value={Number(hits.today) || 0} tone="good" />
          <StatTile label="零命中流分类" value={rules.filter((r) => r.hits === 0).length} tone="warn" />
          <StatTile label="流分类总数" value={rules.length} />
        </div>
        <div className="mt-3 flex flex-wrap gap-2" data-testid="action-chips">
          {(
            [
              ["direct", "直连", "good"],
              ["block", "拦截", "bad"],
              ["proxy", "代理", "accent"],
            ] as const
          ).map(([k, label, tone]) => (
            <Badge key={k} tone={tone}>
              {label} {Number(byAction[k]) || 0} 次 · {formatBytes(bytes[k])}
            </Badge>
          ))}
        </div>
        {msg && <Message text={msg.text} tone={msg.ok ? "accent" : "bad"} />}
      </Card>

      <Card className="p-4" delay={120}>
        <div className="flex items-baseline gap-2">
          <h3 className="text-sm font-medium">流分类命中排行</h3>
          <span className="font-mono text-[11px] text-faint">按命中次数排序（需连接且内核运行）</span>
        </div>
        {!view.connected ? (
          <p className="mt-3 text-sm text-faint">当前未连接。连接后这里会实时显示每条流分类的命中次数。</p>
        ) : byRule.length === 0 ? (
          <p className="mt-3 text-sm text-faint">还没有流量经过，等待活动连接即可统计。</p>
        ) : (
          <div className="mt-3 space-y-1.5">
            {byRule.map((r, i) => (
              <div key={i} className="grid grid-cols-[minmax(0,1fr)_80px_minmax(0,2fr)] items-center gap-2 text-xs" data-testid="hit-rank-row">
                <span className="truncate font-mono">{r.label}</span>
                <span className="text-right font-mono">{(Number(r.hits) || 0).toLocaleString("zh-CN")}</span>
                <div className="h-1.5 overflow-hidden rounded-full bg-border">
                  <div
                    className={`settle h-full rounded-full ${toneBg[actionTone(r.action)]}`}
                    style={{ width: `${barWidth(Number(r.hits) || 0, first)}%`, animationDelay: `${260 + 70 * i}ms` }}
                  />
                </div>
              </div>
            ))}
          </div>
        )}
      </Card>

      <div className="grid gap-3 lg:grid-cols-2">
        <Card className="p-4" delay={160}>
          <h3 className="text-sm font-medium">近 30 天流量/命中趋势</h3>
          {daily.length === 0 ? (
            <p className="mt-3 text-sm text-faint">还没有每日存档。连接使用一段时间后，每天的数据会自动记录在这里。</p>
          ) : (
            <div className="mt-3 space-y-1">
              {daily.slice(-15).map((d) => (
                <div key={d.date} className="grid grid-cols-[48px_minmax(0,1fr)_70px_60px] items-center gap-2 font-mono text-[11px]" data-testid="daily-row">
                  <span className="text-faint">{String(d.date).slice(5)}</span>
                  <div className="h-1.5 overflow-hidden rounded-full bg-border">
                    <div className="h-full rounded-full bg-accent" style={{ width: `${((Number(d.totalBytes) || 0) / maxBytes) * 100}%` }} />
                  </div>
                  <span className="text-right">{formatBytes(d.totalBytes)}</span>
                  <span className="text-right text-muted-foreground">{Number(d.totalHits) || 0} 次</span>
                </div>
              ))}
            </div>
          )}
        </Card>
        <div className="space-y-3">
          <Card className="p-4" delay={200}>
            <h3 className="text-sm font-medium">冗余流分类（完全重复）</h3>
            {redundant.length === 0 ? (
              <p className="mt-2 text-xs text-good">未发现完全重复的流分类 ✓</p>
            ) : (
              <ul className="mt-2 space-y-1">
                {redundant.map((r) => (
                  <li key={r.index} className="font-mono text-xs text-warn-text">
                    △ #{Number(r.index) + 1} {r.type} · {r.pattern}
                  </li>
                ))}
              </ul>
            )}
          </Card>
          <Card className="p-4" delay={200}>
            <h3 className="text-sm font-medium">零命中用户流分类</h3>
            {zero.length === 0 ? (
              <p className="mt-2 text-xs text-good">没有零命中的自定义流分类 ✓</p>
            ) : (
              <>
                <ul className="mt-2 space-y-1" data-testid="zero-hit-list">
                  {zero.map((z) => (
                    <li key={z.id} className="flex justify-between gap-2 font-mono text-xs">
                      <span className="truncate">
                        <span className="text-bad">✕</span> {z.type} · {z.value}
                      </span>
                      <span className={toneText[actionTone(z.action)]}>{z.action}</span>
                    </li>
                  ))}
                </ul>
                <p className="mt-2 text-[11px] text-faint">点上方「清理无效流分类」可删除这些从未命中的自定义流分类。</p>
              </>
            )}
            {unverifiable.length > 0 && (
              <div className="mt-3 rounded-md border border-border p-2 text-[11px] text-muted-foreground">
                <div className="font-medium text-foreground">拦截类流分类（{unverifiable.length} 条）</div>
                block 连接的请求会被内核直接拒绝、瞬间消失，无法通过连接采样统计命中次数，因此不参与零命中判定。它们仍然在正常拦截。
              </div>
            )}
          </Card>
        </div>
      </div>
      <ConfirmDialog
        open={asking}
        title="清理零命中流分类"
        description={`将删除 ${zero.length} 条从未命中的自定义流分类。模板导入、订阅导入与拦截类流分类会保留。`}
        confirmLabel="确认清理"
        actionLabel="ACTION · CLEAN_ZERO_RULES"
        onConfirm={() => {
          setAsking(false);
          void clean();
        }}
        onCancel={() => setAsking(false)}
      />
    </div>
  );
}
