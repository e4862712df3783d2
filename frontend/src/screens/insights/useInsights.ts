import { useHostQuery } from "../../lib/host/query";
import { INSIGHTS_PLACEHOLDER } from "./logic";

/** The insights summary, polled while a screen that shows it is open. */
export function useInsights(interval = 5000) {
  const q = useHostQuery(["insights"], (api) => api.getInsights(), { refetchInterval: interval });
  return {
    data: q.data ?? INSIGHTS_PLACEHOLDER,
    loading: q.isPending,
    reload: () => void q.refetch(),
  };
}
