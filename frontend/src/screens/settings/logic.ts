import type { HostSettings } from "../../lib/host/api";
import type { FontStatus, JsonValue, PlanLimits, SignInReply, SyncState } from "../../lib/host/commands.gen";

/** Some of the settings: a tab's working copy, its defaults, a change to save. */
export type SettingsDraft = Partial<HostSettings>;
type Widened<T> = { [K in keyof T]: T[K] extends boolean ? boolean : T[K] extends string ? string : T[K] extends number ? number : T[K] };
/** A tab's defaults: its keys, each of its setting's kind. */
const tabDefaults = <D extends SettingsDraft>(defaults: D) => defaults as Widened<D>;

// Settings the host keeps in the credential store; get_settings answers them in the clear, so the
// screens never hold, show or send them.
export const SECRET_KEYS = ["deviceSecret", "lanSharePassword", "webdavPassword", "cloudSyncToken"] as const;
const SECRET_SET = new Set<string>(SECRET_KEYS);

export const GOOGLE_DOH = "https://dns.google/dns-query";

export const BASIC_DEFAULTS = tabDefaults({
  autoStart: false,
  autoConnect: false,
  language: "zh-CN",
  theme: "system",
  closeAction: "ask",
  trayFreeMemory: true,
  strategyImportPrompt: true,
  templateDeletePrompt: true,
});
export const NET_DEFAULTS = tabDefaults({
  tun: false,
  systemProxy: true,
  mixedPort: 7890,
  ipv6: false,
  sniffEnabled: true,
  sniffOverride: false,
  excludeProcesses: [] as string[],
  excludeLanMulticast: true,
});
export const DNS_DEFAULTS = tabDefaults({
  dnsProfile: "cn",
  dnsAuto: true,
  dnsDoh: GOOGLE_DOH,
  dnsFakeIp: false,
  dnsCache: 4096,
  dnsPollution: true,
  dnsLeak: true,
  dnsSplit: true,
  dnsCn: "223.5.5.5",
  dnsForeign: GOOGLE_DOH,
  dnsBlockPlain: true,
});
export const CORE_DEFAULTS = tabDefaults({ coreMux: true, coreLogLevel: "info", coreSnapshot: true });

/** A tab's working copy: its own keys from the settings, each absent one at its default. */
export function workingCopy<D extends object>(settings: object | null | undefined, defaults: D, fallback: D = defaults): D {
  const s: Record<string, unknown> = settings && typeof settings === "object" ? { ...settings } : {};
  const out: Record<string, unknown> = {};
  for (const k of Object.keys(defaults)) out[k] = k in s && s[k] !== undefined ? s[k] : (fallback as Record<string, unknown>)[k];
  return out as D;
}

/** What a save sends: the changed keys only, never a secret. */
/** The keys of a change the host takes as a patch (secrets go their own way). */
export function settingsPatch(change: SettingsDraft): { [key: string]: JsonValue } {
  const out: { [key: string]: JsonValue } = {};
  for (const [k, v] of Object.entries(change)) if (!SECRET_SET.has(k) && v !== undefined) out[k] = v as JsonValue;
  return out;
}

export const isHttpUrl = (v: unknown) => typeof v === "string" && /^https?:\/\//i.test(v);

export function dohPatch(on: boolean, dnsForeign: unknown): SettingsDraft {
  if (!on) return { dnsDoh: "" };
  return { dnsDoh: isHttpUrl(dnsForeign) ? (dnsForeign as string) : GOOGLE_DOH };
}

export const DNS_SCHEME_TEXT: Record<string, string> = {
  cn: "应用中国大陆方案：国内域名走 223.5.5.5 直连解析，国外域名走加密 DoH（8.8.8.8）经代理出口；启用国内/国外分流与 Fake-IP。",
  overseas: "应用海外方案：Cloudflare DoH（1.1.1.1）主用、Google DoH 后备，均直连解析；关闭国内/国外分流与 Fake-IP。",
};

