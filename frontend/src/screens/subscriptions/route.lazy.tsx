import { createLazyRoute } from "@tanstack/react-router";
import { SubscriptionsScreen } from "./Subscriptions";

export const Route = createLazyRoute("/subscriptions")({ component: SubscriptionsScreen });
