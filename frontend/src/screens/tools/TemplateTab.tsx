import { useState } from "react";
import { useQueryClient } from "@tanstack/react-query";
import { hostApi } from "../../lib/host/api";
import { errorText } from "../../lib/host/errors";
import { useHostQuery } from "../../lib/host/query";
import { Button, Card, SegmentedSelector, StatTile } from "../../kit/kit";
import { ConfirmDialog } from "../../shell/ConfirmDialog";
import { maskSecrets, pretty } from "../settings/logic";
import { documentPreview, isTemplateLink, linkTemplateName, recordPreview, templateModeLabel, templateSource, templateSubline, templateTitle, type TemplateView } from "./logic";
import type { JsonValue, TemplateItem, TemplatePreviewInput } from "../../lib/host/commands.gen";
type RunMode = "preview" | "import" | "apply";

const START: Record<RunMode, string> = {
  preview: "正在解析 YAML、流行为和流策略组…",
  import: "正在解析并保存模板快照…",
  apply: "正在解析并创建流分类、流行为和流策略组…",
};
const MIDDLE: Record<RunMode, string> = {
  preview: "解析完成，正在生成预览…",
  import: "模板已保存，正在更新列表…",
  apply: "关联数据已写入，正在更新页面…",
};
const DONE: Record<RunMode, string> = {
  preview: "预览完成，请确认内容后再导入并应用",
  import: "仅导入成功：模板已保存，尚未应用到当前连接；点击下方模板卡片可展开详情，随时可应用",
  apply: "导入并应用成功：流分类、流行为和流策略组已创建并关联。重新连接或热重载后生效",
};

const onOff = (v: unknown) => (v === true ? "已开启" : "未开启");

function KV({ k, v }: { k: string; v: string }) {
  return (
    <div className="flex justify-between gap-3 py-0.5 text-xs">
      <span className="text-muted-foreground">{k}</span>
      <span>{v}</span>
    </div>
  );
}

export function HumanView({ p }: { p: TemplateView }) {
  const settings = p?.settings ?? {};
  const dns = settings.dns ?? {};
  const mode = templateModeLabel(settings.mode);
  const groups = Array.isArray(p?.proxyGroups) ? p.proxyGroups : [];
  const providers: unknown[] = Array.isArray(p?.ruleProviders) ? p.ruleProviders : [];
  const box = "rounded-[var(--radius)] border border-border p-3";
  return (
    <div className="grid gap-3" data-testid="template-human">
      <div className="rounded-[var(--radius)] border border-accent/40 bg-accent/5 p-3 text-xs">
        <div className="mb-1 font-medium text-accent">这个模板会怎么工作？</div>
        {mode}：系统会根据网站和网络请求类型决定哪些流量使用代理，哪些流量直接连接。
      </div>
      <div className="grid grid-cols-2 gap-3 md:grid-cols-4">
        <StatTile label="工作模式" value={<span className="text-sm">{mode}</span>} />
        <StatTile label="路由流分类" value={`${Number.isFinite(Number(p?.rules)) ? Number(p.rules) : 0} 条`} />
        <StatTile label="流行为" value={`${providers.length} 个`} />
        <StatTile label="流策略组" value={`${groups.length} 个`} />
      </div>
      <div className={box}>
        <div className="mb-1 text-xs font-medium">网络安全与接管</div>
        <KV k="TUN 全局接管" v={onOff(settings.tun)} />
        <KV k="域名嗅探" v={onOff(dns.sniff ?? settings.sniff)} />
        <KV k="防 DNS 泄漏" v={onOff(dns.strictLeakProtection)} />
        <KV k="Fake-IP" v={onOff(dns.fakeIp)} />
      </div>
      <div className={box}>
        <div className="mb-1 text-xs font-medium">DNS 分流</div>
        <KV k="国内外 DNS 分离" v={onOff(dns.dnsSplit ?? settings.dnsSplit)} />
        <KV k="国内域名" v="使用国内 DNS / 直连" />
        <KV k="海外域名" v="使用代理侧 DNS / 代理" />
        <KV k="未匹配请求" v={settings.mode === "whitelist" ? "交给流策略" : "直接连接"} />
      </div>
      <div className={box}>
        <div className="mb-1 text-xs font-medium">模板中的流策略组（决定流量走哪个出口）</div>
        {groups.length === 0 ? (
          <p className="text-xs text-muted-foreground">模板没有定义流策略组，将使用 Zephlin 当前流策略。</p>
        ) : (
          groups.map((g, i) => <KV key={i} k={String(g.name || `流策略组 ${i + 1}`)} v={`${String(g.type || "未识别")} · ${String(g.proxies ?? 0)} 个出口`} />)
        )}
      </div>
      <div className={box}>
        <div className="mb-1 text-xs font-medium">导入后的关联结果</div>
        <p className="text-xs text-muted-foreground">
          {p?.applied
            ? "模板中的流分类、流行为和流策略组已经写入并绑定到当前运行配置；重新连接或热重载后即可按模板分流。"
            : "当前只是保存模板快照，没有写入流分类、流行为或流策略页面；点击“应用模板”后才会创建关联并启用。"}
        </p>
      </div>
      <p className="text-[11px] text-faint">
        如何确认已生效：重新连接或热重载后，到“当前连接”查看当前流策略，到“流行为”查看实际流分类数量，到诊断页面检查 DNS/TUN 状态。
      </p>
    </div>
  );
}

