import { useEffect, useState } from "react";
import { Button, SectionLabel } from "../../kit/kit";
import { NodeName } from "../../kit/node-name";
import { EXIT_MODES, allMode, editorFrom, modeInfo, needsNode, normalizeExitMode, type EditorState, type NetState, type Pool, type Source } from "./logic";

const SOURCES: [Source, string][] = [
  ["all", "全部订阅"],
  ["direct", "直连"],
  ["block", "拦截"],
  ["preset", "出口池"],
  ["nodes", "出口"],
];

export function ModeButtons({ modes, value, disabled, onPick }: { modes: readonly string[]; value: string; disabled: boolean; onPick: (m: string) => void }) {
  return (
    <div className="flex flex-wrap gap-1">
      {modes.map((m) => (
        <button
          key={m}
          type="button"
          aria-pressed={value === m}
          disabled={disabled}
          onClick={() => onPick(m)}
          className={`rounded-md border px-2.5 py-1 text-xs disabled:opacity-50 ${value === m ? "border-accent bg-accent/10 text-accent" : "border-border text-muted-foreground"}`}
        >
          {modeInfo(m)?.label}
        </button>
      ))}
    </div>
  );
}

/** The default exit: where it comes from (all, direct, block, a pool, chosen nodes), its mode and node. */
export function DefaultEditor({
  net,
  presets,
  busy,
  onSave,
}: {
  net: NetState;
  presets: Pool[];
  busy: boolean;
  onSave: (ed: EditorState) => void;
}) {
  const [ed, setEd] = useState<EditorState>(() => editorFrom(net, presets));
  const presetId = net.settings.defaultPresetId;
  useEffect(() => setEd(editorFrom(net, presets)), [presetId]); // eslint-disable-line react-hooks/exhaustive-deps
  const set = (p: Partial<EditorState>) => setEd((x) => ({ ...x, ...p }));
  const custom = presets.find((p) => p.id === "preset_custom_default");
  const pick = (source: Source) => {
    const next: Partial<EditorState> = { source };
    if (source === "preset" && !ed.presetId && presets[0]) {
      next.presetId = presets[0].id;
      next.mode = normalizeExitMode(presets[0].mode) || "urltest";
      next.defaultNode = presets[0].selectedNodeId ?? "";
    }
    if (source === "nodes" && ed.nodeIds.length === 0 && custom) next.nodeIds = (custom.nodeIds ?? []).map(String);
    if (source === "all") Object.assign(next, allMode(net));
    set(next);
  };
  const chosenPreset = presets.find((p) => p.id === ed.presetId);
  const candidates =
    ed.source === "preset"
      ? net.nodes.filter((n) => (chosenPreset?.nodeIds ?? []).includes(n.id))
      : ed.source === "nodes"
        ? net.nodes.filter((n) => ed.nodeIds.includes(n.id))
        : net.nodes;
  const plain = ed.source === "direct" || ed.source === "block";
  const modes = ed.source === "all" ? EXIT_MODES.map((m) => m.key).filter((k) => k !== "selector") : EXIT_MODES.map((m) => m.key);
  return (
    <div className="space-y-3 text-xs" data-testid="default-editor">
      <div>
        <SectionLabel>默认出口</SectionLabel>
        <div className="mt-1 flex flex-wrap gap-1">
          {SOURCES.map(([k, label]) => (
            <button
              key={k}
              type="button"
              aria-pressed={ed.source === k}
              disabled={busy}
              onClick={() => pick(k)}
              className={`rounded-md border px-2.5 py-1 disabled:opacity-50 ${ed.source === k ? "border-accent bg-accent/10 text-accent" : "border-border text-muted-foreground"}`}
            >
              {label}
            </button>
          ))}
        </div>
      </div>
      {ed.source === "preset" && (
        <select
          aria-label="出口池"
          className="w-full rounded-md border border-border bg-surface px-2 py-1.5"
          value={ed.presetId ?? ""}
          onChange={(e) => {
            const p = presets.find((x) => x.id === e.target.value);
            set({ presetId: e.target.value, mode: normalizeExitMode(p?.mode) || "urltest", defaultNode: p?.selectedNodeId ?? "" });
          }}
        >
          {presets.length === 0 ? (
            <option value="">暂无可选出口池</option>
          ) : (
            <>
              {!chosenPreset && <option value={ed.presetId ?? ""}>{ed.presetId ?? ""}</option>}
              {presets.map((p) => (
                <option key={p.id} value={p.id}>
                  {p.name}
                </option>
              ))}
            </>
          )}
        </select>
      )}
      {ed.source === "nodes" && (
        <div className="max-h-[160px] overflow-y-auto rounded-md border border-border p-1" data-testid="node-checklist">
          {net.nodes.length === 0 ? (
            <p className="p-2 text-faint">暂无可选节点</p>
          ) : (
            net.nodes.map((n) => (
              <label key={n.id} className="flex items-center gap-2 px-1 py-0.5">
                <input
                  type="checkbox"
                  checked={ed.nodeIds.includes(n.id)}
                  onChange={() => set({ nodeIds: ed.nodeIds.includes(n.id) ? ed.nodeIds.filter((x) => x !== n.id) : [...ed.nodeIds, n.id] })}
                />
                <NodeName name={String(n.name)} />
              </label>
            ))
          )}
        </div>
      )}
      {!plain && (
        <div>
          <SectionLabel>出口选择策略</SectionLabel>
          <div className="mt-1">
            <ModeButtons modes={modes} value={ed.mode} disabled={busy} onPick={(m) => set({ mode: m })} />
          </div>
          <p className="mt-1 text-muted-foreground">{modeInfo(ed.mode)?.editor}</p>
        </div>
      )}
      {!plain && needsNode(ed.mode) && (
        <div>
          <SectionLabel>默认出口节点</SectionLabel>
          <select aria-label="默认出口节点" className="mt-1 w-full rounded-md border border-border bg-surface px-2 py-1.5" value={ed.defaultNode} onChange={(e) => set({ defaultNode: e.target.value })}>
            <option value="">默认第一个节点</option>
            {candidates.map((n) => (
              <option key={n.id} value={n.id}>
                {n.name}
              </option>
            ))}
          </select>
        </div>
      )}
      <Button variant="accent" disabled={busy || (ed.source === "preset" && !ed.presetId) || (ed.source === "nodes" && ed.nodeIds.length === 0)} onClick={() => onSave(ed)}>
        保存
      </Button>
    </div>
  );
}
