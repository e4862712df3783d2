import { Fragment, useEffect, useRef, useState } from "react";
import { hostApi } from "../../lib/host/api";
import { errorText } from "../../lib/host/errors";
import { useHostQuery } from "../../lib/host/query";
import type { DescribedRule } from "../../lib/host/commands.gen";
import { Card, HeadedTable, SectionLabel } from "../../kit/kit";
import {
  CONDITION_KINDS,
  classifierRecord,
  classifierSource,
  classifierTitle,
  compiledRule,
  conditionsOf,
  entryCount,
  filterClassifiers,
  logicOf,
  placeholderOf,
  relationOf,
  type ClassifierFilter,
  type Condition,
  storedRules,
  type RulesView,
  type StoredRule,
} from "./logic";
import {
  Badge,
  EditDeleteButtons,
  Explain,
  FilterChips,
  inputClass,
  Message,
  pad2,
  PickRow,
  SectionHead,
  SmallButton,
  SplitLayout,
} from "./parts";

const FILTERS: readonly ClassifierFilter[] = ["全部", "直连", "拦截", "代理", "未绑定"];
const NAME_PLACEHOLDER = "流分类名称（如：Google、广告拦截、国内站点）";

function useRuleSetNames(key: string) {
  return useHostQuery<string[]>(["rulesets", key], async (api) => {
    const r = await api.getRuleSets();
    return (Array.isArray(r?.ruleSets) ? r.ruleSets : []).map((s) => String(s.name));
  });
}

function LogicBadge({ logic }: { logic: "or" | "and" }) {
  return <Badge tone={logic === "and" ? "warn" : "accent"}>{logic.toUpperCase()}</Badge>;
}

function ConditionList({ rows }: { rows: Condition[] }) {
  return (
    <ul className="space-y-1">
      {rows.map((c, i) => (
        <li key={i} className="flex gap-2 font-mono text-[11px]">
          <span className="text-faint">#{i + 1}</span>
          <span className="text-muted-foreground">{c.type}</span>
          <span className="break-all">{c.value}</span>
        </li>
      ))}
    </ul>
  );
}

function ConditionRows({ rows, setRows, ruleSets }: { rows: Condition[]; setRows: (r: Condition[]) => void; ruleSets: string[] }) {
  const set = (i: number, patch: Partial<Condition>) => setRows(rows.map((r, j) => (j === i ? { ...r, ...patch } : r)));
  return (
    <div className="space-y-2">
      {rows.map((r, i) => (
        <div key={i} className="flex items-center gap-2" data-testid="condition-row">
          <span className="w-6 font-mono text-[11px] text-faint">#{i + 1}</span>
          <select aria-label="匹配类型" className={`${inputClass} w-40 shrink-0`} value={r.type} onChange={(e) => set(i, { type: e.target.value })}>
            {Object.entries(CONDITION_KINDS).map(([group, kinds]) => (
              <optgroup key={group} label={group}>
                {kinds.map((k) => (
                  <option key={k} value={k}>
                    {k}
                  </option>
                ))}
              </optgroup>
            ))}
          </select>
          {r.type === "规则集" && ruleSets.length > 0 ? (
            <select aria-label="匹配值" className={inputClass} value={r.value} onChange={(e) => set(i, { value: e.target.value })}>
              <option value="">选择规则集…</option>
              {ruleSets.map((n) => (
                <option key={n} value={n}>
                  {n}
                </option>
              ))}
            </select>
          ) : (
            <input aria-label="匹配值" className={inputClass} value={r.value} placeholder={placeholderOf(r.type)} onChange={(e) => set(i, { value: e.target.value })} />
          )}
          {rows.length > 1 && (
            <SmallButton title="删除条件" onClick={() => setRows(rows.filter((_, j) => j !== i))}>
              ✕
            </SmallButton>
          )}
        </div>
      ))}
      <button type="button" className="text-xs text-accent" onClick={() => setRows([...rows, { type: "域名后缀", value: "" }])}>
        + 添加匹配条件
      </button>
    </div>
  );
}

function LogicSelect({ value, onChange }: { value: "or" | "and"; onChange: (v: "or" | "and") => void }) {
  return (
    <select aria-label="逻辑关系" className={inputClass} value={value} onChange={(e) => onChange(e.target.value === "and" ? "and" : "or")}>
      <option value="or">OR（匹配任意一条）</option>
      <option value="and">AND（必须同时命中所有）</option>
    </select>
  );
}

