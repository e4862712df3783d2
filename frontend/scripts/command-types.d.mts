export interface CommandTable {
  commands: { name: string; args: { key: string; optional: boolean; type: string }[]; answer: string | null }[];
  records: Record<string, string>;
}
export const TARGET: string;
export function commandTypesText(table: CommandTable): string;
