import { Fragment, useEffect, useRef, useState } from "react";
import { useQueryClient } from "@tanstack/react-query";
import { hostApi } from "../../lib/host/api";
import { errorText } from "../../lib/host/errors";
import { useHostQuery } from "../../lib/host/query";
import { Card, HeadedTable } from "../../kit/kit";
import { toneText } from "../../kit/quality";
import { CATALOGUE, CATEGORIES, RECOMMENDED, type CatalogueRow } from "./catalogue";
import { Badge, Explain, Message, SectionHead, SmallButton, inputClass } from "./parts";
import type { AddRuleSetInput, RuleSetEntry } from "../../lib/host/commands.gen";

const PERIODS = [
  ["off", "关闭"],
  ["24h", "每 24 小时"],
  ["weekly", "每周"],
] as const;

const failed = (s: RuleSetEntry) => typeof s.lastStatus === "string" && s.lastStatus !== "" && s.lastStatus !== "ok";

function cacheText(s: RuleSetEntry): { text: string; tone: "good" | "bad" | "faint"; title?: string } {
  if (s.cached) return { text: `已缓存 ${typeof s.cacheSize === "number" ? `${(s.cacheSize / 1024).toFixed(1)} KB` : ""}`.trimEnd(), tone: "good" };
  if (failed(s)) {
    const t = String(s.lastStatus);
    return { text: t.length > 20 ? `${t.slice(0, 20)}…` : t, tone: "bad", title: t };
  }
  return { text: "无缓存", tone: "faint" };
}

function when(v: unknown): string | undefined {
  if (typeof v !== "string" || !v) return undefined;
  const d = new Date(v);
  return Number.isNaN(d.getTime()) ? undefined : d.toLocaleString("zh-CN", { hour12: false });
}

/**
 * Adds a remote set and downloads it at once, so that what the form reports is what the set holds.
 * Answers the stored entry as it stands after the download.
 */
async function addAndFetch(input: AddRuleSetInput): Promise<RuleSetEntry> {
  const api = hostApi();
  const r = await api.addRuleSet(input);
  const added = r.ruleSet;
  if (input.type !== "REMOTE" || !added.id) return added;
  try {
    await api.updateRuleSet(added.id, {});
  } catch {
    // The stored status says why.
  }
  const list = await api.getRuleSets();
  return (Array.isArray(list?.ruleSets) ? list.ruleSets : []).find((s) => s.id === added.id) ?? added;
}

async function eachLimited<T>(items: T[], limit: number, work: (t: T) => Promise<void>) {
  let next = 0;
  const run = async () => {
    while (next < items.length) await work(items[next++]);
  };
  await Promise.all(Array.from({ length: Math.min(limit, items.length) }, run));
}