/** Editing and creating share the form; an edit sends the stored classifier with the edited members over it. */
function useClassifierForm(original: StoredRule | undefined, delay: number, success: string, done: () => void) {
  const [name, setName] = useState(original?.name ? String(original.name) : "");
  const [logic, setLogic] = useState<"or" | "and">(original ? logicOf(original) : "or");
  const [rows, setRows] = useState<Condition[]>(original ? conditionsOf(original) : [{ type: "域名后缀", value: "" }]);
  const [busy, setBusy] = useState(false);
  const [msg, setMsg] = useState<{ text: string; ok: boolean } | null>(null);
  const timer = useRef<ReturnType<typeof setTimeout>>(undefined);
  useEffect(() => () => clearTimeout(timer.current), []);
  const save = async () => {
    const r = classifierRecord(original, name, logic, rows);
    if ("error" in r) return setMsg({ text: r.error, ok: false });
    setBusy(true);
    try {
      await hostApi().upsertRule(r.rule);
      setMsg({ text: success, ok: true });
      timer.current = setTimeout(done, delay);
    } catch (e) {
      setMsg({ text: errorText(e, "保存失败"), ok: false });
    } finally {
      setBusy(false);
    }
  };
  return { name, setName, logic, setLogic, rows, setRows, busy, msg, save };
}

function Editor({ rule, ruleSets, onClose, onSaved }: { rule: StoredRule; ruleSets: string[]; onClose: () => void; onSaved: () => void }) {
  const f = useClassifierForm(rule, 600, "已保存", onSaved);
  return (
    <Card className="p-4" delay={80}>
      <div className="flex items-start justify-between">
        <div>
          <SectionLabel>创建 / 编辑流分类</SectionLabel>
          <h3 className="mt-1 text-sm font-semibold">编辑流分类</h3>
        </div>
        <SmallButton title="取消编辑" onClick={onClose}>
          ✕
        </SmallButton>
      </div>
      <div className="mt-3 space-y-3" data-testid="classifier-editor">
        <label className="block text-xs text-muted-foreground">
          名称
          <input className={`${inputClass} mt-1`} value={f.name} placeholder={NAME_PLACEHOLDER} onChange={(e) => f.setName(e.target.value)} />
        </label>
        <label className="block text-xs text-muted-foreground">
          逻辑关系
          <div className="mt-1">
            <LogicSelect value={f.logic} onChange={f.setLogic} />
          </div>
        </label>
        <div className="text-xs text-muted-foreground">匹配条件 · {f.rows.length} 条</div>
        <ConditionRows rows={f.rows} setRows={f.setRows} ruleSets={ruleSets} />
        <div className="flex gap-2">
          <SmallButton tone="accent" disabled={f.busy} onClick={f.save}>
            {f.busy ? "保存中…" : "保存流分类"}
          </SmallButton>
          <SmallButton onClick={onClose}>取消</SmallButton>
        </div>
        {f.msg && <Message text={f.msg.text} tone={f.msg.ok ? "good" : "bad"} testId="editor-message" />}
      </div>
    </Card>
  );
}

function CreateForm({ ruleSets, onClose, onSaved }: { ruleSets: string[]; onClose: () => void; onSaved: () => void }) {
  const f = useClassifierForm(undefined, 800, "已添加流分类，在流策略中绑定行为后生效", onSaved);
  return (
    <div className="rounded-lg border border-accent/40 p-3" data-testid="classifier-create">
      <SectionLabel>新建流分类</SectionLabel>
      <div className="mt-2 grid gap-2 md:grid-cols-[1fr_220px]">
        <input aria-label="名称" className={inputClass} value={f.name} placeholder={NAME_PLACEHOLDER} onChange={(e) => f.setName(e.target.value)} />
        <LogicSelect value={f.logic} onChange={f.setLogic} />
      </div>
      <div className="mt-2">
        <ConditionRows rows={f.rows} setRows={f.setRows} ruleSets={ruleSets} />
      </div>
      <div className="mt-2 flex gap-2">
        <SmallButton tone="accent" disabled={f.busy} onClick={f.save}>
          {f.busy ? "保存中…" : "保存流分类"}
        </SmallButton>
        <SmallButton onClick={onClose}>取消</SmallButton>
      </div>
      {f.msg && <Message text={f.msg.text} tone={f.msg.ok ? "good" : "bad"} testId="create-message" />}
      <p className="mt-2 text-[11px] text-faint">流分类只定义匹配条件，不绑定动作。请前往「流策略」把流分类与行为/出口绑定后生效。</p>
    </div>
  );
}

