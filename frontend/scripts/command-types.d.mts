export interface CommandTable {
  commands: { name: string; args: { key: string; optional: boolean; type: string }[] }[];
  records: Record<string, string>;
}
export const TARGET: string;
export function commandTypesText(table: CommandTable): string;
