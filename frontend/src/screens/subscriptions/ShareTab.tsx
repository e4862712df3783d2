import { useEffect, useRef, useState } from "react";
import { hostApi, type NodeRow } from "../../lib/host/api";
import { errorText } from "../../lib/host/errors";
import { useHostQuery, useInvalidate } from "../../lib/host/query";
import { Button, Card, SectionLabel } from "../../kit/kit";
import { NodeName } from "../../kit/node-name";
import { utcDay } from "../../kit/format";
import { saveText } from "../../lib/files";
import { base64Utf8, protocolLabel, type Obj } from "./logic";

export const EXPORT_FORMATS = [
  { key: "base64", label: "当前订阅 · Base64", hint: "V2Ray 通用" },
  { key: "clash", label: "Clash YAML", hint: "含流策略组与流分类" },
  { key: "singbox", label: "Sing-box JSON", hint: "1.9 格式" },
  { key: "uri", label: "URI 列表", hint: "明文链接" },
] as const;

const PACKAGE_KEYS = [
  ["subscriptions"], ["templates", "subscription-import"], ["subscription-sources"], ["rulesets"], ["rules"], ["strategies"],
  ["strategies", "network"], ["state", "subscriptions"], ["state", "network"], ["state", "dashboard"], ["outbound-presets"],
];

const input = "w-full rounded-lg border border-border bg-raised px-3 py-1.5 text-sm";

