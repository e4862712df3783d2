import { useState, type ReactNode } from "react";
import { useQueryClient } from "@tanstack/react-query";
import { hostApi } from "../../lib/host/api";
import { errorText } from "../../lib/host/errors";
import { useHostQuery } from "../../lib/host/query";
import { Button, Card, CardHeader, SectionLabel, SegmentedSelector } from "../../kit/kit";
import { BackupConfirm, BackupView, useCloudBackups } from "./CloudBackups";
import { Box, Field, inputClass } from "./controls";
import { authOutcome, localTime, planText, quotaText } from "./logic";

import type { SignInReply, SyncState } from "../../lib/host/commands.gen";

type Mode = "用户账号" | "匿名模式";
type Method = "用户名密码" | "邮箱 OTP" | "Google SSO";
type Action = "signin" | "send" | "verify" | "google" | "pair" | "refresh" | "signout" | "unpair" | null;
interface Status {
  text: string;
  bad: boolean;
}
const DEVICES_KEY = ["devices", "account"];

function InfoRow({ k, v }: { k: string; v: ReactNode }) {
  return (
    <div className="flex justify-between gap-3 border-b border-border/60 py-1.5 text-xs last:border-b-0">
      <span className="text-muted-foreground">{k}</span>
      <span className="truncate text-right font-mono">{v}</span>
    </div>
  );
}

