import { afterEach, describe, expect, it, vi } from "vitest";
import { NOT_IN_HOST, inHost, invokeHost, listenHost } from "./transport";

afterEach(() => {
  delete window.webkit;
  sessionStorage.clear();
  window.location.hash = "";
  vi.unstubAllGlobals();
});

function fakeWindowHost(answer: (msg: { id: number; cmd: string; args: object }) => object) {
  const sent: { id: number; cmd: string; args: object }[] = [];
  window.webkit = {
    messageHandlers: {
      zephlin: {
        postMessage(text: string) {
          const msg = JSON.parse(text);
          sent.push(msg);
          queueMicrotask(() => window.__zephlinHost!.resolve(msg.id, JSON.stringify(answer(msg))));
        },
      },
    },
  };
  return sent;
}

describe("host transport", () => {
  it("posts id, command and arguments to the window and resolves with the answer's ok", async () => {
    const sent = fakeWindowHost(({ cmd }) => (cmd === "get_state" ? { ok: { connected: true } } : { err: "未知命令" }));
    await expect(invokeHost("get_state")).resolves.toEqual({ connected: true });
    await expect(invokeHost("select_node", { nodeId: "n" })).rejects.toBe("未知命令");
    expect(sent.map((m) => [m.cmd, m.args])).toEqual([["get_state", {}], ["select_node", { nodeId: "n" }]]);
    expect(sent[0].id).not.toBe(sent[1].id);
  });

  it("delivers emitted events to listeners until they unlisten", async () => {
    fakeWindowHost(() => ({ ok: null }));
    const got: unknown[] = [];
    const off = await listenHost("zephlin://connection", (p) => got.push(p));
    window.__zephlinHost!.emit("zephlin://connection", { state: "connected" });
    window.__zephlinHost!.emit("zephlin://net-test", { key: "x" });
    off();
    window.__zephlinHost!.emit("zephlin://connection", { state: "disconnected" });
    expect(got).toEqual([{ state: "connected" }]);
  });

  it("uses the test bridge with the token from the address, and keeps it for the tab", async () => {
    window.location.hash = "#token=abc123";
    const fetchMock = vi.fn(async () => new Response(JSON.stringify({ err: "断开任务异常: x" }), { status: 200 }));
    vi.stubGlobal("fetch", fetchMock);
    expect(inHost()).toBe(true);
    await expect(invokeHost("disconnect")).rejects.toBe("断开任务异常: x");
    const [url, init] = fetchMock.mock.calls[0] as unknown as [string, RequestInit];
    expect(url).toBe("/__bridge/invoke");
    expect((init.headers as Record<string, string>)["x-zephlin-bridge-token"]).toBe("abc123");
    expect(JSON.parse(init.body as string)).toEqual({ cmd: "disconnect", args: {} });
    window.location.hash = "";
    expect(inHost()).toBe(true);
  });

  it("rejects a bridge refusal with its body, or its status when the body is empty", async () => {
    window.location.hash = "#token=t";
    vi.stubGlobal("fetch", vi.fn(async () => new Response("", { status: 403, statusText: "Forbidden" })));
    await expect(invokeHost("get_state")).rejects.toBe("403 Forbidden");
  });

  it("outside the program every call rejects with the not-in-host error", async () => {
    expect(inHost()).toBe(false);
    await expect(invokeHost("get_state")).rejects.toThrow(NOT_IN_HOST);
    await expect(listenHost("zephlin://connection", () => undefined)).rejects.toThrow(NOT_IN_HOST);
  });
});
