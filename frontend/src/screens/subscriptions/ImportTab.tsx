import { useRef, useState } from "react";
import { useQueryClient } from "@tanstack/react-query";
import { hostApi } from "../../lib/host/api";
import { errorText } from "../../lib/host/errors";
import { useHostQuery, useInvalidate } from "../../lib/host/query";
import { ConfirmDialog } from "../../shell/ConfirmDialog";
import { Button, Card, SectionLabel } from "../../kit/kit";
import { localDateTime } from "../../kit/format";
import { STRATEGY_CHOICE_KEY, linkedTemplateNames, templatesOf, type Obj } from "./logic";
import type { Frame } from "./Subscriptions";
import { TemplatePrompt } from "./Prompt";
import { ManualEditor } from "./ManualEditor";
import type { FetchSubscriptionInput, SubSource } from "../../lib/host/commands.gen";

const MODES = [
  { label: "远程订阅", tip: "自动识别 Clash / Sing-box / V2Ray / 节点链接" },
  { label: "本地文件", tip: "从磁盘导入 YAML / JSON / TXT" },
  { label: "手动添加", tip: "按协议手动填写节点参数" },
] as const;
type Mode = (typeof MODES)[number]["label"];

export const PERIODS = [
  ["off", "关闭"],
  ["6h", "每 6 小时"],
  ["12h", "每 12 小时"],
  ["24h", "每天"],
  ["weekly", "每周"],
] as const;
export const CHANNELS = [
  ["direct", "直连"],
  ["proxy", "通过本地代理"],
] as const;
const labelOf = (list: readonly (readonly [string, string])[], key: unknown) =>
  list.find(([k]) => k === key)?.[1] ?? (key == null ? "—" : String(key));

// A source imported without a name is labelled by its kind, never by its address (which may carry a token).
const REMOTE_LABEL = "远程订阅";

interface PendingStrategy {
  url: string;
  source: string;
  name?: string;
  autoUpdate?: string;
  updateChannel?: string;
}
type Removal = { kind: "source"; id: string } | { kind: "cascade"; id: string; nodeCount: number; templateNames: string[] };

function OptionRow({ title, list, value, onChange }: { title: string; list: readonly (readonly [string, string])[]; value: string; onChange: (v: string) => void }) {
  return (
    <div>
      <div className="flex justify-between text-xs">
        <span className="text-muted-foreground">{title}</span>
        <span>{labelOf(list, value)}</span>
      </div>
      <div className="mt-1 flex flex-wrap gap-1">
        {list.map(([k, l]) => (
          <button
            key={k}
            type="button"
            aria-pressed={k === value}
            onClick={() => onChange(k)}
            className={`rounded-md border px-2 py-0.5 text-xs ${k === value ? "border-accent bg-accent/10 text-accent" : "border-border"}`}
          >
            {l}
          </button>
        ))}
      </div>
    </div>
  );
}

