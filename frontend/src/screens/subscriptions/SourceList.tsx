import { Button, Card } from "../../kit/kit";
import { localDateTime } from "../../kit/format";
import type { SubSource } from "../../lib/host/commands.gen";
import { CHANNELS, PERIODS, labelOf } from "./logic";

/** The stored subscription sources, each with its last update and its refresh and removal. */
export function SourceList({
  sources,
  updating,
  onUpdate,
  onRemove,
}: {
  sources: SubSource[];
  /** The source being refreshed. */
  updating: string | undefined;
  onUpdate: (s: SubSource) => void;
  onRemove: (id: string) => void;
}) {
  return (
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
                <Button className="px-2.5 py-1 text-xs" disabled={updating === s.id} onClick={() => onUpdate(s)}>
                  {updating === s.id ? "更新中…" : "立即更新"}
                </Button>
                <Button className="px-2.5 py-1 text-xs" variant="danger" onClick={() => onRemove(s.id)}>
                  移除记录
                </Button>
              </div>
            </div>
          );
        })}
      </div>
    </Card>
  );
}
