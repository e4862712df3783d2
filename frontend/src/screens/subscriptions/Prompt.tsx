import { useState } from "react";
import { Button, SectionLabel } from "../../kit/kit";

/** The "routing information found" panel: two answers and a box that makes the answer stick. */
export function TemplatePrompt({
  text,
  primary,
  secondary,
  onPrimary,
  onSecondary,
  onClose,
}: {
  text: string;
  primary: string;
  secondary: string;
  onPrimary: (dontAsk: boolean) => void;
  onSecondary: (dontAsk: boolean) => void;
  onClose: () => void;
}) {
  const [box, setBox] = useState(false);
  return (
    <div
      className="fixed inset-0 z-50 flex items-start justify-center bg-black/50 pt-[20vh]"
      data-testid="strategy-prompt"
      onMouseDown={(e) => {
        if (e.target === e.currentTarget) onClose();
      }}
    >
      <div role="dialog" aria-modal="true" className="dialog-enter w-[calc(100%-2rem)] max-w-[440px] rounded-2xl border border-border bg-popover p-5 shadow-panel">
        <SectionLabel>检测到策略信息</SectionLabel>
        <p className="mt-2 text-sm leading-relaxed">{text}</p>
        <div className="mt-4 flex flex-wrap gap-2">
          <Button variant="accent" onClick={() => onPrimary(box)}>
            {primary}
          </Button>
          <Button onClick={() => onSecondary(box)}>{secondary}</Button>
        </div>
        <label className="mt-3 flex items-center gap-2 text-xs text-muted-foreground">
          <input type="checkbox" checked={box} onChange={(e) => setBox(e.target.checked)} />
          不再提示（可在设置中恢复）
        </label>
      </div>
    </div>
  );
}
