import { useState, type ReactNode } from "react";
import { hostApi, type NodeRow } from "../../lib/host/api";
import { errorText } from "../../lib/host/errors";
import { Button, Card, SectionLabel } from "../../kit/kit";
import { NodeName } from "../../kit/node-name";
import { base64Utf8, protocolLabel } from "./logic";

/** What the share screen's cards share: one busy flag and one message, shown in the cards that have a place for it. */
export interface ShareFrame {
  busy: boolean;
  setBusy: (b: boolean) => void;
  setMessage: (m: string) => void;
  msg: ReactNode;
}

export const inputClass = "w-full rounded-lg border border-border bg-raised px-3 py-1.5 text-sm";

/** One node's share link, or several nodes' as one Base64 text, with its QR code. */
export function ShareLinks({ nodes, frame }: { nodes: NodeRow[]; frame: ShareFrame }) {
  const { busy, setBusy, setMessage, msg } = frame;
  const [mode, setMode] = useState<"single" | "multi">("single");
  const [chosen, setChosen] = useState<string>();
  const [ticked, setTicked] = useState<Set<string>>(new Set());
  const [output, setOutput] = useState("");
  const [qr, setQr] = useState<string>();
  const [masked, setMasked] = useState(false);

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

  const allTicked = nodes.length > 0 && nodes.every((n) => ticked.has(n.id));
  const where = (n: NodeRow) => `${protocolLabel(n)} · ${n.server}:${n.port}`;
  return (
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
              className={inputClass}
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
  );
}
