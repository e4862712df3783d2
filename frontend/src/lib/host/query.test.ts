import { describe, expect, it } from "vitest";
import { QueryClient } from "@tanstack/react-query";
import { errorText } from "./errors";
import { HostQueryClient, patchNetTest, shouldRetry } from "./query";
import { createHostApi } from "./api";

describe("retry rule", () => {
  it.each([
    ["a host command error (a string)", "连接失败", 0, true],
    ["after the one retry", "连接失败", 1, false],
    ["a 404 message", new Error("404 Not Found"), 0, false],
    ["a 499 message", { message: "499 x" }, 0, false],
    ["a 500 message", new Error("500 Internal"), 0, true],
    ["a 4xx code later in the message", new Error("HTTP 404"), 0, true],
  ])("%s", (_, error, failures, retry) => {
    expect(shouldRetry(failures as number, error)).toBe(retry);
  });
});

describe("errorText", () => {
  it.each([
    [new Error("坏了"), "坏了"],
    ["节点不存在", "节点不存在"],
    ["   ", "操作失败"],
    [{ message: "对象消息" }, "对象消息"],
    [{ message: " " }, "操作失败"],
    [{ code: 1 }, "操作失败"],
    [null, "操作失败"],
    [undefined, "操作失败"],
  ])("%o gives %s", (error, text) => {
    expect(errorText(error)).toBe(text);
  });
  it("takes the caller's fallback", () => expect(errorText(42, "切换失败")).toBe("切换失败"));
});

describe("net-test patch", () => {
  const seeded = () => {
    const c = new QueryClient();
    c.setQueryData(["net-test", "dashboard"], { ok: true, tests: { "a|h|1": { latency: 10 } } });
    c.setQueryData(["node-tests", "network"], { tests: {} });
    c.setQueryData(["state", "shell"], { tests: {} });
    c.setQueryData(["net-test", "noTests"], { ok: true });
    return c;
  };

  it("writes the entry into every net-test map", () => {
    const c = seeded();
    patchNetTest(c, { key: "a|h|1", entry: { latency: 20 } });
    expect(c.getQueryData(["net-test", "dashboard"])).toEqual({ ok: true, tests: { "a|h|1": { latency: 20 } } });
    expect(c.getQueryData(["node-tests", "network"])).toEqual({ tests: { "a|h|1": { latency: 20 } } });
    expect(c.getQueryData(["state", "shell"])).toEqual({ tests: {} });
    expect(c.getQueryData(["net-test", "noTests"])).toEqual({ ok: true });
  });

  it("leaves data identical when the entry is missing or equal", () => {
    const c = seeded();
    const before = c.getQueryData(["net-test", "dashboard"]);
    patchNetTest(c, { key: "a|h|1" });
    patchNetTest(c, { key: "a|h|1", entry: { latency: 10 } });
    patchNetTest(c, null);
    expect(c.getQueryData(["net-test", "dashboard"])).toBe(before);
  });
});

describe("the page's query client", () => {
  it("reads from the host again on a refresh or invalidation, not what another screen kept", async () => {
    let reads = 0;
    const api = createHostApi(async () => ({ fields: [], rows: [], count: ++reads }));
    const client = new HostQueryClient();
    await api.getNodeRows();
    await api.getNodeRows();
    expect(reads).toBe(1);
    for (const refresh of [() => client.refetchQueries(), () => client.invalidateQueries(), () => client.resetQueries()]) {
      const before = reads;
      await refresh();
      await api.getNodeRows();
      await api.getNodeRows();
      expect(reads).toBe(before + 1);
    }
  });
});
