import { useState, type ReactNode } from "react";
import { cn } from "./cn";
import { toneBg, toneText, type Tone } from "./quality";

export function Card({ children, className, delay = 0 }: { children?: ReactNode; className?: string; delay?: number }) {
  return (
    <section
      className={cn("rise rounded-[calc(var(--radius)+4px)] border border-border bg-surface", className)}
      style={{ animationDelay: `${delay}ms` }}
    >
      {children}
    </section>
  );
}

export function CardHeader({ title, hint, action }: { title: ReactNode; hint?: ReactNode; action?: ReactNode }) {
  return (
    <div className="flex items-center justify-between gap-3 border-b border-border px-4 py-3">
      <div className="flex min-w-0 items-baseline gap-2">
        <h3 className="truncate text-sm font-medium">{title}</h3>
        {hint != null && <span className="truncate font-mono text-[11px] text-faint">{hint}</span>}
      </div>
      {action}
    </div>
  );
}

export function SectionLabel({ children, className }: { children?: ReactNode; className?: string }) {
  return <div className={cn("label-mono", className)}>{children}</div>;
}

export function ToneDot({ tone = "good", className }: { tone?: Tone; className?: string }) {
  return <span className={cn(`inline-block size-1.5 shrink-0 rounded-full ${toneBg[tone]}`, className)} />;
}

export function Chip({ children, active = false, tone = "faint" }: { children?: ReactNode; active?: boolean; tone?: Tone }) {
  const look = active ? "border-accent bg-accent/10 text-accent" : `border-border bg-surface/60 ${toneText[tone]}`;
  return (
    <span
      className={`inline-flex items-center rounded-[4px] border px-2 py-0.5 font-mono text-[10px] transition-transform hover:-translate-y-px ${look}`}
    >
      {children}
    </span>
  );
}

export function ProgressBar({ value, tone = "accent", delay = 400 }: { value: number; tone?: Tone; delay?: number }) {
  const w = Math.max(0, Math.min(100, Number.isFinite(value) ? value : 0));
  return (
    <div className="h-1 w-full overflow-hidden rounded-full bg-border" role="progressbar" aria-valuenow={w}>
      <div
        className={`settle h-full rounded-full opacity-80 ${toneBg[tone]}`}
        style={{ width: `${w}%`, animationDelay: `${delay}ms` }}
      />
    </div>
  );
}

export function StatTile({ label, value, unit, tone }: { label: ReactNode; value: ReactNode; unit?: ReactNode; tone?: Tone }) {
  return (
    <div>
      <SectionLabel>{label}</SectionLabel>
      <div className="mt-1 flex items-baseline gap-1">
        <span className={`font-mono text-[20px] font-semibold tabular-nums ${tone ? toneText[tone] : "text-foreground"}`}>
          {value}
        </span>
        {unit != null && <span className="text-xs text-muted-foreground">{unit}</span>}
      </div>
    </div>
  );
}

const CONNECT_SIZES = {
  lg: { outer: 96, inner: 64, glyph: "text-xl" },
  md: { outer: 64, inner: 44, glyph: "text-base" },
  sm: { outer: 48, inner: 32, glyph: "text-xs" },
} as const;

export function ConnectButton({
  size = "lg",
  running = false,
  onToggle,
}: {
  size?: string;
  running?: boolean;
  onToggle?: () => Promise<unknown> | unknown;
}) {
  const [pending, setPending] = useState(false);
  const s = size === "lg" ? CONNECT_SIZES.lg : size === "md" ? CONNECT_SIZES.md : CONNECT_SIZES.sm;
  const press = async () => {
    if (pending || !onToggle) return;
    setPending(true);
    try {
      await onToggle();
    } catch {
      // The owner reports failures.
    } finally {
      setPending(false);
    }
  };
  return (
    <button
      type="button"
      aria-label="连接开关"
      data-running={running ? "true" : "false"}
      disabled={pending || !onToggle}
      onClick={press}
      className="group relative grid shrink-0 place-items-center rounded-full transition-transform active:scale-95 disabled:cursor-default"
      style={{ width: s.outer, height: s.outer }}
    >
      <span className="absolute inset-0 rounded-full border-2 border-border transition-shadow group-hover:shadow-[0_0_24px_-4px_var(--accent)]" />
      <span
        className={`absolute inset-0 rounded-full border-2 border-transparent border-t-accent border-r-accent ${running ? "sweep" : ""}`}
      />
      <span
        className={`relative grid place-items-center rounded-full bg-raised text-foreground ${s.glyph}`}
        style={{ width: s.inner, height: s.inner }}
      >
        {running ? "■" : "▶"}
      </span>
    </button>
  );
}

