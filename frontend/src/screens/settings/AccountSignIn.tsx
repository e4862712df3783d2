// The account tab's ways to bind this device: signing in (password, one-time code, Google) and a
// pairing code. The fields live in the tab (useAccountForm), so switching the identity mode keeps them.
import { useState } from "react";
import { hostApi } from "../../lib/host/api";
import { errorText } from "../../lib/host/errors";
import { Button, Card, CardHeader, SegmentedSelector } from "../../kit/kit";
import { Field, inputClass } from "./controls";

import type { SignInReply } from "../../lib/host/commands.gen";

type Method = "用户名密码" | "邮箱 OTP" | "Google SSO";
export type AccountAction = "signin" | "send" | "verify" | "google" | "pair" | "refresh" | "signout" | "unpair" | null;

/** What the sign-in and pairing cards type. */
export function useAccountForm() {
  const [method, setMethod] = useState<Method>("用户名密码");
  const [email, setEmail] = useState("");
  const [password, setPassword] = useState("");
  const [code, setCode] = useState("");
  const [pairCode, setPairCode] = useState("");
  const [deviceName, setDeviceName] = useState("");
  const [codeSent, setCodeSent] = useState(false);
  return {
    method, setMethod, email, setEmail, password, setPassword, code, setCode, pairCode, setPairCode,
    deviceName, setDeviceName, codeSent, setCodeSent,
    /** The device's display name as typed; none leaves the host's default. */
    name: deviceName.trim() || undefined,
  };
}
export type AccountForm = ReturnType<typeof useAccountForm>;

/** How the cards act: one action at a time, a binding answer finished by the tab, a line of status. */
export interface AuthFlow {
  action: AccountAction;
  run: (a: AccountAction, body: () => Promise<void>) => Promise<void>;
  finishAuth: (call: () => Promise<SignInReply>) => Promise<void>;
  say: (text: string, bad?: boolean) => void;
}

function DeviceNameField({ form }: { form: AccountForm }) {
  return (
    <Field label="设备显示名（可选）">
      <input className={inputClass} maxLength={80} placeholder="默认使用本机主机名" value={form.deviceName} onChange={(e) => form.setDeviceName(e.target.value)} />
    </Field>
  );
}

export function SignInCard({ form, paired, flow, onMethod }: { form: AccountForm; paired: boolean; flow: AuthFlow; onMethod: () => void }) {
  const { method, email, password, code, codeSent, name } = form;
  const { action, run, finishAuth, say } = flow;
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
          form.setCodeSent(true);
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

  return (
    <Card>
      <CardHeader title="登录方式" hint="Sign in" />
      <div className="grid gap-3 p-4">
        <SegmentedSelector
          options={["用户名密码", "邮箱 OTP", "Google SSO"]}
          value={method}
          onChange={(m) => {
            form.setMethod(m as Method);
            form.setCodeSent(false);
            form.setCode("");
            onMethod();
          }}
        />
        {method === "用户名密码" && (
          <>
            <p className="text-xs text-muted-foreground">直接使用 Zephlin 官网的账号登录；登录成功即绑定本设备，账号的套餐与配额以云端为准。</p>
            <Field label="邮箱">
              <input className={inputClass} type="email" placeholder="you@example.com" value={email} onChange={(e) => form.setEmail(e.target.value)} />
            </Field>
            <Field label="密码">
              <input className={inputClass} type="password" placeholder="至少 6 位" value={password} onChange={(e) => form.setPassword(e.target.value)} />
            </Field>
            <DeviceNameField form={form} />
            <Button variant="accent" disabled={action !== null} onClick={signIn}>
              {action === "signin" ? "登录中…" : paired ? "登录" : "登录并绑定"}
            </Button>
          </>
        )}
        {method === "邮箱 OTP" && (
          <>
            <p className="text-xs text-muted-foreground">输入邮箱获取一次性验证码（免密码，未注册的邮箱会自动创建账号）。</p>
            <Field label="邮箱">
              <input className={inputClass} type="email" readOnly={codeSent} placeholder="you@example.com" value={email} onChange={(e) => form.setEmail(e.target.value)} />
            </Field>
            {!codeSent ? (
              <Button variant="accent" disabled={action !== null} onClick={sendCode}>
                {action === "send" ? "发送中…" : "发送验证码"}
              </Button>
            ) : (
              <>
                <Field label="验证码">
                  <input className={inputClass} maxLength={8} placeholder="邮件中的 6 位验证码" value={code} onChange={(e) => form.setCode(e.target.value.trim())} />
                </Field>
                <DeviceNameField form={form} />
                <div className="flex flex-wrap gap-2">
                  <Button variant="accent" disabled={action !== null} onClick={verify}>
                    {action === "verify" ? "验证中…" : paired ? "验证并登录" : "验证并绑定"}
                  </Button>
                  <Button disabled={action === "send" || action === "verify"} onClick={sendCode}>
                    重新发送
                  </Button>
                  <Button
                    onClick={() => {
                      form.setCodeSent(false);
                      form.setCode("");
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
            <DeviceNameField form={form} />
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
}

export function PairingCard({ form, flow }: { form: AccountForm; flow: AuthFlow }) {
  const { action, run, finishAuth, say } = flow;
  const pair = () => {
    if (!form.pairCode.trim()) return say("请输入配对码", true);
    void run("pair", () => finishAuth(() => hostApi().pairDevice({ code: form.pairCode.trim(), name: form.name })));
  };
  return (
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
            value={form.pairCode}
            onChange={(e) => form.setPairCode(e.target.value.toUpperCase())}
          />
        </Field>
        <DeviceNameField form={form} />
        <Button variant="accent" disabled={action !== null} onClick={pair}>
          {action === "pair" ? "绑定中…" : "绑定设备"}
        </Button>
      </div>
    </Card>
  );
}
