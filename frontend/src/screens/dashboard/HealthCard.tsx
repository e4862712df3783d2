import { Card, CardHeader, ProgressBar } from "../../kit/kit";
import { jitterTone, latencyTone, lossTone, scoreTone, toneText, type Tone } from "../../kit/quality";
import { UNKNOWN_TIP } from "./logic";

export interface HealthValues {
  score?: number;
  latency?: number;
  jitter?: number;
  loss?: number;
  availability?: number;
  // The last test could not reach its target: nothing is known of the exit.
  unknown?: boolean;
}

function HealthRow({ label, value, bar, tone }: { label: string; value: string; bar: number; tone: Tone }) {
  return (
    <div className="grid grid-cols-[56px_1fr_64px] items-center gap-3 text-xs">
      <span className="text-muted-foreground">{label}</span>
      <ProgressBar value={Math.max(0, Math.min(100, bar))} tone={tone} delay={300} />
      <span className={`text-right font-mono ${toneText[tone]}`}>{value}</span>
    </div>
  );
}

export function HealthCard({ h }: { h: HealthValues }) {
  const known = (v: number | undefined): v is number => typeof v === "number";
  const untested = h.unknown ? "未知" : "待测";
  const avTone: Tone = !known(h.availability) ? "faint" : h.availability >= 99 ? "good" : h.availability >= 95 ? "warn" : "bad";
  return (
    <Card delay={260} className="flex-1">
      <CardHeader title="网络健康度 · HEALTH" />
      <div className="space-y-3.5 p-4" data-testid="health-card">
        <HealthRow label="健康度" value={known(h.score) ? String(h.score) : "待测"} bar={h.score ?? 0} tone={scoreTone(h.score ?? 0)} />
        <HealthRow
          label="延迟"
          value={known(h.latency) ? `${h.latency} ms` : "待测"}
          bar={known(h.latency) ? Math.max(8, 100 - h.latency / 3) : 8}
          tone={known(h.latency) ? latencyTone(h.latency) : "faint"}
        />
        <HealthRow
          label="抖动"
          value={known(h.jitter) ? `${h.jitter} ms` : "待测"}
          bar={known(h.jitter) ? Math.max(8, 100 - h.jitter * 10) : 8}
          tone={known(h.jitter) ? jitterTone(h.jitter) : "faint"}
        />
        <HealthRow
          label="丢包率"
          value={known(h.loss) ? `${h.loss}%` : untested}
          bar={known(h.loss) ? 100 - Math.min(100, h.loss) : 8}
          tone={known(h.loss) ? lossTone(h.loss) : "faint"}
        />
        <HealthRow
          label="可用率"
          value={known(h.availability) ? `${Math.round(h.availability)}%` : untested}
          bar={known(h.availability) ? h.availability : 8}
          tone={avTone}
        />
        {h.unknown && (
          <p className="text-[11px] text-muted-foreground" data-testid="health-unknown">
            {UNKNOWN_TIP}
          </p>
        )}
      </div>
    </Card>
  );
}
