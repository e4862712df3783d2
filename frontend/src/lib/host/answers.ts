// What the page reads from an answer whose shape the command table does not declare (most of them
// still): loose JSON, read field by field. The declared ones are typed in commands.gen.ts
// (CommandAnswers); this is the one file that spells `any` for the rest.
/* eslint-disable @typescript-eslint/no-explicit-any */
export type Loose = Record<string, any>;

/** The records of a list the host answered: a missing list is empty, and null or non-object items are left out. */
export const records = (v: unknown): Loose[] =>
  Array.isArray(v) ? (v.filter((x) => x !== null && typeof x === "object" && !Array.isArray(x)) as Loose[]) : [];

/** The items of a declared list that are records: a list the host left out is empty, and null or non-object items are left out. */
export const present = <T extends object>(v: readonly (T | null)[] | null | undefined): T[] =>
  Array.isArray(v) ? v.filter((x): x is T => x !== null && typeof x === "object" && !Array.isArray(x)) : [];
