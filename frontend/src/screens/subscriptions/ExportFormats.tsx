import { hostApi } from "../../lib/host/api";
import { errorText } from "../../lib/host/errors";
import { Card, SectionLabel } from "../../kit/kit";
import { utcDay } from "../../kit/format";
import { saveText } from "../../lib/files";
import type { ShareFrame } from "./ShareLinks";

export const EXPORT_FORMATS = [
  { key: "base64", label: "当前订阅 · Base64", hint: "V2Ray 通用" },
  { key: "clash", label: "Clash YAML", hint: "含流策略组与流分类" },
  { key: "singbox", label: "Sing-box JSON", hint: "1.9 格式" },
  { key: "uri", label: "URI 列表", hint: "明文链接" },
] as const;

/** The node list saved as a file in one of the formats other clients read. */
export function ExportFormats({ count, frame }: { count: number; frame: ShareFrame }) {
  const { busy, setBusy, setMessage } = frame;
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

  return (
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
            {f.hint} · {count} 节点
          </span>
        </button>
      ))}
    </Card>
  );
}
