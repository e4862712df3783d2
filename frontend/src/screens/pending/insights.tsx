import { PendingScreen } from "./Pending";

export function InsightsScreen() {
  return <PendingScreen title="洞察" tag="INSIGHTS" />;
}
