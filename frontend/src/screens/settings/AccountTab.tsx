// The account tab: the identity mode, and for it the binding of this device (signing in or a pairing
// code) or the bound device's panel; one line of status under them.
import { useState, type ReactNode } from "react";
import { useQueryClient } from "@tanstack/react-query";
import { hostApi } from "../../lib/host/api";
import { errorText } from "../../lib/host/errors";
import { useHostQuery } from "../../lib/host/query";
import { Button, Card, SectionLabel, SegmentedSelector } from "../../kit/kit";
import { BackupConfirm, useCloudBackups } from "./CloudBackups";
import { Box } from "./controls";
import { authOutcome, planText } from "./logic";
import { PairingCard, SignInCard, useAccountForm, type AccountAction, type AuthFlow } from "./AccountSignIn";
import { DevicePanel, type DeviceView } from "./AccountDevice";

import type { SignInReply, SyncState } from "../../lib/host/commands.gen";

type Mode = "用户账号" | "匿名模式";
interface Status {
  text: string;
  bad: boolean;
}
const DEVICES_KEY = ["devices", "account"];

export function AccountTab() {
  const client = useQueryClient();
  const devices = useHostQuery(DEVICES_KEY, (api) => api.getDevices());
  const [localSync, setLocalSync] = useState<SyncState | null>(null);
  const sync: SyncState | undefined = localSync ?? devices.data?.sync;
  const [modeChoice, setModeChoice] = useState<Mode | null>(null);
  const [action, setAction] = useState<AccountAction>(null);
  const [status, setStatus] = useState<Status | null>(null);
  const form = useAccountForm();
  const [view, setView] = useState<DeviceView>("云端备份");
  const [resign, setResign] = useState(false);

  const paired = sync?.paired === true;
  const guest = sync?.identity === "guest";
  const mode: Mode = modeChoice ?? (paired && guest ? "匿名模式" : "用户账号");
  const accountPanel = paired && !guest && !resign;
  const say = (text: string, bad = false) => setStatus({ text, bad });
  const signInAgain = () => {
    setResign(true);
    if (!form.email && sync?.email) form.setEmail(sync.email);
  };
  const backups = useCloudBackups({ paired, shown: accountPanel && view === "云端备份", say, onSignInAgain: signInAgain });

  const reread = async () => {
    setLocalSync(null);
    await client.invalidateQueries({ queryKey: ["devices"] });
  };

  const finishAuth = async (call: () => Promise<SignInReply>) => {
    const wasPaired = paired;
    try {
      const out = authOutcome(await call(), wasPaired);
      if (!out.ok || !out.sync) return say(out.text, true);
      setLocalSync(out.sync);
      setModeChoice(out.sync.identity === "guest" ? "匿名模式" : "用户账号");
      setResign(false);
      backups.reset();
      say(out.text);
      void client.invalidateQueries({ queryKey: ["devices"] });
    } catch (e) {
      say(errorText(e, "操作失败"), true);
    }
  };
  const run = async (a: AccountAction, body: () => Promise<void>) => {
    setAction(a);
    try {
      await body();
    } finally {
      setAction(null);
    }
  };

  const flow: AuthFlow = { action, run, finishAuth, say };

  const refresh = () =>
    run("refresh", async () => {
      try {
        const r = await hostApi().refreshDeviceStatus();
        if (r?.sync) setLocalSync(r.sync);
        if (r?.unbound) say("设备已在网页端解绑，本地绑定已清除", true);
        else if (r?.ok) say(`已同步，当前套餐：${planText(r.sync ?? sync)}`);
        else say(`同步失败：${r?.error || "未知错误"}`, true);
      } catch (e) {
        say(errorText(e, "同步失败"), true);
      }
    });
  const unpair = () =>
    run("unpair", async () => {
      try {
        await hostApi().unpairDevice();
        await reread();
        setModeChoice(null);
        setResign(false);
        say("已解绑本设备（云端设备记录请在账号页删除）");
      } catch (e) {
        say(errorText(e, "解绑失败"), true);
      }
    });
  const signOut = () =>
    run("signout", async () => {
      try {
        await hostApi().authSignOut();
        await reread();
        setModeChoice(null);
        setResign(false);
        backups.forget();
        say("已退出登录，可重新登录或切换账号");
      } catch (e) {
        say(errorText(e, "退出失败"), true);
      }
    });

  const expiredBanner = resign && (
    <Box tone="warn" title="登录会话已过期">
      <p>账号会话已失效，请重新登录。设备绑定保留，登录后云端备份自动恢复。</p>
      <Button className="mt-2 px-3 py-1 text-xs" onClick={() => setResign(false)}>
        暂不登录，返回设备信息
      </Button>
    </Box>
  );

  const boundNotice = (
    <Box tone="accent" title="已绑定">
      本设备当前绑定为{guest ? "匿名账号" : "正式账号"}， 请切换到「{guest ? "匿名模式" : "用户账号"}」查看；如需换绑请先解绑。
    </Box>
  );

  const signInCard = <SignInCard form={form} paired={paired} flow={flow} onMethod={() => setStatus(null)} />;
  const panel = (
    <DevicePanel
      sync={sync}
      guest={guest}
      action={action}
      view={view}
      onView={setView}
      backups={backups}
      onSignIn={signInAgain}
      onRefresh={() => void refresh()}
      onUnpair={() => void unpair()}
      onSignOut={() => void signOut()}
    />
  );

  let body: ReactNode;
  if (devices.isPending && !localSync) {
    body = (
      <Card>
        <div className="p-4 text-sm text-muted-foreground">正在读取绑定状态…</div>
      </Card>
    );
  } else if (mode === "用户账号") {
    if (accountPanel) body = panel;
    else if (paired && guest) body = boundNotice;
    else
      body = (
        <>
          {expiredBanner}
          {signInCard}
        </>
      );
  } else {
    body = (
      <>
        <Box tone="bad" title="风险提示 · 请先阅读">
          匿名身份没有账号与密码，凭据仅存于本设备。<b>长期离线会被回收</b>，且匿名账号<b>没有配置模板配额</b>（最多 2 台设备），可使用共享 VPS、共享家宽 IP 与 Mesh 组网资源。
        </Box>
        {paired && guest ? panel : paired ? boundNotice : <PairingCard form={form} flow={flow} />}
      </>
    );
  }

  return (
    <div className="grid grid-cols-[minmax(0,1fr)] gap-4">
      <Card>
        <div className="flex flex-wrap items-center justify-between gap-3 p-4">
          <div>
            <SectionLabel>身份模式</SectionLabel>
            <p className="mt-1 text-xs text-muted-foreground">决定配置、流策略与共享资源如何在设备之间同步。</p>
          </div>
          <SegmentedSelector options={["用户账号", "匿名模式"]} value={mode} onChange={(m) => setModeChoice(m as Mode)} />
        </div>
      </Card>
      {body}
      {status && (
        <p className={`text-sm ${status.bad ? "text-bad" : "text-accent"}`} data-testid="account-status" role="status">
          {status.text}
        </p>
      )}
      <BackupConfirm b={backups} />
    </div>
  );
}

