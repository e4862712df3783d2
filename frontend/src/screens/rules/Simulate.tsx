import { useState } from "react";
import { hostApi } from "../../lib/host/api";
import { Card, SectionLabel } from "../../kit/kit";
import type { Simulation } from "../../lib/host/commands.gen";
import { outboundClass, type CompiledRule, type RulesView } from "./logic";
import { Badge, Message, SmallButton, inputClass } from "./parts";

function Fact({ label, value }: { label: string; value: string }) {
  return (
    <div className="flex gap-2 text-xs">
      <span className="mt-1.5 size-1.5 shrink-0 rounded-full bg-accent" />
      <span className="w-24 shrink-0 text-muted-foreground">{label}</span>
      <span className="break-all font-mono" data-testid={`fact-${label}`}>
        {value}
      </span>
    </div>
  );
}

export function Simulate({ view }: { view: RulesView }) {
  const [input, setInput] = useState("");
  const [answer, setAnswer] = useState<Simulation | null>(null);
  const [asked, setAsked] = useState("");
  const [msg, setMsg] = useState("");
  const [why, setWhy] = useState(false);
  const [busy, setBusy] = useState(false);
  const final = view.final ?? "—";
  const count = Array.isArray(view.rules) ? view.rules.length : 0;

  const run = async () => {
    const target = input.trim().toLowerCase();
    if (!target) return setMsg("请输入域名、IP 或 host 再模拟");
    setMsg("");
    setAnswer(null);
    setBusy(true);
    try {
      const r = await hostApi().simulateMatch(target);
      setAsked(input);
      // No match comes back as no answer or as an answer without a rule.
      if (r && r.rule) setAnswer(r);
      else setMsg(`没有流分类命中「${target}」，将由兜底出口「${final}」处理`);
    } catch (e) {
      setMsg(`模拟失败：${e instanceof Error ? e.message : String(e)}`);
    } finally {
      setBusy(false);
    }
  };

  const rule: CompiledRule = answer?.rule ?? {};
  const outbound = rule.outbound ?? "";
  const cls = outboundClass(outbound);
  const badge = outbound === "direct" ? { text: "直连", tone: "good" as const } : outbound === "block" ? { text: "拦截", tone: "bad" as const } : { text: String(outbound), tone: "accent" as const };
  const actionFact = outbound === "direct" ? "直连（direct）" : outbound === "block" ? "拦截（block）" : `代理（${outbound}）`;
  const n = Number(answer?.index) + 1;
  const shown = asked || "—";

  return (
    <div className="grid items-start gap-3 lg:grid-cols-2">
      <Card className="p-4" delay={40}>
        <SectionLabel>输入目标</SectionLabel>
        <p className="mt-1 text-xs text-muted-foreground">输入域名或 IP 地址，模拟当前流分类链的匹配过程。会按从上到下顺序找到第一条命中的流分类，并显示其动作与出口。</p>
        <input
          aria-label="模拟目标"
          className={`${inputClass} mt-3 font-mono`}
          value={input}
          placeholder="chat.openai.com 或 8.8.8.8"
          onChange={(e) => setInput(e.target.value)}
          onKeyDown={(e) => e.key === "Enter" && void run()}
        />
        <div className="mt-3 flex gap-2">
          <SmallButton tone="accent" disabled={busy} onClick={() => void run()}>
            {busy ? "匹配中…" : "模拟匹配"}
          </SmallButton>
          <SmallButton disabled={!answer} onClick={() => setWhy((v) => !v)}>
            {why ? "收起原因" : "为什么？"}
          </SmallButton>
        </div>
        <Message text={msg} tone="warn" testId="sim-message" />
      </Card>
      <Card className="p-4" delay={80}>
        <SectionLabel>匹配结果（对当前真实流分类链）</SectionLabel>
        {!answer ? (
          <p className="mt-3 text-sm text-faint">输入目标后点击「模拟匹配」，会按当前真实流分类顺序找到第一条命中的流分类。</p>
        ) : (
          <div className="mt-3 space-y-2 rounded-lg border border-border p-3" data-testid="sim-result">
            <div className="text-sm font-semibold">命中第 {n} 条流分类</div>
            <div className="font-mono text-xs">
              {rule.type} · {rule.pattern}
            </div>
            <div className="text-xs text-muted-foreground">{answer.reason}</div>
            <div className="flex items-center gap-2 text-xs">
              <Badge tone={badge.tone}>{badge.text}</Badge>
              <span>→ 动作：{cls.text}</span>
            </div>
            <div className="space-y-1 pt-1">
              <Fact label="命中原因" value={String(answer.reason ?? "")} />
              <Fact label="输入目标" value={shown} />
              <Fact label="流分类链位置" value={`第 ${n} / ${count} 条（自上而下）`} />
              <Fact label="命中流分类" value={`${rule.type} · ${rule.pattern}`} />
              <Fact label="动作" value={actionFact} />
            </div>
          </div>
        )}
        {why && answer && (
          <div className="mt-3 rounded-lg border border-accent/40 p-3 text-xs" data-testid="sim-why">
            <div className="font-medium">决策依据</div>
            <p>→ 从第 1 条开始顺序匹配，第一条命中的流分类生效（此处为第 {n} 条）</p>
            <p>
              → 该流分类的匹配条件是「{rule.type}」，模式「{rule.pattern}」与目标 {shown} 相符
            </p>
            <p>
              → 流分类动作 outbound = {outbound}，因此目标流量被{outbound === "direct" ? "直连发出" : outbound === "block" ? "拦截丢弃" : "交给代理出口"}
            </p>
            <p>→ 若没有任何流分类命中，将由兜底出口「{final}」处理</p>
          </div>
        )}
      </Card>
    </div>
  );
}
