import { useHostQuery } from "../../lib/host/query";
import { Card, CardHeader, SectionLabel, ToneDot } from "../../kit/kit";
import { chartBars, formatBytes, formatMbps } from "./logic";

// The traffic poll lives in the card: its answer changes every second, and only the card shows it, so
// the rest of the dashboard is not drawn again each second.
export function TrafficCard({ connected, polling }: { connected: boolean; polling: boolean }) {
  const { data: traffic } = useHostQuery(["traffic", "dashboard"], (api) => api.getTraffic(), {
    enabled: polling,
    refetchInterval: polling ? 1000 : false,
  });
  const live = connected && !!traffic?.hasData;
  const bars = chartBars(traffic?.chart);
  const idleMs = connected && traffic?.hasData ? traffic.idleMs : null;
  const idle = typeof idleMs === "number" && idleMs > 2000;
  return (
    <Card delay={200} className="flex-1">
      <CardHeader
        title="实时流量 · TRAFFIC"
        action={
          <div className="flex items-center gap-3 text-[11px] text-muted-foreground">
            <span className="flex items-center gap-1.5">
              <ToneDot tone="accent" />
              下载
            </span>
            <span className="flex items-center gap-1.5">
              <ToneDot tone="good" />
              上传
            </span>
          </div>
        }
      />
      <div className="p-4">
        <div className="grid grid-cols-2 gap-4">
          <div>
            <SectionLabel>实时下载</SectionLabel>
            <div className="mt-1 font-mono text-lg font-semibold tabular-nums" data-testid="download-speed">
              {live ? formatMbps(traffic?.downloadSpeed) : "0"} Mbps ↓
            </div>
          </div>
          <div>
            <SectionLabel>实时上传</SectionLabel>
            <div className="mt-1 font-mono text-lg font-semibold tabular-nums" data-testid="upload-speed">
              {live ? formatMbps(traffic?.uploadSpeed) : "0"} Mbps ↑
            </div>
          </div>
        </div>
        <div className="mt-4 flex h-24 items-end gap-1" data-testid="traffic-chart">
          {bars.map((b, i) => (
            <div key={i} className="flex h-full flex-1 flex-col justify-end" style={{ opacity: b.active ? 0.95 : 0.7 }}>
              <div
                className="bg-accent"
                style={{
                  height: b.down,
                  borderTopLeftRadius: b.topRounded === "down" ? 8 : 0,
                  borderTopRightRadius: b.topRounded === "down" ? 8 : 0,
                  transition: "height 700ms",
                }}
              />
              <div
                className="bg-good"
                style={{
                  height: b.up,
                  borderTopLeftRadius: b.topRounded === "up" ? 8 : 0,
                  borderTopRightRadius: b.topRounded === "up" ? 8 : 0,
                  transition: "height 700ms",
                }}
              />
            </div>
          ))}
        </div>
        <div className="mt-1 flex justify-between font-mono text-[10px] text-faint">
          <span>更早</span>
          <span>现在</span>
        </div>
        <div className="mt-3 flex justify-between border-t border-border pt-3 font-mono text-[11px] text-muted-foreground">
          <span data-testid="traffic-totals">
            累计 下载 {formatBytes(traffic?.downloadTotal)} · 上传 {formatBytes(traffic?.uploadTotal)}
          </span>
          {idle && <span>空闲 {Math.round(idleMs / 1000)}s</span>}
        </div>
      </div>
    </Card>
  );
}
