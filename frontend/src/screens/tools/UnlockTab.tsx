import { useEffect, useRef, useState } from "react";
import { useQueryClient } from "@tanstack/react-query";
import { hostApi } from "../../lib/host/api";
import { errorText } from "../../lib/host/errors";
import { useHostQuery } from "../../lib/host/query";
import { saveText } from "../../lib/files";
import { Button, Card, CardHeader, SectionLabel, SegmentedSelector, StatTile, ToneDot } from "../../kit/kit";
import { NodeName } from "../../kit/node-name";
import { toneText } from "../../kit/quality";
import {
  ALL_ROUND,
  PRESETS,
  SERVICES,
  STATUS_LOOK,
  applyMessage,
  currentPreset,
  fullyUnlocked,
  serviceStatus,
  unlockCounters,
  unlockCsv,
  type GroupPreset,
} from "./logic";

import type { HostSettings } from "../../lib/host/api";
import type { UnlockReply } from "../../lib/host/commands.gen";
type Tone = "good" | "warn" | "bad";

export function UnlockTab() {
  const client = useQueryClient();
  const [scope, setScope] = useState("全部出口");
  const [onlyFull, setOnlyFull] = useState(false);
  const [msg, setMsg] = useState<{ text: string; tone: Tone } | null>(null);
  const [applying, setApplying] = useState<string | null>(null);
  const timer = useRef<ReturnType<typeof setTimeout> | undefined>(undefined);
  const status = useHostQuery(["tools", "unlock-detect"], (api) => api.getUnlockDetectStatus(), {
    refetchInterval: (q) => ((q.state.data as UnlockReply | undefined)?.job?.running ? 2500 : false),
  });
  const state = useHostQuery(["state", "unlock-detect"], (api) => api.getState());

  const say = (text: string, tone: Tone) => {
    clearTimeout(timer.current);
    setMsg({ text, tone });
    timer.current = setTimeout(() => setMsg(null), 4000);
  };
  useEffect(() => () => clearTimeout(timer.current), []);

  const job = status.data?.job;
  const running = job?.running === true;
  const results = job?.results ?? [];
  const shown = onlyFull ? results.filter(fullyUnlocked) : results;
  const counters = unlockCounters(results);
  const settings: Partial<HostSettings> = state.data?.settings ?? {};
  const current = currentPreset(results, settings.strategyGroup);

  const start = async () => {
    setOnlyFull(false);
    setMsg(null);
    try {
      const r = await hostApi().startUnlockDetect();
      if (!r.ok) say("检测启动失败", "bad");
      else void status.refetch();
    } catch (e) {
      say(errorText(e, "检测失败"), "bad");
    }
  };

  const apply = async (p: GroupPreset) => {
    const picked = results.filter(p.rule);
    if (picked.length === 0) return say(`「${p.title}」没有符合条件的出口`, "warn");
    setApplying(p.title);
    try {
      const ids = picked.map((r) => r.nodeId);
      const r = await hostApi().applyUnlockResult({ nodeIds: ids, mode: "urltest" });
      if (!r.ok) say("应用流策略组失败", "bad");
      else {
        for (const key of [["state", "unlock-detect"], ["state", "dashboard"], ["strategies"]]) void client.invalidateQueries({ queryKey: key });
        say(applyMessage(p.title, r, ids.length), "good");
      }
    } catch (e) {
      say(errorText(e, "应用失败"), "bad");
    } finally {
      setApplying(null);
    }
  };

  const exportCsv = () => {
    if (results.length === 0) return say("没有可导出的检测结果", "warn");
    saveText("zephlin-解锁检测报告.csv", unlockCsv(results), "text/csv;charset=utf-8");
    say(`已导出 ${results.length} 行检测报告`, "good");
  };

  const how = settings.strategyMode === "loadbalance" ? "负载均衡" : "自动测速选最快";
  return (
    <div className="grid grid-cols-[minmax(0,1fr)] gap-4">
      <Card>
        <div className="flex flex-wrap items-start justify-between gap-3 p-4" data-testid="unlock-header">
          <div className="min-w-0">
            <SectionLabel>解锁检测 · Unlock</SectionLabel>
            <h2 className="mt-1 text-lg font-semibold">流媒体与服务可用性</h2>
            <p className="mt-1 text-sm text-muted-foreground">
              一键并发检测 Netflix / Disney+ / ChatGPT / YouTube / TikTok 与真实出口地区。
            </p>
          </div>
          <div className="flex flex-wrap items-center gap-3">
            <SegmentedSelector options={["全部出口", "当前流策略", "收藏"]} value={scope} onChange={setScope} />
            <Button variant="accent" disabled={running} onClick={() => void start()}>
              {running ? `检测中 ${job?.done ?? 0}/${job?.total || "…"}` : "开始检测"}
            </Button>
          </div>
        </div>
        {msg && (
          <p className={`px-4 pb-3 text-sm ${toneText[msg.tone]}`} data-testid="unlock-message">
            {msg.text}
          </p>
        )}
        <div className="px-4 pb-4">
          <div className="grid grid-cols-4 gap-4">
            <StatTile label="已检测出口" value={counters.total} />
            <StatTile label="全解锁" value={counters.full} tone="good" />
            <StatTile label="部分受限" value={counters.partial} tone="warn" />
            <StatTile label="不可用" value={counters.none} tone="bad" />
          </div>
        </div>
      </Card>
      {current && (
        <div className="rounded-[var(--radius)] border border-good/50 bg-good/5 p-3 text-sm text-good" data-testid="unlock-banner">
          当前已应用流策略组 「{current.title}」 · {how} · 组内全部出口自动优选，故障自动切换，无需手动换节点
        </div>
      )}
      <Card>
        <CardHeader
          title="检测矩阵"
          hint={onlyFull ? `仅全解锁 · ${shown.length} 节点` : results.length ? `全部出口 · ${results.length} 节点` : "等待检测"}
        />
        <div className="overflow-x-auto">
          <div className="min-w-[720px] p-2" data-testid="unlock-matrix">
            <div className="grid grid-cols-[2fr_repeat(5,1fr)] gap-2 px-2 py-1 font-mono text-[10px] text-faint">
              <span>出口 / 落地</span>
              {SERVICES.map((s) => (
                <span key={s} className="text-center">
                  {s}
                </span>
              ))}
            </div>
            {shown.length === 0 ? (
              <p className="p-4 text-sm text-muted-foreground">
                {running ? "正在检测中，请稍候…" : results.length ? "没有符合当前过滤条件的出口。" : "点击「开始检测」对所有已导入出口进行流媒体解锁测试。"}
              </p>
            ) : (
              shown.map((r) => (
                <div key={r.nodeId} className="grid grid-cols-[2fr_repeat(5,1fr)] items-center gap-2 border-t border-border/60 px-2 py-2" data-testid="unlock-row">
                  <div className="min-w-0">
                    <NodeName name={String(r.nodeName ?? r.nodeId)} className="text-sm" />
                    <div className="font-mono text-[11px] text-faint">
                      {r.country || "未知"}
                      {r.ip ? ` · ${r.ip}` : ""}
                    </div>
                  </div>
                  {SERVICES.map((s) => {
                    const v = serviceStatus(r, s);
                    const look = STATUS_LOOK[v];
                    return (
                      <div key={s} className="mx-auto grid w-14 place-items-center rounded border border-border py-1">
                        <span className={toneText[look.tone]}>{look.sym}</span>
                        <span className="text-[10px] text-muted-foreground">{v}</span>
                      </div>
                    );
                  })}
                </div>
              ))
            )}
          </div>
        </div>
        {results.length > 0 && (
          <div className="flex flex-wrap gap-2 border-t border-border p-4">
            <Button variant="accent" disabled={applying !== null} onClick={() => void apply(ALL_ROUND)}>
              用解锁结果生成流策略组
            </Button>
            <Button onClick={() => setOnlyFull(!onlyFull)}>{onlyFull ? "显示全部出口" : "仅保留全解锁出口"}</Button>
            <Button onClick={exportCsv}>导出报告</Button>
          </div>
        )}
      </Card>
      {results.length > 0 && (
        <div>
          <SectionLabel>一键智能挑选最优节点群</SectionLabel>
          <div className="mt-2 grid gap-3 md:grid-cols-3">
            {PRESETS.map((p) => {
              const n = results.filter(p.rule).length;
              const here = current?.title === p.title;
              return (
                <Card key={p.title} className={here ? "border-good" : ""}>
                  <div className="grid gap-2 p-4">
                    <div className="flex items-center gap-2 text-sm font-medium">
                      <ToneDot tone={n > 0 ? "good" : "faint"} />
                      {p.title}
                      {here && <span className="rounded border border-good px-1.5 text-[10px] text-good">当前流策略组 · {n} 出口</span>}
                    </div>
                    <p className="text-xs text-muted-foreground">{p.desc}</p>
                    <p className="text-xs">{n > 0 ? `流策略组含全部 ${n} 个出口 · 自动测速选最快 · 故障自动切换` : "无符合条件出口"}</p>
                    <div className="flex items-center justify-between">
                      <span className="font-mono text-xs text-faint">{n} 个出口</span>
                      <Button variant="accent" disabled={n === 0 || applying === p.title} className="px-3 py-1 text-xs" onClick={() => void apply(p)}>
                        {applying === p.title ? "应用中…" : here ? "重新应用" : "设为流策略组"}
                      </Button>
                    </div>
                  </div>
                </Card>
              );
            })}
          </div>
        </div>
      )}
    </div>
  );
}
