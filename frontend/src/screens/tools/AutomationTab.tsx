import { useState } from "react";
import { hostApi } from "../../lib/host/api";
import { useHostQuery } from "../../lib/host/query";
import { Button, Card, CardHeader, Chip, SectionLabel, StatTile, TabBar } from "../../kit/kit";
import { ConfirmDialog } from "../../shell/ConfirmDialog";
import { localTime } from "../settings/logic";
import { JOB_PRESETS, resultTone, ruleCount, triggerRows } from "./logic";

import type { AutomationOverview, Job, NetSenseView, Profile } from "../../lib/host/commands.gen";

const EMPTY_SUMMARY: AutomationOverview = { ok: true, profiles: [], activeProfile: null, activeTriggerCount: 0, jobCount: 0, todayAutoActions: 0 };
const EMPTY_SENSE: NetSenseView = { ok: true, net: { ssid: "", type: "未知", iface: "" }, matched: null, history: [] };
const input = "rounded-[var(--radius)] border border-border bg-background px-3 py-1.5 text-sm outline-none focus:border-accent";

/** Marks one action busy while it runs, then re-reads; failures show nothing, the next poll tells. */
function useBusy() {
  const [busy, setBusy] = useState<string | null>(null);
  const act = async (mark: string, call: () => Promise<unknown>, after: () => unknown) => {
    setBusy(mark);
    try {
      await call();
      await after();
    } catch {
      // The lists stay as they are.
    } finally {
      setBusy(null);
    }
  };
  return { busy, act };
}

function activeName(s: AutomationOverview): string {
  return s.activeProfile?.name ?? s.profiles.find((p) => p.active)?.name ?? "未选择";
}

