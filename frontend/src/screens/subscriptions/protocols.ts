// The manual exit editor's protocol catalogue and the turning of its form into a node record.
import type { JsonValue, ProxyNode } from "../../lib/host/commands.gen";

export type FieldType = "text" | "number" | "password" | "select" | "switch" | "textarea" | "kv";

export interface Field {
  key: string;
  label: string;
  type: FieldType;
  placeholder?: string;
  options?: readonly string[];
  on?: boolean;
  wide?: boolean;
  hint?: string;
}

export const GROUP_ORDER = ["基础", "协议", "TLS / 安全", "传输", "连接优化", "高级"] as const;
export type GroupName = (typeof GROUP_ORDER)[number];

export interface Protocol {
  key: string;
  name: string;
  category: string;
  hint: string;
  groups: Partial<Record<GroupName, Field[]>>;
}

const text = (key: string, label: string, more: Partial<Field> = {}): Field => ({ key, label, type: "text", ...more });
const num = (key: string, label: string, placeholder?: string): Field => ({ key, label, type: "number", placeholder });
const pass = (key: string, label: string, more: Partial<Field> = {}): Field => ({ key, label, type: "password", ...more });
const select = (key: string, label: string, options: string[]): Field => ({ key, label, type: "select", options });
const toggle = (key: string, label: string, on = false): Field => ({ key, label, type: "switch", on });
const area = (key: string, label: string, more: Partial<Field> = {}): Field => ({ key, label, type: "textarea", ...more });

const ADDRESS = (port: string) => [text("server", "服务器", { placeholder: "example.com 或 IP" }), num("port", "端口", port)];
const UUID = text("uuid", "UUID", { placeholder: "8f21c3a4-…", wide: true });
const TLS = [
  toggle("tls", "TLS", true),
  text("sni", "SNI", { placeholder: "www.microsoft.com" }),
  toggle("verify", "证书校验", true),
  select("alpn", "ALPN", ["h2,http/1.1", "h2", "http/1.1", "h3"]),
];
const TRANSPORT = select("transport", "Transport", ["TCP", "HTTP", "WebSocket", "gRPC", "QUIC", "HTTPUpgrade"]);
const MUX = [
  toggle("mux", "MUX 多路复用"),
  select("muxProtocol", "MUX 协议", ["h2mux", "smux", "yamux"]),
  num("muxStreams", "最大并发流", "8"),
];
const NETWORK3 = select("network", "Network", ["tcp", "udp", "tcp+udp"]);
const PACKET = select("packetEncoding", "Packet Encoding", ["xudp", "packetaddr", "无"]);
const UTLS4 = select("utls", "uTLS 指纹", ["chrome", "firefox", "safari", "random", "关闭"]);
const VERIFY = toggle("verify", "证书校验", true);
const TFO = toggle("tfo", "TCP Fast Open");
const CDN_HOST = "cdn.example.com";

