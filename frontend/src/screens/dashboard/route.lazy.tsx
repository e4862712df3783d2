import { createLazyRoute } from "@tanstack/react-router";
import { Dashboard } from "./Dashboard";

export const Route = createLazyRoute("/")({ component: Dashboard });
