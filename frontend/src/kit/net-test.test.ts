import { describe, expect, it } from "vitest";
import { readNetTest, readNetTests } from "./net-test";

describe("net-test entries", () => {
  it.each([
    ["a row of the net test, its null figures absent", { id: "n1", name: "东京", latency: null, jitter: null, loss: 100, cdn: null, egress: null }, { id: "n1", name: "东京", loss: 100 }],
    ["a quality row", { id: "n2", latency: 40, jitter: 3, loss: 0, quality: 88.5 }, { id: "n2", latency: 40, jitter: 3, loss: 0, quality: 88.5 }],
    ["an unknown row", { id: "n3", unknown: true, error: "测试目标不可达" }, { id: "n3", unknown: true, error: "测试目标不可达" }],
    ["fields of another kind left out", { id: 7, latency: "40", cdn: "yes", entryOrg: ["x"] }, {}],
    ["the exit's texts only", { cdn: true, egress: { ip: "203.0.113.9", country: "日本", countryCode: "JP", asn: 1 } }, { cdn: true, egress: { ip: "203.0.113.9", country: "日本", countryCode: "JP" } }],
  ])("reads %s", (_, entry, want) => expect(readNetTest(entry)).toEqual(want));

  it.each([[null], ["text"], [[1, 2]], [undefined]])("reads %j as none", (entry) => expect(readNetTest(entry)).toBeUndefined());

  it("reads a store's map, leaving out entries that are no record, and reads an unchanged entry once", () => {
    const entry = { id: "a", latency: 10 };
    const first = readNetTests({ "vless|a|1": entry, bad: null, worse: "x" });
    expect(first).toEqual({ "vless|a|1": { id: "a", latency: 10 } });
    expect(readNetTests({ "vless|a|1": entry })["vless|a|1"]).toBe(first["vless|a|1"]);
    expect(readNetTests(undefined)).toEqual({});
  });
});

describe("net-test entries as the node list reads them", () => {
  // the cache entry as stored, what the node list reads of it
  it.each([
    [undefined, undefined],
    [null, undefined],
    ["90", undefined],
    [[1, 2], undefined],
    [{}, {}],
    [{ entryLatency: null, loss: 100, unknown: true, error: "握手超时" }, { loss: 100, unknown: true, error: "握手超时" }],
    [{ entryLatency: "90", jitter: 4, cdn: "yes", testedAt: 7, entryCountry: "日本" }, { jitter: 4, entryCountry: "日本" }],
  ])("%j reads as %j", (entry, want) => expect(readNetTest(entry)).toEqual(want));
});
