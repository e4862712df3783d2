import { memo, useCallback, useMemo, useState } from "react";
import { hostApi, type NodeRow } from "../../lib/host/api";
import type { ImportRecord, JsonValue, TemplateItem } from "../../lib/host/commands.gen";
import { errorText } from "../../lib/host/errors";
import { useHostQuery, useInvalidate } from "../../lib/host/query";
import { ConfirmDialog } from "../../shell/ConfirmDialog";
import { Button, Card, Chip } from "../../kit/kit";
import { NodeName } from "../../kit/node-name";
import { readNetTest } from "../../kit/net-test";
import { jitterTone, latencyTone, toneText } from "../../kit/quality";
import { VirtualTableBody } from "../../kit/virtual-list";
import { localDateTime } from "../../kit/format";
import {
  ROWS_KEY,
  TEMPLATE_CHOICE_KEY,
  linkedTemplateNames,
  netTestKey,
  planItems,
  planUsage,
  protocolLabel,
  rememberedTemplateChoice,
  sortNodes,
  templatesOf,
  type SortKey,
  type TemplateChoice,
} from "./logic";
import type { Frame } from "./logic";
import { TemplatePrompt } from "./Prompt";

function PlanBar({ plan }: { plan: JsonValue | null | undefined }) {
  const u = planUsage(plan);
  if (!u.available) {
    const inner = [u.totalText, u.remainingText].filter((t) => t !== "").join(" · ");
    return (
      <div className="flex items-center gap-2 text-xs text-muted-foreground" data-testid="plan-usage">
        <span className="size-1.5 rounded-full bg-faint" />
        机场未提供用量
        {inner !== "" && <span>（{inner}）</span>}
      </div>
    );
  }
  return (
    <div data-testid="plan-usage">
      <div className="h-2 w-full overflow-hidden rounded-full bg-border">
        <div className="h-full rounded-full bg-accent" style={{ width: `${u.pct}%`, transition: "width 700ms" }} />
      </div>
      <div className="mt-1 flex flex-wrap gap-3 text-xs">
        <span className="text-accent">
          已用 {u.usedText} / {u.totalText} · {u.pct.toFixed(1)}%
        </span>
        {u.remainingText !== "" && <span className="text-faint">剩余 {u.remainingText}</span>}
        {u.expire !== "" && <span className="text-faint">到期 {u.expire}</span>}
      </div>
    </div>
  );
}

const NO_ROWS: NodeRow[] = [];

const HEADERS: { key: SortKey | ""; label: string; right?: boolean }[] = [
  { key: "name", label: "节点" },
  { key: "type", label: "协议" },
  { key: "region", label: "归属地" },
  { key: "server", label: "入口" },
  { key: "entryLatency", label: "直连延迟", right: true },
  { key: "jitter", label: "抖动", right: true },
  { key: "", label: "" },
];

interface RowProps {
  node: NodeRow;
  /** The node's net-test entry as the cache holds it (one object across renders). */
  test: JsonValue | undefined;
  current: boolean;
  covered: boolean;
  onDelete: (n: NodeRow) => void;
}

const NodeRow = memo(function NodeRow({ node, test, current, covered, onDelete }: RowProps) {
  const t = readNetTest(test);
  const tip = t?.testedAt ? `上次测速 ${localDateTime(t.testedAt)}` : undefined;
  let latency;
  if (covered && !t) latency = <span className="animate-pulse text-muted-foreground">测速中…</span>;
  else if (t && t.entryLatency === undefined && t.unknown === true)
    latency = (
      <span className="text-faint" title={t.error}>
        未知
      </span>
    );
  else if (t && t.entryLatency === undefined) latency = t.loss === 100 ? <span className="text-dead">超时</span> : "—";
  else if (t?.entryLatency !== undefined) latency = <span className={toneText[latencyTone(t.entryLatency)]}>{t.entryLatency} ms</span>;
  else latency = <span className="text-faint">未测</span>;
  const where = [t?.entryCountry, t?.entryOrg].filter((x) => typeof x === "string" && x !== "").join(" · ");
  return (
    <tr
      data-testid="sub-node-row"
      title={current ? "当前出口" : undefined}
      className={`group h-11 border-b border-border/60 ${current ? "bg-accent/10" : "hover:bg-raised"}`}
    >
      <td className="px-3">
        <NodeName name={String(node.name ?? "")} />
        {current && (
          <span className="ml-2">
            <Chip active>当前出口</Chip>
          </span>
        )}
        {typeof node.kernelWarning === "string" && (
          <span className="ml-2" title={node.kernelWarning} data-testid="kernel-warning">
            <Chip tone="warn">内核无法运行</Chip>
          </span>
        )}
      </td>
      <td className="px-3">
        <Chip active>{protocolLabel(node)}</Chip>
      </td>
      <td className="px-3">{typeof node.region === "string" && node.region !== "" ? node.region : "—"}</td>
      <td className="px-3 font-mono text-xs">
        {node.server}:{node.port}
        {t?.cdn === true && (
          <span className="ml-1">
            <Chip tone="warn">CDN</Chip>
          </span>
        )}
        {where !== "" && <div className="text-[11px] text-faint">{where}</div>}
      </td>
      <td className="px-3 text-right font-mono text-xs" title={tip} data-testid="entry-latency">
        {latency}
      </td>
      <td className="px-3 text-right font-mono text-xs" title={tip}>
        {typeof t?.jitter === "number" ? <span className={toneText[jitterTone(t.jitter)]}>{t.jitter} ms</span> : "—"}
      </td>
      <td className="px-3 text-right">
        <button type="button" className="invisible text-xs text-bad group-hover:visible" onClick={() => onDelete(node)}>
          删除
        </button>
      </td>
    </tr>
  );
});

