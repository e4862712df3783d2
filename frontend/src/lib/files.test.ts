import { describe, expect, it } from "vitest";
import { csvCell, csvText } from "./files";

describe("CSV cells", () => {
  it.each([
    ["plain", '"plain"'],
    ['say "hi"', '"say ""hi"""'],
    ["=SUM(A1:A2)", `"'=SUM(A1:A2)"`],
    ["+1", `"'+1"`],
    ["-1", `"'-1"`],
    ["@cmd", `"'@cmd"`],
    ["\tx", `"'\tx"`],
    ["\rx", `"'\rx"`],
    ["a=b", '"a=b"'],
    [null, '""'],
    [undefined, '""'],
    [42, '"42"'],
  ])("%j is written as %s", (v, out) => expect(csvCell(v)).toBe(out));

  it("joins cells by commas and rows by line feeds", () => {
    expect(csvText([["a", "b"], ["=c", ""]])).toBe(`"a","b"\n"'=c",""`);
  });
});
