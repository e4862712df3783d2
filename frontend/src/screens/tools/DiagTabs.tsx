import { useState } from "react";
import { hostApi } from "../../lib/host/api";
import { errorText } from "../../lib/host/errors";
import { useHostQuery } from "../../lib/host/query";
import { present } from "../../lib/host/answers";
import { saveText } from "../../lib/files";
import { Button, Card, CardHeader, ProgressBar, SectionLabel, StatTile } from "../../kit/kit";
import { localTime } from "../settings/logic";
import { breakdownBars, traceTarget } from "./logic";


const DEFAULT_TARGET = "chatgpt.com";

export function TraceTab() {
  const [field, setField] = useState(DEFAULT_TARGET);
  // A trace starts only when the user asks, for a target that passed the check.
  const [target, setTarget] = useState<string | null>(DEFAULT_TARGET);
  const [invalid, setInvalid] = useState(false);
  const trace = useHostQuery(["tools", "trace", { target }], (api) => api.runTrace(target), { enabled: target !== null });
  const submit = () => {
    const t = traceTarget(field);
    setInvalid(t === null);
    if (t === null) return;
    if (t === target) void trace.refetch();
    else setTarget(t);
  };
  const data = trace.data;
  const hops = data?.hops ?? [];
  const breakdown = data?.breakdown ?? [];
  const bars = breakdownBars(breakdown);
  const running = trace.isFetching;
  return (
    <div className="grid gap-4 lg:grid-cols-5">
      <Card className="lg:col-span-3">
        <form
          className="flex gap-2 border-b border-border p-4"
          onSubmit={(e) => {
            e.preventDefault();
            submit();
          }}
        >
          <input
            aria-label="追踪目标"
            className="flex-1 rounded-[var(--radius)] border border-border bg-background px-3 py-2 font-mono text-sm outline-none focus:border-accent"
            placeholder={`目标域名，如 ${DEFAULT_TARGET}`}
            value={field}
            onChange={(e) => {
              setField(e.target.value);
              setInvalid(false);
            }}
          />
          <Button type="submit" variant="accent" disabled={running}>
            {running ? "追踪中…" : "重新追踪"}
          </Button>
        </form>
        <div className="p-4" data-testid="trace-hops">
          {invalid && <p className="mb-2 text-xs text-bad">请输入有效的域名或 IP 地址</p>}
          <SectionLabel>链路追踪 · {data?.target || target || field}</SectionLabel>
          <div className="mt-3">
            {hops.length === 0 ? (
              <p className="text-sm text-muted-foreground">追踪中… 或未连接（连接后才走内核链路）。</p>
            ) : (
              hops.map((h, i) => (
                <div key={i} className="flex gap-3">
                  <div className="flex flex-col items-center">
                    <span className="grid size-7 place-items-center rounded-full border border-accent font-mono text-[10px] text-accent">
                      {String(i + 1).padStart(2, "0")}
                    </span>
                    {i < hops.length - 1 && <span className="w-px flex-1 bg-border" />}
                  </div>
                  <div className="pb-4 text-xs">
                    <div className="text-faint">{h.k}</div>
                    <div className="font-mono text-sm">{h.v}</div>
                    <div className="text-muted-foreground">{h.d}</div>
                  </div>
                </div>
              ))
            )}
            {trace.isError && <p className="text-xs text-warn-text">{errorText(trace.error)}</p>}
          </div>
        </div>
      </Card>
      <Card className="lg:col-span-2">
        <CardHeader title="耗时分解" />
        <div className="grid gap-3 p-4">
          {breakdown.length === 0 ? (
            <p className="text-sm text-muted-foreground">追踪后显示各阶段耗时。</p>
          ) : (
            breakdown.map((b, i) => (
              <div key={i} className="text-xs">
                <div className="flex justify-between">
                  <span>{b.name}</span>
                  <span className="font-mono">{Number(b.ms) > 0 ? `${b.ms} ms` : "—"}</span>
                </div>
                <div className="mt-1">
                  <ProgressBar value={bars[i]} />
                </div>
              </div>
            ))
          )}
        </div>
      </Card>
    </div>
  );
}

