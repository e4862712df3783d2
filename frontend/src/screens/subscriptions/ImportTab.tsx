import { useState } from "react";
import { useQueryClient } from "@tanstack/react-query";
import { hostApi } from "../../lib/host/api";
import { errorText } from "../../lib/host/errors";
import { useHostQuery, useInvalidate } from "../../lib/host/query";
import { CHANNELS, PERIODS, STRATEGY_CHOICE_KEY, labelOf, linkedTemplateNames, templatesOf } from "./logic";
import type { Frame } from "./logic";
import { TemplatePrompt } from "./Prompt";
import { ManualEditor } from "./ManualEditor";
import { ImportForm, type Mode } from "./ImportForm";
import { SourceList } from "./SourceList";
import { SourceRemoval, type Removal } from "./SourceRemoval";
import type { FetchSubscriptionInput, SubSource } from "../../lib/host/commands.gen";

// A source imported without a name is labelled by its kind, never by its address (which may carry a token).
const REMOTE_LABEL = "远程订阅";

interface PendingStrategy {
  url: string;
  source: string;
  name?: string;
  autoUpdate?: string;
  updateChannel?: string;
}

export function ImportTab({ frame }: { frame: Frame }) {
  const client = useQueryClient();
  const invalidate = useInvalidate();
  const nodesQuery = useHostQuery(["subscriptions", "import"], (api) => api.getSubscriptionSummary());
  const sourcesQuery = useHostQuery(["subscription-sources"], (api) => api.getSubscriptionSources());
  const templatesQuery = useHostQuery(["templates", "subscription-import"], (api) => api.listTemplates());
  const settingsQuery = useHostQuery(["state", "subscription-import"], (api) => api.getSettings());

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
      // A failed fetch is kept in the source's status as well.
      const r = await hostApi().updateSubscriptionSource({ id: s.id });
      if (r?.ok === false) setMessage(r.error ? `更新失败: ${r.error}` : "更新失败");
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
      <ImportForm
        mode={mode}
        onMode={setMode}
        name={name}
        onName={setName}
        url={url}
        onUrl={setUrl}
        config={config}
        onConfig={setConfig}
        period={period}
        onPeriod={setPeriod}
        channel={channel}
        onChannel={setChannel}
        count={count}
        busy={busy}
        message={message}
        onStart={() => void startImport()}
        onPaste={() => void paste()}
        onFile={(f) => void readFile(f)}
      />
      <SourceList sources={sources} updating={updating} onUpdate={(s) => void updateSource(s)} onRemove={(id) => setRemoval({ kind: "source", id })} />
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
      <SourceRemoval
        removal={removal}
        cascade={cascade}
        onCascade={setCascade}
        onConfirmSource={(id) => void confirmSource(id)}
        onRemove={(id, deleteTemplate, deleteNodes, note) => void removeSource(id, deleteTemplate, deleteNodes, note)}
        onCancel={() => setRemoval(undefined)}
      />
    </div>
  );
}
