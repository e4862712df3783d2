import { createLazyRoute } from "@tanstack/react-router";
import { NetworkScreen } from "./NetworkScreen";

export const Route = createLazyRoute("/network")({ component: NetworkScreen });
