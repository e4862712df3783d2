import { useEffect } from "react";
import {
  QueryClient as BaseQueryClient,
  useQuery,
  useQueryClient,
  type QueryClient,
  type QueryKey,
  type UseQueryOptions,
} from "@tanstack/react-query";
import { forgetKeptReads, hostApi, type HostApi } from "./api";
import { listenHost } from "./transport";

/** The page's query client: a refresh or invalidation a screen asks for reads from the host again, never
 *  a kept answer another screen fetched (see KEPT_READS); a screen that mounts may share one. */
export class HostQueryClient extends BaseQueryClient {
  override invalidateQueries(...args: Parameters<BaseQueryClient["invalidateQueries"]>) {
    forgetKeptReads();
    return super.invalidateQueries(...args);
  }
  override refetchQueries(...args: Parameters<BaseQueryClient["refetchQueries"]>) {
    forgetKeptReads();
    return super.refetchQueries(...args);
  }
  override resetQueries(...args: Parameters<BaseQueryClient["resetQueries"]>) {
    forgetKeptReads();
    return super.resetQueries(...args);
  }
}

/** A 4xx status at the start of the message means asking again will not help. */
export function shouldRetry(failureCount: number, error: unknown): boolean {
  if (failureCount >= 1) return false;
  const m = error && typeof error === "object" ? (error as { message?: unknown }).message : undefined;
  return !(typeof m === "string" && /^4\d\d/.test(m));
}

export const RETRY_DELAY_MS = 1000;

type HostQueryOptions<T> = Omit<UseQueryOptions<T, unknown, T, QueryKey>, "queryKey" | "queryFn">;

export function useHostQuery<T = unknown>(
  queryKey: QueryKey,
  read: (api: HostApi) => Promise<T>,
  options: HostQueryOptions<T> = {},
) {
  return useQuery<T, unknown, T, QueryKey>({
    queryKey,
    queryFn: () => read(hostApi()),
    retry: shouldRetry,
    retryDelay: RETRY_DELAY_MS,
    refetchOnWindowFocus: false,
    ...options,
  });
}

/** Invalidates every query under each given key and resolves once they have been fetched again. */
export function useInvalidate() {
  const client = useQueryClient();
  return (...keys: QueryKey[]) => Promise.all(keys.map((queryKey) => client.invalidateQueries({ queryKey }))).then(() => undefined);
}

export function useConnectionEvents() {
  const client = useQueryClient();
  useEffect(() => {
    let off: (() => void) | undefined;
    let gone = false;
    listenHost("zephlin://connection", () => {
      void client.invalidateQueries();
    })
      .then((u) => (gone ? u() : (off = u)))
      .catch((e) => console.warn("[connection] 事件监听注册失败:", e));
    return () => {
      gone = true;
      off?.();
    };
  }, [client]);
}

/** Writes one net-test entry into every cached net-test map, leaving equal entries untouched. */
export function patchNetTest(client: QueryClient, payload: unknown) {
  const p = payload as { key?: unknown; entry?: unknown } | null | undefined;
  if (!p || typeof p.key !== "string" || p.entry === undefined) return;
  const { key, entry } = p;
  const json = JSON.stringify(entry);
  for (const q of client.getQueryCache().getAll()) {
    const first = q.queryKey[0];
    if (first !== "net-test" && first !== "node-tests") continue;
    const data = q.state.data as { tests?: Record<string, unknown> } | undefined;
    if (!data || !data.tests || typeof data.tests !== "object") continue;
    if (key in data.tests && JSON.stringify(data.tests[key]) === json) continue;
    client.setQueryData(q.queryKey, { ...data, tests: { ...data.tests, [key]: entry } });
  }
}

export function useNetTestEvents() {
  const client = useQueryClient();
  useEffect(() => {
    let off: (() => void) | undefined;
    let gone = false;
    listenHost("zephlin://net-test", (payload) => patchNetTest(client, payload))
      .then((u) => (gone ? u() : (off = u)))
      .catch((e) => console.warn("[net-test] 事件监听注册失败:", e));
    return () => {
      gone = true;
      off?.();
    };
  }, [client]);
}
