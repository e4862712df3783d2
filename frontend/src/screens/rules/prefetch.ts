import { hostApi } from "../../lib/host/api";

/** Asks for the rules overview as the rules screen is entered (or hovered towards), before its code has
 *  loaded: the screen's own reads then share the answer under way (see SHARED_READS) instead of asking
 *  only once the screen is drawn. */
export function prefetchRulesOverview() {
  hostApi()
    .getRulesOverview()
    .catch(() => undefined);
}