export function TemplateTab() {
  const client = useQueryClient();
  const templates = useHostQuery(["templates"], (api) => api.listTemplates());
  const [name, setName] = useState("");
  const [link, setLink] = useState("");
  const [text, setText] = useState("");
  const [result, setResult] = useState<{ raw: JsonValue; human: TemplateView } | null>(null);
  const [view, setView] = useState<"普通人视图" | "代码视图">("普通人视图");
  const [expanded, setExpanded] = useState<string | null>(null);
  const [busy, setBusy] = useState(false);
  const [progress, setProgress] = useState("");
  const [status, setStatus] = useState("");
  const [askDelete, setAskDelete] = useState<string | null>(null);
  const list = Array.isArray(templates.data?.templates) ? templates.data.templates : [];

  const reread = async () => {
    const r = await templates.refetch();
    if (r.isError) setStatus(`已导入模板状态加载失败：${errorText(r.error)}`);
  };

  // The page cannot reach the network itself; the host fetches a link's text, which the import is then sent.
  const templateText = async (): Promise<string> => {
    const src = templateSource(text, link);
    if (src.text) return src.text;
    if (!src.link || !isTemplateLink(src.link)) throw new Error("模板链接必须是 http(s) 地址");
    const r = await hostApi().fetchTemplateText(src.link);
    if (!r?.ok || typeof r.text !== "string") throw new Error(r?.error || "模板下载失败");
    return r.text;
  };

  const run = async (mode: RunMode) => {
    setBusy(true);
    setStatus("");
    setProgress(START[mode]);
    try {
      const body = await templateText();
      const input: TemplatePreviewInput = { text: body };
      const src = templateSource(text, link);
      if (name.trim()) input.name = name.trim();
      else if (src.link) input.name = linkTemplateName(src.link, new Date());
      const r = mode === "preview" ? await hostApi().previewTemplate(input) : await hostApi().importTemplate({ ...input, apply: mode === "apply" });
      if (r?.ok === false) throw r;
      if (mode !== "preview") {
        // import_template only reads the text; the host keeps it (and applies it when asked) here.
        const kept = await hostApi().storeTemplate({ ...input, apply: mode === "apply" });
        if (kept?.ok === false) throw kept;
      }
      setProgress(MIDDLE[mode]);
      const applied = mode === "apply";
      if ("preview" in r && r.preview) setResult({ raw: r.preview, human: { ...documentPreview(r.preview), applied } });
      else if ("template" in r && r.template) setResult({ raw: { ...r.template }, human: { ...recordPreview(r.template), applied } });
      else setResult(null);
      setStatus(DONE[mode]);
      if (mode !== "preview") await reread();
    } catch (e) {
      setStatus(e instanceof Error ? e.message : mode === "preview" ? "模板预览失败" : "模板导入失败");
    } finally {
      setBusy(false);
      setProgress("");
    }
  };

  const activate = async (t: TemplateItem) => {
    setBusy(true);
    setProgress("正在切换并应用该模板…");
    try {
      const r = await hostApi().activateTemplate({ id: t.id });
      setStatus(r?.error ? `应用模板时出现问题：${r.error}` : "已切换并应用该模板" + (r?.reloaded ? "，内核已热重载生效" : "；重新连接后生效"));
      for (const key of [["rules"], ["rulesets"], ["strategies"], ["strategies", "network"]]) void client.invalidateQueries({ queryKey: key });
      await reread();
    } catch (e) {
      setStatus(typeof e === "string" ? e : errorText(e, "应用模板失败"));
    } finally {
      setBusy(false);
      setProgress("");
    }
  };
  const remove = async (id: string) => {
    setBusy(true);
    setProgress("正在删除模板及其关联数据…");
    try {
      await hostApi().deleteTemplate({ id });
      if (expanded === id) setExpanded(null);
      setStatus("模板及其关联的流策略、流分类和流行为已删除");
      await reread();
    } catch (e) {
      setStatus(typeof e === "string" ? e : errorText(e, "删除失败"));
    } finally {
      setBusy(false);
      setProgress("");
    }
  };

  const blank = !link.trim() && !text.trim();
  const input = "w-full rounded-[var(--radius)] border border-border bg-background px-3 py-2 text-sm outline-none focus:border-accent";
  return (
    <div className="grid grid-cols-[minmax(0,1fr)] gap-4">
      <Card>
        <div className="grid gap-3 p-4">
          <p className="text-sm text-muted-foreground">导入 Clash 路由模板后，可统一配置白名单/黑名单、DNS 分流、流分类层与流策略组。</p>
          <input className={input} placeholder="模板名称（可选；不填则自动使用链接关键词 + 导入时间）" value={name} onChange={(e) => setName(e.target.value)} />
          <input className={input} placeholder="输入 Clash 路由模板 URL（https://…）" value={link} onChange={(e) => setLink(e.target.value)} />
          <div className="text-center text-xs text-faint">或粘贴模板内容</div>
          <textarea className={`${input} min-h-[120px] font-mono text-xs`} placeholder="粘贴 Clash YAML 模板内容…" value={text} onChange={(e) => setText(e.target.value)} />
          <div className="flex flex-wrap gap-2">
            <Button disabled={busy || blank} onClick={() => void run("preview")}>
              预览模板
            </Button>
            <Button disabled={busy || blank} onClick={() => void run("import")}>
              仅导入
            </Button>
            <Button variant="accent" disabled={busy || blank} onClick={() => void run("apply")}>
              导入并应用
            </Button>
          </div>
          {busy && progress && (
            <div className="flex items-center gap-2 rounded-[var(--radius)] border border-accent/40 bg-accent/5 px-3 py-2 text-xs text-accent">
              <span className="size-1.5 animate-pulse rounded-full bg-accent" />
              {progress}
            </div>
          )}
          {status && (
            <p className="text-xs text-accent" data-testid="template-status">
              {status}
            </p>
          )}
        </div>
      </Card>
      {result && (
        <Card>
          <div className="grid gap-3 p-4">
            <SegmentedSelector options={["普通人视图", "代码视图"]} value={view} onChange={(v) => setView(v as typeof view)} />
            {view === "普通人视图" ? (
              <HumanView p={result.human} />
            ) : (
              <pre className="max-h-[420px] overflow-auto rounded-[var(--radius)] border border-border bg-background p-3 font-mono text-[11px]">
                {pretty(maskSecrets(result.raw).masked)}
              </pre>
            )}
          </div>
        </Card>
      )}
      <div className="grid gap-3" data-testid="template-cards">
        {list.length === 0 && !busy && (
          <p className="text-sm text-muted-foreground">
            还没有已导入的模板。导入成功后会在这里生成模板卡片，点击卡片可展开查看导入详情， 也可以随时在多个模板之间切换应用。
          </p>
        )}
        {list.map((t, i) => {
          const key = t.id ?? `tpl_${i}`;
          const open = expanded === key;
          return (
            <Card key={key} className={t.isCurrent ? "border-good/60 bg-good/5" : ""}>
              <div className="flex items-start justify-between gap-3 p-4">
                <button type="button" className="min-w-0 text-left" onClick={() => setExpanded(open ? null : key)}>
                  <div className="flex items-center gap-2 text-sm font-medium">
                    {templateTitle(t.name)}
                    {t.isCurrent && <span className="rounded border border-good px-1.5 text-[10px] text-good">当前使用</span>}
                  </div>
                  <div className="mt-1 text-xs text-muted-foreground">{templateSubline(t)}</div>
                </button>
                <div className="flex shrink-0 gap-2">
                  <Button variant="accent" disabled={busy} className="px-3 py-1 text-xs" onClick={() => void activate(t)}>
                    {t.isCurrent ? "重新应用" : "应用模板"}
                  </Button>
                  <Button variant="danger" disabled={busy} className="px-3 py-1 text-xs" onClick={() => setAskDelete(key)}>
                    删除
                  </Button>
                </div>
              </div>
              {open && (
                <div className="border-t border-border p-4">
                  <HumanView p={recordPreview(t)} />
                </div>
              )}
            </Card>
          );
        })}
      </div>
      <ConfirmDialog
        open={askDelete !== null}
        title="删除路由模板"
        description="删除该模板后，将同时删除它导入的流策略、流分类和流行为，确定继续吗？"
        actionLabel="ACTION · DELETE_TEMPLATE"
        onCancel={() => setAskDelete(null)}
        onConfirm={() => {
          const id = askDelete;
          setAskDelete(null);
          if (id) void remove(id);
        }}
      />
    </div>
  );
}