export const PROTOCOLS: readonly Protocol[] = [
  {
    key: "vless", name: "VLESS", category: "加密代理", hint: "XTLS Vision / Reality",
    groups: {
      基础: [...ADDRESS("443"), UUID],
      协议: [select("flow", "Flow", ["无", "xtls-rprx-vision"]), NETWORK3, PACKET],
      "TLS / 安全": [
        ...TLS,
        select("utls", "uTLS 指纹", ["chrome", "firefox", "safari", "ios", "random", "关闭"]),
        toggle("reality", "Reality"),
        text("realityPbk", "Reality Public Key", { placeholder: "公钥", wide: true }),
        text("realityShortId", "Reality Short ID", { placeholder: "0123abcd" }),
      ],
      传输: [TRANSPORT, text("path", "路径 / Service Name", { placeholder: "/ws" }), text("host", "Host", { placeholder: CDN_HOST })],
      连接优化: MUX,
      高级: [TFO, toggle("mptcp", "MPTCP"), select("ip", "IP 版本偏好", ["自动", "仅 IPv4", "仅 IPv6", "优先 IPv6"])],
    },
  },
  {
    key: "vmess", name: "VMess", category: "加密代理", hint: "经典 V2Ray 协议",
    groups: {
      基础: [...ADDRESS("443"), UUID],
      协议: [select("security", "加密", ["auto", "none", "zero", "aes-128-gcm", "chacha20-poly1305"]), num("alterId", "Alter ID", "0"), NETWORK3, PACKET],
      "TLS / 安全": TLS,
      传输: [TRANSPORT, text("path", "路径 / Service Name", { placeholder: "/ws" }), text("host", "Host")],
      连接优化: MUX,
      高级: [toggle("authLen", "Global Padding"), TFO],
    },
  },
  {
    key: "trojan", name: "Trojan", category: "加密代理", hint: "TLS 伪装 · 参数精简",
    groups: {
      基础: [...ADDRESS("443"), pass("password", "Password", { wide: true })],
      "TLS / 安全": [...TLS, toggle("reality", "Reality"), UTLS4],
      传输: [TRANSPORT, text("path", "路径 / Service Name")],
      连接优化: MUX,
      高级: [TFO],
    },
  },
  {
    key: "shadowsocks", name: "Shadowsocks", category: "加密代理", hint: "含 2022 系列加密",
    groups: {
      基础: [
        ...ADDRESS("8388"),
        select("method", "加密方式", [
          "2022-blake3-aes-128-gcm", "2022-blake3-aes-256-gcm", "2022-blake3-chacha20-poly1305",
          "aes-128-gcm", "aes-256-gcm", "chacha20-ietf-poly1305", "none",
        ]),
        pass("password", "密码", { wide: true }),
      ],
      协议: [
        select("network", "Network", ["tcp+udp", "tcp", "udp"]),
        select("plugin", "Plugin", ["None", "obfs-local", "v2ray-plugin"]),
        text("pluginOpts", "Plugin Options", { placeholder: "obfs=tls;obfs-host=…", wide: true }),
      ],
      连接优化: [toggle("uot", "UDP over TCP"), ...MUX],
      高级: [TFO],
    },
  },
  {
    key: "anytls", name: "AnyTLS", category: "加密代理", hint: "会话复用 + Padding",
    groups: {
      基础: [...ADDRESS("443"), pass("password", "Password", { wide: true })],
      协议: [
        text("idleInterval", "Idle Session Check Interval", { placeholder: "30s" }),
        text("idleTolerance", "Idle Session Check Tolerance", { placeholder: "5s" }),
      ],
      "TLS / 安全": [...TLS, UTLS4],
      连接优化: [toggle("padding", "Padding Scheme", true), ...MUX],
    },
  },
  {
    key: "shadowtls", name: "ShadowTLS", category: "加密代理", hint: "TLS 握手前置 · 需底层代理",
    groups: {
      基础: [...ADDRESS("443"), select("version", "Version", ["v1", "v2", "v3"]), pass("password", "Password")],
      协议: [
        select("underlying", "底层代理", ["Shadowsocks", "Trojan", "VMess", "自定义"]),
        text("underlyingHint", "底层代理配置", {
          placeholder: "选择已保存出口或新建", wide: true, hint: "ShadowTLS 不是独立出口，需要指向真正承载流量的代理。",
        }),
      ],
      "TLS / 安全": [
        text("handshake", "握手服务器", { placeholder: "www.microsoft.com" }),
        num("handshakePort", "握手端口", "443"),
        text("sni", "Server Name"),
        VERIFY,
        select("utls", "uTLS 指纹", ["chrome", "firefox", "safari", "random"]),
      ],
    },
  },
  {
    key: "naive", name: "NaiveProxy", category: "加密代理", hint: "HTTP/2 · QUIC 伪装",
    groups: {
      基础: [...ADDRESS("443"), text("username", "Username"), pass("password", "Password")],
      协议: [
        toggle("quic", "QUIC", true),
        select("cc", "QUIC Congestion Control", ["BBR", "BBR2", "CUBIC", "Reno"]),
        toggle("h2", "HTTP/2", true),
        num("streamWindow", "Stream Receive Window", "8388608"),
      ],
      "TLS / 安全": [text("sni", "SNI"), toggle("ech", "ECH"), area("echConfig", "ECH Config", { wide: true })],
      连接优化: [toggle("uot", "UDP over TCP")],
      高级: [{ key: "headers", label: "Extra Headers", type: "kv", wide: true }],
    },
  },
  {
    key: "hysteria2", name: "Hysteria2", category: "高速 / QUIC", hint: "带宽控制 · 混淆 · 端口跳跃",
    groups: {
      基础: [
        text("server", "服务器", { placeholder: "example.com" }),
        text("port", "端口 / 端口范围", { placeholder: "443 或 20000-30000" }),
        pass("password", "密码", { wide: true }),
      ],
      协议: [
        text("up", "上传带宽", { placeholder: "50 Mbps" }),
        text("down", "下载带宽", { placeholder: "200 Mbps" }),
        select("network", "Network", ["tcp+udp", "udp"]),
        select("obfs", "混淆", ["无", "Salamander", "Gecko"]),
        pass("obfsPassword", "混淆密码"),
      ],
      "TLS / 安全": [text("sni", "SNI"), VERIFY, select("alpn", "ALPN", ["h3"])],
      连接优化: [
        select("bbr", "BBR Profile", ["默认", "低时延", "高吞吐"]),
        num("connWindow", "Connection Receive Window", "16777216"),
        num("streamWindow", "Stream Receive Window", "8388608"),
      ],
      高级: [
        toggle("portHopping", "Port Hopping"),
        text("hopInterval", "跳跃间隔", { placeholder: "30s（可随机）" }),
        text("realm", "Realm"),
        toggle("chromeFp", "Chrome QUIC 指纹"),
      ],
    },
  },
  {
    key: "hysteria", name: "Hysteria", category: "高速 / QUIC", hint: "旧版协议 · 与 v2 独立",
    groups: {
      基础: [
        text("server", "服务器"),
        text("port", "端口 / 端口范围", { placeholder: "443 或 20000-30000" }),
        pass("auth", "认证"),
        pass("obfsPassword", "混淆密码"),
      ],
      协议: [
        text("up", "上传速度", { placeholder: "50 Mbps" }),
        text("down", "下载速度", { placeholder: "200 Mbps" }),
        select("network", "Network", ["tcp+udp", "udp"]),
      ],
      "TLS / 安全": [text("sni", "SNI"), VERIFY, select("alpn", "ALPN", ["h3"])],
      连接优化: [
        num("connWindow", "Connection Receive Window"),
        num("streamWindow", "Stream Receive Window"),
        toggle("disableMtu", "禁用 MTU 探测"),
      ],
    },
  },
  {
    key: "tuic", name: "TUIC", category: "高速 / QUIC", hint: "UDP over QUIC",
    groups: {
      基础: [...ADDRESS("443"), text("uuid", "UUID"), pass("password", "Password")],
      协议: [
        select("cc", "Congestion Control", ["cubic", "new_reno", "bbr"]),
        select("udpRelay", "UDP Relay", ["native", "quic"]),
        toggle("uos", "UDP over Stream"),
        toggle("zeroRtt", "0-RTT 握手"),
        text("heartbeat", "Heartbeat", { placeholder: "10s" }),
      ],
      "TLS / 安全": [text("sni", "SNI"), VERIFY, select("alpn", "ALPN", ["h3"])],
    },
  },
  {
    key: "socks", name: "SOCKS", category: "传统代理", hint: "最简单的出口",
    groups: {
      基础: [...ADDRESS("1080"), select("version", "版本", ["SOCKS5", "SOCKS4a", "SOCKS4"]), text("username", "Username"), pass("password", "Password")],
      协议: [toggle("udp", "UDP 转发", true)],
    },
  },
  {
    key: "http", name: "HTTP", category: "传统代理", hint: "HTTP CONNECT",
    groups: {
      基础: [...ADDRESS("8080"), text("username", "Username"), pass("password", "Password")],
      "TLS / 安全": [toggle("tls", "TLS"), text("sni", "SNI"), VERIFY],
      高级: [{ key: "headers", label: "Extra Headers", type: "kv", wide: true }],
    },
  },
  {
    key: "wireguard", name: "WireGuard", category: "网络 / 隧道", hint: "内核级隧道",
    groups: {
      基础: [
        ...ADDRESS("51820"),
        pass("privateKey", "Private Key", { wide: true }),
        text("peerPublicKey", "Peer Public Key", { wide: true }),
        pass("psk", "Pre-shared Key", { wide: true }),
      ],
      协议: [
        text("localAddress", "Local Address", { placeholder: "10.0.0.2/32, fd00::2/128", wide: true }),
        text("allowedIps", "Allowed IPs", { placeholder: "0.0.0.0/0, ::/0", wide: true }),
      ],
      高级: [num("mtu", "MTU", "1420"), text("reserved", "Reserved", { placeholder: "0,0,0" }), text("keepalive", "Persistent Keepalive", { placeholder: "25s" })],
    },
  },
  {
    key: "ssh", name: "SSH", category: "网络 / 隧道", hint: "把 SSH 当作网络出口",
    groups: {
      基础: [...ADDRESS("22"), text("username", "Username", { placeholder: "root" })],
      协议: [
        select("auth", "Authentication", ["Password", "Private Key"]),
        pass("password", "Password"),
        area("privateKey", "Private Key", { placeholder: "-----BEGIN OPENSSH PRIVATE KEY-----", wide: true }),
        pass("passphrase", "Passphrase"),
      ],
      "TLS / 安全": [text("hostKey", "Host Key", { wide: true }), toggle("knownHosts", "Known Hosts 校验", true)],
      高级: [text("jumpHost", "Jump Host", { placeholder: "user@bastion.example.com:22", wide: true })],
    },
  },
  {
    key: "tor", name: "Tor", category: "特殊网络 / 隐私", hint: "洋葱网络 · 非普通代理",
    groups: {
      基础: [text("server", "SOCKS5 Endpoint · Server", { placeholder: "127.0.0.1" }), num("port", "SOCKS5 Endpoint · Port", "9050")],
      协议: [
        select("bridge", "Bridge", ["None", "obfs4", "meek", "snowflake", "webtunnel"]),
        area("bridgeLine", "Bridge 配置", { placeholder: "obfs4 1.2.3.4:443 CERT=… iat-mode=0", wide: true }),
      ],
      高级: [num("controlPort", "Control Port", "9051"), text("dataDir", "数据目录", { wide: true })],
    },
  },
  {
    key: "snell", name: "Snell", category: "其他", hint: "兼容性协议",
    groups: {
      基础: [...ADDRESS("6160"), pass("psk", "PSK", { wide: true }), select("version", "Version", ["v4", "v3", "v2"])],
      协议: [select("obfs", "Obfs", ["None", "HTTP", "TLS"]), text("obfsHost", "Obfs Host", { placeholder: CDN_HOST })],
    },
  },
];