function Detail({
  rule,
  compiled,
  relation,
  onClose,
  onEdit,
  onDelete,
}: {
  rule: StoredRule;
  compiled: DescribedRule | undefined;
  relation: string | undefined;
  onClose: () => void;
  onEdit: () => void;
  onDelete: () => void;
}) {
  const rows = conditionsOf(rule);
  return (
    <Card className="p-4" delay={80}>
      <div className="flex items-start justify-between gap-2" data-testid="classifier-detail">
        <div className="min-w-0">
          <SectionLabel>流分类详情</SectionLabel>
          <h3 className="mt-1 truncate text-sm font-semibold">{classifierTitle(rule)}</h3>
          <div className="truncate font-mono text-[10px] text-faint">{rule.id}</div>
        </div>
        <SmallButton title="关闭详情" onClick={onClose}>
          ✕
        </SmallButton>
      </div>
      <div className="mt-3 grid grid-cols-2 gap-2 text-xs">
        <div>来源：{classifierSource(rule)}</div>
        <div>
          逻辑：<LogicBadge logic={logicOf(rule)} />
        </div>
        <div>条目数：{rows.length}</div>
        <div>命中：{compiled ? Number(compiled.hits ?? 0) : "—"}</div>
      </div>
      <div className="mt-3 rounded-md border border-border p-2 text-xs">
        {relation ? (
          <>
            被流策略引用 <span className="text-accent">{relation}</span>
          </>
        ) : (
          <span className="text-faint">此流分类未被任何流策略引用，不进入路由链。</span>
        )}
      </div>
      <div className="mt-3 text-xs text-muted-foreground">匹配条件 · {rows.length} 条</div>
      <div className="mt-1 max-h-48 overflow-y-auto">
        <ConditionList rows={rows} />
      </div>
      <EditDeleteButtons onEdit={onEdit} onDelete={onDelete} />
    </Card>
  );
}