export function ShareTab() {
  const invalidate = useInvalidate();
  const nodesQuery = useHostQuery(["subscriptions", "share"], async (api) => (await api.getNodeRows()).nodes);
  const settingsQuery = useHostQuery<Obj>(["state", "share-sync"], (api) => api.getSettings());
  const nodes = nodesQuery.data ?? [];

  const [mode, setMode] = useState<"single" | "multi">("single");
  const [chosen, setChosen] = useState<string>();
  const [ticked, setTicked] = useState<Set<string>>(new Set());
  const [output, setOutput] = useState("");
  const [qr, setQr] = useState<string>();
  const [masked, setMasked] = useState(false);
  const [busy, setBusy] = useState(false);
  const [message, setMessage] = useState("");
  const [davUrl, setDavUrl] = useState("");
  const [davUser, setDavUser] = useState("");
  const [davPass, setDavPass] = useState("");
  const packageFile = useRef<HTMLInputElement>(null);

  useEffect(() => {
    const s = settingsQuery.data;
    if (!s) return;
    setDavUrl(typeof s.webdavUrl === "string" ? s.webdavUrl : "");
    setDavUser(typeof s.webdavUser === "string" ? s.webdavUser : "");
  }, [settingsQuery.data]);

  const shown: NodeRow | undefined = (chosen ? nodes.find((n) => n.id === chosen) : undefined) ?? nodes[0];

  const linkFor = async (id: string | undefined, mask: boolean) => {
    if (!id) return;
    setBusy(true);
    try {
      const r = await hostApi().shareNode({ node_id: id, masked: mask });
      setOutput(typeof r?.uri === "string" ? r.uri : "");
      setQr(undefined);
    } catch (e) {
      setMessage(errorText(e, "生成失败"));
    } finally {
      setBusy(false);
    }
  };

  const batch = async () => {
    if (ticked.size === 0) {
      setMessage("请先选择要分享的出口");
      return;
    }
    setBusy(true);
    try {
      const replies = await Promise.all([...ticked].map((id) => hostApi().shareNode({ node_id: id, masked })));
      const links = replies.map((r) => r?.uri).filter((u): u is string => typeof u === "string" && u !== "");
      setOutput(base64Utf8(links.join("\n")));
      setQr(undefined);
      setMessage(`已生成 ${links.length} 个出口的分享链接（Base64 编码）`);
    } catch (e) {
      setMessage(errorText(e, "批量生成失败"));
    } finally {
      setBusy(false);
    }
  };

  const copy = async () => {
    if (output === "") {
      setMessage("还没有可复制的链接");
      return;
    }
    try {
      await navigator.clipboard.writeText(output);
      setMessage("已复制到剪贴板");
    } catch {
      setMessage("复制失败，请手动选择文本复制");
    }
  };

  const makeQr = async () => {
    if (output === "") {
      setMessage("先生成分享链接");
      return;
    }
    setBusy(true);
    try {
      const r = await hostApi().generateQrCode(output);
      setQr(r?.data_url);
    } catch (e) {
      setMessage(errorText(e, "二维码生成失败"));
    } finally {
      setBusy(false);
    }
  };

  const exportAs = async (format: string) => {
    setBusy(true);
    try {
      const r = await hostApi().exportNodes({ format });
      saveText(`zephlin-export-${utcDay()}.${r?.ext}`, String(r?.text ?? ""), String(r?.mime ?? "text/plain"));
      setMessage(`已导出 ${r?.nodeCount ?? 0} 个节点（${format}），文件已下载到浏览器默认下载目录`);
    } catch (e) {
      setMessage(errorText(e, "导出失败"));
    } finally {
      setBusy(false);
    }
  };

  const exportPackage = async (includeNodes: boolean) => {
    setBusy(true);
    try {
      const r: Obj = await hostApi().exportProfile({ includeNodes });
      if (r?.ok === false) setMessage("没有可导出的模板");
      else {
        saveText(`zephlin-profile-${utcDay()}.json`, String(r?.text ?? ""), "application/json");
        setMessage(`已导出配置包：${r?.templateCount ?? 0} 个模板${includeNodes ? ` + ${r?.nodeCount ?? 0} 个节点` : ""}`);
      }
    } catch (e) {
      setMessage(errorText(e, "导出失败"));
    } finally {
      setBusy(false);
    }
  };

  const packageResult = (r: Obj) => {
    if (r?.ok === false) {
      setMessage(r?.error || "导入失败");
      return;
    }
    setMessage(`配置包已导入：${r?.templates ?? 0} 个模板、+${r?.nodes ?? 0} 个节点`);
    void invalidate(...PACKAGE_KEYS);
  };

  const importPackage = async (f: File | undefined) => {
    if (!f) return;
    setBusy(true);
    try {
      const text = await f.text();
      packageResult(await hostApi().importProfile({ text }));
    } catch (e) {
      setMessage(errorText(e, "导入失败"));
    } finally {
      setBusy(false);
    }
  };

  const webdav = async (push: boolean) => {
    setBusy(true);
    try {
      const patch: Obj = { webdavUrl: davUrl, webdavUser: davUser };
      if (davPass !== "") {
        await hostApi().setSecret("webdav:password", davPass);
        patch.webdavPassword = "secret:webdav:password";
        setDavPass("");
      }
      await hostApi().updateSettings(patch);
      if (push) {
        const r: Obj = await hostApi().webdavPushProfile();
        setMessage(r?.ok ? `已上传配置包到 WebDAV（HTTP ${r?.status ?? "—"}）` : r?.error || "上传失败");
      } else packageResult(await hostApi().webdavPullProfile());
    } catch (e) {
      setMessage(errorText(e, "WebDAV 操作失败"));
    } finally {
      setBusy(false);
    }
  };

  const allTicked = nodes.length > 0 && nodes.every((n) => ticked.has(n.id));
  const where = (n: NodeRow) => `${protocolLabel(n)} · ${n.server}:${n.port}`;
  const msg = message !== "" && (
    <p className="text-sm text-accent" data-testid="share-message">
      {message}
    </p>
  );

  return (
    <div className="grid gap-4 lg:grid-cols-5">
      <Card className="space-y-3 p-5 lg:col-span-3">
        <div className="flex items-center justify-between">
          <SectionLabel>分享出口</SectionLabel>
          <div className="flex gap-1">
            {(["single", "multi"] as const).map((m) => (
              <Button key={m} variant={m === mode ? "accent" : "ghost"} className="px-2.5 py-1 text-xs" onClick={() => setMode(m)}>
                {m === "single" ? "单个出口" : "多个出口"}
              </Button>
            ))}
          </div>
        </div>
        {mode === "single" ? (
          <div>
            <div className="flex gap-2">
              <select
                aria-label="选择出口"
                className={input}
                value={shown?.id ?? ""}
                onChange={(e) => {
                  setChosen(e.target.value);
                  void linkFor(e.target.value, masked);
                }}
              >
                {nodes.length === 0 && <option value="">暂无节点</option>}
                {nodes.map((n) => (
                  <option key={n.id} value={n.id}>
                    {n.name}
                  </option>
                ))}
              </select>
              <Button variant="accent" className="shrink-0 whitespace-nowrap" disabled={busy || !shown} onClick={() => void linkFor(shown?.id, masked)}>
                {busy ? "生成中…" : "生成链接"}
              </Button>
            </div>
            {shown && <p className="mt-1 font-mono text-xs text-muted-foreground">{where(shown)}</p>}
          </div>
        ) : (
          <div>
            <div className="flex items-center gap-2 text-xs">
              <span className="text-muted-foreground">
                已选 {ticked.size} / {nodes.length} 个出口
              </span>
              <Button
                className="ml-auto px-2.5 py-1 text-xs"
                disabled={busy || nodes.length === 0}
                onClick={() => setTicked(allTicked ? new Set() : new Set(nodes.map((n) => n.id)))}
              >
                {allTicked ? "取消全选" : "全选"}
              </Button>
              <Button variant="accent" className="px-2.5 py-1 text-xs" disabled={busy || ticked.size === 0} onClick={() => void batch()}>
                {busy ? "生成中…" : "生成批量链接"}
              </Button>
            </div>
            <div className="mt-2 max-h-48 space-y-1 overflow-y-auto rounded-lg border border-border p-2">
              {nodes.length === 0 && <p className="text-xs text-muted-foreground">暂无节点</p>}
              {nodes.map((n) => (
                <label key={n.id} className="flex items-center gap-2 text-sm">
                  <input
                    type="checkbox"
                    checked={ticked.has(n.id)}
                    onChange={() =>
                      setTicked((cur) => {
                        const next = new Set(cur);
                        if (next.has(n.id)) next.delete(n.id);
                        else next.add(n.id);
                        return next;
                      })
                    }
                  />
                  <NodeName name={String(n.name ?? "")} />
                  <span className="ml-auto font-mono text-[11px] text-faint">{where(n)}</span>
                </label>
              ))}
            </div>
          </div>
        )}
        <div className="overflow-x-auto whitespace-nowrap rounded-lg border border-border bg-raised px-3 py-2 font-mono text-xs" data-testid="share-output">
          {output === "" ? <span className="text-faint">选择出口后点击「生成链接」</span> : output}
        </div>
        <div className="flex flex-wrap gap-2">
          <Button variant="accent" onClick={() => void copy()}>
            复制链接
          </Button>
          <Button disabled={busy} onClick={() => void makeQr()}>
            生成二维码
          </Button>
          <Button
            onClick={() => {
              const next = !masked;
              setMasked(next);
              if (mode === "single") void linkFor(shown?.id, next);
            }}
          >
            {masked ? "显示敏感字段" : "隐藏敏感字段"}
          </Button>
        </div>
        {qr && (
          <div className="flex items-center gap-3">
            <img src={qr} alt="二维码" className="size-36 rounded bg-white p-1" />
            <p className="text-xs text-muted-foreground">用手机扫码即可导入该节点。</p>
          </div>
        )}
        {msg}
      </Card>
      <Card className="space-y-2 p-5 lg:col-span-2">
        <SectionLabel>导出</SectionLabel>
        {EXPORT_FORMATS.map((f) => (
          <button
            key={f.key}
            type="button"
            disabled={busy}
            data-format={f.key}
            onClick={() => void exportAs(f.key)}
            className="flex w-full items-center justify-between rounded-lg border border-border px-3 py-2 text-sm hover:border-accent disabled:opacity-50"
          >
            <span>{f.label}</span>
            <span className="text-xs text-faint">
              {f.hint} · {nodes.length} 节点
            </span>
          </button>
        ))}
      </Card>
      <Card className="space-y-3 p-5 lg:col-span-5">
        <SectionLabel>配置包（Zephlin 模板）</SectionLabel>
        <p className="text-xs text-muted-foreground">
          把路由模板打包成单个 JSON，可导入到其他 Zephlin 客户端复现相同配置（模板会重建其生成的流分类 / 流策略 / 规则集）。含节点时文件带明文凭据，请妥善保管。
        </p>
        <div className="grid gap-4 md:grid-cols-2">
          <div className="space-y-2">
            <div className="text-xs font-medium">本地文件</div>
            <div className="flex flex-wrap gap-2">
              <Button variant="accent" disabled={busy} onClick={() => void exportPackage(true)}>
                导出模板和节点
              </Button>
              <Button disabled={busy} onClick={() => void exportPackage(false)}>
                仅导出模板
              </Button>
              <Button disabled={busy} onClick={() => packageFile.current?.click()}>
                导入配置包…
              </Button>
              <input
                ref={packageFile}
                type="file"
                accept=".json"
                hidden
                data-testid="package-file"
                onChange={(e) => {
                  const f = e.target.files?.[0];
                  e.target.value = "";
                  void importPackage(f);
                }}
              />
            </div>
          </div>
          <div className="space-y-2">
            <div className="text-xs font-medium">WebDAV 备份</div>
            <input className={input} placeholder="https://dav.example.com/zephlin/profile.json" value={davUrl} onChange={(e) => setDavUrl(e.target.value)} />
            <input className={input} placeholder="用户名（可选）" value={davUser} onChange={(e) => setDavUser(e.target.value)} />
            <input className={input} type="password" placeholder="密码（存凭据库）" value={davPass} onChange={(e) => setDavPass(e.target.value)} />
            <div className="flex gap-2">
              <Button disabled={busy} onClick={() => void webdav(true)}>
                上传
              </Button>
              <Button disabled={busy} onClick={() => void webdav(false)}>
                拉取
              </Button>
            </div>
          </div>
        </div>
        {msg}
      </Card>
    </div>
  );
}
