// Small pieces every tab of the rules screen draws with.
import type { ReactNode } from "react";
import { toneText, type Tone } from "../../kit/quality";
import { cn } from "../../kit/cn";

export function Badge({ tone = "faint", children, title }: { tone?: Tone; children?: ReactNode; title?: string }) {
  return (
    <span
      title={title}
      className={`inline-flex items-center whitespace-nowrap rounded-[4px] border border-current/30 px-1.5 py-px font-mono text-[10px] ${toneText[tone]}`}
    >
      {children}
    </span>
  );
}

export function FilterChips<T extends string>({ options, value, onChange }: { options: readonly T[]; value: T; onChange: (v: T) => void }) {
  return (
    <div className="flex flex-wrap gap-1">
      {options.map((o) => (
        <button
          key={o}
          type="button"
          aria-pressed={o === value}
          onClick={() => onChange(o)}
          className={`rounded-[4px] border px-2 py-0.5 font-mono text-[11px] ${o === value ? "border-accent bg-accent/10 text-accent" : "border-border text-muted-foreground hover:border-accent"}`}
        >
          {o}
        </button>
      ))}
    </div>
  );
}

export function SectionHead({ title, hint, children }: { title: ReactNode; hint?: ReactNode; children?: ReactNode }) {
  return (
    <div className="flex flex-wrap items-center justify-between gap-3">
      <div className="flex min-w-0 items-baseline gap-2">
        <h2 className="text-base font-semibold">{title}</h2>
        {hint != null && <span className="font-mono text-[11px] text-faint" data-testid="section-hint">{hint}</span>}
      </div>
      <div className="flex flex-wrap items-center gap-2">{children}</div>
    </div>
  );
}

export function Explain({ children }: { children?: ReactNode }) {
  return <div className="rounded-lg border border-border bg-raised/40 p-3 text-xs leading-relaxed text-muted-foreground">{children}</div>;
}

export function Message({ text, tone = "accent", testId = "tab-message" }: { text: string; tone?: Tone; testId?: string }) {
  if (!text) return null;
  return (
    <p className={`mt-2 text-xs ${toneText[tone]}`} data-testid={testId} role="status">
      {text}
    </p>
  );
}

export function SmallButton({
  children,
  onClick,
  disabled,
  tone,
  title,
  className,
}: {
  children?: ReactNode;
  onClick?: () => void;
  disabled?: boolean;
  tone?: "accent" | "bad";
  title?: string;
  className?: string;
}) {
  const look = tone === "accent" ? "border-accent text-accent" : tone === "bad" ? "border-bad/60 text-bad" : "border-border text-muted-foreground";
  return (
    <button
      type="button"
      title={title}
      aria-label={title}
      disabled={disabled}
      onClick={(e) => {
        e.stopPropagation();
        onClick?.();
      }}
      className={cn(`rounded-md border px-2 py-0.5 text-[11px] hover:bg-raised disabled:opacity-40 ${look}`, className)}
    >
      {children}
    </button>
  );
}

export const inputClass =
  "w-full rounded-md border border-border bg-surface px-2.5 py-1.5 text-sm outline-none focus:border-accent disabled:opacity-50";

export const pad2 = (n: number) => String(n).padStart(2, "0");

/** Side panel beside a list in large windows, below it otherwise. */
export function SplitLayout({ open, list, panel }: { open: boolean; list: ReactNode; panel: ReactNode }) {
  return (
    <div className={open ? "grid gap-3 lg:grid-cols-5" : ""}>
      <div className={open ? "min-w-0 lg:col-span-3" : ""}>{list}</div>
      {open && <div className="min-w-0 lg:col-span-2">{panel}</div>}
    </div>
  );
}

/** A detail card's two actions: edit and delete. */
export function EditDeleteButtons({ onEdit, onDelete }: { onEdit: () => void; onDelete: () => void }) {
  return (
    <div className="mt-3 flex gap-2">
      <SmallButton tone="accent" onClick={onEdit}>
        编辑
      </SmallButton>
      <SmallButton tone="bad" onClick={onDelete}>
        删除
      </SmallButton>
    </div>
  );
}

/** A list row that opens its item's detail when clicked, marked while it is the one shown. */
export function PickRow({ testId, picked, onPick, children }: { testId: string; picked: boolean; onPick: () => void; children?: ReactNode }) {
  return (
    <tr
      data-testid={testId}
      className={`cursor-pointer border-t border-border hover:bg-raised/50 ${picked ? "bg-accent/5" : ""}`}
      onClick={onPick}
    >
      {children}
    </tr>
  );
}