export const CATEGORIES = [...new Set(PROTOCOLS.map((p) => p.category))];

export const protocolByKey = (key: string) => PROTOCOLS.find((p) => p.key === key);

export function fieldsOf(p: Protocol): Field[] {
  return GROUP_ORDER.flatMap((g) => p.groups[g] ?? []);
}

export type FormValues = Record<string, string | boolean>;

export function defaultFormValues(p: Protocol): FormValues {
  const v: FormValues = { nodeName: "" };
  for (const f of fieldsOf(p)) v[f.key] = f.type === "switch" ? !!f.on : "";
  return v;
}

/** A number, the digits a text starts with ("20000-30000" → 20000), or a whole text that reads as one. */
export function leadingInteger(v: unknown): number | undefined {
  if (typeof v === "number") return v;
  if (typeof v !== "string") return undefined;
  const m = /^\d+/.exec(v);
  if (m) return Number(m[0]);
  const n = Number(v.trim());
  return Number.isNaN(n) ? undefined : n;
}

export function parseHeaderLines(text: string): Record<string, string> | undefined {
  const out: Record<string, string> = {};
  for (const line of text.split(/\r?\n/)) {
    const [name, ...rest] = line.split(":");
    const k = name.trim();
    const v = rest.join(":").trim();
    if (k && v) out[k] = v;
  }
  return Object.keys(out).length ? out : undefined;
}

