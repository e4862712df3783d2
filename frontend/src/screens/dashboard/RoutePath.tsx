import { AppWindow, ArrowRight, Globe, MapPin, Network, Route as RouteIcon, ScanSearch, Server, Target, type LucideIcon } from "lucide-react";
import { Card } from "../../kit/kit";
import { Flag, NodeName, nameText } from "../../kit/node-name";
import { useHostQuery } from "../../lib/host/query";
import { finalLabel, kindLabel, protocolText, ruleSummary, type DashNode, type DashState, type ExitGroup, type RulesRead } from "./logic";
import type { PublicIpInfo } from "../../lib/host/commands.gen";
import type { NetTest } from "../../kit/net-test";

interface Step {
  label: string;
  value: string;
  detail: string;
  flag?: string;
  kind?: "decision" | "result";
  icon: LucideIcon;
}

// The host may leave any field out or send null: every shown value becomes text here.
const shown = (v: unknown, missing = "—"): string => {
  const t = nameText(v);
  return t === "" ? missing : t;
};
const region = (v: unknown): string | undefined => (typeof v === "string" && v ? v.toLowerCase() : undefined);

function RouteStep({ step, index }: { step: Step; index: number }) {
  const tint = step.kind === "decision" ? "border-accent/50 bg-accent/10" : step.kind === "result" ? "border-good/50 bg-good/10" : "border-border bg-raised/40";
  const Icon = step.icon;
  return (
    <div
      className={`route-step rise min-w-0 flex-1 rounded-xl border p-3 ${tint}`}
      style={{ animationDelay: `${180 + 65 * index}ms` }}
      title={`${step.label}：${step.value} · ${step.detail}`}
      data-testid="route-step"
    >
      <div className="flex items-center justify-between text-faint">
        <span className="font-mono text-[10px]">{String(index + 1).padStart(2, "0")}</span>
        <Icon size={14} />
      </div>
      <div className="mt-2 text-[11px] text-muted-foreground">
        {step.flag && <Flag code={step.flag} />}
        {step.label}
      </div>
      <NodeName name={step.value} className="mt-0.5 block truncate font-mono text-xs font-medium" />
      <div className="mt-0.5 truncate text-[10px] text-faint">{step.detail}</div>
    </div>
  );
}

function browserRegion(): string | undefined {
  const lang = typeof navigator !== "undefined" ? navigator.language : "";
  const i = lang.indexOf("-");
  return i >= 0 ? lang.slice(i + 1).toLowerCase() : undefined;
}

export interface RoutePathProps {
  connected: boolean;
  /** The exit the traffic takes failed its test. */
  dead?: boolean;
  /** The kernel sends the group's traffic direct: no proxy link to speak of. */
  direct?: boolean;
  dash: DashState;
  group?: ExitGroup;
  node?: DashNode;
  test?: NetTest;
  latency?: number;
  rules?: RulesRead;
  localIps?: readonly string[] | null;
  publicIp?: PublicIpInfo | null;
}