function Catalogue({ onDone }: { onDone: (text: string) => void }) {
  const [category, setCategory] = useState<(typeof CATEGORIES)[number]>("GeoSite");
  const [picked, setPicked] = useState<Set<string>>(new Set());
  const [busy, setBusy] = useState(false);
  const [msg, setMsg] = useState("");
  const tiles: { key: string; title: string; sub: string }[] =
    category === "Zephlin推荐"
      ? RECOMMENDED.map(([sub, names]) => ({ key: `sub:${sub}`, title: sub, sub: `${names.length} 个规则集` }))
      : CATALOGUE.filter((r) => r.category === category).map((r) => ({ key: `row:${r.name}`, title: r.name, sub: r.desc }));
  const allShown = tiles.length > 0 && tiles.every((t) => picked.has(t.key));
  const toggle = (k: string) => {
    const next = new Set(picked);
    if (next.has(k)) next.delete(k);
    else next.add(k);
    setPicked(next);
  };
  const rows = (): CatalogueRow[] =>
    category === "Zephlin推荐"
      ? CATALOGUE.filter((r) => r.category === category && picked.has(`sub:${r.subcategory}`))
      : CATALOGUE.filter((r) => r.category === category && picked.has(`row:${r.name}`));
  const add = async () => {
    const list = rows();
    if (list.length === 0) return setMsg("请先选择预设规则集");
    setBusy(true);
    let ok = 0;
    let bad = 0;
    await eachLimited(list, 4, async (r) => {
      try {
        const e = await addAndFetch({ name: r.name, type: "REMOTE", url: r.url, autoUpdate: "24h", channel: "direct", format: r.format });
        if (e.lastStatus === "ok") ok++;
        else bad++;
      } catch {
        bad++;
      }
    });
    setBusy(false);
    setPicked(new Set());
    const text = `批量添加完成：成功 ${ok} 个，失败 ${bad} 个`;
    setMsg(text);
    setTimeout(() => onDone(text), 1500);
  };
  return (
    <div className="mt-2 rounded-md border border-border p-2" data-testid="catalogue">
      <div className="flex flex-wrap items-center justify-between gap-2">
        <div className="flex gap-1">
          {CATEGORIES.map((c) => (
            <SmallButton key={c} tone={category === c ? "accent" : undefined} onClick={() => setCategory(c)}>
              {c}
            </SmallButton>
          ))}
        </div>
        <div className="flex items-center gap-2 text-[11px]">
          <SmallButton
            onClick={() => {
              const next = new Set(picked);
              for (const t of tiles) {
                if (allShown) next.delete(t.key);
                else next.add(t.key);
              }
              setPicked(next);
            }}
          >
            {allShown ? "取消全选" : "全选"}
          </SmallButton>
          <span className="font-mono text-faint">已选 {picked.size}</span>
        </div>
      </div>
      <div className="mt-2 grid max-h-64 grid-cols-2 gap-1 overflow-y-auto md:grid-cols-3">
        {tiles.map((t) => (
          <button
            key={t.key}
            type="button"
            aria-pressed={picked.has(t.key)}
            onClick={() => toggle(t.key)}
            className={`rounded border p-1.5 text-left ${picked.has(t.key) ? "border-accent bg-accent/10" : "border-border"}`}
          >
            <div className="truncate font-mono text-[11px]">{t.title}</div>
            <div className="truncate text-[10px] text-faint">{t.sub}</div>
          </button>
        ))}
      </div>
      <div className="mt-2 flex gap-2">
        <SmallButton tone="accent" disabled={busy || picked.size === 0} onClick={add}>
          {busy ? "添加中…" : `批量添加 (${picked.size})`}
        </SmallButton>
        <SmallButton onClick={() => setPicked(new Set())}>清除选择</SmallButton>
      </div>
      {msg && <Message text={msg} testId="catalogue-message" />}
      <p className="mt-2 text-[10px] text-faint">
        GeoSite 与 GeoIP 为 sing-box 原生的二进制 .srs 规则集；推荐规则集为 .list 文本，添加后自动转换。来源：sing-geosite 发布、公共域名列表与公共 GeoIP 发布，以及公共规则脚本合集。
      </p>
    </div>
  );
}

