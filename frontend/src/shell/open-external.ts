import { inHost, invokeHost } from "../lib/host/transport";

function openWindow(url: string) {
  window.open(url, "_blank", "noopener,noreferrer");
}

/** Opens an address in the user's browser: through the program inside the window, else a new tab. */
export function openExternal(url: string) {
  if (!inHost()) {
    openWindow(url);
    return;
  }
  invokeHost("open_url", { url }).catch(() => openWindow(url));
}
