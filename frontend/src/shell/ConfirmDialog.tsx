import { useEffect, type ReactNode } from "react";
import { TriangleAlert } from "lucide-react";

export interface ConfirmDialogProps {
  open: boolean;
  title: ReactNode;
  description?: ReactNode;
  note?: ReactNode;
  confirmLabel?: ReactNode;
  cancelLabel?: ReactNode;
  secondaryLabel?: ReactNode;
  onSecondary?: () => void;
  actionLabel?: ReactNode;
  tone?: "danger" | "accent";
  onConfirm: () => void;
  onCancel: () => void;
}

export function ConfirmDialog({
  open,
  title,
  description,
  note = "此操作不可撤销",
  confirmLabel = "确认删除",
  cancelLabel = "取消",
  secondaryLabel,
  onSecondary,
  actionLabel = "ACTION · CONFIRM",
  tone = "danger",
  onConfirm,
  onCancel,
}: ConfirmDialogProps) {
  useEffect(() => {
    if (!open) return;
    const onKey = (e: KeyboardEvent) => {
      if (e.key === "Escape") onCancel();
    };
    window.addEventListener("keydown", onKey);
    return () => window.removeEventListener("keydown", onKey);
  }, [open, onCancel]);
  if (!open) return null;
  const secondary = secondaryLabel != null && onSecondary ? true : false;
  const toneText = tone === "accent" ? "text-accent" : "text-bad";
  const toneBg = tone === "accent" ? "bg-accent" : "bg-bad";
  const confirmLook =
    tone === "accent" ? "border-accent bg-accent text-accent-foreground" : "border-bad bg-bad text-white";
  return (
    <div
      className="fixed inset-0 z-50 flex items-start justify-center bg-black/40 pt-[22vh] backdrop-blur-[2px]"
      onMouseDown={(e) => {
        if (e.target === e.currentTarget) onCancel();
      }}
    >
      <div
        role="alertdialog"
        aria-modal="true"
        aria-label={typeof title === "string" ? title : undefined}
        className="dialog-enter w-[calc(100%-2rem)] max-w-[360px] rounded-2xl border border-border bg-popover text-popover-foreground shadow-panel"
      >
        <div className="px-5 pt-5">
          <div className={`grid size-9 place-items-center rounded-full ${tone === "accent" ? "bg-accent/15" : "bg-bad/15"} ${toneText}`}>
            <TriangleAlert size={18} />
          </div>
          <h2 className="mt-3 text-base font-semibold">{title}</h2>
          {description != null && <div className="mt-1.5 text-sm leading-relaxed text-muted-foreground">{description}</div>}
          {note != null && <p className="mt-3 text-[10px] uppercase tracking-wider text-faint">{note}</p>}
        </div>
        <div className={`grid gap-2 px-5 pt-4 ${secondary ? "grid-cols-3" : "grid-cols-2"}`}>
          <button type="button" onClick={onCancel} className="rounded-lg border border-border bg-raised px-2 py-2 text-sm">
            {cancelLabel}
          </button>
          {secondary && (
            <button type="button" onClick={onSecondary} className="rounded-lg border border-border bg-raised px-2 py-2 text-sm">
              {secondaryLabel}
            </button>
          )}
          <button type="button" onClick={onConfirm} className={`rounded-lg border px-2 py-2 text-sm font-medium ${confirmLook}`}>
            {confirmLabel}
          </button>
        </div>
        <div className="mt-4 flex items-center justify-between border-t border-border px-5 py-2.5">
          <span className="font-mono text-[10px] text-faint">{actionLabel}</span>
          <span className="flex gap-1">
            <span className="size-1.5 rounded-full bg-border" />
            <span className="size-1.5 rounded-full bg-border" />
            <span className={`size-1.5 rounded-full ${toneBg}`} />
          </span>
        </div>
      </div>
    </div>
  );
}