function ProfilesView({ summary, reload }: { summary: AutomationOverview; reload: () => unknown }) {
  const { busy, act } = useBusy();
  const [editing, setEditing] = useState<{ id: string; name: string; strategy: string; dns: string; rules: string } | null>(null);
  const [triggerText, setTriggerText] = useState<Record<string, string>>({});
  const [newName, setNewName] = useState("");
  const [newDesc, setNewDesc] = useState("");
  const [askDelete, setAskDelete] = useState<string | null>(null);
  const profiles: Profile[] = summary.profiles;
  const activeId = summary.activeProfile?.id;
  const api = hostApi();
  return (
    <div className="grid gap-3">
      {profiles.length === 0 && (
        <p className="text-sm text-muted-foreground">还没有 Profile。新建一套：命名并设置描述，之后可为它绑定策略、DNS 与触发器。</p>
      )}
      <div className="grid gap-3 md:grid-cols-2" data-testid="automation-profiles">
        {profiles.map((p) => {
          const on = p.id === activeId;
          const edit = editing?.id === p.id ? editing : null;
          const tt = triggerText[p.id] ?? "";
          return (
            <Card key={p.id} className={on ? "border-accent" : ""}>
              <div className="grid gap-3 p-4">
                <div className="flex items-start justify-between gap-2">
                  <div>
                    <div className="flex items-center gap-2 text-sm font-medium">
                      {p.name}
                      {on && <Chip active>使用中</Chip>}
                    </div>
                    <div className="text-xs text-muted-foreground">{p.desc || "暂无描述"}</div>
                  </div>
                  <button
                    type="button"
                    disabled={busy === `activate:${p.id}`}
                    className={`rounded border px-2 py-0.5 font-mono text-[10px] ${on ? "border-accent text-accent" : "border-border"}`}
                    onClick={() => void act(`activate:${p.id}`, () => api.setActiveProfile(p.id), reload)}
                  >
                    {on ? "已启用" : "切换"}
                  </button>
                </div>
                {edit ? (
                  <div className="grid gap-2">
                    <input className={input} placeholder="名称" value={edit.name} onChange={(e) => setEditing({ ...edit, name: e.target.value })} />
                    <input className={input} placeholder="策略（如 默认代理 / 美国自动）" value={edit.strategy} onChange={(e) => setEditing({ ...edit, strategy: e.target.value })} />
                    <input className={input} placeholder="DNS（如 https://dns.google/dns-query）" value={edit.dns} onChange={(e) => setEditing({ ...edit, dns: e.target.value })} />
                    <input className={input} type="number" placeholder="规则数" value={edit.rules} onChange={(e) => setEditing({ ...edit, rules: e.target.value })} />
                    <div className="flex gap-2">
                      <Button
                        variant="accent"
                        disabled={busy === `save:${p.id}`}
                        onClick={() => {
                          const e = edit;
                          setEditing(null);
                          void act(`save:${p.id}`, () => api.upsertProfile({ id: p.id, name: e.name, strategy: e.strategy, dns: e.dns, rules: ruleCount(e.rules) }), reload);
                        }}
                      >
                        保存
                      </Button>
                      <Button onClick={() => setEditing(null)}>取消</Button>
                    </div>
                  </div>
                ) : (
                  <div className="grid grid-cols-3 gap-2">
                    <StatTile label="策略" value={<span className="text-sm">{p.strategy || "—"}</span>} />
                    <StatTile label="DNS" value={<span className="truncate text-sm">{p.dns || "—"}</span>} />
                    <StatTile label="规则" value={p.rules ?? 0} />
                  </div>
                )}
                <div className="flex flex-wrap items-center gap-1.5 text-xs">
                  <span className="text-muted-foreground">SSID 触发器：</span>
                  {(Array.isArray(p.triggers) ? p.triggers : []).map((t, i) => (
                    <span key={`${t.net}-${i}`} className="inline-flex items-center gap-1 rounded border border-border px-1.5 py-0.5 font-mono text-[11px]">
                      {t.net}
                      <button type="button" className="text-warn-text" aria-label={`移除触发器 ${t.net}`} onClick={() => void act(`deltrig:${p.id}`, () => api.delTrigger(p.id, t.net), reload)}>
                        ✕
                      </button>
                    </span>
                  ))}
                </div>
                <div className="flex gap-2">
                  <input className={`${input} flex-1`} placeholder="SSID，如 Home_Fiber" value={tt} onChange={(e) => setTriggerText({ ...triggerText, [p.id]: e.target.value })} />
                  <Button
                    disabled={!tt.trim() || busy === `trig:${p.id}`}
                    className="px-3 py-1 text-xs"
                    onClick={() => {
                      setTriggerText({ ...triggerText, [p.id]: "" });
                      void act(`trig:${p.id}`, () => api.addTrigger({ profileId: p.id, type: "Wi-Fi SSID", net: tt.trim() }), reload);
                    }}
                  >
                    添加触发器
                  </Button>
                </div>
                <div className="flex gap-2">
                  <Button
                    className="px-3 py-1 text-xs"
                    onClick={() => setEditing({ id: p.id, name: p.name ?? "", strategy: p.strategy ?? "", dns: p.dns ?? "", rules: String(p.rules ?? 0) })}
                  >
                    编辑
                  </Button>
                  <Button className="px-3 py-1 text-xs" disabled={busy === `dup:${p.id}`} onClick={() => void act(`dup:${p.id}`, () => api.duplicateProfile(p.id), reload)}>
                    复制
                  </Button>
                  <Button variant="danger" className="px-3 py-1 text-xs" onClick={() => setAskDelete(p.id)}>
                    删除
                  </Button>
                </div>
              </div>
            </Card>
          );
        })}
      </div>
      <Card>
        <div className="grid gap-2 p-4">
          <div className="text-sm font-medium">新建 Profile</div>
          <p className="text-xs text-muted-foreground">每套 Profile 拥有独立的策略、DNS 与触发器配置，可一键切换或由触发器自动切换。</p>
          <div className="flex flex-wrap gap-2">
            <input className={input} placeholder="Profile 名称" value={newName} onChange={(e) => setNewName(e.target.value)} />
            <input className={`${input} flex-1`} placeholder="描述（可选）" value={newDesc} onChange={(e) => setNewDesc(e.target.value)} />
            <Button
              variant="accent"
              disabled={!newName.trim() || busy === "create"}
              onClick={() => {
                const input = { name: newName.trim(), desc: newDesc.trim(), strategy: "默认代理", dns: "系统 DNS" };
                setNewName("");
                setNewDesc("");
                void act("create", () => api.upsertProfile(input), reload);
              }}
            >
              新建 Profile
            </Button>
          </div>
        </div>
      </Card>
      <ConfirmDialog
        open={askDelete !== null}
        title="删除 Profile"
        description="确定删除该 Profile 吗？其关联的触发器将一并移除。"
        actionLabel="ACTION · DELETE_PROFILE"
        onCancel={() => setAskDelete(null)}
        onConfirm={() => {
          const id = askDelete;
          setAskDelete(null);
          if (id) void act(`delete:${id}`, () => api.deleteProfile(id), reload);
        }}
      />
    </div>
  );
}

