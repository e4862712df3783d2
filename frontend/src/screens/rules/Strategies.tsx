import { useEffect, useRef, useState } from "react";
import { useQueryClient } from "@tanstack/react-query";
import { hostApi, type StrategyView } from "../../lib/host/api";
import { errorText } from "../../lib/host/errors";
import { useHostQuery } from "../../lib/host/query";
import { Card, HeadedTable, SectionLabel, StatTile } from "../../kit/kit";
import { pickText, useKernelPicks } from "../../kit/kernel-picks";
import { toneText } from "../../kit/quality";
import { ConfirmDialog } from "../../shell/ConfirmDialog";
import {
  KIND_LABELS,
  KIND_TONES,
  behaviourLook,
  bindingsOf,
  classifierNames,
  detailBehaviour,
  distinctExits,
  exitGroupText,
  isProxyBehaviour,
  nowStamp,
  storedStrategy,
  strategyHits,
  strategyKindLabel,
  strategyOrder,
  strategySource,
  type KindLabel,
  storedRules,
  type NodeRow,
  type StoredStrategy,
} from "./logic";
import { Badge, EditDeleteButtons, FilterChips, Message, pad2, PickRow, SectionHead, SmallButton, SplitLayout } from "./parts";
import { StrategyEditor } from "./StrategyEditor";

const KIND_LINES: Record<KindLabel, string> = {
  自动: "urltest：按延迟实时测速，自动切换",
  智能: "smart：按 quality 每 15 分钟选最优",
  负载均衡: "load-balance：按轮询分发",
  手动: "selector：固定所选出口",
  故障转移: "fallback：顺序优先，故障向下切换",
};

type Filter = "全部" | KindLabel;
const FILTERS: readonly Filter[] = ["全部", ...KIND_LABELS];

function whole(s: StrategyView, patch: StoredStrategy): StoredStrategy {
  return { ...storedStrategy(s), ...patch, createdAt: s.createdAt ?? nowStamp() };
}

/** The kernel's tag of a strategy's group (a strategy pointing at another group shares that group's pick). */
const groupTag = (s: StrategyView): string => String(s.tag || s.target || s.name || "");

function Detail({ s, names, now, onClose, onEdit, onDelete }: { s: StrategyView; names: Map<string, string>; now?: string; onClose: () => void; onEdit: () => void; onDelete: () => void }) {
  const label = strategyKindLabel(s);
  const binds = bindingsOf(s);
  return (
    <Card className="p-4" delay={80}>
      <div className="flex items-start justify-between" data-testid="strategy-detail">
        <div>
          <SectionLabel>流策略详情</SectionLabel>
          <h3 className="mt-1 text-sm font-semibold">{s.name}</h3>
          <span className={`text-xs ${toneText[KIND_TONES[label]]}`}>
            {label}
            {s.groupKind ? "（跟随出口组）" : ""}
          </span>
        </div>
        <SmallButton title="关闭详情" onClick={onClose}>
          ✕
        </SmallButton>
      </div>
      {binds.length > 0 && (
        <div className="mt-3 space-y-1 rounded-md border border-border p-2 text-xs">
          <div className="flex items-center gap-2 font-medium">
            Traffic Policy {s.enabled === false && <Badge tone="warn">已禁用</Badge>}
          </div>
          <div>分类器：{binds.map((b) => `${b.type === "rule_set" ? "规则集" : "流分类"} · ${names.get(b.ref) ?? b.ref}`).join("，")}</div>
          <div>行为：{detailBehaviour(s.behavior)}</div>
          {s.target && <div>目标：{s.target}</div>}
          {s.routeOptions && <div className="break-all font-mono">选项：{JSON.stringify(s.routeOptions)}</div>}
        </div>
      )}
      <div className="mt-3 rounded-md border border-border p-2 text-xs">
        <div className="flex justify-between">
          <span className="font-medium">流策略成员</span>
          <span className="font-mono">{s.nodeCount ?? 0} 个出口</span>
        </div>
        {now && <div data-testid="strategy-detail-now">内核当前出口：{now}</div>}
        <p className="mt-1 text-muted-foreground">{KIND_LINES[label]}</p>
      </div>
      <EditDeleteButtons onEdit={onEdit} onDelete={onDelete} />
    </Card>
  );
}

