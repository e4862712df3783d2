import { createLazyRoute } from "@tanstack/react-router";
import { ToolsScreen } from "./Tools";

export const Route = createLazyRoute("/tools")({ component: ToolsScreen });