function SenseView({ summary }: { summary: AutomationOverview }) {
  const q = useHostQuery(["automation", "netsense"], (api) => api.getNetSense(), { refetchInterval: 15_000 });
  // A host in trouble may leave any of these out.
  const sense: Partial<NetSenseView> = q.data ?? EMPTY_SENSE;
  const net = sense.net ?? EMPTY_SENSE.net;
  const rows = triggerRows(summary.profiles, sense.matched);
  const history = Array.isArray(sense.history) ? sense.history : [];
  const m = sense.matched;
  return (
    <div className="grid gap-4 lg:grid-cols-2">
      <Card>
        <CardHeader title="网络感知触发器" hint="SSID / 网络类型 / 接口（绑定在 Profile 上）" />
        <div className="grid gap-2 p-4">
          {rows.length === 0 ? (
            <p className="text-sm text-muted-foreground">暂无触发器。在 Profile 卡片里输入 SSID 添加触发器，连接对应网络时自动切换到该 Profile。</p>
          ) : (
            rows.map((r, i) => (
              <div key={i} className="flex items-center gap-2 text-sm">
                <span className={r.match ? "text-good" : "text-accent"}>{r.match ? "✓" : "◉"}</span>
                <span className="font-mono">{r.trigger.net}</span>
                <span className="text-[10px] text-faint">{r.trigger.type}</span>
                <span>→</span>
                <Chip active={r.match}>{r.profile.name}</Chip>
              </div>
            ))
          )}
        </div>
      </Card>
      <Card>
        <div className="grid gap-3 p-4">
          <SectionLabel>当前网络</SectionLabel>
          <div className="text-xl font-semibold">{net.ssid || net.iface || net.type || "未知网络"}</div>
          <div className="text-xs text-muted-foreground">
            {net.type}
            {net.iface ? ` · ${net.iface}` : ""}
          </div>
          <div className="rounded-[var(--radius)] border border-border p-3 text-xs">
            {(
              [
                ["匹配触发器", m ? `${m.trigger?.type} · ${m.trigger?.net}` : "无匹配"],
                ["自动切换结果", m ? `已切换到 ${m.profile}` : "未触发"],
                ["切换时间", history[0] ? localTime(history[0].at) : "—"],
                ["当前 Profile", summary.activeProfile?.name ?? "未选择"],
              ] as const
            ).map(([k, v]) => (
              <div key={k} className="flex justify-between py-0.5">
                <span className="text-muted-foreground">{k}</span>
                <span>{v}</span>
              </div>
            ))}
          </div>
          {history.length > 0 && (
            <div>
              <SectionLabel>最近自动切换</SectionLabel>
              {history.slice(0, 5).map((h, i) => (
                <div key={i} className="flex justify-between py-0.5 text-xs">
                  <span>
                    → {h.to} <span className="text-faint">({h.net})</span>
                  </span>
                  <span className="font-mono text-faint">{localTime(h.at)}</span>
                </div>
              ))}
            </div>
          )}
        </div>
      </Card>
    </div>
  );
}

