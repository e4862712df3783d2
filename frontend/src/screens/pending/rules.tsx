import { PendingScreen } from "./Pending";

export function RulesScreen() {
  return <PendingScreen title="策略" tag="RULES" />;
}