const OPTION_NAMES: Record<string, string> = {
  packetEncoding: "packet_encoding",
  alterId: "alter_id",
  privateKey: "private_key",
  peerPublicKey: "peer_public_key",
  psk: "pre_shared_key",
  localAddress: "local_address",
  allowedIps: "allowed_ips",
  keepalive: "persistent_keepalive",
  idleInterval: "idle_session_check_interval",
  idleTolerance: "idle_session_check_tolerance",
  portHopping: "port_hopping",
  hopInterval: "hop_interval",
  controlPort: "control_port",
  dataDir: "data_dir",
  bridgeLine: "bridge_line",
  obfsHost: "obfs-host",
  pluginOpts: "plugin_opts",
  streamWindow: "stream_window",
  connWindow: "conn_window",
  chromeFp: "chrome_fp",
};

export const optionKey = (key: string) => OPTION_NAMES[key] ?? key.replace(/[A-Z]/g, (c) => `_${c.toLowerCase()}`);

const RECORD_KEYS = new Set(["server", "port", "name", "type"]);
/** A part of the kernel's outbound the node's extra fields carry, in the kernel's own names. */
type OutboundPart = { [key: string]: JsonValue };
const has = (o: object) => Object.keys(o).length > 0;

/** A node the form describes, its extra fields the kernel's outbound options. */
export type NodeDraft = Omit<ProxyNode, "id" | "extra"> & { extra: OutboundPart };

