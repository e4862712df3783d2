import { AppShell } from "../../shell/AppShell";
import { Card, SectionLabel, TabBar } from "../../kit/kit";
import { Leak } from "../insights/Leak";
import { useInsights } from "../insights/useInsights";
import { AutomationTab } from "./AutomationTab";
import { CheckTab, DiagTab, TraceTab } from "./DiagTabs";
import { TemplateTab } from "./TemplateTab";
import { UnlockTab } from "./UnlockTab";

export function ToolsScreen() {
  // The summary is polled for as long as the screen is open, whichever tab is shown.
  const { data } = useInsights();
  const tabs = [
    { key: "template", label: "路由模板", content: <TemplateTab /> },
    { key: "unlock", label: "解锁检测", content: <UnlockTab /> },
    { key: "trace", label: "链路追踪", content: <TraceTab /> },
    { key: "leak", label: "泄漏检测", content: <Leak data={data} /> },
    { key: "check", label: "配置检查", content: <CheckTab /> },
    { key: "diag", label: "网络诊断", content: <DiagTab /> },
    { key: "auto", label: "自动化", content: <AutomationTab /> },
  ];
  return (
    <AppShell>
      <div className="mx-auto grid max-w-[1280px] grid-cols-[minmax(0,1fr)] gap-4 p-4 md:p-6">
        <Card>
          <div className="p-5">
            <SectionLabel>工具 · Tools</SectionLabel>
            <h1 className="font-display mt-1 text-xl font-semibold">专业诊断工具集</h1>
            <p className="mt-1 text-sm text-muted-foreground">看清每一次请求走过的完整链路。</p>
          </div>
        </Card>
        <TabBar tabs={tabs} />
      </div>
    </AppShell>
  );
}
