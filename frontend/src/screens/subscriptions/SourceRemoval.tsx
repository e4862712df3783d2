import { ConfirmDialog } from "../../shell/ConfirmDialog";

export type Removal = { kind: "source"; id: string } | { kind: "cascade"; id: string; nodeCount: number; templateNames: string[] };
export interface Cascade {
  nodes: boolean;
  templates: boolean;
}

/** Asking before a source goes: first whether to remove it, then what of its nodes and templates goes with it. */
export function SourceRemoval({
  removal,
  cascade,
  onCascade,
  onConfirmSource,
  onRemove,
  onCancel,
}: {
  removal: Removal | undefined;
  cascade: Cascade;
  onCascade: (c: Cascade) => void;
  onConfirmSource: (id: string) => void;
  onRemove: (id: string, deleteTemplate: boolean, deleteNodes: boolean, note: boolean) => void;
  onCancel: () => void;
}) {
  return (
    <>
      <ConfirmDialog
        open={removal?.kind === "source"}
        title="删除订阅源记录"
        description="确定删除该订阅源记录吗？如有关联的导入节点或路由模板，下一步可选择一并清理。"
        actionLabel="ACTION · REMOVE_SOURCE"
        onConfirm={() => removal && onConfirmSource(removal.id)}
        onCancel={onCancel}
      />
      {removal?.kind === "cascade" && (
        <ConfirmDialog
          open
          title="删除订阅源及关联数据"
          description={
            <div className="space-y-2">
              <p>该订阅存在关联数据，勾选要一并删除的范围（推荐全选，未勾选的保留）：</p>
              {removal.nodeCount > 0 && (
                <label className="flex items-center gap-2">
                  <input type="checkbox" checked={cascade.nodes} onChange={(e) => onCascade({ ...cascade, nodes: e.target.checked })} />
                  导入的节点 {removal.nodeCount} 个
                </label>
              )}
              {removal.templateNames.length > 0 && (
                <label className="flex items-center gap-2">
                  <input type="checkbox" checked={cascade.templates} onChange={(e) => onCascade({ ...cascade, templates: e.target.checked })} />
                  路由模板 {removal.templateNames.length} 个 （{removal.templateNames.join("、")}），及其生成的规则集 / 流分类 / 流策略
                </label>
              )}
            </div>
          }
          confirmLabel="删除所选"
          secondaryLabel="仅删订阅源"
          onSecondary={() => onRemove(removal.id, false, false, true)}
          actionLabel="ACTION · CASCADE"
          onConfirm={() => onRemove(removal.id, cascade.templates, cascade.nodes, true)}
          onCancel={onCancel}
        />
      )}
    </>
  );
}
