import { createHostApi } from "./api";

// Commands the shell sends itself, outside the host API object.
export const SHELL_COMMANDS = [
  "window_minimize",
  "window_toggle_maximize",
  "window_start_drag",
  "window_close",
  "window_close_decision",
  "open_url",
] as const;

/** Every command the page can send: what each host API method invokes, and the shell's own. */
export async function frontEndCommands(): Promise<string[]> {
  const seen = new Set<string>(SHELL_COMMANDS);
  const api = createHostApi(async (cmd) => {
    seen.add(cmd);
    return {};
  });
  // One call each is enough: every method sends its commands whatever its parameters hold,
  // except the subscription import, which picks one by what it is handed.
  const methods = Object.values(api) as ((...params: unknown[]) => Promise<unknown>)[];
  for (const method of methods) await method({ url: "u", nodeId: "n" }, "a", "b").catch(() => undefined);
  await api.importSubscription({ text: "t" }).catch(() => undefined);
  return [...seen].sort();
}