export function Classifiers({ view, onRefresh }: { view: RulesView; onRefresh: () => Promise<void> }) {
  const strategies = useHostQuery(["strategies", "rule-list"], (api) => api.getStrategies());
  const ruleSets = useRuleSetNames("rule-editor");
  const [filter, setFilter] = useState<ClassifierFilter>("全部");
  const [creating, setCreating] = useState(false);
  const [msg, setMsg] = useState<{ text: string; ok: boolean } | null>(null);
  const [open, setOpen] = useState<Set<string>>(new Set());
  const [selected, setSelected] = useState<string | undefined>();
  const [editing, setEditing] = useState<StoredRule | undefined>();
  const userRules = storedRules(view.userRules);
  const chain = Array.isArray(view.rules) ? view.rules : [];
  const list = Array.isArray(strategies.data?.strategies) ? strategies.data.strategies : [];
  const shown = filterClassifiers(userRules, chain, filter);
  const sel = userRules.find((u) => u.id === selected);
  const names = ruleSets.data ?? [];

  const remove = async (id: string) => {
    try {
      await hostApi().deleteRule(id);
      setMsg({ text: "已删除", ok: true });
      setSelected(undefined);
      await onRefresh();
    } catch (e) {
      setMsg({ text: errorText(e, "删除失败"), ok: false });
    }
  };
  const relationText = (u: StoredRule) => {
    const s = list.find((x) => (Array.isArray(x.classifiers) ? x.classifiers.map((c) => c.ref) : x.classifierRef ? [x.classifierRef] : []).includes(u.id));
    return s ? String(s.name) : undefined;
  };

  const table = (
    <Card className="p-4" delay={120}>
      <SectionHead title="流分类" hint={`${shown.length} 条 · 共 ${userRules.length} 条分类器`}>
        <FilterChips options={FILTERS} value={filter} onChange={setFilter} />
        <SmallButton tone="accent" onClick={() => setCreating((v) => !v)}>
          新建流分类
        </SmallButton>
      </SectionHead>
      <div className="mt-3">
        <Explain>
          流分类是<b className="text-foreground">流量匹配条件集合</b>
          ，只决定哪些流量会被选中，本身不绑定动作。在「流策略」中把流分类与行为/出口绑定后，它才会进入 sing-box 路由链并生效。
          <ul className="mt-1 list-disc pl-4">
            <li>
              <b>名称</b>：流分类集合的名称，是流策略最终引用的载体
            </li>
            <li>
              <b>条目数量</b>：一个流分类可包含多条匹配条件，展开查看详情
            </li>
            <li>
              <b>逻辑关系</b>：OR=匹配任意一条即命中；AND=必须同时命中所有条件
            </li>
            <li>
              <b>匹配类型</b>：域名后缀、域名关键词、IP 地址/网段、规则集、进程名等
            </li>
          </ul>
          <p className="mt-1">匹配顺序按路由链从上到下。未绑定到流策略的分类器不进入路由链，也不会影响连接。</p>
        </Explain>
      </div>
      {creating && (
        <div className="mt-3">
          <CreateForm
            ruleSets={names}
            onClose={() => setCreating(false)}
            onSaved={() => {
              setCreating(false);
              void onRefresh();
            }}
          />
        </div>
      )}
      {userRules.length === 0 ? (
        <p className="mt-4 text-sm text-faint">还没有自定义流分类。新建一条后，可到「流策略」页把它绑定到出口/行为。</p>
      ) : (
        <div className="mt-3 overflow-x-auto">
          <HeadedTable heads={["#", "名称", "条目", "逻辑", "来源", "引用关系", "命中", "操作"]}>
            {shown.map((u) => {
              const i = userRules.indexOf(u);
              const compiled = compiledRule(chain, u.id);
              const rel = relationOf(u, compiled, list);
              const rows = conditionsOf(u);
              const expanded = open.has(u.id);
              const hits = Number(compiled?.hits ?? 0);
              return (
                <Fragment key={u.id}>
                  <PickRow
                    testId="classifier-row"
                    picked={selected === u.id}
                    onPick={() => {
                      setSelected(u.id);
                      setEditing(undefined);
                    }}
                  >
                    <td className="px-2 py-2 font-mono text-faint">{pad2(i + 1)}</td>
                    <td className="px-2 py-2">
                      {rows.length > 1 && (
                        <button
                          type="button"
                          title={expanded ? "折叠" : "展开"}
                          className="mr-1 text-faint"
                          onClick={(e) => {
                            e.stopPropagation();
                            const next = new Set(open);
                            if (expanded) next.delete(u.id);
                            else next.add(u.id);
                            setOpen(next);
                          }}
                        >
                          {expanded ? "▼" : "▶"}
                        </button>
                      )}
                      {u.name ? <span>{u.name}</span> : <span className="font-mono">{`${u.type} · ${u.value}`}</span>}
                    </td>
                    <td className="px-2 py-2 font-mono">{entryCount(u)}</td>
                    <td className="px-2 py-2">
                      <LogicBadge logic={logicOf(u)} />
                    </td>
                    <td className="px-2 py-2 text-muted-foreground">{classifierSource(u)}</td>
                    <td className="px-2 py-2">
                      <Badge tone={rel.tone}>{rel.text}</Badge>
                    </td>
                    <td className="px-2 py-2 font-mono">{hits > 0 ? hits : "—"}</td>
                    <td className="whitespace-nowrap px-2 py-2">
                      <SmallButton
                        onClick={() => {
                          setEditing(u);
                          setSelected(undefined);
                        }}
                      >
                        编辑
                      </SmallButton>{" "}
                      <SmallButton tone="bad" onClick={() => void remove(u.id)}>
                        删除
                      </SmallButton>
                    </td>
                  </PickRow>
                  {expanded && (
                    <tr>
                      <td />
                      <td colSpan={7} className="px-2 pb-2">
                        <div className="text-[11px] text-muted-foreground">
                          {logicOf(u) === "and" ? "AND：必须同时命中以下所有条件" : "OR：匹配以下任意一条即命中"}
                        </div>
                        <ConditionList rows={rows} />
                      </td>
                    </tr>
                  )}
                </Fragment>
              );
            })}
          </HeadedTable>
        </div>
      )}
      {msg && <Message text={msg.text} tone={msg.ok ? "accent" : "bad"} />}
    </Card>
  );

  const panel = editing ? (
    <Editor
      key={editing.id}
      rule={editing}
      ruleSets={names}
      onClose={() => setEditing(undefined)}
      onSaved={() => {
        setEditing(undefined);
        void onRefresh();
      }}
    />
  ) : sel ? (
    <Detail
      rule={sel}
      compiled={compiledRule(chain, sel.id)}
      relation={relationText(sel)}
      onClose={() => setSelected(undefined)}
      onEdit={() => {
        setEditing(sel);
        setSelected(undefined);
      }}
      onDelete={() => void remove(sel.id)}
    />
  ) : null;

  return <SplitLayout open={!!panel} list={table} panel={panel} />;
}