export function CheckTab() {
  const check = useHostQuery(["tools", "config-check"], (api) => api.checkConfig());
  const [open, setOpen] = useState<number | null>(null);
  const [busy, setBusy] = useState(false);
  const [msg, setMsg] = useState("");
  const items = check.data?.items ?? [];
  const fixable = items.filter((i) => !i.ok && i.fixable).length;
  const fix = async (all: boolean) => {
    setBusy(true);
    setMsg("");
    try {
      const r = await hostApi().fixConfig(all);
      setMsg(r.message || "已应用修复");
      void check.refetch();
    } catch (e) {
      setMsg(errorText(e, "修复失败"));
    } finally {
      setBusy(false);
    }
  };
  const reading = check.isFetching;
  return (
    <div className="grid gap-4 lg:grid-cols-5">
      <Card className="lg:col-span-3">
        <CardHeader
          title="配置检查"
          hint={`${items.length} 项 · 实时校验当前生成配置`}
          action={
            <Button variant="accent" disabled={reading} className="px-3 py-1 text-xs" onClick={() => void check.refetch()}>
              {reading ? "检查中…" : "重新检查"}
            </Button>
          }
        />
        <div className="p-2" data-testid="check-items">
          {items.length === 0 && <p className="p-3 text-sm text-muted-foreground">检查中…</p>}
          {items.map((it, i) => (
            <div key={i} className="flex items-center gap-3 border-b border-border/60 px-2 py-2 text-sm last:border-b-0">
              <span className={it.ok ? "text-good" : "text-warn-text"}>{it.ok ? "✓" : "⚠"}</span>
              <button type="button" className="min-w-0 flex-1 text-left" title={open === i ? "收起详情" : "查看详情"} onClick={() => setOpen(open === i ? null : i)}>
                <div>{it.name}</div>
                <div className="text-xs text-muted-foreground">{open === i && it.fix ? it.fix : it.detail}</div>
              </button>
              {!it.ok && it.fixable && (
                <Button disabled={busy} className="px-3 py-1 text-xs" onClick={() => void fix(false)}>
                  修复
                </Button>
              )}
            </div>
          ))}
          {msg && <p className="m-2 rounded border border-accent/40 bg-accent/5 px-3 py-2 text-xs text-accent" data-testid="fix-message">{msg}</p>}
          {check.isError && <p className="m-2 text-xs text-bad">{errorText(check.error)}</p>}
        </div>
      </Card>
      <Card className="lg:col-span-2">
        <CardHeader title="检查摘要" />
        <div className="grid gap-3 p-4">
          <div className="grid grid-cols-2 gap-3">
            <StatTile label="通过" value={items.filter((i) => i.ok).length} tone="good" />
            <StatTile label="需注意" value={items.filter((i) => !i.ok).length} tone={items.some((i) => !i.ok) ? "warn" : undefined} />
          </div>
          {fixable > 0 && (
            <div className="flex items-center justify-between rounded-[var(--radius)] border border-warn/40 bg-warn/5 p-3 text-xs text-warn-text">
              <span>⚠ {fixable} 项可自动修复</span>
              <Button disabled={busy} className="px-3 py-1 text-xs" onClick={() => void fix(true)}>
                {busy ? "修复中…" : "一键修复"}
              </Button>
            </div>
          )}
          <p className="text-xs text-muted-foreground">
            针对当前选中的出口节点与即将生成的 sing-box 配置做真实校验（结构 / 凭据 / TLS / 端口 / 二进制 / DNS / 规则）。点条目可查看详情，带「修复」按钮的项目可自动修正。
          </p>
          <Button disabled={reading} onClick={() => void check.refetch()}>
            再检查一次
          </Button>
        </div>
      </Card>
    </div>
  );
}

export function DiagTab() {
  const diag = useHostQuery(["diagnostics"], (api) => api.runDiagnostics());
  const items = present(diag.data?.items);
  const heal = diag.data?.selfHeal;
  const records = present(heal?.records).slice(0, 6);
  const passed = items.filter((i) => i.ok).length;
  const warnings = items.filter((i) => i.severity === "warning").length;
  const exportReport = async () => {
    try {
      const text = await hostApi().getDiagnosticsReport();
      if (typeof text === "string") saveText("zephlin-diagnosis.txt", text, "text/plain;charset=utf-8");
    } catch {
      // No file for a report the host could not make.
    }
  };
  return (
    <div className="grid gap-4 lg:grid-cols-5">
      <Card className="lg:col-span-3">
        <CardHeader
          title="网络诊断"
          hint={items.length ? `${passed}/${items.length} 项通过` : ""}
          action={
            <Button variant="accent" disabled={diag.isFetching} className="px-3 py-1 text-xs" onClick={() => void diag.refetch()}>
              {diag.isFetching ? "诊断中…" : "重新诊断"}
            </Button>
          }
        />
        <div className="p-2" data-testid="diag-items">
          {items.length === 0 && <p className="p-3 text-sm text-muted-foreground">诊断中…</p>}
          {items.map((it, i) => {
            const look = it.ok ? ["✓", "text-good", "正常"] : it.severity === "warning" ? ["!", "text-warn-text", "提示"] : ["✕", "text-bad", "异常"];
            return (
              <div key={i} className="flex items-center gap-3 border-b border-border/60 px-2 py-2 text-sm last:border-b-0">
                <span className={look[1]}>{look[0]}</span>
                <span className="w-40 shrink-0 truncate" title={it.name}>
                  {it.name}
                </span>
                <span className="min-w-0 flex-1 truncate text-xs text-muted-foreground" title={it.detail}>
                  {it.detail}
                </span>
                <span className={`text-xs ${look[1]}`}>{look[2]}</span>
              </div>
            );
          })}
          {diag.isError && <p className="m-2 text-xs text-bad">{errorText(diag.error)}</p>}
        </div>
      </Card>
      <Card className="lg:col-span-2">
        <CardHeader title="诊断结果" />
        <div className="grid gap-3 p-4">
          <p className="text-xs text-muted-foreground">实时检测内核、本地代理、隧道、出口、连接、互联网与 DNS。</p>
          <div className="grid grid-cols-2 gap-3">
            <StatTile label="已通过" value={passed} tone="good" />
            <StatTile label="警告" value={warnings} tone={warnings > 0 ? "warn" : undefined} />
          </div>
          <Button onClick={() => void exportReport()}>导出诊断报告</Button>
          <div>
            <SectionLabel>自愈记录</SectionLabel>
            <p className="mt-1 text-xs text-muted-foreground">策略组出口故障自动切换的实时记录（今日 {heal?.todayCount ?? 0} 次）。</p>
            <div className="mt-2 grid gap-2" data-testid="self-heal">
              {records.length === 0 ? (
                <p className="text-xs text-faint">暂无自愈记录。策略组（urltest）检测到出口掉线或延迟升高时会自动切换并记录。</p>
              ) : (
                records.map((r, i) => (
                  <div key={i} className="rounded border border-border p-2 text-xs">
                    <div className="font-mono">{r.path}</div>
                    <div className="text-muted-foreground">{r.reason}</div>
                    <div className="text-faint">
                      {localTime(r.at)} · 恢复 {r.recoveredMs ? `${r.recoveredMs}ms` : "即时"}
                    </div>
                  </div>
                ))
              )}
            </div>
          </div>
        </div>
      </Card>
    </div>
  );
}
