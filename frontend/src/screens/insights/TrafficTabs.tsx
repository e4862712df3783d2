import { useState } from "react";
import { hostApi } from "../../lib/host/api";
import { saveText } from "../../lib/files";
import { Button, Card, CardHeader, ProgressBar, SectionLabel, SegmentedSelector, StatTile, ToneDot } from "../../kit/kit";
import { NodeName } from "../../kit/node-name";
import { chineseDate } from "../../kit/format";
import { useHostQuery } from "../../lib/host/query";
import { jitterTone, latencyTone, toneText, type Tone } from "../../kit/quality";
import { ConfirmDialog } from "../../shell/ConfirmDialog";
import {
  PERIODS,
  availability,
  availabilityTone,
  formatBytes,
  mainDirection,
  nearest,
  periodTotal,
  shares,
  weekdayLabel,
  type Period,
} from "./logic";

import type { ActionBytes, InsightsResult, LatencyOverview } from "../../lib/host/commands.gen";
import { present } from "../../lib/host/answers";

export function RankingTab({ data }: { data: InsightsResult }) {
  const [period, setPeriod] = useState<Period>("今日");
  // The leak panel's read of the settings, shared: the port the system proxy points at.
  const settings = useHostQuery(["state", "leak"], (api) => api.getSettings(), { enabled: !!data.connected });
  const mixedPort = typeof settings.data?.mixedPort === "number" ? settings.data.mixedPort : undefined;
  const domains = present(data.topDomains);
  const bars = shares(domains);
  return (
    <div className="grid grid-cols-[minmax(0,1fr)] gap-4">
      <div className="flex items-center justify-end gap-3">
        <span className="font-mono text-xs text-muted-foreground" data-testid="period-total">
          {period}流量 {formatBytes(periodTotal(data, period))}
        </span>
        <SegmentedSelector options={PERIODS} value={period} onChange={(p) => setPeriod(p as Period)} />
      </div>
      <div className="grid gap-4 lg:grid-cols-2">
        <Card>
          {/* The host ranks hosts over everything kept since the last clearing; the period changes the total above. */}
          <CardHeader title="Top 域名" hint={`${period} · 按 SNI / 嗅探结果 · 排行为累计`} />
          <div className="grid gap-3 p-4" data-testid="top-domains">
            {!data.connected ? (
              <p className="text-sm text-muted-foreground">未连接，暂无流量数据。连接后这里会按真实访问域名排行。</p>
            ) : domains.length === 0 ? (
              <p className="text-sm text-muted-foreground">正在采样流量…</p>
            ) : (
              domains.map((d, i) => (
                <div key={`${d.name}-${i}`} className="rise" style={{ animationDelay: `${100 + 70 * i}ms` }}>
                  <div className="flex items-center gap-3 text-xs">
                    <span className="font-mono text-faint">{String(i + 1).padStart(2, "0")}</span>
                    <span className="min-w-0 flex-1 truncate">{d.name}</span>
                    <span className="font-mono text-accent">↓ {formatBytes(d.down)}</span>
                    <span className="font-mono text-faint">↑ {formatBytes(d.up)}</span>
                  </div>
                  <div className="mt-1">
                    <ProgressBar value={bars[i]} delay={260 + 70 * i} />
                  </div>
                </div>
              ))
            )}
          </div>
        </Card>
        <Card>
          <CardHeader title="应用 / 进程" hint="系统代理模式下 sing-box 不提供进程识别，展示出口节点维度的替代视图" />
          <div className="grid gap-2 p-4 text-sm text-muted-foreground">
            {data.connected ? (
              <>
                <p>
                  当前走系统代理（127.0.0.1:{mixedPort ?? "—"}）。要按进程（如 Chrome、Telegram）统计 Top 应用，需要开启 TUN
                  模式并启用进程匹配，内核会回报每个连接的进程名。
                </p>
                <p>
                  这里改为展示<b className="text-foreground">策略出口承载</b>：流量由哪个出口节点实际承载（系统代理眼下唯一可识别的“归属”维度）。
                </p>
              </>
            ) : (
              <p>未连接，暂无数据。</p>
            )}
          </div>
        </Card>
      </div>
    </div>
  );
}

const TONE_CYCLE: Tone[] = ["accent", "good", "faint"];

