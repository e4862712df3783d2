// The two ways the page reaches the program: the window's script-message handler, or the loopback test
// bridge that the program serves when started with --test-bridge.

export type Answer = { ok: unknown } | { err: string };
type Handler = (payload: unknown) => void;

interface WebkitHandler {
  postMessage(text: string): void;
}

interface HostReceiver {
  resolve(id: number, answer: Answer | string): void;
  emit(name: string, payload?: unknown): void;
}

declare global {
  interface Window {
    webkit?: { messageHandlers?: { zephlin?: WebkitHandler } };
    __zephlinHost?: HostReceiver;
  }
}

export const NOT_IN_HOST = "当前页面不在 Zephlin 桌面客户端中运行，无法调用本机功能";

const TOKEN_KEY = "zephlin-bridge-token";

const pending = new Map<number, { resolve: (v: unknown) => void; reject: (e: unknown) => void }>();
const listeners = new Map<string, Set<Handler>>();
let nextId = 1;

function deliver(name: string, payload: unknown) {
  for (const h of [...(listeners.get(name) ?? [])]) {
    try {
      h(payload);
    } catch (e) {
      console.error(`[host] ${name} 事件处理失败:`, e);
    }
  }
}

function settle(answer: unknown, resolve: (v: unknown) => void, reject: (e: unknown) => void) {
  const a = typeof answer === "string" ? safeParse(answer) : answer;
  if (a && typeof a === "object" && "err" in a) reject((a as { err: unknown }).err);
  else if (a && typeof a === "object" && "ok" in a) resolve((a as { ok: unknown }).ok);
  else reject("主机返回了无法识别的应答");
}

function safeParse(text: string): unknown {
  try {
    return JSON.parse(text);
  } catch {
    return undefined;
  }
}

// Defined as soon as this module loads, before the first call can be answered.
export function installReceiver(w: Window = window) {
  if (w.__zephlinHost) return;
  w.__zephlinHost = {
    resolve(id, answer) {
      const p = pending.get(id);
      if (!p) return;
      pending.delete(id);
      settle(answer, p.resolve, p.reject);
    },
    emit(name, payload) {
      deliver(name, payload);
    },
  };
}

function webkitHandler(): WebkitHandler | undefined {
  return typeof window === "undefined" ? undefined : window.webkit?.messageHandlers?.zephlin;
}

// The token comes once in the address's fragment; it is kept for reloads of the same tab.
export function bridgeToken(): string | undefined {
  if (typeof window === "undefined" || webkitHandler()) return undefined;
  const m = /(?:^#|[#&])token=([^&]+)/.exec(window.location.hash);
  try {
    if (m) {
      const token = decodeURIComponent(m[1]);
      window.sessionStorage.setItem(TOKEN_KEY, token);
      return token;
    }
    return window.sessionStorage.getItem(TOKEN_KEY) ?? undefined;
  } catch {
    return m ? decodeURIComponent(m[1]) : undefined;
  }
}

/** True inside the window or behind the test bridge: the page can send commands. */
export function inHost(): boolean {
  return !!webkitHandler() || !!bridgeToken();
}

async function bridgeInvoke(token: string, cmd: string, args: object): Promise<unknown> {
  const res = await fetch("/__bridge/invoke", {
    method: "POST",
    headers: { "content-type": "application/json", "x-zephlin-bridge-token": token },
    body: JSON.stringify({ cmd, args }),
    cache: "no-store",
  });
  const text = await res.text();
  if (!res.ok) throw text || `${res.status} ${res.statusText}`;
  return new Promise((resolve, reject) => settle(text, resolve, reject));
}

/** Sends one command; a failure rejects with the command's error text itself. */
export function invokeHost<T = unknown>(cmd: string, args?: object): Promise<T> {
  const handler = webkitHandler();
  if (handler) {
    installReceiver();
    const id = nextId++;
    return new Promise<T>((resolve, reject) => {
      pending.set(id, { resolve: resolve as (v: unknown) => void, reject });
      try {
        handler.postMessage(JSON.stringify({ id, cmd, args: args ?? {} }));
      } catch (e) {
        pending.delete(id);
        reject(e instanceof Error ? e.message : String(e));
      }
    });
  }
  const token = bridgeToken();
  if (token) return bridgeInvoke(token, cmd, args ?? {}) as Promise<T>;
  return Promise.reject(new Error(NOT_IN_HOST));
}

let events: EventSource | undefined;
const bridged = new Set<string>();

function bridgeEvents(token: string, name: string) {
  if (!events) events = new EventSource(`/__bridge/events?token=${encodeURIComponent(token)}`);
  if (bridged.has(name)) return;
  bridged.add(name);
  events.addEventListener(name, (ev) => {
    const data = (ev as MessageEvent).data;
    deliver(name, typeof data === "string" && data !== "" ? safeParse(data) : undefined);
  });
}

/** Delivers each payload of one host event to the handler until the returned function is called. */
export function listenHost(event: string, handler: Handler): Promise<() => void> {
  if (!inHost()) return Promise.reject(new Error(NOT_IN_HOST));
  installReceiver();
  const token = webkitHandler() ? undefined : bridgeToken();
  if (token) bridgeEvents(token, event);
  let set = listeners.get(event);
  if (!set) listeners.set(event, (set = new Set()));
  const own: Handler = (p) => handler(p);
  set.add(own);
  return Promise.resolve(() => {
    listeners.get(event)?.delete(own);
  });
}

if (typeof window !== "undefined") installReceiver();
