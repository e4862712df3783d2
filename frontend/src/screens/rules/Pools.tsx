import { useEffect, useMemo, useRef, useState } from "react";
import { useQueryClient } from "@tanstack/react-query";
import { ChevronDown, ChevronsUpDown, Globe, Pencil, Search, Trash2 } from "lucide-react";
import { hostApi } from "../../lib/host/api";
import { errorText } from "../../lib/host/errors";
import { useHostQuery } from "../../lib/host/query";
import { Card } from "../../kit/kit";
import { NodeName } from "../../kit/node-name";
import { pickText, useKernelPicks } from "../../kit/kernel-picks";
import { latencyTone, toneText } from "../../kit/quality";
import {
  POOL_MODES,
  filterPools,
  latencyOf,
  poolInput,
  poolModeLabel,
  poolView,
  regionCode,
  regionGroups,
  sortPools,
  type NetTests,
  type NodeRow,
  type PoolView,
} from "./logic";
import type { OutboundPresetEntry } from "../../lib/host/commands.gen";
import { Message, SectionHead, SmallButton, inputClass } from "./parts";

type Health = "all" | "healthy" | "unhealthy";

function PoolEditor({ pool, nodes, onClose, onSaved }: { pool: OutboundPresetEntry | undefined; nodes: NodeRow[]; onClose: () => void; onSaved: (text: string) => void }) {
  const [name, setName] = useState(pool?.name ? String(pool.name) : "");
  const [mode, setMode] = useState(pool?.mode ? String(pool.mode) : "urltest");
  const [ids, setIds] = useState<string[]>(Array.isArray(pool?.nodeIds) ? pool!.nodeIds.map(String) : []);
  const [chosen, setChosen] = useState(pool?.selectedNodeId ? String(pool.selectedNodeId) : "");
  const [busy, setBusy] = useState(false);
  const [msg, setMsg] = useState<{ text: string; ok: boolean } | null>(null);
  const timer = useRef<ReturnType<typeof setTimeout>>(undefined);
  useEffect(() => () => clearTimeout(timer.current), []);
  const byId = useMemo(() => new Map(nodes.map((n) => [String(n.id), n])), [nodes]);
  const toggle = (id: string) => setIds((l) => (l.includes(id) ? l.filter((x) => x !== id) : [...l, id]));
  const save = async () => {
    const r = poolInput(pool, name, mode, ids, chosen);
    if ("error" in r) return setMsg({ text: r.error, ok: false });
    setBusy(true);
    try {
      await hostApi().upsertOutboundPreset(r.input);
      const text = pool ? "出口池已更新" : "出口池已创建，流分类里可直接引用此名称";
      setMsg({ text, ok: true });
      timer.current = setTimeout(() => onSaved(text), 600);
    } catch (e) {
      setMsg({ text: errorText(e, "保存失败"), ok: false });
    } finally {
      setBusy(false);
    }
  };
  return (
    <div className="mt-3 rounded-lg border border-accent/40 p-3 text-xs" data-testid="pool-editor">
      <div className="font-medium">{pool ? "编辑出口池" : "新建出口池"}</div>
      <div className="mt-2 flex flex-wrap items-center gap-2">
        <input aria-label="出口池名称" className={`${inputClass} max-w-xs`} value={name} placeholder="出口池名称（如：美国、流媒体）" onChange={(e) => setName(e.target.value)} />
        <div className="flex gap-1">
          {POOL_MODES.map(([k, label]) => (
            <SmallButton key={k} tone={mode === k ? "accent" : undefined} onClick={() => setMode(k)}>
              {label}
            </SmallButton>
          ))}
        </div>
        {(mode === "select" || mode === "smart") && (
          <select aria-label="默认节点" className={`${inputClass} w-44`} value={chosen} onChange={(e) => setChosen(e.target.value)}>
            <option value="">默认第一个节点</option>
            {ids.map((id) => (
              <option key={id} value={id}>
                {byId.get(id)?.name ?? id}
              </option>
            ))}
          </select>
        )}
        <SmallButton tone="accent" disabled={busy} onClick={save}>
          {busy ? "保存中…" : pool ? "保存修改" : "创建"}
        </SmallButton>
        <SmallButton onClick={onClose}>取消</SmallButton>
      </div>
      {msg && <Message text={msg.text} tone={msg.ok ? "good" : "bad"} testId="pool-editor-message" />}
      <div className="mt-2 max-h-64 space-y-2 overflow-y-auto">
        {nodes.length === 0 ? (
          <p className="text-faint">还没有可用节点，请先导入订阅。</p>
        ) : (
          regionGroups(nodes).map((g) => (
            <div key={g.region}>
              <div className="text-[11px] text-faint">
                {g.region} · {g.nodes.length}
              </div>
              <div className="mt-1 flex flex-wrap gap-1">
                {g.nodes.map((n) => {
                  const on = ids.includes(String(n.id));
                  return (
                    <button
                      key={n.id}
                      type="button"
                      aria-pressed={on}
                      onClick={() => toggle(String(n.id))}
                      className={`max-w-[12rem] truncate rounded border px-2 py-0.5 ${on ? "border-accent bg-accent/10 text-accent" : "border-border"}`}
                    >
                      {n.name}
                    </button>
                  );
                })}
              </div>
            </div>
          ))
        )}
      </div>
      <p className="mt-2 text-[11px] text-faint">urltest 自动选延迟最低的节点；select 固定用选中节点。规则集与用户流分类绑定此出口池名后，匹配流量走组内节点。</p>
    </div>
  );
}

