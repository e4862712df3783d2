import { useState } from "react";
import { Card, HeadedTable } from "../../kit/kit";
import { toneText, type Tone } from "../../kit/quality";
import { outcomeOf, type RulesView } from "./logic";
import { Badge, Explain, FilterChips, SectionHead } from "./parts";

const SOURCES = ["全部", "DNS 劫持", "严格防泄漏", "嗅探", "服务策略", "流策略", "用户自定义", "路由模板", "内置"] as const;
type Source = (typeof SOURCES)[number];

export function Chain({ view }: { view: RulesView }) {
  const [source, setSource] = useState<Source>("全部");
  const rules = Array.isArray(view.rules) ? view.rules : [];
  const shown = source === "全部" ? rules : rules.filter((r) => r.source === source);
  return (
    <Card className="p-4" delay={80}>
      <SectionHead title="路由链" hint={`${rules.length} 条规则 · sing-box 按顺序匹配，第一条命中即生效`}>
        <FilterChips options={SOURCES} value={source} onChange={setSource} />
      </SectionHead>
      <div className="mt-3">
        <Explain>
          这是 sing-box 实际使用的<b className="text-foreground">完整路由链</b>，按从上到下顺序匹配。包含流策略编译后的规则、路由模板导入的规则、内置规则等。
          <p className="mt-1">「来源」列标注规则的出处：流策略 = 你的策略页配置；路由模板 = 模板导入的 Clash 规则；内置 = 系统默认规则。</p>
        </Explain>
      </div>
      {rules.length === 0 ? (
        <p className="mt-4 text-sm text-faint">暂无已编译的路由规则：内核未连接，或尚未生成配置。</p>
      ) : shown.length === 0 ? (
        <p className="mt-4 text-sm text-faint">该来源下无规则</p>
      ) : (
        <div className="mt-3 max-h-[60vh] overflow-auto">
          <HeadedTable heads={["#", "来源", "匹配条件", "类型", "出口/动作", "命中", "ID"]}>
            {shown.map((r) => {
              const o = outcomeOf(r);
              return (
                <tr key={r.index} className="border-t border-border" data-testid="chain-row">
                  <td className="px-2 py-1.5 font-mono text-faint">{Number(r.index) + 1}</td>
                  <td className="px-2 py-1.5">{r.source || "—"}</td>
                  <td className="max-w-[18rem] truncate px-2 py-1.5 font-mono" title={String(r.pattern ?? "")}>
                    {r.pattern}
                  </td>
                  <td className="px-2 py-1.5">{r.type}</td>
                  <td className={`px-2 py-1.5 ${toneText[o.tone]}`} title={String(r.outbound ?? r.action ?? "")}>
                    {o.text}
                  </td>
                  <td className="px-2 py-1.5 font-mono">{Number(r.hits) > 0 ? r.hits : "—"}</td>
                  <td className="max-w-[8rem] truncate px-2 py-1.5 font-mono text-faint" title={typeof r.id === "string" ? r.id : undefined}>
                    {typeof r.id === "string" && r.id ? r.id : "—"}
                  </td>
                </tr>
              );
            })}
          </HeadedTable>
        </div>
      )}
    </Card>
  );
}

const BEHAVIOUR_ROWS: [string, string, string, string][] = [
  ["代理", "Route", "流策略", "将匹配流量交给指定的流策略处理"],
  ["直连", "Direct", "—", "本地直接连接，不经过代理"],
  ["拦截", "Block", "—", "丢弃匹配的流量"],
  ["拒绝", "Reject", "—", "拒绝连接，返回错误"],
  ["DNS", "DNS", "DNS 策略", "使用 DNS 策略处理"],
];

const TYPE_TONES: Record<string, Tone> = { Route: "accent", Direct: "good", Block: "bad", Reject: "bad" };

export function Behaviours() {
  return (
    <Card className="p-4" delay={80}>
      <SectionHead title="流行为" hint="系统预置 · 决定匹配到流分类后如何处理" />
      <div className="mt-3">
        <Explain>
          流行为定义<b className="text-foreground">匹配到流分类后做什么</b>。每条流分类关联一个流行为，决定流量的处理方式。
          <ul className="mt-1 list-disc pl-4">
            <li><b>代理 (Route)</b>：将流量交给流策略或指定出口处理</li>
            <li><b>直连 (Direct)</b>：不经过代理，直接连接目标</li>
            <li><b>拦截 (Block)</b>：丢弃流量，不建立连接</li>
            <li><b>拒绝 (Reject)</b>：拒绝连接并返回错误响应</li>
            <li><b>DNS</b>：使用自定义 DNS 策略解析域名</li>
          </ul>
          <p className="mt-1">流行为在创建流分类时直接选择（代理 / 直连 / 拦截 / 拒绝）。选择「代理」后可进一步指定出口节点、出口池或流策略名称，由对应出口决定最终走哪个节点。</p>
          <p className="mt-1">流行为为系统预置，不支持自定义。如需更细粒度的控制，请使用「流策略」为流分类指定具体出口。</p>
        </Explain>
      </div>
      <HeadedTable heads={["名称", "类型", "目标", "说明", "操作"]} className="mt-3">
        {BEHAVIOUR_ROWS.map(([name, type, target, desc]) => (
          <tr key={name} className="border-t border-border" data-testid="behaviour-row">
            <td className="px-2 py-2 font-mono">{name}</td>
            <td className="px-2 py-2">
              <Badge tone={TYPE_TONES[type] ?? "faint"}>{type}</Badge>
            </td>
            <td className="px-2 py-2">{target}</td>
            <td className="px-2 py-2 text-muted-foreground">{desc}</td>
            <td className="px-2 py-2 text-faint">预置</td>
          </tr>
        ))}
      </HeadedTable>
      <p className="mt-3 text-[11px] text-faint">流行为在创建流分类时直接选择。选择「代理」后可进一步指定出口节点、出口池或流策略名称。</p>
    </Card>
  );
}
