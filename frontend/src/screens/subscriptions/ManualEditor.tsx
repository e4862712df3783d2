import { useMemo, useState } from "react";
import { hostApi } from "../../lib/host/api";
import { errorText } from "../../lib/host/errors";
import { Button, Card } from "../../kit/kit";
import { CATEGORIES, GROUP_ORDER, PROTOCOLS, defaultFormValues, formToNode, leadingInteger, nodeToForm, type Field, type FormValues, type Protocol } from "./protocols";

export function newNodeId(): string {
  if (typeof crypto !== "undefined" && typeof crypto.randomUUID === "function") return crypto.randomUUID();
  const rand = Array.from({ length: 8 }, () => Math.floor(Math.random() * 36).toString(36)).join("");
  return `${Date.now()}-${rand}`;
}


const input = "w-full rounded-lg border border-border bg-raised px-3 py-1.5 text-sm";

function FieldControl({ f, value, onChange }: { f: Field; value: string | boolean; onChange: (v: string | boolean) => void }) {
  const id = `field-${f.key}`;
  const head = (
    <div className="mb-1 flex items-baseline justify-between gap-2 text-xs">
      <label htmlFor={id} className="text-muted-foreground">
        {f.label}
      </label>
      {f.hint && <span className="text-[10px] text-faint">{f.hint}</span>}
    </div>
  );
  const span = f.wide ? "sm:col-span-2" : "";
  switch (f.type) {
    case "switch":
      return (
        <div className={`flex items-center justify-between gap-2 ${span}`}>
          <span className="text-xs text-muted-foreground">{f.label}</span>
          <button
            id={id}
            type="button"
            role="switch"
            aria-label={f.label}
            aria-checked={value === true}
            onClick={() => onChange(value !== true)}
            className={`relative h-5 w-9 rounded-full transition-colors ${value === true ? "bg-accent" : "bg-border"}`}
          >
            <span className={`absolute top-0.5 size-4 rounded-full bg-white transition-all ${value === true ? "left-4.5" : "left-0.5"}`} />
          </button>
        </div>
      );
    case "select": {
      // An untouched select shows its first option but holds nothing.
      const shown = value === "" ? f.options![0] : value;
      return (
        <div className={span}>
          {head}
          <div className="flex flex-wrap gap-1" role="group" aria-label={f.label}>
            {f.options!.map((o) => (
              <button
                key={o}
                type="button"
                aria-pressed={o === shown}
                onClick={() => onChange(o)}
                className={`rounded-md border px-2 py-0.5 text-xs ${o === shown ? "border-accent bg-accent/10 text-accent" : "border-border"}`}
              >
                {o}
              </button>
            ))}
          </div>
        </div>
      );
    }
    case "textarea":
    case "kv":
      return (
        <div className={span}>
          {head}
          <textarea
            id={id}
            rows={f.type === "kv" ? 2 : 3}
            className={`${input} resize-y font-mono text-xs`}
            placeholder={f.type === "kv" ? "Key: Value（每行一条）" : f.placeholder}
            value={String(value)}
            onChange={(e) => onChange(e.target.value)}
          />
        </div>
      );
    default:
      return (
        <div className={span}>
          {head}
          <input
            id={id}
            type={f.type === "password" ? "password" : f.type === "number" ? "number" : "text"}
            className={input}
            placeholder={f.placeholder}
            value={String(value)}
            onChange={(e) => onChange(e.target.value)}
          />
        </div>
      );
  }
}