interface CardProps {
  frame: Frame;
  record: ImportRecord;
  index: number;
  sort: { key: SortKey; dir: 1 | -1 };
  onSort: (key: SortKey) => void;
  onDeleteRecord: (r: ImportRecord) => void;
  onDeleteNode: (n: NodeRow) => void;
}

function RecordCard({ frame, record, index, sort, onSort, onDeleteRecord, onDeleteNode }: CardProps) {
  const [open, setOpen] = useState(false);
  // The record's rows are read when it is first opened, not with the screen.
  const read = useHostQuery([...ROWS_KEY, record.id], async (api) => (await api.getNodeRows(record.id)).nodes, {
    enabled: open,
  });
  const rows = useMemo(
    () => (open && read.data ? sortNodes(read.data, sort.key, sort.dir, frame.tests) : NO_ROWS),
    [open, read.data, sort.key, sort.dir, frame.tests],
  );
  const covering = frame.testing === "all" || frame.testing === record.id;
  const items = planItems(record.planInfo);
  const refreshPlan = async () => {
    frame.setStatus("正在刷新套餐信息…");
    try {
      const r = await hostApi().updateSubscriptionSource({ id: record.id });
      if (r?.ok === true) {
        frame.setStatus(`已刷新「${record.name}」的订阅内容`);
        await frame.refresh();
      } else frame.setStatus(r?.error ? `刷新失败: ${r.error}` : "刷新失败");
    } catch (e) {
      frame.setStatus(errorText(e, "刷新失败"));
    }
  };
  const getKey = useCallback((n: NodeRow) => n.id, []);
  return (
    <Card delay={60 + (index % 5) * 50} className="p-4">
      <div data-testid="record-card" data-record={record.id}>
        <div className="flex flex-wrap items-center gap-2">
          <button type="button" className="flex items-center gap-2 text-sm font-medium" onClick={() => setOpen(!open)}>
            <span className="inline-block transition-transform" style={{ transform: open ? "rotate(90deg)" : undefined }}>
              ▶
            </span>
            {record.name}
          </button>
          <Chip>{record.count} 节点</Chip>
          {record.count === 0 && <span className="hidden text-xs text-faint sm:inline">与其他订阅去重合并</span>}
          {items
            .filter((it) => !it.startsWith("剩余 ") && !it.startsWith("到期 "))
            .map((it) => (
              <span key={it} title={it} className="hidden max-w-[180px] truncate rounded border border-accent/40 px-1.5 text-[10px] text-accent md:inline">
                {it}
              </span>
            ))}
          <div className="ml-auto flex gap-2">
            <Button className="px-2.5 py-1 text-xs" onClick={() => void refreshPlan()}>
              刷新套餐
            </Button>
            <Button className="px-2.5 py-1 text-xs" disabled={!!frame.testing} onClick={() => void frame.testNodes(record.id, record.id)}>
              {frame.testing === record.id ? "测速中…" : "测速"}
            </Button>
            <Button className="px-2.5 py-1 text-xs" variant="danger" onClick={() => onDeleteRecord(record)}>
              删除记录
            </Button>
          </div>
        </div>
        <div className="mt-3">
          <PlanBar plan={record.planInfo} />
        </div>
        {open && read.isPending && (
          <p className="mt-3 text-sm text-muted-foreground" data-testid="record-rows-loading">
            正在读取节点…
          </p>
        )}
        {open && !read.isPending && (
          <div className="mt-3 overflow-auto rounded-lg border border-border" style={{ height: 640 }} data-testid="record-table-box">
            <table className="w-full min-w-[640px] text-sm">
              <thead className="sticky top-0 bg-surface text-left text-xs text-muted-foreground">
                <tr>
                  {HEADERS.map((h, i) => {
                    const on = h.key !== "" && h.key === sort.key;
                    return (
                      <th
                        key={i}
                        className={`cursor-pointer px-3 py-2 font-normal ${h.right ? "text-right" : ""} ${on ? "text-accent" : ""}`}
                        onClick={() => h.key !== "" && onSort(h.key)}
                      >
                        {h.label}
                        {on ? (sort.dir === 1 ? " ↑" : " ↓") : ""}
                      </th>
                    );
                  })}
                </tr>
              </thead>
              <VirtualTableBody
                items={rows}
                colCount={7}
                getKey={getKey}
                renderRow={(n) => (
                  <NodeRow
                    key={n.id}
                    node={n}
                    test={frame.tests[netTestKey(n)]}
                    current={n.id === frame.selectedNodeId}
                    covered={covering}
                    onDelete={onDeleteNode}
                  />
                )}
              />
            </table>
          </div>
        )}
      </div>
    </Card>
  );
}

