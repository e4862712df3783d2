import { AppShell } from "../../shell/AppShell";
import { Card, SectionLabel, TabBar } from "../../kit/kit";
import { Exits } from "./Exits";
import { LanShare } from "./LanShare";

export function NetworkScreen() {
  return (
    <AppShell>
      <div className="space-y-4 p-4 md:p-6">
        <Card delay={40} className="p-4 md:p-5">
          <SectionLabel>网络 · Network</SectionLabel>
          <h1 className="font-display mt-1 text-xl font-semibold">网络出口</h1>
          <p className="mt-1 text-sm text-muted-foreground">网络出口是已配置的出口策略组。选择当前使用的网络出口，或点击出口切换策略的默认选路。</p>
        </Card>
        <TabBar
          tabs={[
            { key: "proxies", label: "网络出口", content: <Exits /> },
            { key: "lan-share", label: "局域网共享", content: <LanShare /> },
          ]}
        />
      </div>
    </AppShell>
  );
}
