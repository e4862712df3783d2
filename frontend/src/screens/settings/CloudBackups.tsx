// The account tab's cloud backups: the list, the passphrase they are sealed with, upload, restore
// and delete. The state lives in the tab (useCloudBackups) so that it outlasts a switch of view.
import { useEffect, useState } from "react";
import { hostApi } from "../../lib/host/api";
import { errorText } from "../../lib/host/errors";
import { Button } from "../../kit/kit";
import { ConfirmDialog } from "../../shell/ConfirmDialog";
import { Box, Field, inputClass } from "./controls";
import type { BackupRow } from "../../lib/host/commands.gen";
import { localTime } from "./logic";

export type Backup = BackupRow;
// What every backup answer holds: a success, or the failure's code and text.
interface BackupReply {
  ok: boolean;
  error?: string | null;
  message?: string | null;
}

export type CloudBackups = ReturnType<typeof useCloudBackups>;

/**
 * The backups of a paired device: read once when `shown` first holds; a lost session asks to sign in
 * again (onSignInAgain) and says so.
 */
export function useCloudBackups({
  paired,
  shown,
  say,
  onSignInAgain,
}: {
  paired: boolean;
  shown: boolean;
  say: (text: string, bad?: boolean) => void;
  onSignInAgain: () => void;
}) {
  const [backups, setBackups] = useState<Backup[] | null>(null);
  const [busy, setBusy] = useState(false);
  const [name, setName] = useState("");
  const [passphrase, setPassphrase] = useState("");
  const [passphraseSet, setPassphraseSet] = useState<boolean | null>(null);
  const [notice, setNotice] = useState("");
  const [autoLoaded, setAutoLoaded] = useState(false);
  const [confirm, setConfirm] = useState<{ kind: "restore" | "delete" | "legacy"; backup: Backup; message?: string } | null>(
    null,
  );

  const backupFailure = (r: BackupReply | null | undefined, fallback: string) => {
    if (r?.error === "session_expired") {
      const m = r.message || "登录会话已过期，请重新登录";
      onSignInAgain();
      setNotice(m);
      say(m, true);
    } else if (r?.error === "not_signed_in") {
      setNotice(r.message || "需要账号登录会话");
    } else say(r?.message || r?.error || fallback, true);
  };
  const backupCall = async <R extends BackupReply>(fallback: string, call: () => Promise<R>, ok: (r: R) => void | Promise<void>) => {
    setBusy(true);
    try {
      const r = await call();
      if (r?.ok) await ok(r);
      else backupFailure(r, fallback);
    } catch (e) {
      say(errorText(e, fallback), true);
    } finally {
      setBusy(false);
    }
  };
  const loadList = () =>
    backupCall("读取云端备份失败", () => hostApi().cloudBackupList(), async (r) => {
      setBackups(Array.isArray(r.snapshots) ? r.snapshots : []);
      setNotice("");
      try {
        const p = await hostApi().backupPassphraseStatus();
        setPassphraseSet(p?.set === true);
      } catch {
        setPassphraseSet(null);
      }
    });
  // The passphrase the backups are sealed with: the service never sees it, so a restore on another
  // device asks for it again.
  const savePassphrase = async () => {
    try {
      const r = await hostApi().setBackupPassphrase(passphrase);
      setPassphraseSet(r?.set === true);
      setPassphrase("");
      say(r?.message || "备份密码已保存");
    } catch (e) {
      say(errorText(e, "保存备份密码失败"), true);
    }
  };
  const upload = () =>
    backupCall("备份失败", () => hostApi().cloudBackupUpload(name.trim() || undefined), async (r) => {
      setName("");
      say(r.message || "配置已备份到云端");
      await loadList();
    });
  const restore = (b: Backup, confirmLegacy?: boolean) =>
    backupCall(
      "恢复失败",
      async () => {
        const r = await hostApi().cloudBackupRestore(b.id, passphrase || undefined, confirmLegacy || undefined);
        // An old-format backup the service could have written: nothing changed yet, the user decides.
        if (r?.error === "legacy_unconfirmed") {
          setConfirm({ kind: "legacy", backup: b, message: r.message });
          return { ...r, error: undefined, message: r.message };
        }
        return r;
      },
      (r) => {
      if (r.passphraseSaved) setPassphraseSet(true);
      setPassphrase("");
      say(
        (r.message || "已从云端恢复") +
          (r.summary ? `（${typeof r.summary === "string" ? r.summary : JSON.stringify(r.summary)}）` : "") +
          (r.notice ? ` ${r.notice}` : ""),
      );
      },
    );
  const remove = (b: Backup) =>
    backupCall("删除失败", () => hostApi().cloudBackupDelete(b.id), () => {
      say("已删除云端备份");
      setBackups((list) => (list ?? []).filter((x) => x.id !== b.id));
    });

  useEffect(() => {
    if (!paired) {
      if (autoLoaded) setAutoLoaded(false);
      return;
    }
    if (shown && backups === null && !autoLoaded) {
      setAutoLoaded(true);
      void loadList();
    }
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, [paired, shown, backups, autoLoaded]);

  /** After a sign-out: the list and the notice are gone. */
  const forget = () => {
    setNotice("");
    setBackups(null);
  };
  /** After a sign-in: the list is read again as well. */
  const reset = () => {
    forget();
    setAutoLoaded(false);
  };
  return {
    backups,
    busy,
    name,
    setName,
    passphrase,
    setPassphrase,
    passphraseSet,
    notice,
    confirm,
    setConfirm,
    loadList,
    savePassphrase,
    upload,
    restore,
    remove,
    forget,
    reset,
  };
}

export function BackupView({ b, onSignIn }: { b: CloudBackups; onSignIn: () => void }) {
  return (
    <div className="grid gap-3">
      <p className="text-xs text-muted-foreground">
        把本机完整配置（节点 / 策略 / 规则 / 预设 / 设置 / 订阅源）加密备份到云端， 可在任意已登录设备上恢复；恢复前会自动打本地快照，可随时回滚。
        备份以你设置的备份密码加密，云端服务无法读取；在其他设备恢复时需输入它，遗忘后无法解密。
      </p>
      <div className="flex flex-wrap items-end gap-2" data-testid="backup-passphrase">
        <Field label={b.passphraseSet === true ? "备份密码（已设置）" : b.passphraseSet === false ? "备份密码（未设置）" : "备份密码"}>
          <input
            className={inputClass}
            type="password"
            autoComplete="new-password"
            placeholder="至少 8 个字符"
            value={b.passphrase}
            onChange={(e) => b.setPassphrase(e.target.value)}
          />
        </Field>
        <Button disabled={b.busy || !b.passphrase} onClick={() => void b.savePassphrase()}>
          保存备份密码
        </Button>
      </div>
      {b.notice && (
        <Box tone="accent" title="需要账号会话">
          {b.notice}（登录不会重新绑定设备）
          <Button
            className="ml-2 px-3 py-1 text-xs"
            onClick={onSignIn}
          >
            去登录
          </Button>
        </Box>
      )}
      <div className="flex flex-wrap items-end gap-2">
        <Field label="备份名称（可选）">
          <input className={inputClass} maxLength={60} placeholder="默认：设备名 · 时间" value={b.name} onChange={(e) => b.setName(e.target.value)} />
        </Field>
        <Button variant="accent" disabled={b.busy} onClick={() => void b.upload()}>
          {b.busy ? "处理中…" : "备份到云端"}
        </Button>
        <Button disabled={b.busy} onClick={() => void b.loadList()}>
          刷新列表
        </Button>
      </div>
      <div data-testid="backup-list">
        {b.backups === null ? (
          <p className="text-xs text-muted-foreground">正在读取云端备份…</p>
        ) : b.backups.length === 0 ? (
          <p className="text-xs text-muted-foreground">云端还没有备份</p>
        ) : (
          b.backups.map((backup) => (
            <div key={backup.id} className="flex items-center justify-between gap-2 border-b border-border/60 py-2 text-sm last:border-b-0">
              <div className="min-w-0">
                <div className="truncate">{backup.name || backup.id}</div>
                <div className="font-mono text-[11px] text-faint">{localTime(backup.createdAt)}</div>
              </div>
              <div className="flex gap-2">
                <Button disabled={b.busy} className="px-3 py-1 text-xs" onClick={() => b.setConfirm({ kind: "restore", backup })}>
                  恢复
                </Button>
                <Button variant="danger" disabled={b.busy} className="px-3 py-1 text-xs" onClick={() => b.setConfirm({ kind: "delete", backup })}>
                  删除
                </Button>
              </div>
            </div>
          ))
        )}
      </div>
    </div>
  );
}

export function BackupConfirm({ b }: { b: CloudBackups }) {
  const kind = b.confirm?.kind;
  const name = b.confirm?.backup.name || b.confirm?.backup.id;
  return (
    <ConfirmDialog
      open={b.confirm !== null}
      tone={kind === "delete" || kind === "legacy" ? "danger" : "accent"}
      title={kind === "restore" ? "从云端恢复" : kind === "legacy" ? "旧格式备份" : "删除云端备份"}
      description={
        kind === "restore"
          ? `用「${name}」覆盖本机的节点、策略、规则、预设、设置与订阅源吗？恢复前会自动打本地快照。`
          : kind === "legacy"
            ? b.confirm?.message || "此备份为旧格式"
            : `确定删除云端备份「${name}」吗？`
      }
      note={kind === "delete" ? undefined : "恢复前自动创建本地快照"}
      confirmLabel={kind === "restore" ? "恢复" : kind === "legacy" ? "仍然恢复" : "确认删除"}
      actionLabel={kind === "delete" ? "ACTION · DELETE_BACKUP" : "ACTION · RESTORE_BACKUP"}
      onCancel={() => b.setConfirm(null)}
      onConfirm={() => {
        const c = b.confirm;
        b.setConfirm(null);
        if (!c) return;
        void (c.kind === "delete" ? b.remove(c.backup) : b.restore(c.backup, c.kind === "legacy"));
      }}
    />
  );
}
