// The account tab's bound device: its panel (sync, unpair, sign out, the backups or the details), the
// device's details and quota, and an anonymous identity's shared resources.
import type { ReactNode } from "react";
import { Button, Card, CardHeader, SectionLabel, SegmentedSelector } from "../../kit/kit";
import { BackupView, type CloudBackups } from "./CloudBackups";
import { Box } from "./controls";
import { localTime, planText, quotaText } from "./logic";
import type { AccountAction } from "./AccountSignIn";

import type { SyncState } from "../../lib/host/commands.gen";

export type DeviceView = "云端备份" | "设备信息";

function InfoRow({ k, v }: { k: string; v: ReactNode }) {
  return (
    <div className="flex justify-between gap-3 border-b border-border/60 py-1.5 text-xs last:border-b-0">
      <span className="text-muted-foreground">{k}</span>
      <span className="truncate text-right font-mono">{v}</span>
    </div>
  );
}

export function DevicePanel({
  sync,
  guest,
  action,
  view,
  onView,
  backups,
  onSignIn,
  onRefresh,
  onUnpair,
  onSignOut,
}: {
  sync: SyncState | undefined;
  guest: boolean;
  action: AccountAction;
  view: DeviceView;
  onView: (v: DeviceView) => void;
  backups: CloudBackups;
  onSignIn: () => void;
  onRefresh: () => void;
  onUnpair: () => void;
  onSignOut: () => void;
}) {
  return (
    <Card>
      <CardHeader
        title="已绑定设备"
        hint={sync?.deviceId}
        action={
          <div className="flex gap-2">
            <Button disabled={action !== null} className="px-3 py-1 text-xs" onClick={onRefresh}>
              {action === "refresh" ? "同步中…" : "同步状态"}
            </Button>
            <Button variant="danger" disabled={action !== null} className="px-3 py-1 text-xs" onClick={onUnpair}>
              解绑本设备
            </Button>
            {!guest && (
              <Button disabled={action !== null} className="px-3 py-1 text-xs" onClick={onSignOut}>
                {action === "signout" ? "退出中…" : "退出登录"}
              </Button>
            )}
          </div>
        }
      />
      <div className="grid gap-3 p-4">
        {!guest && <SegmentedSelector options={["云端备份", "设备信息"]} value={view} onChange={(v) => onView(v as DeviceView)} />}
        {!guest && view === "云端备份" ? <BackupView b={backups} onSignIn={onSignIn} /> : <DeviceInfo sync={sync} guest={guest} />}
      </div>
    </Card>
  );
}

function DeviceInfo({ sync, guest }: { sync: SyncState | undefined; guest: boolean }) {
  return (
    <div className="grid gap-3">
      <div>
        {!guest && sync?.email && <InfoRow k="账号" v={sync.displayName ? `${sync.displayName} · ${sync.email}` : sync.email} />}
        <InfoRow k="设备名称" v={sync?.deviceName || "—"} />
        <InfoRow k="平台" v={sync?.platform || "—"} />
        <InfoRow k="账号类型" v={guest ? "匿名账号" : "正式账号"} />
        <InfoRow k="套餐" v={planText(sync)} />
        <InfoRow k="绑定时间" v={localTime(sync?.pairedAt)} />
        <InfoRow k="最近同步" v={localTime(sync?.lastSyncAt)} />
      </div>
      <Box tone="accent" title="配额">
        {quotaText(sync)}。升级套餐或解绑其他设备请访问账号页。
      </Box>
      {sync?.lastError && (
        <Box tone="bad" title="同步异常">
          {sync.lastError}
        </Box>
      )}
      {guest && <GuestQuota sync={sync} />}
    </div>
  );
}

// The anonymous identity's usage and limits come as the service sent them.
const fields = (v: unknown): Record<string, unknown> =>
  v && typeof v === "object" && !Array.isArray(v) ? (v as Record<string, unknown>) : {};

function GuestQuota({ sync }: { sync: SyncState | undefined }) {
  const usage = fields(sync?.anon?.usage);
  const limits = fields(sync?.anon?.limits ?? sync?.limits);
  const lim = (k: string) => {
    const v = limits[k];
    return typeof v === "number" ? v : 2;
  };
  return (
    <div>
      <SectionLabel>共享资源配额</SectionLabel>
      <InfoRow k="设备" v={`${usage.devices ?? "—"} / ${lim("devices")} 台`} />
      <InfoRow k="共享 VPS 出口" v={`${usage.sharedVps ?? 0} / ${lim("sharedVps")}`} />
      <InfoRow k="共享家宽 IP" v={`${usage.residentialIp ?? 0} / ${lim("residentialIp")}`} />
      <InfoRow k="Mesh 组网" v={`0 / ${lim("meshGroups")}`} />
      <p className="mt-2 text-[11px] text-faint">配额用量来自云端匿名身份接口；共享出口与 Mesh 配置由云端下发（devices/config 规划中），落地后自动可用。</p>
    </div>
  );
}
