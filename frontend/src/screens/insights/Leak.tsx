import { useState } from "react";
import { hostApi } from "../../lib/host/api";
import { errorText } from "../../lib/host/errors";
import { useHostQuery } from "../../lib/host/query";
import { saveText } from "../../lib/files";
import { Button, Card, CardHeader, SectionLabel } from "../../kit/kit";
import { toneText } from "../../kit/quality";
import {
  leakLook,
  leakReport,
  leakSections,
  leakVerdict,
  modeLabel,
  pct,
  privacyRows,
  timeOfDay,
  type LeakSection,
  type LeakView,
  type WebRtcProbe,
} from "./logic";

import type { ActionBytes, GeoAnswer, InsightsResult } from "../../lib/host/commands.gen";

// The two leak guards the screen switches.
type Guard = "strictLeakProtection" | "ipv6";
const STUN = ["stun:stun.l.google.com:19302", "stun:stun1.l.google.com:19302"];

export async function probeWebRtc(timeout = 5000): Promise<WebRtcProbe | null> {
  const Peer = (window as { RTCPeerConnection?: typeof RTCPeerConnection }).RTCPeerConnection;
  if (typeof Peer !== "function") return null;
  try {
    const pc: RTCPeerConnection = new Peer({ iceServers: [{ urls: STUN }] });
    const srflx = new Set<string>();
    const host = new Set<string>();
    await new Promise<void>((resolve) => {
      const timer = setTimeout(resolve, timeout);
      pc.onicecandidate = (e) => {
        if (!e.candidate) {
          clearTimeout(timer);
          resolve();
          return;
        }
        const t = e.candidate.candidate.split(" ");
        const typ = t.indexOf("typ");
        const kind = typ > 0 ? t[typ + 1] : undefined;
        const addr = t[4];
        if (addr && kind === "srflx") srflx.add(addr);
        if (addr && kind === "host") host.add(addr);
      };
      pc.createDataChannel("");
      pc.createOffer()
        .then((o) => pc.setLocalDescription(o))
        .catch(() => {
          clearTimeout(timer);
          resolve();
        });
    });
    pc.close();
    return { srflx: [...srflx], host: [...host] };
  } catch {
    return null;
  }
}

async function browserPrivacyRows(egress: GeoAnswer | null) {
  const probe = await probeWebRtc();
  let zone = "";
  try {
    zone = Intl.DateTimeFormat().resolvedOptions().timeZone ?? "";
  } catch {
    zone = "";
  }
  return privacyRows(probe, egress, { offset: -new Date().getTimezoneOffset() * 60, zone, language: navigator.language });
}

const VERDICT_TONE = { leak: "bad", risk: "warn", clean: "good" } as const;
const VERDICT_ICON = { leak: "×", risk: "⚠", clean: "✓" } as const;

