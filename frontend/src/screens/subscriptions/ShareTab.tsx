import { useState } from "react";
import { useHostQuery } from "../../lib/host/query";
import { ShareLinks, type ShareFrame } from "./ShareLinks";
import { ExportFormats } from "./ExportFormats";
import { ConfigPackage } from "./ConfigPackage";

/** Sharing the nodes: their links, the list as a file, and the routing templates as a package. */
export function ShareTab() {
  const nodesQuery = useHostQuery(["subscriptions", "share"], async (api) => (await api.getNodeRows()).nodes);
  const nodes = nodesQuery.data ?? [];
  const [busy, setBusy] = useState(false);
  const [message, setMessage] = useState("");
  const msg = message !== "" && (
    <p className="text-sm text-accent" data-testid="share-message">
      {message}
    </p>
  );
  const frame: ShareFrame = { busy, setBusy, setMessage, msg };

  return (
    <div className="grid gap-4 lg:grid-cols-5">
      <ShareLinks nodes={nodes} frame={frame} />
      <ExportFormats count={nodes.length} frame={frame} />
      <ConfigPackage frame={frame} />
    </div>
  );
}
