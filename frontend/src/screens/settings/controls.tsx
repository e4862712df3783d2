import type { ReactNode } from "react";
import { Card, CardHeader, Switch } from "../../kit/kit";

export function Row({ title, text, children }: { title: ReactNode; text?: ReactNode; children?: ReactNode }) {
  return (
    <div className="flex items-center justify-between gap-4 border-b border-border/60 px-4 py-3 last:border-b-0">
      <div className="min-w-0">
        <div className="text-sm">{title}</div>
        {text != null && <div className="mt-0.5 text-xs text-muted-foreground">{text}</div>}
      </div>
      <div className="flex shrink-0 items-center gap-2">{children}</div>
    </div>
  );
}

export function ToggleRow({
  title,
  text,
  on,
  onChange,
  disabled,
}: {
  title: string;
  text?: ReactNode;
  on: boolean;
  onChange: (v: boolean) => void;
  disabled?: boolean;
}) {
  return (
    <Row title={title} text={text}>
      <Switch on={on} onChange={onChange} disabled={disabled} label={title} />
    </Row>
  );
}

export function ValueRow({ title, text, value }: { title: ReactNode; text?: ReactNode; value: ReactNode }) {
  return (
    <Row title={title} text={text}>
      <span className="rounded-md border border-border bg-raised px-2 py-1 font-mono text-xs">{value}</span>
    </Row>
  );
}

export function StatusText({ text, tone = "accent", testId }: { text: string; tone?: "accent" | "bad" | "good" | "warn"; testId?: string }) {
  if (!text) return null;
  const look = { accent: "text-accent", bad: "text-bad", good: "text-good", warn: "text-warn-text" }[tone];
  return (
    <span className={`truncate text-xs ${look}`} data-testid={testId} role="status">
      {text}
    </span>
  );
}

export function LoadingCard({ text }: { text: string }) {
  return (
    <Card>
      <div className="p-6 text-sm text-muted-foreground">{text}</div>
    </Card>
  );
}

export function SettingsCard({
  title,
  hint,
  status,
  statusId,
  children,
}: {
  title: ReactNode;
  hint?: ReactNode;
  status?: string;
  statusId?: string;
  children?: ReactNode;
}) {
  return (
    <Card>
      <CardHeader title={title} hint={hint} action={<StatusText text={status ?? ""} testId={statusId} />} />
      <div>{children}</div>
    </Card>
  );
}

export const inputClass =
  "rounded-[var(--radius)] border border-border bg-background px-3 py-1.5 text-sm outline-none focus:border-accent disabled:opacity-50";

export function Box({ tone, title, children }: { tone: "accent" | "bad" | "warn"; title: ReactNode; children?: ReactNode }) {
  const look = { accent: "border-accent/40 bg-accent/5", bad: "border-bad/40 bg-bad/5", warn: "border-warn/40 bg-warn/5" }[tone];
  const head = { accent: "text-accent", bad: "text-bad", warn: "text-warn-text" }[tone];
  return (
    <div className={`rounded-[var(--radius)] border p-3 text-xs leading-relaxed ${look}`}>
      <div className={`mb-1 font-medium ${head}`}>{title}</div>
      {children}
    </div>
  );
}

export function Field({ label, children }: { label: string; children: ReactNode }) {
  return (
    <label className="grid gap-1 text-xs text-muted-foreground">
      {label}
      {children}
    </label>
  );
}