function AddForm({ onClose, onDone }: { onClose: () => void; onDone: () => void }) {
  const [name, setName] = useState("");
  const [type, setType] = useState<"REMOTE" | "LOCAL">("REMOTE");
  const [url, setUrl] = useState("");
  const [format, setFormat] = useState<"source" | "binary">("source");
  const [busy, setBusy] = useState(false);
  const [msg, setMsg] = useState<{ text: string; ok: boolean } | null>(null);
  const [catalogue, setCatalogue] = useState(false);
  const timer = useRef<ReturnType<typeof setTimeout>>(undefined);
  useEffect(() => () => clearTimeout(timer.current), []);
  const add = async () => {
    if (!name.trim()) return setMsg({ text: "请填写规则集名称", ok: false });
    if (type === "REMOTE" && !url.trim()) return setMsg({ text: "远程规则集需要填写 URL", ok: false });
    setBusy(true);
    try {
      const e = await addAndFetch({ name, type, url, autoUpdate: "24h", channel: "direct", format });
      if (type === "LOCAL") setMsg({ text: "已添加本地规则集，可在列表中编辑内容", ok: true });
      else if (e.lastStatus === "ok") setMsg({ text: `已添加并拉取：${e.entries ?? 0} 条`, ok: true });
      else setMsg({ text: `已添加，但拉取失败：${e.lastStatus ?? "未知"}`, ok: false });
      timer.current = setTimeout(onDone, 1000);
    } catch (err) {
      setMsg({ text: errorText(err, "添加失败"), ok: false });
    } finally {
      setBusy(false);
    }
  };
  return (
    <div className="rounded-lg border border-accent/40 p-3 text-xs" data-testid="ruleset-add">
      <div className="flex flex-wrap items-center justify-between gap-2">
        <div>
          <div className="font-medium">添加规则集</div>
          <p className="text-[11px] text-faint">远程规则集从 URL 拉取并缓存到本地；本地规则集可手动编辑纯文本规则。添加后可在流分类中按名称引用。</p>
        </div>
        <SmallButton onClick={() => setCatalogue((v) => !v)}>{catalogue ? "收起预设" : "从预设选择"}</SmallButton>
      </div>
      {catalogue && (
        <Catalogue
          onDone={() => {
            onDone();
          }}
        />
      )}
      <div className="mt-2 flex flex-wrap items-center gap-2">
        <input aria-label="规则集名称" className={`${inputClass} w-44`} value={name} placeholder="规则集名称（如 Anti-AD）" onChange={(e) => setName(e.target.value)} />
        <select aria-label="规则集类型" className={`${inputClass} w-28`} value={type} onChange={(e) => setType(e.target.value === "LOCAL" ? "LOCAL" : "REMOTE")}>
          <option value="REMOTE">远程 URL</option>
          <option value="LOCAL">本地文本</option>
        </select>
        {type === "REMOTE" && (
          <>
            <input aria-label="规则集 URL" className={`${inputClass} min-w-[16rem] flex-1`} value={url} placeholder="https://…（.list / .txt / .srs）" onChange={(e) => setUrl(e.target.value)} />
            <select aria-label="规则集格式" className={`${inputClass} w-36`} value={format} onChange={(e) => setFormat(e.target.value === "binary" ? "binary" : "source")}>
              <option value="source">文本 (.list/.txt)</option>
              <option value="binary">二进制 (.srs)</option>
            </select>
          </>
        )}
        <SmallButton tone="accent" disabled={busy} onClick={add}>
          {busy ? "添加中…" : "添加并拉取"}
        </SmallButton>
        <SmallButton onClick={onClose}>取消</SmallButton>
      </div>
      {msg && <Message text={msg.text} tone={msg.ok ? "good" : "bad"} testId="add-message" />}
    </div>
  );
}