export function dnsSchemePatch(target: "cn" | "overseas"): SettingsDraft {
  if (target === "overseas")
    return {
      dnsProfile: "overseas",
      dnsForeign: "https://1.1.1.1/dns-query",
      dnsSplit: false,
      dnsFakeIp: false,
      dnsPollution: false,
      dnsLeak: false,
    };
  return {
    dnsProfile: "cn",
    dnsCn: "223.5.5.5",
    dnsForeign: "https://8.8.8.8/dns-query",
    dnsSplit: true,
    dnsFakeIp: true,
    dnsPollution: true,
    dnsLeak: true,
  };
}

export const schemeOf = (v: unknown): "cn" | "overseas" => (v === "overseas" ? "overseas" : "cn");

/** The mixed port as typed: anything but a whole number in range keeps the previous value. */
export function typedPort(text: string, previous: number): number {
  const n = Number(text);
  return text.trim() !== "" && Number.isFinite(n) && n !== 0 ? n : previous;
}

export const typedCache = (text: string) => {
  const n = Number(text);
  return text.trim() !== "" && Number.isFinite(n) ? n : 0;
};

export function exclusionToggle(list: unknown, on: boolean): string[] {
  const names = Array.isArray(list) ? list.filter((x): x is string => typeof x === "string") : [];
  if (!on) return [];
  return names.length ? names : ["Docker"];
}

export function fontLine(status: Partial<FontStatus> | undefined): string {
  if (status?.installed !== true) return "未安装，当前使用系统字体";
  const files = Array.isArray(status.files) ? status.files : [];
  const n = files.filter((f) => typeof f === "string" && f.endsWith(".woff2")).length;
  return `已安装 ${n} 个字体文件`;
}

export function autoStartText(on: boolean): string {
  return on ? "已启用开机自启动（写入 ~/.config/autostart）" : "已关闭开机自启动";
}

// ---- account tab ----

export function planText(sync: SyncState | null | undefined): string {
  const identity = sync?.identity;
  if (identity === "guest") return "匿名账号";
  if (sync?.plan === "pro") return "Pro";
  if (sync?.plan === "free") return "免费版";
  if (identity) return "正式账号";
  return "—";
}

export function quotaText(sync: SyncState | null | undefined): string {
  const l: Partial<PlanLimits> = sync?.limits ?? {};
  const n = (k: keyof PlanLimits) => {
    const v = l[k];
    return typeof v === "number" ? v : sync?.limits ? 0 : 2;
  };
  const parts = [`最多 ${n("devices")} 台设备`];
  const extra: [keyof PlanLimits, string][] = [
    ["configTemplates", "个配置模板"],
    ["cloudBackups", "个云端备份"],
    ["sharedVps", "个共享 VPS"],
    ["residentialIp", "个家宽 IP"],
    ["meshGroups", "个 Mesh 组"],
  ];
  for (const [k, word] of extra) if (n(k) > 0) parts.push(`${n(k)} ${word}`);
  const kind = sync?.identity === "guest" ? "匿名账号" : sync?.plan === "pro" ? "Pro" : "免费版";
  return `${kind}：${parts.join(" · ")}`;
}

export function localTime(v: unknown): string {
  if (v == null || v === "") return "—";
  const d = new Date(String(v));
  if (Number.isNaN(d.getTime())) return String(v);
  return d.toLocaleString("zh-CN", { hour12: false });
}

/** The status of a sign-in or pairing answer; a binding when it succeeded. */
export function authOutcome(r: SignInReply | null | undefined, wasPaired: boolean): { ok: boolean; text: string; sync?: SyncState } {
  if (!r || r.ok === false || !r.sync) return { ok: false, text: r?.message || r?.error || "操作失败" };
  const sync = r.sync;
  if (sync.identity === "guest") return { ok: true, text: "匿名身份已绑定本设备", sync };
  return { ok: true, text: `${wasPaired ? "登录成功" : "登录并绑定成功"}，当前套餐：${planText(sync)}`, sync };
}

// ---- configuration management ----