/** The node the form describes; the caller gives it its id. */
export function formToNode(p: Protocol, name: string, values: FormValues): NodeDraft {
  const node: Omit<NodeDraft, "extra"> = {
    type: p.key,
    server: String(values.server ?? "").trim(),
    port: leadingInteger(values.port) ?? 0,
    name: name.trim() || `${p.name} 01`,
  };
  const extra: OutboundPart = {};
  const tls: OutboundPart = {};
  const reality: OutboundPart = {};
  const transport: OutboundPart = {};
  const headers: Record<string, string> = {};
  const multiplex: OutboundPart = {};
  const obfs: OutboundPart = {};
  for (const f of fieldsOf(p)) {
    const v = values[f.key];
    if (f.key === "verify" && v === false) tls.insecure = true;
    if (v === undefined || v === "" || v === false) continue;
    if (f.key === "server" || f.key === "port" || f.key === "nodeName") continue;
    const s = typeof v === "string" ? v : "";
    switch (f.key) {
      case "uuid": node.uuid = s.trim(); break;
      case "password": node.password = s; break;
      case "sni": tls.server_name = s.trim(); break;
      case "tls": tls.enabled = true; break;
      case "alpn": tls.alpn = s.split(",").map((x) => x.trim()).filter(Boolean); break;
      case "utls": if (v !== "关闭") tls.utls = { enabled: true, fingerprint: v }; break;
      case "reality": tls.reality_enabled = true; break;
      case "realityPbk": reality.public_key = s.trim(); break;
      case "realityShortId": reality.short_id = s.trim(); break;
      case "transport": {
        const t = s.toLowerCase();
        if (t !== "tcp") transport.type = t === "websocket" ? "ws" : t;
        break;
      }
      // gRPC names a service rather than a path.
      case "path":
        if (transport.type === "grpc") transport.service_name = s.trim();
        else if (transport.type) transport.path = s;
        else extra.path = s.trim();
        break;
      case "host": if (transport.type) headers.Host = s; else extra.host = s.trim(); break;
      case "headers": Object.assign(headers, parseHeaderLines(s) ?? {}); break;
      case "mux": multiplex.enabled = true; break;
      case "muxProtocol": multiplex.protocol = s.toLowerCase(); break;
      case "muxStreams": multiplex.max_connections = leadingInteger(v) ?? 8; break;
      case "up": extra.up_mbps = leadingInteger(v) ?? 0; break;
      case "down": extra.down_mbps = leadingInteger(v) ?? 0; break;
      case "obfs": if (v !== "无" && v !== "None") obfs.type = s.toLowerCase(); break;
      case "obfsPassword": obfs.password = v; break;
      case "uot": extra.udp_over_tcp = true; break;
      case "tfo": extra.tcp_fast_open = true; break;
      case "mptcp": extra.multipath_tcp = true; break;
      case "ip":
        if (s.includes("IPv4")) extra.ip_version = "4";
        if (s.includes("IPv6")) extra.ip_version = "6";
        break;
      case "zeroRtt": extra.zero_rtt_handshake = true; break;
      case "uos": extra.udp_over_stream = true; break;
      case "disableMtu": extra.disable_mtu_discovery = true; break;
      case "padding": extra.padding_scheme = "random"; break;
      case "ech": extra.ech = { enabled: true }; break;
      default: {
        const k = optionKey(f.key);
        if (!RECORD_KEYS.has(k)) extra[k] = v;
      }
    }
  }
  if (has(reality)) tls.reality = { enabled: true, ...reality };
  if (has(transport)) {
    if (has(headers)) transport.headers = headers;
    extra.transport = transport;
  } else if (has(headers)) {
    // Protocols without a transport keep their typed headers on the node itself.
    extra.headers = headers;
  }
  if (has(obfs)) extra.obfs = obfs;
  if (multiplex.enabled) {
    multiplex.protocol ??= "smux";
    extra.multiplex = multiplex;
  }
  if (has(tls)) extra.tls = tls;
  return { ...node, extra };
}

