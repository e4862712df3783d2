import { useRef } from "react";
import { Button, Card, SectionLabel } from "../../kit/kit";
import { CHANNELS, PERIODS, labelOf } from "./logic";

export const MODES = [
  { label: "远程订阅", tip: "自动识别 Clash / Sing-box / V2Ray / 节点链接" },
  { label: "本地文件", tip: "从磁盘导入 YAML / JSON / TXT" },
  { label: "手动添加", tip: "按协议手动填写节点参数" },
] as const;
export type Mode = (typeof MODES)[number]["label"];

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

export interface ImportFormProps {
  mode: Mode;
  onMode: (m: Mode) => void;
  name: string;
  onName: (v: string) => void;
  url: string;
  onUrl: (v: string) => void;
  config: string;
  onConfig: (v: string) => void;
  period: string;
  onPeriod: (v: string) => void;
  channel: string;
  onChannel: (v: string) => void;
  /** The nodes the list holds. */
  count: number;
  busy: boolean;
  message: string;
  onStart: () => void;
  onPaste: () => void;
  onFile: (f: File | undefined) => void;
}

/** The add form: a subscription address, a file or pasted text, with how the source is kept up to date. */
export function ImportForm(props: ImportFormProps) {
  const { mode, onMode, name, onName, url, onUrl, config, onConfig, period, onPeriod, channel, onChannel, count, busy, message } = props;
  const { onStart, onPaste, onFile } = props;
  const fileInput = useRef<HTMLInputElement>(null);
  return (
    <Card className="space-y-3 p-5">
      <SectionLabel>添加配置</SectionLabel>
      <div className="flex flex-wrap gap-2">
        {MODES.map((m) => (
          <Button key={m.label} title={m.tip} variant={m.label === mode ? "accent" : "ghost"} className="px-3 py-1.5 text-xs" onClick={() => onMode(m.label)}>
            {m.label}
          </Button>
        ))}
      </div>
      <input
        className="w-full rounded-lg border border-border bg-raised px-3 py-2 text-sm"
        placeholder="命名（可选，用于在订阅源管理中区分）"
        value={name}
        onChange={(e) => onName(e.target.value)}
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
              onFile(e.target.files?.[0]);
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
          onChange={(e) => onUrl(e.target.value)}
        />
      )}
      <textarea
        className="min-h-24 w-full rounded-lg border border-border bg-raised px-3 py-2 font-mono text-xs"
        placeholder="粘贴完整配置文本、批量节点链接（ss:// vmess://...）"
        value={config}
        onChange={(e) => onConfig(e.target.value)}
      />
      <div className="space-y-3 rounded-lg border border-border p-3">
        <OptionRow title="自动更新" list={PERIODS} value={period} onChange={onPeriod} />
        <OptionRow title="更新通道" list={CHANNELS} value={channel} onChange={onChannel} />
        <div className="flex justify-between text-xs">
          <span className="text-muted-foreground">导入后</span>
          <span>生成迁移报告</span>
        </div>
      </div>
      <div className="flex gap-2">
        <Button variant="accent" disabled={busy} onClick={onStart}>
          {busy ? "导入中…" : "开始导入"}
        </Button>
        <Button onClick={onPaste}>从剪贴板粘贴</Button>
      </div>
      {message !== "" && (
        <p className="text-sm text-accent-soft" data-testid="import-message">
          {message}
        </p>
      )}
    </Card>
  );
}
