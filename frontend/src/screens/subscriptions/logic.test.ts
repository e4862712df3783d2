import { describe, expect, it } from "vitest";
import { base64Utf8, linkedTemplateNames, netTestKey, parseSizeText, planUsage, rememberedTemplateChoice, sortNodes } from "./logic";
import {
  PROTOCOLS,
  defaultFormValues,
  formToNode,
  leadingInteger,
  nodeToForm,
  optionKey,
  parseHeaderLines,
  protocolByKey,
  type FormValues,
} from "./protocols";

describe("plan usage", () => {
  it.each([
    ["12.34 GB", Math.round(12.34 * 1024 ** 3)],
    ["512 MiB", 512 * 1024 ** 2],
    ["1 t", 1024 ** 4],
    ["2kb", 2048],
    ["3 EB", undefined],
    ["512 B", undefined],
    ["", undefined],
    ["GB", undefined],
    [undefined, undefined],
  ])("parseSizeText(%j) = %j", (text, bytes) => expect(parseSizeText(text)).toBe(bytes));

  it("works the total out of used and remaining", () => {
    const u = planUsage({ used: "10 GB", remaining: "30 GB" });
    expect(u).toMatchObject({ available: true, usedText: "10 GB", totalText: "40.0 GB", remainingText: "30 GB" });
    expect(u.pct.toFixed(1)).toBe("25.0");
  });

  it("works used out of total and remaining, never below zero", () => {
    expect(planUsage({ total: "10 GB", remaining: "30 GB" })).toMatchObject({ available: true, pct: 0, usedText: "0 B" });
    expect(planUsage({ total: "100 GB", remaining: "25 GB" }).pct).toBe(75);
  });

  it("is unavailable without two known figures", () => {
    expect(planUsage(undefined)).toMatchObject({ available: false, totalText: "—", remainingText: "", pct: 0 });
    expect(planUsage({ used: "3 EB", total: "5 EB" })).toMatchObject({ available: false, usedText: "3 EB", totalText: "5 EB" });
  });
});

describe("record table sort", () => {
  const n = (id: string, name: string, extra: object = {}) => ({ id, name, type: "vless", server: `${id}.Example`, port: 443, ...extra });
  const nodes = [n("a", "b-node"), n("b", "a-node"), n("c", "c-node")];
  const tests = { [netTestKey(nodes[0])]: { entryLatency: 80, jitter: 2 }, [netTestKey(nodes[2])]: { entryLatency: 20, jitter: 9 } };

  it("keys the cache by type, lower-case server and port", () => expect(netTestKey(nodes[0])).toBe("vless|a.example|443"));

  it.each([
    ["name", 1, ["b", "a", "c"]],
    ["name", -1, ["c", "a", "b"]],
    ["entryLatency", 1, ["c", "a", "b"]],
    ["jitter", 1, ["a", "c", "b"]],
  ] as const)("by %s, direction %d", (key, dir, ids) => expect(sortNodes(nodes, key, dir, tests).map((x) => x.id)).toEqual(ids));
});

describe("linked templates", () => {
  const templates = [
    { name: "by id", sourceSubscriptionId: "sub_1" },
    { name: "by layers", ruleLayers: { sourceSubscriptionName: "机场" } },
    { name: "other", sourceSubscriptionId: "sub_2", sourceSubscriptionName: "" },
    { sourceSubscriptionName: "机场" },
  ];
  it("matches the id or a non-empty equal name, from the template or its layers", () => {
    expect(linkedTemplateNames(templates, "sub_1", "机场")).toEqual(["by id", "by layers", ""]);
    expect(linkedTemplateNames(templates, "sub_9", "")).toEqual([]);
    expect(linkedTemplateNames(undefined, "sub_1", "机场")).toEqual([]);
  });

  it("remembers deleting the templates unless the user chose to keep them", () => {
    expect(rememberedTemplateChoice({})).toBe("all");
    expect(rememberedTemplateChoice({ templateDeleteChoice: "nodes" })).toBe("nodes");
  });
});

it("encodes a batch of links as UTF-8 Base64", () => {
  expect(base64Utf8("ss://a#香港")).toBe(Buffer.from("ss://a#香港", "utf8").toString("base64"));
});