// Keys under which the kernel configuration carries credentials.
const SECRET_FIELD = /^(password|secret|uuid|private_key|pre_shared_key|auth|auth_str|token|psk|obfs_password)$/i;
export const MASK = "••••••";

// The configuration is the kernel's JSON, walked as it comes.
type Fields = Record<string, unknown>;
const isFields = (v: unknown): v is Fields => v !== null && typeof v === "object" && !Array.isArray(v);

// A tagged element is found by its tag, so reordering or inserting outbounds keeps each one's credential.
const step = (x: unknown, i: number) => (isFields(x) && typeof x.tag === "string" ? `#${x.tag}` : String(i));

/** The configuration with every credential replaced by the mask, and the values it replaced by path. */
export function maskSecrets(value: unknown): { masked: unknown; originals: Map<string, unknown> } {
  const originals = new Map<string, unknown>();
  const walk = (v: unknown, path: string): unknown => {
    if (Array.isArray(v)) return v.map((x, i) => walk(x, `${path}/${step(x, i)}`));
    if (isFields(v)) {
      const out: Fields = {};
      for (const [k, x] of Object.entries(v)) {
        const p = `${path}/${k}`;
        if (SECRET_FIELD.test(k) && typeof x === "string" && x !== "") {
          originals.set(p, x);
          out[k] = MASK;
        } else out[k] = walk(x, p);
      }
      return out;
    }
    return v;
  };
  return { masked: walk(value, ""), originals };
}

/** Puts the original credentials back where the edited text still holds the mask. */
export function unmaskSecrets(value: unknown, originals: Map<string, unknown>): unknown {
  const walk = (v: unknown, path: string): unknown => {
    if (Array.isArray(v)) return v.map((x, i) => walk(x, `${path}/${step(x, i)}`));
    if (isFields(v)) {
      const out: Fields = {};
      for (const [k, x] of Object.entries(v)) {
        const p = `${path}/${k}`;
        out[k] = x === MASK && originals.has(p) ? originals.get(p) : walk(x, p);
      }
      return out;
    }
    return v;
  };
  return walk(value, "");
}

/** Whether a mask is still left anywhere: such a value was never a credential of ours to send. */
export function holdsMask(value: unknown): boolean {
  if (value === MASK) return true;
  if (Array.isArray(value)) return value.some(holdsMask);
  if (isFields(value)) return Object.values(value).some(holdsMask);
  return false;
}

export const SAMPLE_CONFIG = {
  log: { level: "info" },
  dns: { servers: [{ type: "udp", tag: "local", server: "223.5.5.5", server_port: 53 }] },
  inbounds: [{ type: "mixed", tag: "mixed-in", listen: "127.0.0.1", listen_port: 7890 }],
  outbounds: [
    {
      type: "vless",
      tag: "edge-03",
      server: "edge-03.example.com",
      server_port: 443,
      uuid: "00000000-0000-0000-0000-000000000000",
      flow: "xtls-rprx-vision",
      tls: {
        enabled: true,
        utls: { enabled: true, fingerprint: "chrome" },
        reality: { enabled: true, public_key: "...", short_id: "..." },
      },
    },
    { type: "direct", tag: "direct" },
    { type: "block", tag: "block" },
  ],
  route: { auto_detect_interface: true, final: "edge-03" },
};

export const pretty = (v: unknown) => JSON.stringify(v, null, 2);

/** The configuration as the editor shows it: empty for anything but an object with keys. */
export function serverConfig(config: unknown): { text: string; originals: Map<string, unknown> } {
  if (!config || typeof config !== "object" || Array.isArray(config) || Object.keys(config).length === 0)
    return { text: "", originals: new Map() };
  const { masked, originals } = maskSecrets(config);
  return { text: pretty(masked), originals };
}

export const SOURCE_TEXT: Record<string, string> = {
  running: "运行中 · 当前 sing-box 实际配置",
  custom: "自定义覆盖 · 下次连接/重载生效",
};
export const sourceText = (s: unknown) => SOURCE_TEXT[String(s)] ?? "自动生成 · 下次连接将下发此配置";