const TRANSPORT_NAMES: Record<string, string> = {
  tcp: "TCP", http: "HTTP", h2: "HTTP", ws: "WebSocket", websocket: "WebSocket", grpc: "gRPC", quic: "QUIC", httpupgrade: "HTTPUpgrade",
};

/** Form values from a parsed node: what the chosen protocol's form has a field for. */
export function nodeToForm(p: Protocol, n: Partial<ProxyNode>): FormValues {
  const v = defaultFormValues(p);
  const keys = new Set(fieldsOf(p).map((f) => f.key));
  const options = new Map(fieldsOf(p).map((f) => [f.key, f.options]));
  const set = (k: string, value: unknown) => {
    if (!keys.has(k) || value === undefined || value === null || value === "") return;
    if (typeof value === "boolean") v[k] = value;
    else {
      const s = String(value);
      const opts = options.get(k);
      if (opts) {
        const hit = opts.find((o) => o.toLowerCase() === s.toLowerCase());
        if (hit === undefined) return;
        v[k] = hit;
      } else v[k] = s;
    }
  };
  v.nodeName = typeof n.name === "string" ? n.name : "";
  set("server", n.server);
  set("port", n.port);
  set("uuid", n.uuid);
  set("password", n.password);
  set("auth", p.key === "hysteria" ? n.password : undefined);
  set("method", n.method);
  set("flow", n.flow);
  set("sni", n.sni);
  set("utls", n.fingerprint);
  if (typeof n.tls === "boolean") set("tls", n.tls);
  const net = typeof n.network === "string" ? n.network.toLowerCase() : "";
  if (TRANSPORT_NAMES[net]) set("transport", TRANSPORT_NAMES[net]);
  else set("network", n.network);
  set("path", n.serviceName ?? n.path);
  const host = n.headers && typeof n.headers === "object" && !Array.isArray(n.headers) ? (n.headers.Host ?? n.headers.host) : undefined;
  set("host", host);
  if (n.reality) {
    set("reality", true);
    set("realityPbk", n.reality.publicKey);
    set("realityShortId", n.reality.shortId);
  }
  if (n.hysteria) {
    set("up", n.hysteria.upMbps);
    set("down", n.hysteria.downMbps);
    set("obfs", n.hysteria.obfs);
    set("obfsPassword", n.hysteria.obfsPassword);
  }
  return v;
}
