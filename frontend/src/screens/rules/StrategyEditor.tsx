import { useMemo, useState } from "react";

const specialName = (ref: string) => (ref === "direct" ? "直连（direct）" : ref === "block" ? "阻断（block）" : ref);
import { hostApi, type StrategyView } from "../../lib/host/api";
import type { OutboundPresetEntry, RuleSetEntry } from "../../lib/host/commands.gen";
import { errorText } from "../../lib/host/errors";
import { useHostQuery } from "../../lib/host/query";
import { Card, SectionLabel } from "../../kit/kit";
import {
  BEHAVIOURS,
  bindingsOf,
  isProxyBehaviour,
  nowStamp,
  strategyKindLabel,
  strategyRecord,
  storedRules,
  type NodeRow,
  type StoredRule,
  type StrategyDraft,
} from "./logic";
import { Badge, FilterChips, Message, SmallButton, inputClass } from "./parts";

export function StrategyEditor({
  original,
  strategies,
  nodes,
  onClose,
  onSaved,
}: {
  original: StrategyView | undefined;
  strategies: StrategyView[];
  nodes: NodeRow[];
  onClose: () => void;
  onSaved: (id: string | undefined) => void;
}) {
  const userRules = useHostQuery<StoredRule[]>(["rules", "classifiers"], async (api) => {
    const v = await api.getRulesOverview();
    return storedRules(v?.userRules);
  });
  const ruleSets = useHostQuery<RuleSetEntry[]>(["rulesets", "classifier-options"], async (api) => {
    const r = await api.getRuleSets();
    return Array.isArray(r?.ruleSets) ? r.ruleSets : [];
  });
  const pools = useHostQuery<OutboundPresetEntry[]>(["outbound-presets", "strategy-editor"], async (api) => {
    const r = await api.getOutboundPresets();
    return Array.isArray(r?.presets) ? r.presets : [];
  });
  const initialMembers: { type: string; ref: string }[] = Array.isArray(original?.members)
    ? original!.members.map((m) => ({ type: String(m.type), ref: String(m.ref) }))
    : Array.isArray(original?.nodeIds)
      ? original!.nodeIds.map((id: string) => ({ type: "exit", ref: String(id) }))
      : [];
  const [d, setD] = useState<StrategyDraft>({
    name: original?.name ? String(original.name) : "",
    note: original?.note ? String(original.note) : "",
    priority: typeof original?.priority === "number" ? original.priority : 100,
    enabled: original?.enabled !== false,
    members: initialMembers,
    bindings: original ? bindingsOf(original) : [],
    behaviour: typeof original?.behavior === "string" ? original.behavior : undefined,
    behaviourChosen: false,
    target: typeof original?.target === "string" ? original.target : "",
  });
  const [bindType, setBindType] = useState<"rule_set" | "user_rule">("rule_set");
  const [bindRef, setBindRef] = useState("");
  const [picker, setPicker] = useState<"出口" | "流策略" | "特殊">("出口");
  const [busy, setBusy] = useState(false);
  const [err, setErr] = useState("");
  const set = (patch: Partial<StrategyDraft>) => setD((x) => ({ ...x, ...patch }));
  const behaviour = d.behaviour ?? "selector";
  const rules = userRules.data ?? [];
  const sets = ruleSets.data ?? [];
  const poolList = pools.data ?? [];
  const groups = strategies.filter((s) => String(s.id).startsWith("tplstrategy_") && s.id !== original?.id);
  // An exit member is stored by node id; the user knows it by its name.
  const nodeNames = useMemo(() => new Map(nodes.map((n) => [String(n.id), String(n.name ?? n.id)])), [nodes]);
  const memberName = (m: { type: string; ref: string }) => (m.type === "exit" ? (nodeNames.get(m.ref) ?? m.ref) : m.type === "special" ? specialName(m.ref) : m.ref);
  const has = (type: string, ref: string) => d.members.some((m) => m.type === type && m.ref === ref);
  const toggle = (type: string, ref: string) =>
    set({ members: has(type, ref) ? d.members.filter((m) => !(m.type === type && m.ref === ref)) : [...d.members, { type, ref }] });
  const others = strategies.filter((s) => s.name !== d.name && s.id !== original?.id);
  const freeOthers = others.filter((s) => !has("strategy", String(s.name)));
  const bindName = (b: { type: string; ref: string }) => {
    if (b.type === "user_rule") {
      const u = rules.find((r) => r.id === b.ref);
      return u ? String(u.name || u.value || b.ref) : b.ref;
    }
    return b.ref;
  };
  const followNote = () => {
    const pool = poolList.find((p) => p.name === d.target);
    if (pool) return `组类型跟随「${pool.name}」：${pool.mode === "urltest" ? "自动测速" : "手动选择"}（上方手动/自动等选项仅对「使用成员」自建组生效）`;
    const s = strategies.find((x) => x.id === d.target || x.name === d.target);
    if (s) return `组类型跟随「${s.name}」：${strategyKindLabel(s)}（上方手动/自动等选项仅对「使用成员」自建组生效）`;
    return `组类型跟随「${d.target}」：跟随该组（上方手动/自动等选项仅对「使用成员」自建组生效）`;
  };

  const save = async () => {
    const r = strategyRecord(original, d, nowStamp());
    if ("error" in r) return setErr(r.error);
    setBusy(true);
    setErr("");
    try {
      const reply = await hostApi().updateStrategy(r.strategy);
      if (reply?.ok === false) {
        setErr("保存失败");
        return;
      }
      onSaved(reply?.id ?? original?.id);
    } catch (e) {
      setErr(errorText(e, "保存失败"));
    } finally {
      setBusy(false);
    }
  };

  return (
    <Card className="p-4" delay={80}>
      <div className="flex items-start justify-between" data-testid="strategy-editor">
        <div>
          <SectionLabel>创建 / 编辑流策略</SectionLabel>
          <h3 className="mt-1 text-sm font-semibold">{original ? "编辑流策略" : "新建流策略"}</h3>
        </div>
        <SmallButton title="取消编辑" onClick={onClose}>
          ✕
        </SmallButton>
      </div>
      <div className="mt-3 space-y-3 text-xs">
        <label className="block text-muted-foreground">
          名称
          <input className={`${inputClass} mt-1`} value={d.name} placeholder="例如：AI 服务、流媒体优选" onChange={(e) => set({ name: e.target.value })} />
        </label>
        <label className="block text-muted-foreground">
          备注（可选）
          <input className={`${inputClass} mt-1`} value={d.note} placeholder="例如：Clash 订阅自动导入" onChange={(e) => set({ note: e.target.value })} />
        </label>
        <div className="grid grid-cols-2 gap-2">
          <label className="block text-muted-foreground">
            优先级
            <input
              type="number"
              className={`${inputClass} mt-1`}
              value={d.priority}
              placeholder="数字越大越优先匹配"
              onChange={(e) => set({ priority: Number.parseInt(e.target.value, 10) || 0 })}
            />
            <span className="text-[10px] text-faint">数字越大，越优先匹配流量</span>
          </label>
          <div className="text-muted-foreground">
            启用
            <div className="mt-1">
              <SmallButton tone={d.enabled ? "accent" : undefined} onClick={() => set({ enabled: !d.enabled })}>
                <span className={d.enabled ? "text-good" : ""}>{d.enabled ? "已启用" : "已禁用"}</span>
              </SmallButton>
            </div>
          </div>
        </div>

        <div className="rounded-md border border-border p-2">
          <div className="font-medium text-foreground">流分类关联（可选，可多选）</div>
          <p className="mt-1 text-[11px] text-faint">
            关联后，此流策略成为 Traffic Policy，自动为匹配的流量指定出口。可关联多个流分类或规则集，任一命中即生效。不关联则仅作为出口组使用。
          </p>
          <div className="mt-2 space-y-1" data-testid="bindings">
            {d.bindings.map((b, i) => (
              <div key={`${b.type}:${b.ref}`} className="flex items-center gap-2">
                <Badge tone={b.type === "user_rule" ? "accent" : "good"}>{b.type === "user_rule" ? "流分类" : "规则集"}</Badge>
                <span className="flex-1 truncate">{bindName(b)}</span>
                <SmallButton title="移除关联" onClick={() => set({ bindings: d.bindings.filter((_, j) => j !== i) })}>
                  ✕
                </SmallButton>
              </div>
            ))}
          </div>
          <div className="mt-2 flex gap-2">
            <select
              aria-label="关联类型"
              className={`${inputClass} w-28`}
              value={bindType}
              onChange={(e) => {
                setBindType(e.target.value === "user_rule" ? "user_rule" : "rule_set");
                setBindRef("");
              }}
            >
              <option value="rule_set">规则集</option>
              <option value="user_rule">流分类</option>
            </select>
            <select aria-label="关联对象" className={inputClass} value={bindRef} onChange={(e) => setBindRef(e.target.value)}>
              {bindType === "user_rule" ? (
                <>
                  <option value="">选择流分类…</option>
                  {rules.map((u) => (
                    <option key={u.id} value={u.id}>
                      {u.name || `${u.type} · ${u.value}`}
                    </option>
                  ))}
                </>
              ) : (
                <>
                  <option value="">选择规则集…</option>
                  {sets.map((s) => (
                    <option key={s.id} value={s.name}>
                      {s.name}
                    </option>
                  ))}
                </>
              )}
            </select>
            <SmallButton
              tone="accent"
              disabled={!bindRef}
              onClick={() => {
                if (!d.bindings.some((b) => b.type === bindType && b.ref === bindRef)) set({ bindings: [...d.bindings, { type: bindType, ref: bindRef }] });
                setBindRef("");
              }}
            >
              + 添加
            </SmallButton>
          </div>
        </div>

        {d.bindings.length > 0 && (
          <div>
            <div className="font-medium">流行为</div>
            <div className="mt-1 flex flex-wrap gap-1">
              {BEHAVIOURS.map((b) => (
                <SmallButton
                  key={b.key}
                  tone={behaviour === b.key ? "accent" : undefined}
                  disabled={!!d.target && isProxyBehaviour(behaviour) && b.proxy}
                  onClick={() => set({ behaviour: b.key, behaviourChosen: true })}
                >
                  {b.label}
                </SmallButton>
              ))}
            </div>
            {isProxyBehaviour(behaviour) ? (
              <div className="mt-2">
                <div className="font-medium">出口组</div>
                <p className="text-[11px] text-faint">选择一个预先在「出口池」建好的出口组，或选择订阅导入的代理组，或直接使用下方勾选的成员作为出口。</p>
                <select aria-label="出口组" className={`${inputClass} mt-1`} value={d.target} onChange={(e) => set({ target: e.target.value })}>
                  <option value="">使用成员</option>
                  {poolList.map((p) => (
                    <option key={p.id} value={p.name}>
                      {p.name}
                    </option>
                  ))}
                  {groups.map((s) => (
                    <option key={s.id} value={s.id}>
                      {s.name}
                    </option>
                  ))}
                </select>
                {d.target && <p className="mt-1 text-[11px] text-accent">{followNote()}</p>}
              </div>
            ) : (
              <p className="mt-2 text-[11px] text-muted-foreground">{behaviour === "direct" ? "直连：不经过代理，直接连接目标" : "拦截：丢弃匹配的流量"}</p>
            )}
          </div>
        )}

        <div>
          <div className="font-medium">已选成员 · {d.members.length} 个</div>
          {d.members.length > 0 && (
            <div className="mt-1 max-h-32 space-y-1 overflow-y-auto" data-testid="chosen-members">
              {d.members.map((m) => (
                <div key={`${m.type}:${m.ref}`} className="flex items-center gap-2">
                  <Badge tone={m.type === "strategy" ? "accent" : m.type === "special" ? "warn" : "faint"}>
                    {m.type === "strategy" ? "策略" : m.type === "special" ? "特殊" : "出口"}
                  </Badge>
                  <span className="flex-1 truncate font-mono" title={m.ref}>
                    {memberName(m)}
                  </span>
                  <SmallButton title="移除成员" onClick={() => toggle(m.type, m.ref)}>
                    ✕
                  </SmallButton>
                </div>
              ))}
            </div>
          )}
          <div className="mt-2">
            <FilterChips options={["出口", "流策略", "特殊"] as const} value={picker} onChange={setPicker} />
          </div>
          <div className="mt-2 max-h-40 overflow-y-auto rounded-md border border-border p-1" data-testid="member-picker">
            {picker === "出口" &&
              (nodes.length === 0 ? (
                <p className="p-2 text-faint">暂无已导入的出口，请先到「订阅」导入节点。</p>
              ) : (
                nodes.map((n) => (
                  <button key={n.id} type="button" onClick={() => toggle("exit", String(n.id))} className="flex w-full items-center gap-2 rounded px-2 py-1 text-left hover:bg-raised">
                    <span className="w-3 text-accent">{has("exit", String(n.id)) ? "✓" : ""}</span>
                    <span className="flex-1 truncate">{n.name}</span>
                    <span className="font-mono text-[10px] text-faint">{n.type}</span>
                  </button>
                ))
              ))}
            {picker === "流策略" &&
              (strategies.length <= 1 ? (
                <p className="p-2 text-faint">需要先创建其他流策略才能嵌套引用。</p>
              ) : freeOthers.length === 0 ? (
                <p className="p-2 text-faint">所有流策略已被引用。</p>
              ) : (
                freeOthers.map((s) => (
                  <button key={s.id} type="button" onClick={() => toggle("strategy", String(s.name))} className="flex w-full items-center gap-2 rounded px-2 py-1 text-left hover:bg-raised">
                    <span className="flex-1 truncate">{s.name}</span>
                    <span className="text-[10px] text-faint">
                      {strategyKindLabel(s)} · {s.nodeCount ?? 0} 出口
                    </span>
                  </button>
                ))
              ))}
            {picker === "特殊" &&
              [
                ["direct", "直连（direct）"],
                ["block", "阻断（block）"],
              ].map(([ref, label]) => (
                <button key={ref} type="button" onClick={() => toggle("special", ref)} className="flex w-full items-center gap-2 rounded px-2 py-1 text-left hover:bg-raised">
                  <span className="w-3 text-accent">{has("special", ref) ? "✓" : ""}</span>
                  <span>{label}</span>
                </button>
              ))}
          </div>
        </div>
        <div className="flex gap-2">
          <SmallButton tone="accent" disabled={busy} onClick={save}>
            {busy ? "保存中…" : "保存流策略"}
          </SmallButton>
          <SmallButton onClick={onClose}>取消</SmallButton>
        </div>
        {err && <Message text={err} tone="bad" testId="editor-message" />}
      </div>
    </Card>
  );
}