function PoolRow({ v, isDefault, now, expanded, onToggle, onEdit, onDelete, tests }: {
  v: PoolView;
  isDefault: boolean;
  now?: string;
  expanded: boolean;
  onToggle: () => void;
  onEdit: () => void;
  onDelete: () => void;
  tests: NetTests | undefined;
}) {
  const p = v.pool;
  const code = regionCode(p.region || p.name);
  return (
    <div className={`rounded-lg border border-border ${isDefault ? "bg-accent/5" : ""}`} data-testid="pool-row">
      <div className="flex items-center gap-3 p-2.5">
        <div className="grid size-10 shrink-0 place-items-center rounded-md bg-raised" title={String(p.region || p.name)}>
          {code === "GL" ? <Globe size={18} className="text-faint" /> : <span className={`fi fi-${code.toLowerCase()} rounded-[2px]`} data-testid="pool-flag" />}
        </div>
        <div className="min-w-0 flex-1">
          <div className="flex flex-wrap items-center gap-2 text-sm">
            <span className="truncate font-medium">{p.name}</span>
            <span className={`text-[11px] ${p.mode === "urltest" ? "text-accent" : "text-good"}`}>{poolModeLabel(p.mode)}</span>
            {isDefault && <span className="text-[11px] text-accent">★ 当前默认出口</span>}
          </div>
          <div className="text-[11px] text-faint">{p.autoGenerated ? `自动生成 · ${p.region || p.name}` : `${v.total} 个出口节点`}</div>
          {now && (
            <div className="truncate text-[11px] text-accent" data-testid="pool-now">
              内核当前出口：{now}
            </div>
          )}
        </div>
        <div className="hidden text-right md:block">
          <div className="font-mono text-xs">
            {v.healthy} / {v.total}
          </div>
          <div className="text-[10px] text-faint">健康节点</div>
        </div>
        <button type="button" onClick={onToggle} className="text-right">
          <div className={`font-mono text-xs ${v.avg !== undefined ? toneText[latencyTone(v.avg)] : "text-dead"}`}>{v.avg !== undefined ? `${v.avg} ms` : "超时"}</div>
          <div className="flex items-center gap-1 text-[10px] text-faint">
            平均延迟 <ChevronDown size={12} className={expanded ? "rotate-180 transition-transform" : "transition-transform"} />
          </div>
        </button>
        <button type="button" aria-label="编辑" title="编辑" onClick={onEdit} className="text-muted-foreground hover:text-accent">
          <Pencil size={14} />
        </button>
        <button type="button" aria-label="删除" title="删除" onClick={onDelete} className="text-muted-foreground hover:text-bad">
          <Trash2 size={14} />
        </button>
      </div>
      {expanded && (
        <div className="grid gap-1 border-t border-border p-2 md:grid-cols-2">
          {v.members.map((n) => {
            const l = latencyOf(tests, n);
            return (
              <div key={n.id} className="flex items-center gap-2 text-xs">
                <span className={`size-1.5 shrink-0 rounded-full ${l !== undefined ? "bg-good" : "bg-dead"}`} />
                <NodeName name={String(n.name)} className="truncate" />
                <span className="truncate font-mono text-[10px] text-faint">
                  {n.type} · {n.server}:{n.port}
                </span>
                <span className={`ml-auto font-mono ${l !== undefined ? toneText[latencyTone(l)] : "text-dead"}`}>{l !== undefined ? `${l} ms` : "超时"}</span>
              </div>
            );
          })}
        </div>
      )}
    </div>
  );
}

/** `ready` holds the pools' reads (every pool's node ids and the node rows) until the screen's overview is
 *  in: at 25,000 nodes they would otherwise share the host and the page with it. */