export function AttributionTab({ data }: { data: InsightsResult }) {
  const [busy, setBusy] = useState<"clear" | null>(null);
  const [askClear, setAskClear] = useState(false);
  const exits = present(data.topExits);
  const exitBars = shares(exits);
  const daily = present(data.daily);
  const week = daily.reduce((s, d) => s + (Number(d.totalBytes) || 0), 0);
  const by: Partial<ActionBytes> = data.todayByAction ?? {};
  const maxAction = Math.max(1, Number(by.proxy) || 0, Number(by.direct) || 0, Number(by.block) || 0);
  const maxDay = Math.max(1, ...daily.map((d) => Number(d.totalBytes) || 0));

  const exportCsv = async () => {
    try {
      const text = await hostApi().exportInsights();
      saveText("zephlin-monthly.csv", String(text ?? ""), "text/csv; charset=utf-8");
    } catch {
      window.alert("导出失败");
    }
  };
  const clear = async () => {
    setBusy("clear");
    try {
      const r = await hostApi().clearInsights();
      window.alert(r?.ok ? "本机统计数据已清除" : "清除失败");
    } catch {
      // Nothing to say: the next poll shows what the host has.
    } finally {
      setBusy(null);
    }
  };

  return (
    <div className="grid gap-4 lg:grid-cols-5">
      <Card className="lg:col-span-3">
        <CardHeader title="按出口节点归属" hint="累计 · 每条连接落地的实际出口（策略组内实时切换的节点也会单独列出）" />
        <div className="grid max-h-[420px] gap-3 overflow-y-auto p-4" data-testid="top-exits">
          {exits.length === 0 ? (
            <p className="text-sm text-muted-foreground">暂无归属数据，连接后自动累计。</p>
          ) : (
            exits.map((e, i) => {
              const tone = TONE_CYCLE[i % 3];
              return (
                <div key={`${e.name}-${i}`}>
                  <div className="flex items-center justify-between gap-3">
                    <div className="min-w-0">
                      <NodeName name={String(e.name ?? "")} className="text-sm" />
                      <div className="text-[11px] text-faint">
                        {formatBytes(e.down)} 下载 · {formatBytes(e.up)} 上传
                      </div>
                    </div>
                    <span className={`font-mono text-sm ${toneText[tone]}`}>{formatBytes((Number(e.down) || 0) + (Number(e.up) || 0))}</span>
                  </div>
                  <div className="mt-1">
                    <ProgressBar value={exitBars[i]} tone={tone} />
                  </div>
                </div>
              );
            })
          )}
        </div>
      </Card>
      <Card className="lg:col-span-2">
        <CardHeader title="周 / 月报表" />
        <div className="grid gap-4 p-4">
          <div className="text-sm" data-testid="week-total">
            本周流量 {formatBytes(week)}
          </div>
          <div className="flex h-28 items-end gap-4">
            {(
              [
                ["代理", by.proxy, "bg-accent"],
                ["直连", by.direct, "bg-good"],
                ["拦截", by.block, "bg-bad"],
              ] as const
            ).map(([label, v, bg]) => (
              <div key={label} className="flex h-full flex-1 flex-col items-center justify-end gap-1">
                <div className="flex w-full flex-1 items-end">
                  <div className={`w-full rounded-t ${bg}`} style={{ height: `${Math.max(4, nearest(((Number(v) || 0) / maxAction) * 100))}%` }} />
                </div>
                <span className="text-[11px] text-muted-foreground">{label}</span>
                <span className="font-mono text-[11px]">{formatBytes(v)}</span>
              </div>
            ))}
          </div>
          {daily.length > 0 && (
            <div className="flex h-16 items-end gap-1">
              {daily.map((d, i) => (
                <div key={i} className="flex h-full flex-1 flex-col items-center justify-end">
                  <div className="flex w-full flex-1 items-end">
                    <div className="w-full rounded-t bg-accent/70" style={{ height: `${Math.max(4, nearest(((Number(d.totalBytes) || 0) / maxDay) * 100))}%` }} />
                  </div>
                  <span className="text-[10px] text-faint">{weekdayLabel(d.date)}</span>
                </div>
              ))}
            </div>
          )}
          <div className="grid grid-cols-2 gap-3">
            <StatTile label="日均" value={formatBytes(daily.length ? nearest(week / daily.length) : 0)} />
            <StatTile label="主要方向" value={<span className="text-sm">{mainDirection(by)}</span>} tone="accent" />
            <StatTile label="代理占比" value={Number(data.proxyRatio) || 0} unit="%" />
            <StatTile label="累计流量" value={formatBytes(data.range?.total30d)} />
          </div>
          <div className="flex gap-2">
            <Button variant="accent" onClick={() => void exportCsv()}>
              导出月报
            </Button>
            <Button disabled={busy === "clear"} onClick={() => setAskClear(true)}>
              清除统计
            </Button>
          </div>
        </div>
      </Card>
      <ConfirmDialog
        open={askClear}
        title="清除统计"
        description="确定清除本机的流量排行、出口归属与延迟历史吗？"
        confirmLabel="清除"
        actionLabel="ACTION · CLEAR_INSIGHTS"
        onCancel={() => setAskClear(false)}
        onConfirm={() => {
          setAskClear(false);
          void clear();
        }}
      />
    </div>
  );
}