export function AccountTab() {
  const client = useQueryClient();
  const devices = useHostQuery(DEVICES_KEY, (api) => api.getDevices());
  const [localSync, setLocalSync] = useState<SyncState | null>(null);
  const sync: SyncState | undefined = localSync ?? devices.data?.sync;
  const [modeChoice, setModeChoice] = useState<Mode | null>(null);
  const [method, setMethod] = useState<Method>("用户名密码");
  const [action, setAction] = useState<Action>(null);
  const [status, setStatus] = useState<Status | null>(null);
  const [email, setEmail] = useState("");
  const [password, setPassword] = useState("");
  const [code, setCode] = useState("");
  const [pairCode, setPairCode] = useState("");
  const [deviceName, setDeviceName] = useState("");
  const [codeSent, setCodeSent] = useState(false);
  const [view, setView] = useState<"云端备份" | "设备信息">("云端备份");
  const [resign, setResign] = useState(false);

  const paired = sync?.paired === true;
  const guest = sync?.identity === "guest";
  const mode: Mode = modeChoice ?? (paired && guest ? "匿名模式" : "用户账号");
  const accountPanel = paired && !guest && !resign;
  const name = deviceName.trim() || undefined;
  const say = (text: string, bad = false) => setStatus({ text, bad });
  const signInAgain = () => {
    setResign(true);
    if (!email && sync?.email) setEmail(sync.email);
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
  const run = async (a: Action, body: () => Promise<void>) => {
    setAction(a);
    try {
      await body();
    } finally {
      setAction(null);
    }
  };

  const signIn = () => {
    if (!email.trim()) return say("请输入邮箱", true);
    if (!password) return say("请输入密码", true);
    void run("signin", () => finishAuth(() => hostApi().authSignIn({ email: email.trim(), password, name })));
  };
  const sendCode = () => {
    if (!email.trim()) return say("请输入邮箱", true);
    void run("send", async () => {
      try {
        const r = await hostApi().authSendOtp(email.trim());
        if (r?.ok) {
          setCodeSent(true);
          say(r.message || "验证码已发送");
        } else say(r?.message || "发送失败", true);
      } catch (e) {
        say(errorText(e, "发送失败"), true);
      }
    });
  };
  const verify = () => {
    if (code.length < 4) return say("请输入验证码", true);
    void run("verify", () => finishAuth(() => hostApi().authVerifyOtp(email.trim(), code, name)));
  };
  const google = () => void run("google", () => finishAuth(() => hostApi().authGoogleLogin(name)));
  const pair = () => {
    if (!pairCode.trim()) return say("请输入配对码", true);
    void run("pair", () => finishAuth(() => hostApi().pairDevice({ code: pairCode.trim(), name })));
  };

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

  const nameField = (
    <Field label="设备显示名（可选）">
      <input className={inputClass} maxLength={80} placeholder="默认使用本机主机名" value={deviceName} onChange={(e) => setDeviceName(e.target.value)} />
    </Field>
  );

  const signInCard = (
    <Card>
      <CardHeader title="登录方式" hint="Sign in" />
      <div className="grid gap-3 p-4">
        <SegmentedSelector
          options={["用户名密码", "邮箱 OTP", "Google SSO"]}
          value={method}
          onChange={(m) => {
            setMethod(m as Method);
            setCodeSent(false);
            setCode("");
            setStatus(null);
          }}
        />
        {method === "用户名密码" && (
          <>
            <p className="text-xs text-muted-foreground">直接使用 Zephlin 官网的账号登录；登录成功即绑定本设备，账号的套餐与配额以云端为准。</p>
            <Field label="邮箱">
              <input className={inputClass} type="email" placeholder="you@example.com" value={email} onChange={(e) => setEmail(e.target.value)} />
            </Field>
            <Field label="密码">
              <input className={inputClass} type="password" placeholder="至少 6 位" value={password} onChange={(e) => setPassword(e.target.value)} />
            </Field>
            {nameField}
            <Button variant="accent" disabled={action !== null} onClick={signIn}>
              {action === "signin" ? "登录中…" : paired ? "登录" : "登录并绑定"}
            </Button>
          </>
        )}
        {method === "邮箱 OTP" && (
          <>
            <p className="text-xs text-muted-foreground">输入邮箱获取一次性验证码（免密码，未注册的邮箱会自动创建账号）。</p>
            <Field label="邮箱">
              <input className={inputClass} type="email" readOnly={codeSent} placeholder="you@example.com" value={email} onChange={(e) => setEmail(e.target.value)} />
            </Field>
            {!codeSent ? (
              <Button variant="accent" disabled={action !== null} onClick={sendCode}>
                {action === "send" ? "发送中…" : "发送验证码"}
              </Button>
            ) : (
              <>
                <Field label="验证码">
                  <input className={inputClass} maxLength={8} placeholder="邮件中的 6 位验证码" value={code} onChange={(e) => setCode(e.target.value.trim())} />
                </Field>
                {nameField}
                <div className="flex flex-wrap gap-2">
                  <Button variant="accent" disabled={action !== null} onClick={verify}>
                    {action === "verify" ? "验证中…" : paired ? "验证并登录" : "验证并绑定"}
                  </Button>
                  <Button disabled={action === "send" || action === "verify"} onClick={sendCode}>
                    重新发送
                  </Button>
                  <Button
                    onClick={() => {
                      setCodeSent(false);
                      setCode("");
                    }}
                  >
                    换个邮箱
                  </Button>
                </div>
              </>
            )}
          </>
        )}
        {method === "Google SSO" && (
          <>
            <p className="text-xs text-muted-foreground">将打开系统浏览器完成 Google 登录（本地回环接收授权，PKCE 保护）。登录成功后自动绑定本设备。</p>
            {nameField}
            <Button variant="accent" disabled={action !== null} onClick={google}>
              {action === "google" ? "等待浏览器登录…" : "使用 Google 登录"}
            </Button>
            {action === "google" && <p className="text-xs text-accent">请在浏览器中完成登录，完成后此页面会自动更新（最长等待 5 分钟）。</p>}
          </>
        )}
        <p className="text-[11px] text-faint">未登录时所有数据仅保存在本机，节点凭据写入系统钥匙串，不会上传云端。</p>
      </div>
    </Card>
  );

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

  const info = (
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

  const panel = (
    <Card>
      <CardHeader
        title="已绑定设备"
        hint={sync?.deviceId}
        action={
          <div className="flex gap-2">
            <Button disabled={action !== null} className="px-3 py-1 text-xs" onClick={() => void refresh()}>
              {action === "refresh" ? "同步中…" : "同步状态"}
            </Button>
            <Button variant="danger" disabled={action !== null} className="px-3 py-1 text-xs" onClick={() => void unpair()}>
              解绑本设备
            </Button>
            {!guest && (
              <Button disabled={action !== null} className="px-3 py-1 text-xs" onClick={() => void signOut()}>
                {action === "signout" ? "退出中…" : "退出登录"}
              </Button>
            )}
          </div>
        }
      />
      <div className="grid gap-3 p-4">
        {!guest && <SegmentedSelector options={["云端备份", "设备信息"]} value={view} onChange={(v) => setView(v as typeof view)} />}
        {!guest && view === "云端备份" ? <BackupView b={backups} onSignIn={signInAgain} /> : info}
      </div>
    </Card>
  );

  const pairingCard = (
    <Card>
      <CardHeader title="配对码绑定" hint="Pairing Code" />
      <div className="grid gap-3 p-4">
        <p className="text-xs text-muted-foreground">
          在浏览器中打开 Zephlin 官网，创建匿名身份并生成配对码（形如 XXXX-XXXX，10 分钟内有效，仅可使用一次），然后粘贴到下方。
        </p>
        <Field label="配对码">
          <input
            className={`${inputClass} font-mono`}
            maxLength={16}
            placeholder="XXXX-XXXX"
            value={pairCode}
            onChange={(e) => setPairCode(e.target.value.toUpperCase())}
          />
        </Field>
        {nameField}
        <Button variant="accent" disabled={action !== null} onClick={pair}>
          {action === "pair" ? "绑定中…" : "绑定设备"}
        </Button>
      </div>
    </Card>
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
        {paired && guest ? panel : paired ? boundNotice : pairingCard}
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