export function RuleSets({ onChange }: { onChange: () => void }) {
  const client = useQueryClient();
  const q = useHostQuery(["rulesets"], (api) => api.getRuleSets());
  const [msg, setMsg] = useState<{ text: string; ok: boolean } | null>(null);
  const [updating, setUpdating] = useState(false);
  const [adding, setAdding] = useState(false);
  const [edit, setEdit] = useState<{ id: string; text: string } | undefined>();
  const later = useRef<ReturnType<typeof setTimeout>[]>([]);
  useEffect(() => () => later.current.forEach(clearTimeout), []);
  const sets = Array.isArray(q.data?.ruleSets) ? q.data.ruleSets : [];
  const refetch = () => client.invalidateQueries({ queryKey: ["rulesets"], exact: true });
  const after = (ms: number, f: () => void) => later.current.push(setTimeout(f, ms));
  const api = hostApi();
  const act = async (work: () => Promise<string | undefined>, fallback: string) => {
    try {
      const text = await work();
      if (text) setMsg({ text, ok: true });
    } catch (e) {
      setMsg({ text: errorText(e, fallback), ok: false });
    }
  };

  return (
    <Card className="p-4" delay={80}>
      <SectionHead title="规则集" hint={`${sets.length} 个 · GEOSITE / GEOIP / 远程 rule-provider / 本地`}>
        <SmallButton tone="accent" onClick={() => setAdding((v) => !v)}>
          添加规则集
        </SmallButton>
        <SmallButton
          disabled={updating}
          onClick={async () => {
            setUpdating(true);
            await act(async () => {
              await api.updateAllRuleSets();
              after(2000, () => void refetch());
              return "已开始后台刷新全部远程规则集";
            }, "失败");
            setUpdating(false);
          }}
        >
          {updating ? "更新中…" : "全部更新"}
        </SmallButton>
      </SectionHead>
      <div className="mt-3">
        <Explain>
          规则集是<b className="text-foreground">流分类的数据源</b>。每条规则集包含大量域名或 IP 匹配规则，可被流分类以名称引用。
          <ul className="mt-1 list-disc pl-4">
            <li><b>GEOSITE</b>：按域名分类的地理数据源（如 geosite_cn = 所有中国大陆域名）</li>
            <li><b>GEOIP</b>：按 IP 分类 的地理数据源（如 geoip_cn = 所有中国大陆 IP 段）</li>
            <li><b>远程 rule-provider</b>：从 URL 拉取的第三方规则列表（如 Anti-AD 广告拦截列表）</li>
            <li><b>本地规则集</b>：手动维护的纯文本规则列表，可在线编辑</li>
          </ul>
          <p className="mt-1">添加规则集后，在「流分类」中选择类型「规则集」并输入规则集名称即可引用。每个规则集可独立设置流行为（代理 / 直连 / 拦截 / 拒绝）。</p>
        </Explain>
      </div>
      <div className="mt-3 overflow-x-auto">
        <HeadedTable heads={["名称", "类型", "来源", "条目", "更新", "缓存", "操作"]}>
          {adding && (
            <tr>
              <td colSpan={7} className="py-2">
                <AddForm
                  onClose={() => setAdding(false)}
                  onDone={() => {
                    setAdding(false);
                    void refetch();
                    onChange();
                  }}
                />
              </td>
            </tr>
          )}
          {sets.map((s) => {
            const remote = s.type === "REMOTE";
            const cache = cacheText(s);
            const period = PERIODS.find(([k]) => k === s.autoUpdate) ?? PERIODS[0];
            const entries = typeof s.entries === "number" && s.entries > 0 ? s.entries : undefined;
            return (
              <Fragment key={s.id}>
                <tr className="border-t border-border align-top" data-testid="ruleset-row">
                  <td className="px-2 py-2">
                    <div className="flex flex-wrap items-center gap-1">
                      <span className="font-mono">{s.name}</span>
                      {s.builtin && <Badge tone="accent">内置</Badge>}
                      {s.shadowed && (
                        <Badge tone="warn" title="存在同名的高优先级规则集，此条目在当前配置中未生效">
                          重名未生效
                        </Badge>
                      )}
                      {failed(s) && (
                        <Badge tone="bad" title={String(s.lastStatus)}>
                          失败
                        </Badge>
                      )}
                    </div>
                    {s.url && <div className="max-w-[22rem] truncate text-[10px] text-faint">{s.url}</div>}
                    {remote && (
                      <div className="mt-1 flex gap-1">
                        <select
                          aria-label="自动更新周期"
                          title="自动更新周期"
                          className="rounded border border-border bg-surface px-1 text-[10px]"
                          value={period[0]}
                          onChange={async (e) => {
                            const p = PERIODS.find(([k]) => k === e.target.value) ?? PERIODS[0];
                            try {
                              await api.updateRuleSet(s.id, { autoUpdate: p[0] });
                              setMsg({ text: `「${s.name}」自动更新已设为 ${p[1]}`, ok: true });
                              await refetch();
                            } catch {
                              // not reported
                            }
                          }}
                        >
                          {PERIODS.map(([k, label]) => (
                            <option key={k} value={k}>
                              自动更新:{label}
                            </option>
                          ))}
                        </select>
                        <select
                          aria-label="拉取通道"
                          title="拉取通道"
                          className="rounded border border-border bg-surface px-1 text-[10px]"
                          value={s.channel === "proxy" ? "proxy" : "direct"}
                          onChange={async (e) => {
                            try {
                              await api.updateRuleSet(s.id, { channel: e.target.value });
                              await refetch();
                            } catch {
                              // not reported
                            }
                          }}
                        >
                          <option value="direct">直连拉取</option>
                          <option value="proxy">代理拉取</option>
                        </select>
                      </div>
                    )}
                  </td>
                  <td className="px-2 py-2">{s.builtin ? "内置" : remote ? "远程" : "本地"}</td>
                  <td className="px-2 py-2 text-muted-foreground">{s.builtin ? "应用内置" : s.sourceSubscriptionName || "手动添加"}</td>
                  <td className="px-2 py-2 font-mono" title={s.builtin && !entries ? "二进制规则集，条目数在更新后估算" : undefined}>
                    {entries ?? "—"}
                  </td>
                  <td className="px-2 py-2 font-mono text-[10px]">{when(s.updatedAt) ?? (s.builtin ? "打包版本" : "—")}</td>
                  <td className={`px-2 py-2 text-[11px] ${toneText[cache.tone]}`} title={cache.title}>
                    {cache.text}
                  </td>
                  <td className="whitespace-nowrap px-2 py-2">
                    {remote && (
                      <SmallButton
                        onClick={() =>
                          void act(async () => {
                            await api.updateRuleSet(s.id, {});
                            after(1500, () => void refetch());
                            return "已在后台刷新该规则集";
                          }, "更新失败")
                        }
                      >
                        更新
                      </SmallButton>
                    )}{" "}
                    {s.builtin && String(s.id).startsWith("builtin_") && (
                      <SmallButton
                        onClick={() =>
                          void act(async () => {
                            const r = await api.restoreBuiltinRuleSet(s.id);
                            await refetch();
                            onChange();
                            if (r?.ok !== true) throw new Error("恢复失败");
                            return "已恢复为内置版本";
                          }, "恢复失败")
                        }
                      >
                        恢复内置
                      </SmallButton>
                    )}{" "}
                    {!s.builtin && !remote && (
                      <SmallButton
                        onClick={() =>
                          void act(async () => {
                            const r = await api.getRuleSetContent(s.id);
                            setEdit({ id: s.id, text: String(r?.content ?? "") });
                            return undefined;
                          }, "读取失败")
                        }
                      >
                        编辑
                      </SmallButton>
                    )}{" "}
                    {!s.builtin && (
                      <SmallButton
                        tone="bad"
                        onClick={() =>
                          void act(async () => {
                            await api.deleteRuleSet(s.id);
                            await refetch();
                            onChange();
                            return undefined;
                          }, "删除失败")
                        }
                      >
                        删除
                      </SmallButton>
                    )}
                  </td>
                </tr>
                {edit && edit.id === s.id && (
                  <tr>
                    <td colSpan={7} className="pb-2">
                      <textarea aria-label="规则集内容" rows={6} className={`${inputClass} font-mono text-xs`} value={edit.text} onChange={(e) => setEdit({ id: s.id, text: e.target.value })} />
                      <div className="mt-1 flex gap-2">
                        <SmallButton
                          tone="accent"
                          onClick={() =>
                            void act(async () => {
                              await api.updateRuleSet(s.id, { content: edit?.text ?? "" });
                              setEdit(undefined);
                              await refetch();
                              onChange();
                              return "已保存并重新计数";
                            }, "保存失败")
                          }
                        >
                          保存内容
                        </SmallButton>
                        <SmallButton onClick={() => setEdit(undefined)}>取消</SmallButton>
                      </div>
                    </td>
                  </tr>
                )}
              </Fragment>
            );
          })}
        </HeadedTable>
        {sets.length === 0 && (
          <div className="py-4 text-sm text-faint">
            还没有规则集。点「添加规则集」接入远程流分类数据源或创建本地规则集。
            <div className="mt-1 text-xs">规则集是流分类的批量数据源，添加后在流分类中按名称引用。</div>
          </div>
        )}
      </div>
      {msg && <Message text={msg.text} tone={msg.ok ? "accent" : "bad"} />}
    </Card>
  );
}