function Metric({ label, value, tone }: { label: string; value: unknown; tone: (v: number) => Tone }) {
  const n = typeof value === "number" && Number.isFinite(value) ? value : null;
  return <StatTile label={label} value={n === null ? "—" : Math.round(n)} unit="ms" tone={n === null ? "faint" : tone(n)} />;
}

export function LatencyTab({ data }: { data: InsightsResult }) {
  const l: Partial<LatencyOverview> = data.latency ?? {};
  const curve = l.curve24h?.length ? l.curve24h : Array<number>(24).fill(0);
  const jitters = l.jitter24h?.length ? l.jitter24h : Array<number>(24).fill(0);
  const max = Math.max(1, ...curve.map((v) => Number(v) || 0));
  const days = present(l.days).slice(-7);
  return (
    <div className="grid grid-cols-[minmax(0,1fr)] gap-4">
      <Card>
        <div className="grid gap-4 p-4">
          <div>
            <SectionLabel>延迟历史 · 24 小时</SectionLabel>
            <h3 className="mt-1 text-base font-medium">{data.connected ? "连接中 · 实时采样" : "未连接 · 历史采样"}</h3>
          </div>
          <div className="grid grid-cols-2 gap-4 md:grid-cols-4">
            <Metric label="平均" value={l.avg} tone={latencyTone} />
            <Metric label="P95" value={l.p95} tone={latencyTone} />
            <Metric label="最低" value={l.min} tone={latencyTone} />
            <Metric label="抖动均值" value={l.jitter} tone={jitterTone} />
          </div>
          <div className="flex h-[148px] items-end gap-1" data-testid="latency-chart">
            {curve.map((v, i) => (
              <div key={i} className="flex flex-1 flex-col items-center justify-end gap-0.5">
                <div className="rise w-full rounded-t bg-accent" style={{ height: `${((Number(v) || 0) / max) * 128}px`, animationDelay: `${120 + 22 * i}ms` }} />
                <div className="rise w-full bg-warn" style={{ height: `${Math.min(12, (Number(jitters[i]) || 0) * 1.2)}px`, animationDelay: `${160 + 22 * i}ms` }} />
              </div>
            ))}
          </div>
          <div className="flex justify-between font-mono text-[10px] text-faint">
            <span>-24h</span>
            <span>-18h</span>
            <span>-12h</span>
            <span>-6h</span>
            <span>现在</span>
          </div>
          <div className="flex gap-4 text-[11px] text-muted-foreground">
            <span className="flex items-center gap-1">
              <ToneDot tone="accent" /> 延迟
            </span>
            <span className="flex items-center gap-1">
              <ToneDot tone="warn" /> 抖动
            </span>
          </div>
          {!data.connected && (
            <p className="text-xs text-muted-foreground">连接后每分钟对当前出口测一次延迟并持久化，24 小时曲线与统计自动累积；断开会保留历史采样。</p>
          )}
        </div>
      </Card>
      <Card>
        <CardHeader title="近 7 天稳定性报表" hint="可用率 / 日均延迟 / 切换次数" />
        <div className="grid gap-3 p-4" data-testid="stability">
          {days.length === 0 ? (
            <p className="text-sm text-muted-foreground">暂无 7 天采样数据。持续连接并保持运行，每天会生成一行可用率与延迟统计。</p>
          ) : (
            days.map((d, i) => {
              const a = availability(d.lossPct);
              const tone = availabilityTone(a);
              return (
                <div key={i} className="rise grid grid-cols-[110px_1fr_60px_90px_70px] items-center gap-3 text-xs" style={{ animationDelay: `${120 + 70 * i}ms` }}>
                  <span className="font-mono">{chineseDate(d.date)}</span>
                  <ProgressBar value={a ?? 0} tone={tone} delay={240 + 70 * i} />
                  <span className={`font-mono ${toneText[tone]}`}>{a === undefined ? "—" : `${a.toFixed(1)}%`}</span>
                  <span className="font-mono">{d.avg == null ? "延迟 —" : `延迟 ${Math.round(d.avg)}ms`}</span>
                  <span className="font-mono">切换 {d.switches ?? 0} 次</span>
                </div>
              );
            })
          )}
        </div>
      </Card>
    </div>
  );
}