export function Strategies() {
  const client = useQueryClient();
  const strategies = useHostQuery(["strategies"], (api) => api.getStrategies());
  const state = useHostQuery(["state", "strategies"], (api) => api.getState());
  const rulesView = useHostQuery(["rules", "strategies"], (api) => api.getRulesOverview());
  const picks = useKernelPicks();
  const [filter, setFilter] = useState<Filter>("全部");
  const [selected, setSelected] = useState<string | undefined>();
  const [editor, setEditor] = useState<{ s?: StrategyView } | undefined>();
  const [pending, setPending] = useState<string | undefined>();
  const [msg, setMsg] = useState<{ text: string; ok: boolean } | null>(null);
  const timer = useRef<ReturnType<typeof setTimeout>>(undefined);
  useEffect(() => () => clearTimeout(timer.current), []);
  const say = (text: string, ok: boolean) => {
    setMsg({ text, ok });
    clearTimeout(timer.current);
    timer.current = setTimeout(() => setMsg(null), 4000);
  };
  const refetch = () =>
    Promise.all([client.invalidateQueries({ queryKey: ["strategies"] }), client.invalidateQueries({ queryKey: ["state", "strategies"] })]);

  const all = Array.isArray(strategies.data?.strategies) ? strategies.data.strategies : [];
  const nodes: NodeRow[] = Array.isArray(state.data?.nodes) ? state.data.nodes : [];
  const chain = Array.isArray(rulesView.data?.rules) ? rulesView.data.rules : [];
  const userRules = storedRules(rulesView.data?.userRules);
  const byOutbound = rulesView.data?.hits?.byOutbound;
  const ordered = strategyOrder(all);
  const shown = filter === "全部" ? ordered : ordered.filter((s) => strategyKindLabel(s) === filter);
  const names = classifierNames(userRules, all);
  const loading = strategies.isLoading || state.isLoading;
  const sel = all.find((s) => s.id === selected);
  // What the running kernel uses in a strategy's group, never the stored pick: a tray pick or a group the
  // kernel runs direct shows here as it is.
  const nowOf = (s: StrategyView): string | undefined => {
    const now = picks[groupTag(s)];
    return now ? pickText(now, all) : undefined;
  };

  const flip = async (s: StrategyView) => {
    try {
      await hostApi().updateStrategy(whole(s, { enabled: s.enabled === false, updatedAt: nowStamp() }));
      await refetch();
    } catch (e) {
      say(errorText(e, "切换失败"), false);
    }
  };
  const move = async (s: StrategyView, dir: -1 | 1) => {
    const i = ordered.indexOf(s);
    const other = ordered[i + dir];
    if (!other) return;
    const pa = Number(s.priority ?? 0);
    const pb = Number(other.priority ?? 0);
    if (pa === pb) return;
    const now = nowStamp();
    try {
      await hostApi().updateStrategy(whole(s, { priority: pb, updatedAt: now }));
      await hostApi().updateStrategy(whole(other, { priority: pa, updatedAt: now }));
      await refetch();
    } catch (e) {
      say(errorText(e, "排序失败"), false);
    }
  };
  const remove = async (id: string) => {
    setPending(undefined);
    try {
      await hostApi().deleteStrategy(id);
      say("已删除", true);
      if (selected === id) setSelected(undefined);
      await refetch();
    } catch (e) {
      say(errorText(e, "删除失败"), false);
    }
  };

  const head = (
    <Card className="p-4" delay={40}>
      <SectionLabel>流策略</SectionLabel>
      <h2 className="mt-1 text-base font-semibold" data-testid="strategies-title">
        {all.length} 个流策略 · {distinctExits(nodes)} 个出口
      </h2>
      <p className="mt-1 text-xs text-muted-foreground">流策略是出口选择器。当流分类动作为「代理」时，可指定流策略名称作为出口，由流策略决定走哪个节点。</p>
      <div className="mt-2 rounded-lg border border-border bg-raised/40 p-3 text-xs text-muted-foreground">
        流策略定义<b className="text-foreground">出口选择逻辑</b>。流分类或规则集引用流策略名称后，流量按流策略的规则选择出口节点。
        <ul className="mt-1 list-disc pl-4">
          <li><b>自动</b>：按 HTTP 延迟自动选择最优节点</li>
          <li><b>智能</b>：按 quality（延迟+抖动+丢包）自动选择最优节点</li>
          <li><b>手动</b>：固定使用指定节点</li>
          <li><b>故障转移</b>：主节点不可用时自动切换备用</li>
          <li><b>负载均衡</b>：在多个节点间分配流量</li>
        </ul>
      </div>
      <div className="mt-3 flex items-center gap-3">
        <SmallButton tone="accent" onClick={() => { setEditor({}); setSelected(undefined); }}>
          新建流策略
        </SmallButton>
        {msg && <Message text={msg.text} tone={msg.ok ? "good" : "bad"} />}
      </div>
      <div className="mt-3 grid grid-cols-5 gap-2">
        {KIND_LABELS.map((k) => (
          <StatTile key={k} label={k} value={all.filter((s) => strategyKindLabel(s) === k).length} tone={KIND_TONES[k]} />
        ))}
      </div>
    </Card>
  );

  const list = (
    <Card className="p-4" delay={120}>
      <SectionHead title="我的流策略" hint={loading ? "加载中…" : `${shown.length} 个`}>
        <FilterChips options={FILTERS} value={filter} onChange={setFilter} />
      </SectionHead>
      {shown.length === 0 ? (
        <p className="mt-4 text-sm text-faint">{loading ? "正在加载…" : "还没有流策略。点击「新建流策略」创建第一个真实选路策略。"}</p>
      ) : (
        <div className="mt-3 overflow-x-auto">
          <HeadedTable heads={["#", "来源", "策略名称", "优先级", "流分类", "流行为", "出口组", "命中", "启用", "操作"]}>
            {shown.map((s, i) => {
              const binds = Array.isArray(s.classifiers) && s.classifiers.length ? s.classifiers.map((c) => names.get(String(c.ref)) ?? String(c.ref)).join(", ") : s.classifierRef ? (names.get(String(s.classifierRef)) ?? String(s.classifierRef)) : "—";
              const look = behaviourLook(s.behavior);
              const proxy = isProxyBehaviour(s.behavior);
              const hits = strategyHits(s, chain, byOutbound);
              const on = s.enabled !== false;
              const now = proxy ? nowOf(s) : undefined;
              return (
                <PickRow
                  key={s.id}
                  testId="strategy-row"
                  picked={selected === s.id}
                  onPick={() => {
                    setSelected(s.id);
                    setEditor(undefined);
                  }}
                >
                  <td className="px-2 py-2 font-mono text-faint">{pad2(i + 1)}</td>
                  <td className="px-2 py-2 text-muted-foreground">{strategySource(s)}</td>
                  <td className="px-2 py-2" title={s.note || s.name}>
                    {s.name}
                  </td>
                  <td className="px-2 py-2 font-mono">{s.priority ?? 0}</td>
                  <td className="max-w-[10rem] truncate px-2 py-2">{binds}</td>
                  <td className={`px-2 py-2 ${toneText[look.tone]}`}>{look.text}</td>
                  <td className="max-w-[8rem] truncate px-2 py-2" title={now ? `内核当前出口：${now}` : undefined}>
                    {proxy ? exitGroupText(s.target || s.name, all) : "无"}
                    {now && (
                      <div className="truncate text-[11px] text-accent" data-testid="strategy-now">
                        → {now}
                      </div>
                    )}
                  </td>
                  <td className={`px-2 py-2 font-mono ${hits === 0 ? "text-faint" : ""}`}>{hits ?? "—"}</td>
                  <td className="px-2 py-2">
                    <button
                      type="button"
                      role="switch"
                      aria-checked={on}
                      title={on ? "已启用" : "已禁用"}
                      onClick={(e) => {
                        e.stopPropagation();
                        void flip(s);
                      }}
                      className={`relative h-4 w-7 rounded-full ${on ? "bg-good" : "bg-border"}`}
                    >
                      <span className={`absolute top-0.5 size-3 rounded-full bg-white transition-all ${on ? "left-3.5" : "left-0.5"}`} />
                    </button>
                  </td>
                  <td className="whitespace-nowrap px-2 py-2">
                    <SmallButton title="上移（提高优先级）" onClick={() => void move(s, -1)}>
                      ↑
                    </SmallButton>{" "}
                    <SmallButton title="下移（降低优先级）" onClick={() => void move(s, 1)}>
                      ↓
                    </SmallButton>{" "}
                    <SmallButton onClick={() => { setEditor({ s }); setSelected(undefined); }}>编辑</SmallButton>{" "}
                    <SmallButton tone="bad" onClick={() => setPending(s.id)}>
                      删除
                    </SmallButton>
                  </td>
                </PickRow>
              );
            })}
          </HeadedTable>
        </div>
      )}
    </Card>
  );

  const panel = editor ? (
    <StrategyEditor
      key={editor.s?.id ?? "new"}
      original={editor.s}
      strategies={all}
      nodes={nodes}
      onClose={() => setEditor(undefined)}
      onSaved={(id) => {
        void refetch();
        setEditor(undefined);
        setSelected(id);
        say("已保存", true);
      }}
    />
  ) : sel ? (
    <Detail s={sel} names={names} now={nowOf(sel)} onClose={() => setSelected(undefined)} onEdit={() => { setEditor({ s: sel }); setSelected(undefined); }} onDelete={() => setPending(sel.id)} />
  ) : null;

  return (
    <div className="space-y-3">
      {head}
      <SplitLayout open={!!panel} list={list} panel={panel} />
      <ConfirmDialog
        open={!!pending}
        title="删除流策略"
        description="确定删除该流策略吗？引用它的路由链将不再命中此策略。"
        actionLabel="ACTION · DELETE_STRATEGY"
        onConfirm={() => pending && void remove(pending)}
        onCancel={() => setPending(undefined)}
      />
    </div>
  );
}