function JobsView() {
  const q = useHostQuery(["automation", "jobs"], (api) => api.getJobs(), { refetchInterval: 5000 });
  const jobs: Job[] = Array.isArray(q.data?.jobs) ? q.data.jobs : [];
  const { busy, act } = useBusy();
  const [name, setName] = useState("");
  const [when, setWhen] = useState("每天 02:00");
  const [detail, setDetail] = useState("");
  const [askDelete, setAskDelete] = useState<string | null>(null);
  const reload = () => q.refetch();
  const api = hostApi();
  return (
    <Card>
      <CardHeader title="定时任务" hint={`后端调度器 · 每分钟检查 · 已启用 ${jobs.filter((j) => j.enabled).length} 个`} />
      <div className="grid gap-2 p-4" data-testid="jobs">
        {jobs.length === 0 && <p className="text-sm text-muted-foreground">还没有定时任务。从预设选择或自定义创建，后端会按时间自动执行并记录结果。</p>}
        {jobs.map((j) => (
          <div key={j.id} className="flex flex-wrap items-center gap-3 rounded-[var(--radius)] border border-border p-3" data-testid="job-row">
            <div className="min-w-0 flex-1">
              <div className="flex items-center gap-2 text-sm">
                {j.name}
                {j.last_result && (
                  <span className={`rounded border px-1.5 text-[10px] ${resultTone(j.last_result) === "bad" ? "border-bad text-bad" : "border-good text-good"}`} data-testid="job-result">
                    {j.last_result}
                  </span>
                )}
              </div>
              <div className="text-xs text-muted-foreground">{j.detail || "—"}</div>
              <div className="text-[11px] text-faint">上次执行：{j.last_run_at ? localTime(j.last_run_at) : "从未"}</div>
            </div>
            <span className="rounded border border-border bg-raised px-2 py-0.5 font-mono text-[11px]">{j.when}</span>
            <Button className="px-3 py-1 text-xs" disabled={busy === `run:${j.id}`} onClick={() => void act(`run:${j.id}`, () => api.runJob(j.id), reload)}>
              立即执行
            </Button>
            <Button
              className="px-3 py-1 text-xs"
              disabled={busy === `toggle:${j.id}`}
              onClick={() => void act(`toggle:${j.id}`, () => api.upsertJob({ id: j.id, name: j.name, when: j.when, detail: j.detail, enabled: !j.enabled }), reload)}
            >
              {j.enabled ? "停用" : "启用"}
            </Button>
            <Chip active={j.enabled === true}>{j.enabled ? "启用" : "关闭"}</Chip>
            <Button variant="danger" className="px-3 py-1 text-xs" onClick={() => setAskDelete(j.id)}>
              删除
            </Button>
          </div>
        ))}
      </div>
      <div className="grid gap-2 border-t border-border p-4">
        <div className="flex flex-wrap gap-1.5">
          {JOB_PRESETS.map(([n, w, d]) => (
            <button
              key={n}
              type="button"
              className="rounded border border-border px-2 py-0.5 text-[11px] hover:border-accent"
              onClick={() => {
                setName(n);
                setWhen(w);
                setDetail(d);
              }}
            >
              {n}
            </button>
          ))}
        </div>
        <div className="flex flex-wrap gap-2">
          <input className={input} placeholder="任务名称" value={name} onChange={(e) => setName(e.target.value)} />
          <input className={input} placeholder="每天 02:00 / 每 6 小时" value={when} onChange={(e) => setWhen(e.target.value)} />
          <input className={`${input} flex-1`} placeholder="说明（可选）" value={detail} onChange={(e) => setDetail(e.target.value)} />
          <Button
            variant="accent"
            disabled={!name.trim() || busy === "create"}
            onClick={() => {
              const job = { name: name.trim(), when: when.trim(), detail: detail.trim(), enabled: true };
              setName("");
              setDetail("");
              setWhen("每天 02:00");
              void act("create", () => api.upsertJob(job), reload);
            }}
          >
            新建任务
          </Button>
        </div>
      </div>
      <ConfirmDialog
        open={askDelete !== null}
        title="删除定时任务"
        description="确定删除该任务吗？删除后调度器将不再执行它。"
        actionLabel="ACTION · DELETE_JOB"
        onCancel={() => setAskDelete(null)}
        onConfirm={() => {
          const id = askDelete;
          setAskDelete(null);
          if (id) void act(`delete:${id}`, () => api.deleteJob(id), reload);
        }}
      />
    </Card>
  );
}

export function AutomationTab() {
  const q = useHostQuery(["automation"], (api) => api.getAutomation(), { refetchInterval: 6000 });
  const summary: AutomationOverview = { ...EMPTY_SUMMARY, ...(q.data ?? {}) };
  if (!Array.isArray(summary.profiles)) summary.profiles = [];
  const reload = () => q.refetch();
  return (
    <div className="grid grid-cols-[minmax(0,1fr)] gap-4">
      <Card>
        <div className="grid gap-4 p-4">
          <div>
            <SectionLabel>自动化 · Automation</SectionLabel>
            <p className="mt-1 text-sm text-muted-foreground">按网络环境、时间与健康状态自动切换 Profile、策略与订阅任务。</p>
          </div>
          <div className="grid grid-cols-2 gap-4 md:grid-cols-4">
            <StatTile label="当前 Profile" value={<span className="text-base">{activeName(summary)}</span>} tone="accent" />
            <StatTile label="生效触发器" value={summary.activeTriggerCount ?? 0} />
            <StatTile label="定时任务" value={summary.jobCount ?? 0} tone="good" />
            <StatTile label="今日自动动作" value={summary.todayAutoActions ?? 0} />
          </div>
        </div>
      </Card>
      <TabBar
        tabs={[
          { key: "profile", label: "Profile", content: <ProfilesView summary={summary} reload={reload} /> },
          { key: "sense", label: "网络感知", content: <SenseView summary={summary} /> },
          { key: "cron", label: "定时任务", content: <JobsView /> },
        ]}
      />
    </div>
  );
}
