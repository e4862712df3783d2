import { createLazyRoute } from "@tanstack/react-router";
import { PendingScreen } from "./Pending";

export const Route = createLazyRoute("/subscriptions")({ component: () => <PendingScreen title="订阅" tag="SUBSCRIPTIONS" /> });
