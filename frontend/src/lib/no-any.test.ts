import { describe, expect, it } from "vitest";
import { readdirSync, readFileSync } from "node:fs";
import { join, relative } from "node:path";

// The page's type rule without a linter: no source file spells `any`; every answer is declared by the
// command table.
const ROOT = join(__dirname, "..");

function sources(dir: string): string[] {
  return readdirSync(dir, { withFileTypes: true }).flatMap((e) =>
    e.isDirectory() ? sources(join(dir, e.name)) : /\.tsx?$/.test(e.name) ? [join(dir, e.name)] : [],
  );
}

/** The code without comments, strings and template texts (their words are no types). */
function codeOnly(text: string): string {
  return text.replace(/\/\*[\s\S]*?\*\/|\/\/[^\n]*|"(?:\\.|[^"\\\n])*"|'(?:\\.|[^'\\\n])*'|`(?:\\.|[^`\\])*`/g, " ");
}

const spellsAny = (text: string) => /(?<![\w$.])any(?![\w$])/.test(codeOnly(text));

describe("the type rule", () => {
  it("finds `any` in types and not in words", () => {
    const cases: [string, boolean][] = [
      ["let a: any = 1;", true],
      ["const b = x as any;", true],
      ["type T = Record<string, any>;", true],
      ["f<any>();", true],
      ["// any comment\nconst c = 1;", false],
      ['const d = "any text";', false],
      ["const e = list.any;", false],
      ["const many = 1;", false],
    ];
    for (const [text, found] of cases) expect(spellsAny(text), text).toBe(found);
  });

  it("holds in every source file of the page", () => {
    const offending = sources(ROOT)
      .filter((f) => !f.endsWith(".test.ts") && !f.endsWith(".test.tsx"))
      .map((f) => relative(ROOT, f))
      .filter((f) => spellsAny(readFileSync(join(ROOT, f), "utf8")));
    expect(offending).toEqual([]);
  });
});
