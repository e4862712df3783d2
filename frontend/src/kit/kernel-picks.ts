import { useHostQuery } from "../lib/host/query";

/** One poll of the kernel's group picks shared by every screen that shows them (the rules and network screens). */
export const KERNEL_PICKS_KEY = ["proxyGroups", "picks"];
const PICKS_EVERY_MS = 5000;

type Picks = Record<string, string>;
const NO_PICKS: Picks = {};

/** What the running kernel has picked in each group, by the group's tag; empty while no kernel runs. */
export function useKernelPicks(): Picks {
  const q = useHostQuery(KERNEL_PICKS_KEY, (api) => api.getProxyGroups(), { refetchInterval: PICKS_EVERY_MS });
  return kernelPicks(q.data);
}

export function kernelPicks(answer: unknown): Picks {
  if (!answer || typeof answer !== "object") return NO_PICKS;
  const a = answer as { running?: unknown; groups?: unknown };
  if (a.running !== true || !a.groups || typeof a.groups !== "object") return NO_PICKS;
  const out: Picks = {};
  for (const [tag, now] of Object.entries(a.groups as Record<string, unknown>)) if (typeof now === "string" && now) out[tag] = now;
  return out;
}

const BUILTIN: Record<string, string> = { direct: "直连", DIRECT: "直连", block: "阻断", REJECT: "阻断" };

/**
 * A kernel pick in words: the kernel's own outbounds by their Chinese names, another group by its
 * strategy's name, a node by its name (the kernel names a node's outbound after the node).
 */
export function pickText(now: string, groups: { name?: unknown; tag?: unknown; target?: unknown }[]): string {
  if (BUILTIN[now]) return BUILTIN[now];
  const g = groups.find((s) => (s.tag || s.target || s.name) === now);
  return g && typeof g.name === "string" ? g.name : now;
}
