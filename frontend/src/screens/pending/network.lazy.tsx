import { createLazyRoute } from "@tanstack/react-router";
import { PendingScreen } from "./Pending";

export const Route = createLazyRoute("/network")({ component: () => <PendingScreen title="网络" tag="NETWORK" /> });
