import { createLazyRoute } from "@tanstack/react-router";
import { PendingScreen } from "./Pending";

export const Route = createLazyRoute("/settings")({ component: () => <PendingScreen title="设置" tag="SETTINGS" /> });