export function ManualEditor({ onSaved }: { onSaved: () => Promise<void> | void }) {
  const [protocol, setProtocol] = useState<Protocol>(PROTOCOLS[0]);
  const [values, setValues] = useState<FormValues>(() => defaultFormValues(PROTOCOLS[0]));
  const [link, setLink] = useState("");
  const [busy, setBusy] = useState(false);
  const [message, setMessage] = useState<{ text: string; error: boolean }>();
  const [search, setSearch] = useState("");
  const [advanced, setAdvanced] = useState(false);

  const visible = useMemo(() => {
    const q = search.trim().toLowerCase();
    return PROTOCOLS.filter((p) => !q || p.name.toLowerCase().includes(q) || p.hint.toLowerCase().includes(q));
  }, [search]);

  const pick = (p: Protocol, filled?: FormValues) => {
    setProtocol(p);
    setValues(filled ?? defaultFormValues(p));
    setMessage(undefined);
    setAdvanced(false);
  };
  const fail = (text: string) => setMessage({ text, error: true });

  const save = async () => {
    const name = String(values.nodeName ?? "").trim() || `${protocol.name} 01`;
    const node = formToNode(protocol, name, values);
    if (node.server === "") return fail("服务器不能为空");
    const p = leadingInteger(node.port);
    if (p === undefined || p <= 0 || p > 65535) return fail("端口无效");
    const record = { ...node, id: newNodeId(), source: "手动添加", sourceType: "manual", importId: "manual" };
    setBusy(true);
    setMessage(undefined);
    try {
      const r = await hostApi().importNodes([record]);
      if (r?.ok && r?.count) {
        setMessage({ text: `已保存：${name}（ID: ${record.id.slice(0, 8)}）`, error: false });
        await onSaved();
      } else fail("保存失败");
    } catch (e) {
      fail(errorText(e, "保存失败"));
    } finally {
      setBusy(false);
    }
  };

  // The draft as it stands, tested by the host without storing it.
  const test = async () => {
    const name = String(values.nodeName ?? "").trim() || `${protocol.name} 01`;
    const node = formToNode(protocol, name, values);
    if (node.server === "") return fail("服务器不能为空");
    const port = leadingInteger(node.port);
    if (port === undefined || port <= 0 || port > 65535) return fail("端口无效");
    setBusy(true);
    setMessage(undefined);
    try {
      const record = { ...node, port, id: newNodeId(), source: "手动添加", sourceType: "manual", importId: "manual-test" };
      const rows = await hostApi().testNodeRecord(record);
      const r = Array.isArray(rows) ? rows[0] : undefined;
      if (!r) setMessage({ text: "测试完成，无结果", error: false });
      else if (r.error) fail(`握手失败：${r.error}`);
      else {
        // Only the server's port was reached: the figures say nothing of the protocol or its login.
        const scope = r.proved === "port" ? " · 仅验证了服务器端口可达" : "";
        setMessage({ text: `延迟 ${r.latency ?? "—"} ms · 抖动 ${r.jitter ?? "—"}${scope}`, error: false });
      }
    } catch (e) {
      fail(errorText(e, "测试失败"));
    } finally {
      setBusy(false);
    }
  };

  // Fills the form from the first node of the pasted link; nothing is stored.
  const parse = async () => {
    if (link.trim() === "") return fail("请先粘贴节点链接");
    setBusy(true);
    setMessage(undefined);
    try {
      const r = await hostApi().previewSubscription(link, "手动解析", true);
      const first = r?.nodes?.[0];
      if (!r?.ok || !first) {
        fail(r?.warnings?.[0] || "无法解析");
        return;
      }
      const p = PROTOCOLS.find((x) => x.key === first.type);
      if (!p) {
        fail(`不支持手动编辑的协议：${first.type}`);
        return;
      }
      pick(p, nodeToForm(p, first));
      setMessage({ text: `已从链接回填「${first.name ?? p.name}」，请检查后保存`, error: false });
    } catch (e) {
      fail(errorText(e, "解析失败"));
    } finally {
      setBusy(false);
    }
  };

  return (
    <div className="grid gap-4 lg:grid-cols-6">
      <Card className="p-4 lg:col-span-2">
        <div className="flex items-baseline justify-between">
          <h3 className="text-sm font-medium">选择协议</h3>
          <span className="text-xs text-faint">{PROTOCOLS.length} 种</span>
        </div>
        <input className={`${input} mt-3`} placeholder="搜索协议…" value={search} onChange={(e) => setSearch(e.target.value)} />
        <div className="mt-3 max-h-[520px] space-y-3 overflow-y-auto">
          {visible.length === 0 && <p className="text-xs text-muted-foreground">没有匹配的协议</p>}
          {CATEGORIES.map((c) => {
            const list = visible.filter((p) => p.category === c);
            if (list.length === 0) return null;
            return (
              <div key={c}>
                <div className="label-mono">{c}</div>
                <div className="mt-1 grid grid-cols-2 gap-1">
                  {list.map((p) => (
                    <button
                      key={p.key}
                      type="button"
                      data-protocol={p.key}
                      onClick={() => pick(p)}
                      className={`rounded-lg border px-2 py-1.5 text-left ${p === protocol ? "border-accent bg-accent/10 text-accent" : "border-border hover:bg-raised"}`}
                    >
                      <div className="text-sm">{p.name}</div>
                      <div className="font-mono text-[10px] text-faint">{p.hint}</div>
                    </button>
                  ))}
                </div>
              </div>
            );
          })}
        </div>
      </Card>
      <Card className="p-4 lg:col-span-4">
        <div className="flex items-baseline gap-2">
          <h3 className="text-sm font-medium" data-testid="editor-title">
            {protocol.name} · 手动添加出口
          </h3>
          <span className="font-mono text-[11px] text-faint">{protocol.hint}</span>
        </div>
        <div className="mt-3">
          <label htmlFor="field-nodeName" className="mb-1 block text-xs text-muted-foreground">
            出口名称
          </label>
          <input
            id="field-nodeName"
            className={input}
            placeholder={`${protocol.name} · 东京-01`}
            value={String(values.nodeName ?? "")}
            onChange={(e) => setValues({ ...values, nodeName: e.target.value })}
          />
        </div>
        <div className="mt-3 space-y-3" key={protocol.key}>
          {GROUP_ORDER.map((g) => {
            const fields = protocol.groups[g];
            if (!fields?.length) return null;
            const folded = g === "高级" && !advanced;
            return (
              <section key={g} className="rounded-lg border border-border p-3">
                {g === "高级" ? (
                  <button type="button" className="flex w-full justify-between text-xs font-medium" onClick={() => setAdvanced(!advanced)}>
                    <span>{g}</span>
                    <span className="text-muted-foreground">{advanced ? "收起 ▲" : "展开 ▼"}</span>
                  </button>
                ) : (
                  <div className="text-xs font-medium">{g}</div>
                )}
                {!folded && (
                  <div className="mt-2 grid gap-3 sm:grid-cols-2">
                    {fields.map((f) => (
                      <FieldControl key={f.key} f={f} value={values[f.key] ?? ""} onChange={(v) => setValues((cur) => ({ ...cur, [f.key]: v }))} />
                    ))}
                  </div>
                )}
              </section>
            );
          })}
        </div>
        <div className="mt-4 space-y-2 border-t border-border pt-3">
          <label className="text-xs text-muted-foreground" htmlFor="manual-link">
            或粘贴节点链接自动回填
          </label>
          <input
            id="manual-link"
            className={`${input} font-mono text-xs`}
            placeholder="vless:// vmess:// trojan:// ss:// hysteria2:// …"
            value={link}
            onChange={(e) => setLink(e.target.value)}
          />
          {message && (
            <p className={`text-sm ${message.error ? "text-bad" : "text-accent"}`} data-testid="editor-message">
              {message.text}
            </p>
          )}
          <div className="flex flex-wrap gap-2">
            <Button variant="accent" disabled={busy} onClick={() => void save()}>
              保存出口
            </Button>
            <Button disabled={busy} onClick={() => void test()}>
              测试连通性
            </Button>
            <Button disabled={busy} onClick={() => void parse()}>
              从链接解析
            </Button>
          </div>
        </div>
      </Card>
    </div>
  );
}
