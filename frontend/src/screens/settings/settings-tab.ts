import { useEffect, useState } from "react";
import { useQueryClient } from "@tanstack/react-query";
import { hostApi } from "../../lib/host/api";
import { errorText } from "../../lib/host/errors";
import { useHostQuery } from "../../lib/host/query";
import { settingsPatch, workingCopy, type SettingsDraft } from "./logic";

/** One preference tab's working copy, filled once from its own read and afterwards only from saves. */
export function useSettingsTab<D extends SettingsDraft>(key: string, defaults: D) {
  const client = useQueryClient();
  const read = useHostQuery(["state", key], (api) => api.getSettings());
  const [copy, setCopy] = useState<D | null>(null);
  const [busy, setBusy] = useState(false);
  const [status, setStatus] = useState("");
  useEffect(() => {
    if (!copy && read.data) setCopy(workingCopy(read.data, defaults));
  }, [copy, read.data, defaults]);

  const save = async (change: SettingsDraft, okText: string | ((change: SettingsDraft) => string)) => {
    if (!copy) return false;
    setBusy(true);
    setStatus("");
    try {
      const r = await hostApi().updateSettings(settingsPatch(change));
      const s = r?.settings && typeof r.settings === "object" ? r.settings : {};
      setCopy((c) => workingCopy(s, defaults, { ...(c ?? {}), ...change } as D));
      setStatus(typeof okText === "function" ? okText(change) : okText);
      // Every tab and screen reads its own copy; they all see the change on their next visit.
      void client.invalidateQueries({ queryKey: ["state"] });
      return true;
    } catch (e) {
      setStatus(errorText(e, "保存失败"));
      return false;
    } finally {
      setBusy(false);
    }
  };
  return { copy, setCopy, busy, status, setStatus, save };
}
