// What the page reads from an answer whose shape the command table does not declare (most of them
// still): loose JSON, read field by field. The declared ones are typed in commands.gen.ts
// (CommandAnswers); this is the one file that spells `any` for the rest.
/* eslint-disable @typescript-eslint/no-explicit-any */
export type LooseValue = any;
export type Loose = Record<string, any>;
