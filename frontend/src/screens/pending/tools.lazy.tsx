import { createLazyRoute } from "@tanstack/react-router";
import { PendingScreen } from "./Pending";

export const Route = createLazyRoute("/tools")({ component: () => <PendingScreen title="工具" tag="TOOLS" /> });
