import { describe, expect, it } from "vitest";
import { PLAIN_COMMANDS } from "./api-table";
import { SHELL_COMMANDS, frontEndCommands } from "./command-list";

describe("the page's command list", () => {
  it("holds every table command, the ones the other methods send, and the shell's", async () => {
    const list = await frontEndCommands();
    for (const [cmd] of PLAIN_COMMANDS) expect(list).toContain(cmd);
    for (const cmd of SHELL_COMMANDS) expect(list).toContain(cmd);
    for (const cmd of ["get_state", "get_node_rows", "get_settings", "connect", "fetch_subscription_url", "parse_subscription_text", "start_unlock_detect"])
      expect(list).toContain(cmd);
    expect(new Set(list).size).toBe(list.length);
  });
});