export function RoutePath({ connected, dead, direct, dash, group, node, test, latency, rules, localIps, publicIp }: RoutePathProps) {
  const s = dash.settings;
  const server: string | undefined = typeof node?.server === "string" && node.server ? node.server : undefined;
  const resolved = useHostQuery(["resolve-node-ip", server, node?.port ?? 0], (api) => api.resolveNodeIp(server ?? "", node?.port ?? 0), {
    enabled: !!server,
  });

  const steps: Step[] = [];
  if (typeof publicIp?.ip === "string" && publicIp.ip) {
    steps.push({ label: "本机IP", value: publicIp.ip, flag: region(publicIp.countryCode), detail: "浏览器 / 应用", icon: AppWindow });
  } else {
    const list: string[] = Array.isArray(localIps) ? localIps.filter((x): x is string => typeof x === "string") : [];
    const ip = list.find((a) => !a.startsWith("127.")) ?? list[0] ?? "127.0.0.1";
    steps.push({ label: "本机IP", value: ip, flag: browserRegion(), detail: "浏览器 / 应用", icon: AppWindow });
  }
  if (s.tun && (!connected || dash.tunActive !== false)) {
    steps.push({ label: "入口", value: "TUN", detail: "全局接管 · 虚拟网卡", kind: "decision", icon: Target });
  } else {
    steps.push({ label: "入口", value: s.systemProxy ? "Mixed In" : "手动代理", detail: `127.0.0.1:${s.mixedPort}`, icon: Target });
  }
  const sniff = [s.sniffEnabled && "Sniff", s.dnsHijack && "DNS 劫持", s.dnsFakeIp && "FakeIP"].filter(Boolean) as string[];
  steps.push(
    sniff.length
      ? { label: "域名识别", value: sniff.join(" + "), detail: "TLS SNI / DNS 查询", icon: ScanSearch }
      : { label: "域名识别", value: "未启用", detail: "按 IP / 域名原样匹配", icon: ScanSearch },
  );
  const rs = ruleSummary(rules);
  steps.push({ label: "路由匹配", value: rs.value, detail: rs.detail, kind: "decision", icon: RouteIcon });
  steps.push(
    group
      ? { label: "出口组", value: shown(group.name), detail: `${kindLabel(group.kind)} · ${group.nodeCount} 出口`, icon: Network }
      : { label: "出口组", value: finalLabel(rules), detail: "route.final", icon: Network },
  );
  steps.push(
    node
      ? {
          label: "当前出口",
          value: shown(node.name, "出口节点"),
          detail: `${protocolText(node)}${typeof test?.latency === "number" ? ` · ${test.latency}ms` : ""}`,
          kind: "result",
          icon: Server,
        }
      : { label: "当前出口", value: "未选择", detail: "—", kind: "result", icon: Server },
  );
  if (test?.cdn) {
    steps.push({ label: "CDN 前置", value: shown(test.entryOrg, "CDN 节点"), detail: shown(test.entryIsp, "入口"), icon: Globe });
  } else if (test?.entryOrg || test?.entryCountry) {
    steps.push({
      label: "节点入口",
      value: [test.entryOrg, test.entryCountry].filter(Boolean).map((v) => nameText(v)).join(" · "),
      detail: shown(test.entryIsp, "入口"),
      icon: Globe,
    });
  }
  if (test?.egress && typeof test.egress === "object") {
    steps.push({
      label: "出口IP",
      value: shown(test.egress.ip, "未检测"),
      flag: region(test.egress.countryCode),
      detail: `${nameText(test.egress.country)}${typeof test.latency === "number" ? ` · ${test.latency} ms` : ""}`,
      kind: "result",
      icon: MapPin,
    });
  } else if (server) {
    steps.push({
      label: "出口IP",
      value: typeof resolved.data === "string" && resolved.data ? resolved.data : server,
      flag: region(test?.entryCountryCode),
      detail: shown(test?.entryCountry, "节点地址"),
      icon: MapPin,
    });
  } else {
    steps.push({ label: "出口IP", value: "未检测", detail: "—", icon: MapPin });
  }

  return (
    <Card delay={400}>
      <div className="flex items-center justify-between border-b border-border px-4 py-3">
        <div className="flex items-baseline gap-2">
          <h3 className="text-sm font-medium">流量转发路径</h3>
          <span className="font-mono text-[10px] text-faint">ROUTE</span>
        </div>
        <div className="flex items-center gap-4 font-mono text-[11px]">
          {connected && direct ? (
            <span className="flex items-center gap-1.5 text-warn-text" data-testid="route-status">
              <span className="size-1.5 rounded-full bg-warn" />
              直连 · 未经代理
            </span>
          ) : connected && dead ? (
            <span className="flex items-center gap-1.5 text-bad" data-testid="route-status">
              <span className="size-1.5 rounded-full bg-bad" />
              链路异常
            </span>
          ) : connected ? (
            <span className="flex items-center gap-1.5 text-good" data-testid="route-status">
              <span className="pulse-soft size-1.5 rounded-full bg-good" />
              链路正常
            </span>
          ) : (
            <span className="text-faint">未连接</span>
          )}
          <span className="text-muted-foreground">总延迟 {typeof latency === "number" ? `${latency} ms` : "—"}</span>
        </div>
      </div>
      <div className="overflow-x-auto p-4">
        <div className="flex min-w-[880px] items-stretch gap-1.5">
          {steps.map((st, i) => (
            <div key={st.label} className="contents">
              {i > 0 && <ArrowRight size={14} className="shrink-0 self-center text-faint" />}
              <RouteStep step={st} index={i} />
            </div>
          ))}
        </div>
        {test?.cdn && (
          <p className="mt-3 text-xs text-muted-foreground">
            这条是 <b>CDN 前置</b> 线路：流量先进{test.entryOrg || "CDN"}，再转发到真实落地机。
            {test.egress && `因此出口 IP（${shown(test.egress.ip)} · ${shown(test.egress.country)}）与节点名/入口 IP 通常不一致。`}
          </p>
        )}
      </div>
    </Card>
  );
}
