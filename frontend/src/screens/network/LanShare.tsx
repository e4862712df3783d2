import { useEffect, useRef, useState } from "react";
import { useQueryClient } from "@tanstack/react-query";
import { Check, Copy, Laptop, Monitor, Smartphone, Wifi } from "lucide-react";
import { hostApi } from "../../lib/host/api";
import { errorText } from "../../lib/host/errors";
import { useHostQuery } from "../../lib/host/query";
import { present } from "../../lib/host/answers";
import { Button, Card, CardHeader, Switch } from "../../kit/kit";
import { ConfirmDialog } from "../../shell/ConfirmDialog";
import { editedPort, generatePassword, lanSettings, onlineDevices, portDigits, type Device, type LanSettings } from "./logic";

const SETTINGS_KEY = ["settings", "lan-share"];

/** The sharing settings a save writes: off alone, or with every field of the form. */
type LanPatch = { lanShare: boolean } & Partial<Omit<LanSettings, "lanShare" | "mixedPort">>;

const ICONS: Record<Device["icon"], typeof Wifi> = { tv: Monitor, phone: Smartphone, laptop: Laptop, wifi: Wifi };

export function LanShare() {
  const client = useQueryClient();
  const q = useHostQuery(SETTINGS_KEY, (api) => api.getSettings());
  const ips = useHostQuery<string[]>(["local-ips"], (api) => api.getLocalIpAddresses());
  const conns = useHostQuery(["lan-devices"], (api) => api.getConnections(), { refetchInterval: 5000 });
  const stored = lanSettings(q.data);
  const [portText, setPortText] = useState(String(stored.lanSharePort));
  const [auth, setAuth] = useState(stored.lanShareAuth);
  const [user, setUser] = useState(stored.lanShareUsername);
  const [password, setPassword] = useState(stored.lanSharePassword);
  const [shown, setShown] = useState(false);
  const [copied, setCopied] = useState(false);
  const [saving, setSaving] = useState(false);
  const [msg, setMsg] = useState("");
  const [asking, setAsking] = useState(false);
  const timers = useRef<ReturnType<typeof setTimeout>[]>([]);
  useEffect(() => () => timers.current.forEach(clearTimeout), []);
  useEffect(() => setPortText(String(stored.lanSharePort)), [stored.lanSharePort]);
  useEffect(() => setAuth(stored.lanShareAuth), [stored.lanShareAuth]);
  useEffect(() => setUser(stored.lanShareUsername), [stored.lanShareUsername]);
  useEffect(() => setPassword(stored.lanSharePassword), [stored.lanSharePassword]);

  const edited = editedPort(portText);
  const firstIp = Array.isArray(ips.data) ? ips.data.find((ip) => typeof ip === "string" && ip !== "127.0.0.1" && ip !== "::1") : undefined;
  const address = `${firstIp ?? "—"}:${stored.lanSharePort}`;
  const devices = onlineDevices(present(conns.data?.connections));
  const sharing = stored.lanShare;

  const later = (ms: number, f: () => void) => timers.current.push(setTimeout(f, ms));

  // A change reaches a running kernel at once; disconnected, the next connect picks it up.
  const reapply = async (): Promise<string | undefined> => {
    const s = await client.fetchQuery({ queryKey: ["state", "lan-share"], queryFn: () => hostApi().getState(), staleTime: 0 });
    if (!s?.connected) return undefined;
    try {
      await hostApi().reloadConnection();
      return undefined;
    } catch (e) {
      return `已保存，但重新应用失败：${errorText(e)}`;
    }
  };

  const commit = async (patch: LanPatch, done: string) => {
    setSaving(true);
    setMsg("");
    try {
      await hostApi().updateSettings(patch);
      await client.refetchQueries({ queryKey: SETTINGS_KEY });
      const warn = await reapply();
      setMsg(warn ?? done);
      if (!warn) later(1600, () => setMsg(""));
    } catch (e) {
      setMsg(`保存失败：${errorText(e)}`);
    } finally {
      setSaving(false);
    }
  };

  const save = async (on: boolean, ask: boolean, turningOff = false) => {
    // Turning sharing off never waits on the other fields: closing the port must always work.
    if (turningOff) return commit({ lanShare: false }, "已保存");
    if (on && ask) return setAsking(true);
    if (!edited.valid) return setMsg("端口不合法");
    if (edited.port === stored.mixedPort) return setMsg("不能与本机 mixed 端口相同");
    if (!on) {
      return commit(
        { lanShare: false, lanSharePort: edited.port, lanShareAuth: auth, lanShareUsername: user, lanSharePassword: password },
        "已保存",
      );
    }
    // A proxy opened to the network always asks for a password; one is made when none is set.
    const name = user.trim() || "zephlin";
    const made = password === "" ? generatePassword() : undefined;
    if (made) {
      setPassword(made);
      setShown(true);
    }
    setAuth(true);
    setUser(name);
    return commit(
      { lanShare: true, lanSharePort: edited.port, lanShareAuth: true, lanShareUsername: name, lanSharePassword: made ?? password },
      made ? "已保存，已生成访问密码" : "已保存",
    );
  };

  const msgTone = msg.startsWith("保存失败") || msg.includes("不能") || msg === "端口不合法" || msg.includes("失败") ? "text-warn-text" : "text-good";

  return (
    <div className="grid gap-3 md:grid-cols-5">
      <Card className="md:col-span-3" delay={80}>
        <CardHeader
          title="局域网代理共享"
          hint="允许同一可信网络内的设备通过本机代理上网"
          action={
            <div className="flex items-center gap-3">
              {msg && (
                <span className={`text-xs ${msgTone}`} data-testid="lan-message">
                  {msg}
                </span>
              )}
              <Button variant="accent" className="px-3 py-1 text-xs" disabled={saving || !edited.valid} onClick={() => void save(sharing, false)}>
                {saving ? "保存中" : "保存"}
              </Button>
            </div>
          }
        />
        <div className="space-y-3 p-4 text-xs">
          <div className={`flex items-center gap-3 rounded-lg border border-border p-3 ${sharing ? "bg-accent/10" : ""}`}>
            <span className={`size-2 rounded-full ${sharing ? "bg-good" : "bg-faint"}`} />
            <div className="min-w-0 flex-1">
              <div className="text-sm font-medium">允许局域网代理接入</div>
              <div className="text-muted-foreground" data-testid="lan-listen">
                {sharing ? `正在监听 0.0.0.0:${stored.lanSharePort}，本机同时监听 127.0.0.1:${stored.mixedPort}` : "当前仅允许本机访问代理端口"}
              </div>
            </div>
            <Switch tone="good" on={sharing} label="允许局域网代理接入" disabled={saving} onChange={(v) => void save(v, v, !v)} />
          </div>
          <div className="grid gap-3 md:grid-cols-2">
            <label className="block">
              <div className="font-medium">HTTP / SOCKS5 共用端口</div>
              <div className="text-faint">与本机 mixed 端口分离，避免监听冲突。</div>
              <input
                aria-label="局域网代理端口"
                inputMode="numeric"
                disabled={saving}
                className="mt-1 w-full rounded-md border border-border bg-surface px-2 py-1.5 font-mono"
                value={portText}
                onChange={(e) => setPortText(portDigits(e.target.value))}
              />
            </label>
            <div>
              <div className="font-medium">局域网访问地址</div>
              <div className="text-faint">在其他设备的 Wi-Fi 代理设置中使用。</div>
              <button
                type="button"
                className="mt-1 flex w-full items-center justify-between rounded-md border border-border bg-surface px-2 py-1.5 font-mono"
                onClick={async () => {
                  try {
                    await navigator.clipboard.writeText(address);
                    setCopied(true);
                    later(1600, () => setCopied(false));
                  } catch {
                    // nothing to say
                  }
                }}
              >
                <span data-testid="lan-address">{address}</span>
                {copied ? <Check size={14} className="text-good" /> : <Copy size={14} />}
              </button>
            </div>
          </div>
          <div className="rounded-lg border border-border p-3">
            <div className="flex items-center justify-between gap-3">
              <div>
                <div className="font-medium">启用账号密码鉴权</div>
                <div className="text-faint">{sharing ? "共享期间必须鉴权：连接代理的设备必须提供用户名和密码。" : "连接代理的设备必须提供用户名和密码。"}</div>
              </div>
              <Switch tone="good" on={auth || sharing} label="启用账号密码鉴权" disabled={saving || sharing} onChange={setAuth} />
            </div>
            {(auth || sharing) && (
              <div className="mt-3 grid gap-2 md:grid-cols-2">
                <label className="block">
                  用户名
                  <input aria-label="用户名" disabled={saving} className="mt-1 w-full rounded-md border border-border bg-surface px-2 py-1.5" value={user} onChange={(e) => setUser(e.target.value)} />
                </label>
                <label className="block">
                  密码
                  <div className="mt-1 flex gap-1">
                    <input
                      aria-label="密码"
                      type={shown ? "text" : "password"}
                      disabled={saving}
                      placeholder="留空则开启时自动生成"
                      className="w-full rounded-md border border-border bg-surface px-2 py-1.5 font-mono"
                      value={password}
                      onChange={(e) => setPassword(e.target.value)}
                    />
                    <button type="button" className="shrink-0 rounded-md border border-border px-2" onClick={() => setShown((v) => !v)}>
                      {shown ? "隐藏密码" : "显示密码"}
                    </button>
                  </div>
                </label>
              </div>
            )}
          </div>
          <div className="rounded-lg border border-warn/40 bg-warn/5 p-3">
            <div className="font-medium text-warn-text">仅在可信网络中开启</div>
            <div className="text-muted-foreground">
              请允许防火墙放行 TCP 端口 {stored.lanSharePort}。连接公共 Wi-Fi 时建议关闭共享，或启用账号密码鉴权。
            </div>
          </div>
        </div>
      </Card>
      <Card className="md:col-span-2" delay={140}>
        <CardHeader
          title="在线设备"
          hint={`${sharing ? devices.length : 0} 台已连接`}
          action={<span className={`font-mono text-[11px] ${sharing ? "text-good" : "text-faint"}`}>{sharing ? "● LIVE" : "○ OFF"}</span>}
        />
        <div className="p-4 text-xs">
          {sharing ? (
            devices.length === 0 ? (
              <p className="text-faint">暂无设备连接</p>
            ) : (
              <ul className="space-y-2" data-testid="lan-devices">
                {devices.map((d, i) => {
                  const Icon = ICONS[d.icon];
                  return (
                    <li key={d.ip} className={i === 0 ? "border-b border-accent/60 pb-2" : ""}>
                      <div className="flex items-center gap-2">
                        <Icon size={14} />
                        <span className="font-medium">{d.name}</span>
                        <span className="ml-auto flex items-center gap-1 text-good">
                          <span className="size-1.5 rounded-full bg-good" />
                          在线
                        </span>
                      </div>
                      <div className="mt-1 grid grid-cols-3 gap-1 font-mono text-[10px] text-muted-foreground">
                        <span>IP {d.ip}</span>
                        <span>MAC —</span>
                        <span className={d.type === "—" ? "text-faint" : ""}>终端 {d.type}</span>
                      </div>
                    </li>
                  );
                })}
              </ul>
            )
          ) : (
            <div className="grid place-items-center py-6 text-center text-faint">
              <Wifi size={28} />
              <div className="mt-2 text-sm">局域网共享已关闭</div>
              <div>开启后将在这里显示已连接设备。</div>
            </div>
          )}
          <p className="mt-4 text-[10px] text-faint">终端类型基于设备特征推断，无法识别时显示“—”。</p>
        </div>
      </Card>
      <ConfirmDialog
        open={asking}
        title="开启局域网代理共享"
        description="开启后同一局域网下的设备可连接本机代理。请勿在酒店、咖啡馆等公共 Wi-Fi 下开启；建议启用账号密码鉴权，并在系统防火墙放行该代理端口。"
        note="可在本页随时关闭"
        confirmLabel="确认开启"
        actionLabel="ACTION · LAN_SHARE"
        onConfirm={() => {
          setAsking(false);
          void save(true, false);
        }}
        onCancel={() => setAsking(false)}
      />
    </div>
  );
}
