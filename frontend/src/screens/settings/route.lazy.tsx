import { createLazyRoute } from "@tanstack/react-router";
import { SettingsScreen } from "./Settings";

export const Route = createLazyRoute("/settings")({ component: SettingsScreen });