export interface Tab {
  key: string;
  label: ReactNode;
  content: ReactNode;
}

/** An on/off switch; `tone` "good" for one that opens something to others (green when on). */
export function Switch({
  on,
  onChange,
  disabled = false,
  label,
  tone = "accent",
}: {
  on: boolean;
  onChange: (v: boolean) => void;
  disabled?: boolean;
  label?: string;
  tone?: "accent" | "good";
}) {
  const track = tone === "good" ? (on ? "border-good bg-good" : "border-border bg-border") : on ? "border-accent bg-accent" : "border-border bg-raised";
  return (
    <button
      type="button"
      role="switch"
      aria-checked={on}
      aria-label={label}
      disabled={disabled}
      onClick={() => onChange(!on)}
      className={`relative h-5 w-9 shrink-0 rounded-full border transition-colors disabled:opacity-50 ${track}`}
    >
      <span
        className={`absolute top-0.5 size-3.5 rounded-full bg-white shadow transition-[left] ${on ? "left-[18px]" : "left-0.5"}`}
      />
    </button>
  );
}

/** A list table: its column heads (shown from medium widths up) and the rows it is given. */
export function HeadedTable({ heads, className, children }: { heads: readonly string[]; className?: string; children?: ReactNode }) {
  return (
    <table className={cn("w-full text-left text-xs", className)}>
      <thead className="hidden text-faint md:table-header-group">
        <tr>
          {heads.map((h) => (
            <th key={h} className="px-2 py-1.5 font-normal">
              {h}
            </th>
          ))}
        </tr>
      </thead>
      <tbody>{children}</tbody>
    </table>
  );
}

export function TabBar({
  tabs,
  className,
  value,
  onChange,
}: {
  tabs: readonly Tab[];
  className?: string;
  value?: string;
  onChange?: (key: string) => void;
}) {
  const [own, setOwn] = useState(tabs[0]?.key);
  const selectedKey = value !== undefined ? value : own;
  const selected = tabs.find((t) => t.key === selectedKey) ?? tabs[0];
  return (
    <div className={className}>
      <div className="flex flex-wrap gap-1" role="tablist">
        {tabs.map((t) => {
          const on = t === selected;
          return (
            <button
              key={t.key}
              type="button"
              role="tab"
              aria-selected={on}
              onClick={() => (value !== undefined ? onChange?.(t.key) : setOwn(t.key))}
              className={`rounded-lg px-3 py-1.5 text-xs ${on ? "bg-raised text-foreground ring-1 ring-accent" : "text-muted-foreground hover:bg-raised"}`}
            >
              {t.label}
            </button>
          );
        })}
      </div>
      {selected && (
        <div key={selected.key} className="rise mt-3">
          {selected.content}
        </div>
      )}
    </div>
  );
}

export function SegmentedSelector({
  options,
  value,
  onChange,
  disabledOptions = [],
}: {
  options: readonly string[];
  value: string;
  onChange: (v: string) => void;
  disabledOptions?: readonly string[];
}) {
  return (
    <div className="inline-flex gap-1 rounded-lg border border-border p-0.5">
      {options.map((o) => {
        const off = disabledOptions.includes(o);
        const on = o === value;
        return (
          <button
            key={o}
            type="button"
            aria-pressed={on}
            aria-disabled={off}
            onClick={() => !off && o !== value && onChange(o)}
            className={`rounded-md px-2.5 py-1 text-xs ${on ? "bg-raised ring-1 ring-border" : "text-muted-foreground"} ${off ? "cursor-not-allowed opacity-40" : ""}`}
          >
            {o}
          </button>
        );
      })}
    </div>
  );
}

const BUTTON_VARIANTS = {
  ghost: "border-border bg-raised hover:border-accent",
  accent: "border-accent bg-accent/10 text-accent",
  danger: "border-bad bg-bad/10 text-bad",
} as const;

export function Button({
  children,
  variant = "ghost",
  onClick,
  disabled = false,
  className,
  title,
  type = "button",
}: {
  children?: ReactNode;
  variant?: "ghost" | "accent" | "danger";
  onClick?: () => void;
  disabled?: boolean;
  className?: string;
  title?: string;
  type?: "button" | "submit";
}) {
  return (
    <button
      type={type}
      title={title}
      disabled={disabled}
      onClick={onClick}
      className={cn(
        `rounded-[var(--radius)] border px-4 py-2 text-sm font-medium transition-transform hover:-translate-y-px active:scale-95 disabled:opacity-50 ${BUTTON_VARIANTS[variant] ?? BUTTON_VARIANTS.ghost}`,
        className,
      )}
    >
      {children}
    </button>
  );
}