export function Pools({ onChange, ready = true }: { onChange: () => void; ready?: boolean }) {
  const client = useQueryClient();
  const presets = useHostQuery(["outbound-presets"], (api) => api.getOutboundPresets(), { enabled: ready });
  const tests = useHostQuery(["net-tests", "outbound-presets"], (api) => api.getNetTestCache(), { staleTime: 60_000, enabled: ready });
  const [msg, setMsg] = useState<{ text: string; ok: boolean } | null>(null);
  const [generating, setGenerating] = useState(false);
  const [form, setForm] = useState<{ id?: string } | undefined>();
  const [search, setSearch] = useState("");
  const [health, setHealth] = useState<Health>("all");
  const [expanded, setExpanded] = useState<Set<string>>(new Set());
  const picks = useKernelPicks();
  const pools = Array.isArray(presets.data?.presets) ? presets.data.presets : [];
  const nodes: NodeRow[] = Array.isArray(presets.data?.nodes) ? presets.data.nodes : [];
  const map = tests.data?.tests;
  const byId = useMemo(() => new Map(nodes.map((n) => [String(n.id), n])), [nodes]);
  const views = sortPools(pools.map((p) => poolView(p, byId, map)));
  const shown = filterPools(views, search, health);
  const allOpen = shown.length > 0 && shown.every((v) => expanded.has(v.pool.id));
  const refetch = () => client.invalidateQueries({ queryKey: ["outbound-presets"], exact: true });
  // A pool runs in the kernel under its name, the default one as default-pool.
  const poolNow = (p: (typeof pools)[number], isDefault: boolean): string | undefined => {
    const now = (isDefault ? picks["default-pool"] : undefined) ?? picks[String(p.name)];
    return now ? pickText(now, pools) : undefined;
  };

  const generate = async () => {
    setGenerating(true);
    try {
      await hostApi().autoRegionPresets();
      setMsg({ text: "已按地域重新生成出口池", ok: true });
      await refetch();
      onChange();
    } catch (e) {
      setMsg({ text: errorText(e, "生成失败"), ok: false });
    } finally {
      setGenerating(false);
    }
  };
  const remove = async (id: string) => {
    try {
      await hostApi().deleteOutboundPreset(id);
      await refetch();
      onChange();
    } catch (e) {
      setMsg({ text: errorText(e, "删除失败"), ok: false });
    }
  };
  const editing = form?.id ? pools.find((p) => p.id === form.id) : undefined;

  return (
    <Card className="p-4" delay={80}>
      <SectionHead title="出口池" hint={`${pools.length} 个 · 可复用出口组`}>
        <SmallButton disabled={generating} onClick={generate}>
          {generating ? "生成中…" : "按地域自动生成"}
        </SmallButton>
        <SmallButton tone="accent" onClick={() => setForm((f) => (f && !f.id ? undefined : {}))}>
          新建出口池
        </SmallButton>
      </SectionHead>
      <div className="mt-3 flex flex-wrap items-center gap-2">
        <div className="relative min-w-[200px] flex-1">
          <Search size={14} className="absolute left-2 top-2 text-faint" />
          <input aria-label="搜索出口池" className={`${inputClass} pl-7`} value={search} placeholder="搜索地区、节点或域名" onChange={(e) => setSearch(e.target.value)} />
          {search && (
            <button type="button" className="absolute right-2 top-1.5 text-faint" onClick={() => setSearch("")} aria-label="清除搜索">
              ×
            </button>
          )}
        </div>
        <div className="flex gap-1">
          {(
            [
              ["all", "全部"],
              ["healthy", "健康"],
              ["unhealthy", "异常"],
            ] as const
          ).map(([k, label]) => (
            <SmallButton key={k} tone={health === k ? "accent" : undefined} onClick={() => setHealth(k)}>
              {label}
            </SmallButton>
          ))}
        </div>
        <SmallButton onClick={() => setExpanded(allOpen ? new Set() : new Set(shown.map((v) => String(v.pool.id))))}>
          <span className="inline-flex items-center gap-1">
            <ChevronsUpDown size={12} />
            {allOpen ? "收起全部" : "展开全部"}
          </span>
        </SmallButton>
      </div>
      {form && (
        <PoolEditor
          key={form.id ?? "new"}
          pool={editing}
          nodes={nodes}
          onClose={() => setForm(undefined)}
          onSaved={() => {
            setForm(undefined);
            void refetch();
            onChange();
          }}
        />
      )}
      <div className="mt-3 max-h-[560px] space-y-2 overflow-y-auto">
        {!presets.data && !presets.isError ? (
          <p className="text-sm text-faint">正在读取出口池…</p>
        ) : shown.length === 0 ? (
          <p className="text-sm text-faint">还没有出口池。点「按地域自动生成」按节点地域自动建组，或「新建出口池」手动选择节点。</p>
        ) : (
          shown.map((v) => (
            <PoolRow
              key={v.pool.id}
              v={v}
              tests={map}
              isDefault={v.pool.id === presets.data?.defaultPresetId}
              now={poolNow(v.pool, v.pool.id === presets.data?.defaultPresetId)}
              expanded={expanded.has(v.pool.id)}
              onToggle={() => {
                const next = new Set(expanded);
                if (next.has(v.pool.id)) next.delete(v.pool.id);
                else next.add(v.pool.id);
                setExpanded(next);
              }}
              onEdit={() => setForm({ id: String(v.pool.id) })}
              onDelete={() => void remove(String(v.pool.id))}
            />
          ))
        )}
      </div>
      {msg && <Message text={msg.text} tone={msg.ok ? "accent" : "bad"} />}
    </Card>
  );
}
