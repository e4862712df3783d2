import { Card, ConnectButton, SectionLabel, StatTile } from "../../kit/kit";
import { NodeName } from "../../kit/node-name";
import { latencyTone, toneBg, toneText, type Tone } from "../../kit/quality";
import type { NetTests } from "../../kit/net-test";
import { formatBytes, groupTraffic, kindLabel, protocolText, statusLook, testEntry, type ConnRef, type DashNode, type DashState, type ExitGroup } from "./logic";

function HealthRing({ score }: { score: number | undefined }) {
  const r = 42;
  const c = 2 * Math.PI * r;
  const pct = score ?? 0;
  return (
    <div className="relative size-24 shrink-0">
      <svg viewBox="0 0 96 96" className="size-24 -rotate-90">
        <circle cx="48" cy="48" r={r} fill="none" stroke="var(--border)" strokeWidth="6" />
        {pct > 0 && <circle
          cx="48"
          cy="48"
          r={r}
          fill="none"
          stroke="var(--good)"
          strokeWidth="6"
          strokeLinecap="round"
          strokeDasharray={`${(pct / 100) * c} ${c}`}
          style={{ transition: "stroke-dasharray .7s" }}
        />}
      </svg>
      <div className="absolute inset-0 grid place-items-center text-center">
        <div>
          <div className="font-mono text-xl font-semibold" data-testid="health-score">
            {score ?? "—"}
          </div>
          <div className="label-mono">健康</div>
        </div>
      </div>
    </div>
  );
}

interface ConnectionCardProps {
  dash: DashState;
  shownConnected: boolean;
  busy: boolean;
  onToggle: () => void;
  groups: ExitGroup[];
  group: ExitGroup | undefined;
  /** The exit a group uses: the kernel's pick once known, else its own first member. */
  exitOf: (g: ExitGroup) => DashNode | undefined;
  onPickGroup: (g: ExitGroup) => void;
  tests: NetTests;
  conns: ConnRef[];
  current: DashNode | undefined;
  dead: boolean;
  score: number | undefined;
  latency: number | undefined;
  connCount: number;
}

/** The connection: the button and its state, the exit groups (or the one node), and the exit in use. */
export function ConnectionCard({
  dash,
  shownConnected,
  busy,
  onToggle,
  groups,
  group,
  exitOf,
  onPickGroup,
  tests,
  conns,
  current,
  dead,
  score,
  latency,
  connCount,
}: ConnectionCardProps) {
  const look = statusLook(dash.connectionState, shownConnected, busy);
  const stateTone: Tone =
    dash.connectionState === "connected" || shownConnected
      ? "good"
      : dash.connectionState === "connecting"
        ? "accent"
        : dash.connectionState === "disconnecting"
          ? "warn"
          : dash.connectionState === "failed"
            ? "bad"
            : "faint";
  const running = busy || shownConnected || dash.connectionState === "connecting";
  const nodeTest = testEntry(tests, dash.node, true);
  return (
    <Card delay={120}>
      <div className="flex flex-col gap-5 p-5 lg:flex-row lg:items-center">
        <div className="flex flex-col items-center gap-2">
          <ConnectButton size="lg" running={running} onToggle={onToggle} />
          <span className={`font-mono text-[11px] ${toneText[look.tone]}`} data-testid="connect-status">
            {look.text}
          </span>
        </div>
        <div className="min-w-0 flex-1">
          <SectionLabel>当前连接 · Connection</SectionLabel>
          <div className="mt-1.5 flex items-center gap-2">
            <span className={`size-2 rounded-full ${toneBg[stateTone]}`} />
            <span className="text-lg font-semibold">{look.text}</span>
            {groups.length > 0 && (
              <span className="rounded-md border border-border px-1.5 py-0.5 font-mono text-[10px] text-muted-foreground">
                {groups.length} 个出口
              </span>
            )}
          </div>
          <div className="mt-3">
            {groups.length > 0 ? (
              <div className="flex flex-col gap-1.5">
                {groups.map((g) => {
                  const gn = exitOf(g);
                  const t = testEntry(tests, gn, false);
                  const tr = groupTraffic(conns, g.name);
                  const sel = g === group;
                  return (
                    <button
                      key={g.id}
                      type="button"
                      data-testid="exit-group"
                      onClick={() => onPickGroup(g)}
                      className={`flex flex-wrap items-center gap-2 rounded-lg border px-3 py-2 text-left text-xs ${sel ? "border-accent bg-accent/10" : "border-border hover:bg-raised"}`}
                    >
                      <span className="font-medium">{g.name}</span>
                      <span className="text-muted-foreground">({g.nodeCount}出口)</span>
                      <span className="text-faint">· {kindLabel(g.kind)}</span>
                      <span className="ml-auto flex items-center gap-2">
                        {gn ? (
                          <span className="text-good">
                            已选中 <NodeName name={String(gn.name ?? "")} />
                          </span>
                        ) : (
                          <span className="text-faint">未选择</span>
                        )}
                        {typeof t?.latency === "number" && (
                          <span className={`font-mono ${toneText[latencyTone(t.latency)]}`}>{t.latency}ms</span>
                        )}
                        {tr.up + tr.down > 0 && (
                          <span className="font-mono text-muted-foreground">
                            ↑{formatBytes(tr.up)} ↓{formatBytes(tr.down)}
                          </span>
                        )}
                      </span>
                    </button>
                  );
                })}
              </div>
            ) : dash.node ? (
              <div>
                <NodeName name={String(dash.node.name ?? "")} className="text-base font-medium" />
                <div className="mt-1 font-mono text-[11px] text-muted-foreground">
                  {protocolText(dash.node)} · TCP ·{" "}
                  {typeof nodeTest?.latency === "number" ? (
                    <span className={toneText[latencyTone(nodeTest.latency)]}>{nodeTest.latency} ms</span>
                  ) : (
                    "— ms"
                  )}
                </div>
              </div>
            ) : (
              <p className="text-sm text-muted-foreground">还没有可用的出口节点。请先在「订阅」中导入配置并选中一个节点再连接。</p>
            )}
          </div>
        </div>
        {dead && (
          <div role="alert" data-testid="dead-exit" className="rounded-lg border border-bad/50 bg-bad/10 px-3 py-2 text-xs text-bad lg:max-w-[220px]">
            当前出口「{String(current?.name ?? "")}」测速不通，流量可能无法经它转发，请换一个出口。
          </div>
        )}
        {current && (
          <div className="flex items-center gap-5">
            <div className="min-w-0">
              <SectionLabel>{group?.name ?? "当前出口"}</SectionLabel>
              <NodeName name={String(current.name ?? "")} className="mt-1 block max-w-[180px] truncate text-sm font-medium" />
            </div>
            <HealthRing score={score} />
            <div className="flex flex-col gap-3">
              <StatTile
                label="延迟"
                value={latency ?? "—"}
                unit="ms"
                tone={typeof latency === "number" && latency < 100 ? "good" : undefined}
              />
              <StatTile label="连接数" value={connCount} tone="accent" />
            </div>
          </div>
        )}
      </div>
    </Card>
  );
}