export function ListTab({ frame }: { frame: Frame }) {
  const invalidate = useInvalidate();
  const [sort, setSort] = useState<{ key: SortKey; dir: 1 | -1 }>({ key: "name", dir: 1 });
  const [pending, setPending] = useState<ImportRecord>();
  const [prompt, setPrompt] = useState<{ record: ImportRecord; names: string[] }>();
  const [override, setOverride] = useState<{ prompt: false; choice: TemplateChoice }>();
  const promptOn = override ? false : frame.templateDeletePrompt;
  const remembered: TemplateChoice = override?.choice ?? rememberedTemplateChoice(frame.settings);

  const onSort = useCallback(
    (key: SortKey) => setSort((s) => (s.key === key ? { key, dir: s.dir === 1 ? -1 : 1 } : { key, dir: 1 })),
    [],
  );

  const deleteNode = useCallback(
    async (n: NodeRow) => {
      frame.setStatus(`正在删除节点「${n.name}」…`);
      try {
        await hostApi().deleteSubscriptionNode(n.id);
        frame.setStatus(`已删除节点「${n.name}」`);
        await frame.refresh();
      } catch (e) {
        frame.setStatus(errorText(e, "删除失败"));
      }
    },
    [frame],
  );

  const remove = async (record: ImportRecord, withTemplates: boolean) => {
    setPrompt(undefined);
    frame.setStatus(`正在删除「${record.name}」…`);
    try {
      const r = await hostApi().deleteImportRecord(record.id, withTemplates);
      const gone = r?.deletedTemplates ?? [];
      frame.setStatus(`已删除记录「${record.name}」及 ${record.count} 个节点${gone.length ? `，同时删除 ${gone.length} 个路由模板` : ""}`);
      await frame.refresh();
      if (withTemplates)
        void invalidate(["templates", "subscription-import"], ["rulesets"], ["rules"], ["strategies"], ["strategies", "network"]);
    } catch (e) {
      frame.setStatus(errorText(e, "删除失败"));
    }
  };

  const confirmDelete = async () => {
    const record = pending!;
    setPending(undefined);
    let templates: TemplateItem[] = [];
    try {
      templates = templatesOf(await hostApi().listTemplates());
    } catch {
      templates = [];
    }
    const names = linkedTemplateNames(templates, record.id, String(record.name ?? ""));
    if (names.length > 0 && promptOn) {
      setPrompt({ record, names });
      return;
    }
    await remove(record, names.length > 0 && remembered === "all");
  };

  const answerPrompt = async (choice: TemplateChoice, dontAsk: boolean) => {
    const record = prompt!.record;
    setPrompt(undefined);
    if (dontAsk) {
      // Remember the answer itself, so that the next deletion without the prompt does what was chosen here;
      // stored before the deletion's refresh reads the settings again.
      setOverride({ prompt: false, choice });
      await hostApi()
        .updateSettings({ templateDeletePrompt: false, [TEMPLATE_CHOICE_KEY]: choice })
        .catch(() => undefined);
    }
    await remove(record, choice === "all");
  };

  if (frame.loading)
    return (
      <Card className="p-6 text-sm text-muted-foreground">
        <span data-testid="sub-list-loading">正在读取已导入的节点…</span>
      </Card>
    );

  if (frame.records.length === 0)
    return (
      <Card className="p-6 text-sm text-muted-foreground">
        还没有已导入的节点。点击右上角"添加配置"或进入"添加配置"标签页添加。
        <button type="button" className="ml-2 text-accent underline" onClick={() => frame.setTab("import")}>
          前往导入
        </button>
      </Card>
    );

  return (
    <div className="space-y-3">
      {frame.records.map((r, i) => (
        <RecordCard
          key={r.id}
          frame={frame}
          record={r}
          index={i}
          sort={sort}
          onSort={onSort}
          onDeleteRecord={setPending}
          onDeleteNode={(n) => void deleteNode(n)}
        />
      ))}
      <ConfirmDialog
        open={!!pending}
        title="确认删除记录"
        description={
          <>
            确定要删除 <strong>「{pending?.name}」</strong>及其包含的 <span className="text-bad">{pending?.count}</span> 个节点吗？
          </>
        }
        actionLabel="ACTION · REMOVE_SOURCE"
        onConfirm={() => void confirmDelete()}
        onCancel={() => setPending(undefined)}
      />
      {prompt && (
        <TemplatePrompt
          text={`该订阅链接除了节点信息外，还包含策略组、规则等路由信息（${prompt.names.join("、")}）。是否一并删除导入的路由模板？ 删除会同时清理其生成的规则集 / 流分类 / 流策略。`}
          primary="删除节点和路由模板（推荐）"
          secondary="仅删除节点"
          onPrimary={(box) => void answerPrompt("all", box)}
          onSecondary={(box) => void answerPrompt("nodes", box)}
          onClose={() => setPrompt(undefined)}
        />
      )}
    </div>
  );
}