export function ImportTab({ frame }: { frame: Frame }) {
  const client = useQueryClient();
  const invalidate = useInvalidate();
  const nodesQuery = useHostQuery(["subscriptions", "import"], (api) => api.getSubscriptionSummary());
  const sourcesQuery = useHostQuery(["subscription-sources"], (api) => api.getSubscriptionSources());
  const templatesQuery = useHostQuery<Obj>(["templates", "subscription-import"], (api) => api.listTemplates());
  const settingsQuery = useHostQuery<Obj>(["state", "subscription-import"], (api) => api.getSettings());

  const [mode, setMode] = useState<Mode>("远程订阅");
  const [name, setName] = useState("");
  const [url, setUrl] = useState("");
  const [config, setConfig] = useState("");
  const [period, setPeriod] = useState("off");
  const [channel, setChannel] = useState("direct");
  const [busy, setBusy] = useState(false);
  const [message, setMessage] = useState("");
  const [lastCount, setLastCount] = useState<number>();
  const [localSources, setLocalSources] = useState<SubSource[]>();
  const [updating, setUpdating] = useState<string>();
  const [pending, setPending] = useState<PendingStrategy>();
  const [override, setOverride] = useState<boolean>();
  const [removal, setRemoval] = useState<Removal>();
  const [cascade, setCascade] = useState({ nodes: true, templates: true });
  const fileInput = useRef<HTMLInputElement>(null);

  const settings = settingsQuery.data;
  const promptOn = override !== undefined ? override : settings?.strategyImportPrompt !== false;
  const sources = localSources ?? sourcesQuery.data?.sources ?? [];

  const reload = async () => {
    await Promise.all(
      [["subscriptions", "import"], ["subscription-sources"], ["state", "subscription-import"]].map((queryKey) =>
        client.refetchQueries({ queryKey, exact: true }),
      ),
    );
    setLocalSources(undefined);
  };

  const startImport = async () => {
    if (url.trim() === "" && config.trim() === "") {
      setMessage("请先填写订阅地址，或粘贴配置内容");
      return;
    }
    setBusy(true);
    setMessage("");
    const label = name.trim();
    try {
      if (url.trim() !== "") {
        const address = url.trim();
        // With the prompt switched off, the answer the user gave then decides whether routing comes too.
        const withStrategy = !promptOn && settings?.[STRATEGY_CHOICE_KEY] === "all";
        const input: FetchSubscriptionInput = { url: address, source: REMOTE_LABEL, autoUpdate: period, updateChannel: channel, importStrategy: withStrategy };
        if (label !== "") input.name = label;
        const r = await hostApi().fetchSubscriptionAdvanced(input);
        const count = r?.result?.count ?? r?.result?.nodes?.length ?? 0;
        const warnings = r?.warnings ?? [];
        setLastCount(count);
        // Nodes the list already had (one address twice) are merged, not imported again.
        let m =
          typeof r?.added === "number" && typeof r?.merged === "number" && r.merged > 0
            ? `已导入 ${r.added} 个新节点，${r.merged} 个与已有节点重复已合并`
            : `已导入 ${typeof r?.added === "number" ? r.added : count} 个节点`;
        if (warnings.length) m += `，${warnings.length} 条警告`;
        m += ` · 自动更新：${labelOf(PERIODS, period)} · 通道：${labelOf(CHANNELS, channel)}`;
        if (withStrategy && r?.strategyResult?.templateName) m += ` · 模板：${r.strategyResult.templateName}`;
        if (r?.error) m += ` · ${r.error}`;
        setMessage(m);
        if (r?.hasStrategy === true && promptOn && !withStrategy)
          setPending({ url: address, source: REMOTE_LABEL, name: label || undefined, autoUpdate: period, updateChannel: channel });
      } else {
        const r = await hostApi().parseSubscriptionText(config, label || undefined, false);
        setLastCount(r?.count ?? 0);
        const w = r?.warnings?.length ?? 0;
        setMessage(`已导入 ${r?.count ?? 0} 个节点${w ? `，${w} 条警告` : ""}`);
      }
      await reload();
      await frame.refresh();
    } catch (e) {
      setMessage(typeof e === "string" ? e : errorText(e, "导入失败"));
    } finally {
      setBusy(false);
    }
  };

  const importStrategy = async (dontAsk: boolean) => {
    const p = pending!;
    setPending(undefined);
    setBusy(true);
    setMessage("");
    try {
      const input: FetchSubscriptionInput = { url: p.url, importStrategy: true, source: p.source };
      if (p.name) input.name = p.name;
      if (p.autoUpdate) input.autoUpdate = p.autoUpdate;
      if (p.updateChannel) input.updateChannel = p.updateChannel;
      if (dontAsk) {
        input.dontAskAgain = true;
        setOverride(false);
        void hostApi().updateSettings({ [STRATEGY_CHOICE_KEY]: "all" }).catch(() => undefined);
      }
      const r = await hostApi().fetchSubscriptionAdvanced(input);
      let m = "策略导入完成";
      if (r?.strategyResult?.templateName) m += ` · 模板：${r.strategyResult.templateName}`;
      if (r?.strategyResult?.error) m += ` · 错误：${r.strategyResult.error}`;
      else if (r?.error) m += ` · 错误：${r.error}`;
      setMessage(m);
      await reload();
      void invalidate(
        ["rulesets"], ["rules"], ["strategies"], ["strategies", "network"], ["templates", "subscription-import"],
        ["state", "subscriptions"], ["state", "network"], ["state", "dashboard"], ["outbound-presets"],
      );
      await frame.refresh();
    } catch (e) {
      setMessage(typeof e === "string" ? e : errorText(e, "策略导入失败"));
    } finally {
      setBusy(false);
    }
  };

  const nodesOnly = (dontAsk: boolean) => {
    setPending(undefined);
    if (dontAsk) {
      setOverride(false);
      void hostApi().updateSettings({ strategyImportPrompt: false, [STRATEGY_CHOICE_KEY]: "nodes" }).catch(() => undefined);
    }
  };

  const updateSource = async (s: SubSource) => {
    setUpdating(s.id);
    try {
      // A failed fetch is kept in the source's status; the answer says only that it failed.
      const r = await hostApi().updateSubscriptionSource({ id: s.id });
      if (r?.ok === false) setMessage("更新失败");
      else {
        setMessage("更新成功");
        void reload();
        if (r?.hasStrategy === true && promptOn)
          setPending({ url: s.url, source: REMOTE_LABEL, name: s.name, autoUpdate: s.autoUpdate, updateChannel: s.updateChannel });
      }
    } catch (e) {
      setMessage(errorText(e, "更新失败"));
    } finally {
      setUpdating(undefined);
    }
  };

  const removeSource = async (id: string, deleteTemplate: boolean, deleteNodes: boolean, note: boolean) => {
    setRemoval(undefined);
    try {
      const r = await hostApi().deleteSubscriptionSource(id, deleteTemplate, deleteNodes);
      setLocalSources((cur) => (cur ?? sources).filter((s) => s.id !== id));
      const parts: string[] = [];
      if (r?.deletedNodes > 0) parts.push(`${r.deletedNodes} 个导入节点`);
      if (r?.deletedTemplates?.length) parts.push(`${r.deletedTemplates.length} 个关联模板`);
      setMessage(
        parts.length ? `已删除订阅源记录（同时删除 ${parts.join("、")}）` : `已删除订阅源记录${note ? "（导入节点与路由模板已保留）" : ""}`,
      );
      void invalidate(
        ["strategies"], ["strategies", "network"], ["rules"], ["state", "subscriptions"], ["state", "network"],
        ["state", "dashboard"], ["templates", "subscription-import"],
      );
      void frame.refresh();
    } catch (e) {
      setMessage(errorText(e, "删除失败"));
    }
  };

  const confirmSource = async (id: string) => {
    setRemoval(undefined);
    const [t, n] = await Promise.all([
      templatesQuery.refetch().then((r) => r.data).catch(() => undefined),
      nodesQuery.refetch().then((r) => r.data).catch(() => undefined),
    ]);
    const source = sources.find((s) => s.id === id);
    const names = linkedTemplateNames(templatesOf(t ?? templatesQuery.data), id, String(source?.name ?? ""));
    const summary = n ?? nodesQuery.data;
    const records = summary?.records ?? [];
    const nodeCount = Number(records.find((r) => r.id === id)?.count ?? 0);
    if (names.length > 0 || nodeCount > 0) {
      setCascade({ nodes: true, templates: true });
      setRemoval({ kind: "cascade", id, nodeCount, templateNames: names });
    } else await removeSource(id, false, false, false);
  };

  const readFile = async (f: File | undefined) => {
    if (!f) return;
    try {
      setConfig(await f.text());
      setUrl("");
    } catch {
      setMessage("文件读取失败");
    }
  };

  const paste = async () => {
    try {
      setConfig(await navigator.clipboard.readText());
    } catch {
      setMessage("无法读取剪贴板，请手动粘贴");
    }
  };

  if (mode === "手动添加")
    return (
      <ManualEditor
        onSaved={async () => {
          await reload();
          await frame.refresh();
        }}
      />
    );

  // The nodes the list holds, whatever the last import brought.
  const count = nodesQuery.data?.count ?? lastCount ?? 0;
  return (
    <div className="grid gap-4 lg:grid-cols-2">
      <Card className="space-y-3 p-5">
        <SectionLabel>添加配置</SectionLabel>
        <div className="flex flex-wrap gap-2">
          {MODES.map((m) => (
            <Button key={m.label} title={m.tip} variant={m.label === mode ? "accent" : "ghost"} className="px-3 py-1.5 text-xs" onClick={() => setMode(m.label)}>
              {m.label}
            </Button>
          ))}
        </div>
        <input
          className="w-full rounded-lg border border-border bg-raised px-3 py-2 text-sm"
          placeholder="命名（可选，用于在订阅源管理中区分）"
          value={name}
          onChange={(e) => setName(e.target.value)}
        />
        <p className="text-xs text-muted-foreground">
          填写地址或粘贴配置后点击"开始导入"，系统会自动识别格式（Clash / Sing-box / V2Ray / 节点链接）。当前已保存节点：
          <span data-testid="saved-count">{count}</span>
        </p>
        {mode === "本地文件" ? (
          <div className="flex items-center gap-3">
            <input
              ref={fileInput}
              type="file"
              hidden
              accept=".yaml,.yml,.json,.txt,.conf"
              data-testid="import-file"
              onChange={(e) => {
                void readFile(e.target.files?.[0]);
                e.target.value = "";
              }}
            />
            <Button variant="accent" onClick={() => fileInput.current?.click()}>
              选择文件
            </Button>
            {config !== "" && <span className="text-xs text-muted-foreground">已加载内容（{config.length} 字符）</span>}
          </div>
        ) : (
          <input
            className="w-full rounded-lg border border-border bg-raised px-3 py-2 text-sm"
            placeholder="填入订阅链接(https://开头)，程序自动远程拉取配置"
            value={url}
            onChange={(e) => setUrl(e.target.value)}
          />
        )}
        <textarea
          className="min-h-24 w-full rounded-lg border border-border bg-raised px-3 py-2 font-mono text-xs"
          placeholder="粘贴完整配置文本、批量节点链接（ss:// vmess://...）"
          value={config}
          onChange={(e) => setConfig(e.target.value)}
        />
        <div className="space-y-3 rounded-lg border border-border p-3">
          <OptionRow title="自动更新" list={PERIODS} value={period} onChange={setPeriod} />
          <OptionRow title="更新通道" list={CHANNELS} value={channel} onChange={setChannel} />
          <div className="flex justify-between text-xs">
            <span className="text-muted-foreground">导入后</span>
            <span>生成迁移报告</span>
          </div>
        </div>
        <div className="flex gap-2">
          <Button variant="accent" disabled={busy} onClick={() => void startImport()}>
            {busy ? "导入中…" : "开始导入"}
          </Button>
          <Button onClick={() => void paste()}>从剪贴板粘贴</Button>
        </div>
        {message !== "" && (
          <p className="text-sm text-accent-soft" data-testid="import-message">
            {message}
          </p>
        )}
      </Card>
      <Card className="p-5">
        <div className="flex items-baseline justify-between">
          <h3 className="text-sm font-medium">订阅源管理</h3>
          <span className="text-xs text-faint">{sources.length} 个订阅源</span>
        </div>
        <p className="mt-1 text-xs text-muted-foreground">远程订阅会自动登记，可在这里查看上次更新时间、手动刷新或调整自动更新周期。</p>
        <div className="mt-3 space-y-3">
          {sources.length === 0 && (
            <div className="rounded-lg border border-dashed border-border p-4 text-center text-xs text-muted-foreground">
              还没有远程订阅源，用左侧导入后会自动出现在这里。
            </div>
          )}
          {sources.map((s) => {
            const failed = typeof s.lastStatus === "string" && s.lastStatus !== "" && s.lastStatus !== "ok";
            return (
              <div key={s.id} className="rounded-lg border border-border p-3" data-testid="source-box">
                <div className="flex items-start justify-between gap-2">
                  <div className="min-w-0">
                    <div className="truncate text-sm font-medium">{s.name}</div>
                    <div className="truncate font-mono text-[11px] text-faint">{s.url}</div>
                  </div>
                  <span className={`shrink-0 rounded px-1.5 text-[10px] ${s.lastStatus === "ok" ? "bg-good/15 text-good" : failed ? "bg-bad/15 text-bad" : "bg-raised text-muted-foreground"}`}>
                    {s.lastStatus === "ok" ? "正常" : failed ? "失败" : "待更新"}
                  </span>
                </div>
                <div className="mt-2 grid grid-cols-2 gap-1 text-xs text-muted-foreground">
                  <span>上次更新：{s.lastUpdate ? localDateTime(s.lastUpdate) : "从未"}</span>
                  <span>节点：{s.nodeCount ?? 0}</span>
                  <span>自动更新：{labelOf(PERIODS, s.autoUpdate)}</span>
                  <span>通道：{labelOf(CHANNELS, s.updateChannel)}</span>
                  <span>下次更新：—</span>
                  <span>
                    状态：{failed ? <span className="text-bad">{s.lastStatus}</span> : "—"}
                  </span>
                </div>
                {failed && <p className="mt-1 break-all text-xs text-bad">{s.lastStatus}</p>}
                <div className="mt-2 flex gap-2">
                  <Button className="px-2.5 py-1 text-xs" disabled={updating === s.id} onClick={() => void updateSource(s)}>
                    {updating === s.id ? "更新中…" : "立即更新"}
                  </Button>
                  <Button className="px-2.5 py-1 text-xs" variant="danger" onClick={() => setRemoval({ kind: "source", id: s.id })}>
                    移除记录
                  </Button>
                </div>
              </div>
            );
          })}
        </div>
      </Card>
      {pending && (
        <TemplatePrompt
          text="该订阅链接除了节点信息外，还包含策略组、规则等路由信息。是否一并导入为 Zephlin 路由模板？"
          primary="导入节点和路由模板"
          secondary="仅导入节点（推荐）"
          onPrimary={(box) => void importStrategy(box)}
          onSecondary={nodesOnly}
          onClose={() => setPending(undefined)}
        />
      )}
      <ConfirmDialog
        open={removal?.kind === "source"}
        title="删除订阅源记录"
        description="确定删除该订阅源记录吗？如有关联的导入节点或路由模板，下一步可选择一并清理。"
        actionLabel="ACTION · REMOVE_SOURCE"
        onConfirm={() => removal && void confirmSource(removal.id)}
        onCancel={() => setRemoval(undefined)}
      />
      {removal?.kind === "cascade" && (
        <ConfirmDialog
          open
          title="删除订阅源及关联数据"
          description={
            <div className="space-y-2">
              <p>该订阅存在关联数据，勾选要一并删除的范围（推荐全选，未勾选的保留）：</p>
              {removal.nodeCount > 0 && (
                <label className="flex items-center gap-2">
                  <input type="checkbox" checked={cascade.nodes} onChange={(e) => setCascade({ ...cascade, nodes: e.target.checked })} />
                  导入的节点 {removal.nodeCount} 个
                </label>
              )}
              {removal.templateNames.length > 0 && (
                <label className="flex items-center gap-2">
                  <input type="checkbox" checked={cascade.templates} onChange={(e) => setCascade({ ...cascade, templates: e.target.checked })} />
                  路由模板 {removal.templateNames.length} 个 （{removal.templateNames.join("、")}），及其生成的规则集 / 流分类 / 流策略
                </label>
              )}
            </div>
          }
          confirmLabel="删除所选"
          secondaryLabel="仅删订阅源"
          onSecondary={() => void removeSource(removal.id, false, false, true)}
          actionLabel="ACTION · CASCADE"
          onConfirm={() => void removeSource(removal.id, cascade.templates, cascade.nodes, true)}
          onCancel={() => setRemoval(undefined)}
        />
      )}
    </div>
  );
}
