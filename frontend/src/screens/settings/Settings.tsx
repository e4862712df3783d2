import { AppShell } from "../../shell/AppShell";
import { Card, SectionLabel, TabBar } from "../../kit/kit";
import { AccountTab } from "./AccountTab";
import { AdvancedTab } from "./AdvancedTab";
import { DnsTab, NetTab } from "./NetTabs";
import { BasicTab, CoreTab } from "./PrefTabs";

// Only the chosen tab exists, so leaving one drops its working copy and typed text.
const TABS = [
  { key: "account", label: "用户", content: <AccountTab /> },
  { key: "basic", label: "基础", content: <BasicTab /> },
  { key: "net", label: "网络", content: <NetTab /> },
  { key: "dns", label: "DNS", content: <DnsTab /> },
  { key: "core", label: "内核", content: <CoreTab /> },
  { key: "adv", label: "配置管理", content: <AdvancedTab /> },
];

export function SettingsScreen() {
  return (
    <AppShell>
      <div className="mx-auto grid max-w-[1280px] grid-cols-[minmax(0,1fr)] gap-4 p-4 md:p-6">
        <Card>
          <div className="p-5">
            <SectionLabel>设置 · Settings</SectionLabel>
            <h1 className="font-display mt-1 text-xl font-semibold">系统与内核</h1>
            <p className="mt-1 text-sm text-muted-foreground">修改内核参数后将在下次连接时生效。</p>
          </div>
        </Card>
        <TabBar tabs={TABS} />
      </div>
    </AppShell>
  );
}