export function Leak({ data }: { data: InsightsResult }) {
  const settings = useHostQuery(["state", "leak"], (api) => api.getSettings());
  const [running, setRunning] = useState(false);
  const [error, setError] = useState("");
  const [result, setResult] = useState<LeakView | null>(null);
  const [local, setLocal] = useState<Record<string, boolean>>({});

  const run = async () => {
    setRunning(true);
    setError("");
    setResult(null);
    try {
      const r = await hostApi().runLeakTest();
      if (r.ok === false) {
        setError(r.error || "检测失败");
        return;
      }
      const sections: LeakSection[] = [...leakSections(r), { title: "浏览器隐私", rows: await browserPrivacyRows(r.egress ?? null) }];
      const verdict = leakVerdict(sections);
      setResult({
        sections,
        ...verdict,
        mode: r.mode ?? (data.connected ? "system_proxy" : "off"),
        testedAt: r.testedAt ?? new Date().toISOString(),
        egress: r.egress ?? null,
      });
    } catch (e) {
      setError(errorText(e));
    } finally {
      setRunning(false);
    }
  };

  const shown = (k: Guard) => (k in local ? local[k] : settings.data?.[k] === true);
  const flip = async (k: Guard) => {
    const v = !shown(k);
    setLocal((l) => ({ ...l, [k]: v }));
    try {
      await hostApi().updateSettings({ [k]: v });
      void settings.refetch();
    } catch {
      // The local value stays.
    }
  };

  const total = Number(data.todayTotal) || 1;
  const by: Partial<ActionBytes> = data.todayByAction ?? {};
  return (
    <div className="grid gap-4 lg:grid-cols-5">
      <Card className="lg:col-span-3">
        <CardHeader
          title="泄漏检测"
          hint={result ? result.overallText : "出口 / DNS / 覆盖 / 路由 / 浏览器隐私 五维实测"}
          action={
            <div className="flex gap-2">
              <Button variant="accent" disabled={running} className="px-3 py-1 text-xs" onClick={() => void run()}>
                {running ? "检测中…" : "重新检测"}
              </Button>
              <Button disabled={!result} className="px-3 py-1 text-xs" onClick={() => saveText("zephlin-leak-report.txt", leakReport(result, new Date()), "text/plain;charset=utf-8")}>
                导出报告
              </Button>
            </div>
          }
        />
        <div className="grid gap-3 p-4" data-testid="leak-panel">
          {result && (
            <div className={`rounded-[var(--radius)] border border-border p-3 text-sm ${toneText[VERDICT_TONE[result.overall as "leak"]]}`} data-testid="leak-verdict">
              {VERDICT_ICON[result.overall as "leak"]} {result.overallText}
              <span className="ml-2 text-xs text-faint">
                {modeLabel(result.mode)} · {timeOfDay(result.testedAt)}
              </span>
            </div>
          )}
          {error && <p className="text-sm text-bad">{error}</p>}
          {result ? (
            result.sections.map((s) => (
              <div key={s.title}>
                <SectionLabel className="uppercase">{s.title}</SectionLabel>
                {s.rows.map((row, i) => {
                  const look = leakLook(row.status);
                  return (
                    <div key={i} className="rise flex items-start gap-3 border-b border-border/60 py-2 text-xs" style={{ animationDelay: `${60 * i}ms` }}>
                      <span className={`w-4 shrink-0 text-center ${toneText[look.tone]}`}>{look.icon}</span>
                      <span className="w-36 shrink-0 truncate" title={row.name}>
                        {row.name}
                      </span>
                      <div className="min-w-0 flex-1">
                        <div className="break-all font-mono">{row.value}</div>
                        {row.detail && <div className="text-faint">{row.detail}</div>}
                      </div>
                      <span className={toneText[look.tone]}>{look.label}</span>
                    </div>
                  );
                })}
              </div>
            ))
          ) : (
            <p className="text-sm text-muted-foreground">{running ? "正在执行真实链路探测（出口 / DNS / IPv6 / WebRTC）…" : "点击「重新检测」执行直连与代理的对比测量。"}</p>
          )}
        </div>
      </Card>
      <Card className="lg:col-span-2">
        <div className="grid gap-3 p-4">
          <SectionLabel>防护策略</SectionLabel>
          {(
            [
              ["strictLeakProtection", "严格防泄漏", "拦截 WebRTC/STUN 端口（3478/5349）与本地地址外联，强制 DNS 走代理", "已开启", "开启"],
              ["ipv6", "IPv6 出站", "关闭可避免 IPv6 绕过代理（建议系统代理模式关闭）", "已启用", "已关闭"],
            ] as const
          ).map(([k, title, line, on, off]) => (
            <div key={k} className="rounded-[var(--radius)] border border-border p-3">
              <div className="text-sm">{title}</div>
              <div className="mt-0.5 text-xs text-muted-foreground">{line}</div>
              <Button variant={shown(k) ? "accent" : "ghost"} className="mt-2 px-3 py-1 text-xs" onClick={() => void flip(k)}>
                {shown(k) ? on : off}
              </Button>
            </div>
          ))}
          <div className="rounded-[var(--radius)] border border-border p-3 text-xs">
            {(
              [
                ["代理流量分布", by.proxy],
                ["直连流量分布", by.direct],
                ["拦截流量分布", by.block],
              ] as const
            ).map(([k, v]) => (
              <div key={k} className="flex justify-between py-0.5">
                <span className="text-muted-foreground">{k}</span>
                <span className="font-mono">{pct(v, total)}%</span>
              </div>
            ))}
            <div className="flex justify-between py-0.5">
              <span className="text-muted-foreground">采样状态</span>
              <span>{data.connected ? "实时采样中" : "未采样"}</span>
            </div>
          </div>
        </div>
      </Card>
    </div>
  );
}