describe("manual editor form to node", () => {
  it("has the sixteen protocols, each with a server and a port", () => {
    expect(PROTOCOLS.map((p) => p.key)).toEqual([
      "vless", "vmess", "trojan", "shadowsocks", "anytls", "shadowtls", "naive", "hysteria2", "hysteria", "tuic",
      "socks", "http", "wireguard", "ssh", "tor", "snell",
    ]);
    for (const p of PROTOCOLS) {
      const keys = Object.values(p.groups).flat().map((f) => f!.key);
      expect(keys, p.key).toContain("server");
      expect(keys, p.key).toContain("port");
    }
  });

  it.each([
    [20000, "20000-30000"],
    [50, "50 Mbps"],
    [0, ""],
    [12, " 12 "],
    [undefined, "abc"],
    [7, 7],
  ])("leadingInteger gives %j for %j", (want, v) => expect(leadingInteger(v)).toBe(want));

  it("reads header lines, keeping colons in values", () => {
    expect(parseHeaderLines("Host: a.example\nX-Path: /a:b\n: x\nEmpty:\n")).toEqual({ Host: "a.example", "X-Path": "/a:b" });
    expect(parseHeaderLines("nothing")).toBeUndefined();
  });

  it.each([
    ["psk", "pre_shared_key"],
    ["obfsHost", "obfs-host"],
    ["handshakePort", "handshake_port"],
    ["underlyingHint", "underlying_hint"],
    ["authLen", "auth_len"],
  ])("option name of %s is %s", (k, name) => expect(optionKey(k)).toBe(name));

  const form = (key: string, set: FormValues) => {
    const p = protocolByKey(key)!;
    return formToNode(p, String(set.nodeName ?? ""), { ...defaultFormValues(p), server: "203.0.113.7", port: "443", ...set });
  };

  // protocol, what the user set, what the record must hold
  const table: [string, FormValues, object][] = [
    ["vless", {}, { type: "vless", name: "VLESS 01", port: 443, extra: { tls: { enabled: true } } }],
    ["vless", { uuid: " u-1 ", verify: false, utls: "关闭" }, { uuid: "u-1", extra: { tls: { enabled: true, insecure: true } } }],
    ["vless", { path: "/p", host: "h.example" }, { extra: { path: "/p", host: "h.example" } }],
    ["vless", { transport: "TCP", path: "/p" }, { extra: { path: "/p" } }],
    [
      "vless",
      { transport: "WebSocket", path: "/ws", host: "cdn.example" },
      { extra: { transport: { type: "ws", path: "/ws", headers: { Host: "cdn.example" } } } },
    ],
    ["vless", { transport: "gRPC", path: "svc" }, { extra: { transport: { type: "grpc", service_name: "svc" } } }],
    [
      "vless",
      { reality: true, realityPbk: " pk ", realityShortId: "ab", utls: "chrome" },
      { extra: { tls: { reality_enabled: true, reality: { enabled: true, public_key: "pk", short_id: "ab" }, utls: { enabled: true, fingerprint: "chrome" } } } },
    ],
    ["vless", { muxProtocol: "yamux", muxStreams: "4" }, { extra: { tls: { enabled: true } } }],
    ["vless", { mux: true }, { extra: { multiplex: { enabled: true, protocol: "smux" } } }],
    ["vless", { ip: "优先 IPv6", tfo: true, mptcp: true }, { extra: { ip_version: "6", tcp_fast_open: true, multipath_tcp: true } }],
    ["vless", { ip: "自动" }, {}],
    ["vmess", { alterId: "0", security: "auto", authLen: true }, { extra: { alter_id: "0", security: "auto", auth_len: true } }],
    ["trojan", { password: "pw", alpn: "h2, http/1.1" }, { password: "pw", extra: { tls: { alpn: ["h2", "http/1.1"] } } }],
    ["shadowsocks", { password: "pw" }, { password: "pw" }],
    ["shadowsocks", { method: "aes-256-gcm", pluginOpts: "obfs=tls", uot: true }, { extra: { method: "aes-256-gcm", plugin_opts: "obfs=tls", udp_over_tcp: true } }],
    ["anytls", {}, { extra: { padding_scheme: "random" } }],
    ["shadowtls", { handshake: "w.example", handshakePort: "443", version: "v3" }, { extra: { handshake: "w.example", handshake_port: "443", version: "v3" } }],
    ["naive", { headers: "X-A: 1" }, { extra: { quic: true, h2: true, headers: { "X-A": "1" } } }],
    ["naive", { ech: true }, { extra: { ech: { enabled: true } } }],
    ["hysteria2", { port: "20000-30000", up: "50 Mbps", down: "x", obfs: "Salamander", obfsPassword: "o" }, { port: 20000, extra: { up_mbps: 50, down_mbps: 0, obfs: { type: "salamander", password: "o" } } }],
    ["hysteria2", { obfs: "无", portHopping: true, hopInterval: "30s" }, { extra: { port_hopping: true, hop_interval: "30s" } }],
    ["hysteria", { auth: "a", disableMtu: true, connWindow: "1" }, { extra: { auth: "a", disable_mtu_discovery: true, conn_window: "1" } }],
    ["tuic", { uuid: "u", password: "p", zeroRtt: true, uos: true, cc: "bbr" }, { uuid: "u", password: "p", extra: { zero_rtt_handshake: true, udp_over_stream: true, cc: "bbr" } }],
    ["socks", { version: "SOCKS5", username: "me" }, { extra: { udp: true, version: "SOCKS5", username: "me" } }],
    ["http", { tls: true, sni: " s.example ", headers: "A: b" }, { extra: { tls: { enabled: true, server_name: "s.example" }, headers: { A: "b" } } }],
    ["wireguard", { privateKey: "k", psk: "p", keepalive: "25s", allowedIps: "0.0.0.0/0" }, { extra: { private_key: "k", pre_shared_key: "p", persistent_keepalive: "25s", allowed_ips: "0.0.0.0/0" } }],
    ["ssh", { username: "root", auth: "Private Key", privateKey: "KEY" }, { extra: { username: "root", auth: "Private Key", private_key: "KEY", known_hosts: true } }],
    ["tor", { bridge: "obfs4", bridgeLine: "l", controlPort: "9051", dataDir: "/d" }, { extra: { bridge: "obfs4", bridge_line: "l", control_port: "9051", data_dir: "/d" } }],
    ["snell", { psk: "k", obfs: "None", obfsHost: "o.example" }, { extra: { pre_shared_key: "k", "obfs-host": "o.example" } }],
    ["snell", { obfs: "HTTP" }, { extra: { obfs: { type: "http" } } }],
  ];

  it.each(table)("%s with %j", (key, set, want) => expect(form(key, set)).toMatchObject(want));

  it("sends nothing for an untouched select or a switch left on its default", () => {
    const ss = form("shadowsocks", { password: "pw" });
    expect(ss.extra).toEqual({});
    const v = form("vless", {});
    expect(v.extra.tls).toEqual({ enabled: true });
    expect(v.extra.multiplex).toBeUndefined();
    expect(v.extra.transport).toBeUndefined();
  });

  it("never lets a free option overwrite the record's own fields", () => {
    const n = form("socks", { nodeName: " 我的 " });
    expect(n).toMatchObject({ type: "socks", name: "我的", server: "203.0.113.7", port: 443 });
    expect(Object.keys(n.extra)).not.toContain("server");
  });

  it("fills the form back from a parsed node of the same protocol", () => {
    const p = protocolByKey("vless")!;
    const v = nodeToForm(p, {
      name: "东京", type: "vless", server: "a.example", port: 8443, uuid: "u", network: "ws", path: "/ws", headers: { Host: "h" },
      fingerprint: "Chrome", reality: { publicKey: "pk", shortId: "01" }, flow: "xtls-rprx-vision", sni: "s",
    });
    expect(v).toMatchObject({
      nodeName: "东京", server: "a.example", port: "8443", uuid: "u", transport: "WebSocket", path: "/ws", host: "h",
      utls: "chrome", reality: true, realityPbk: "pk", realityShortId: "01", flow: "xtls-rprx-vision", sni: "s", tls: true,
    });
    const h = nodeToForm(protocolByKey("hysteria2")!, { type: "hysteria2", server: "b", port: 443, password: "x", hysteria: { upMbps: 50, obfs: "salamander" } });
    expect(h).toMatchObject({ password: "x", up: "50", obfs: "Salamander" });
  });
});
