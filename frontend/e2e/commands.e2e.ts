import { describe, expect, it } from "vitest";
import { execFileSync } from "node:child_process";
import { existsSync, readFileSync } from "node:fs";
import { join } from "node:path";
import { frontEndCommands } from "../src/lib/host/command-list";
import { commandTypesText, TARGET } from "../scripts/command-types.mjs";

// scripts/test names its build: there a missing invoker is a failure. Run alone, without one, there is
// nothing to compare with.
const dir = process.env.ZEPHLIN_BUILD_DIR;
if (!dir) console.warn("commands.e2e.ts skipped: ZEPHLIN_BUILD_DIR names no build of the program");
const invoker = dir ? join(dir, "zephlin-invoke") : "";

// Host commands the page has no use for, each kept for another caller.
const HOST_ONLY: Record<string, string> = {
  apply_system_proxy: "connect and the invoker switch the system proxy; the page only sets systemProxy",
  clear_system_proxy: "disconnect and the tray clear it",
  configure_dns: "connect sets the interface DNS",
  clear_dns: "disconnect restores it",
  check_tun: "the connection path checks TUN before it starts",
  build_config: "the invoker and tests read the generated configuration",
  build_daily_series: "the daily roll-up worker",
  get_latency_history: "get_insights carries the latency figures",
  get_process_status: "the tray and the watchdog",
  get_self_heal_records: "run_diagnostics carries the records",
  get_nodes: "the invoker and tests read whole nodes; the page reads lean rows (get_node_rows) and one node by id",
  get_strategies: "the invoker and tests read each strategy's whole nodes; the page reads get_strategies_view",
  get_outbound_presets: "the invoker and tests read the pools with their nodes; the page reads get_outbound_preset_list",
  clear_nodes: "the invoker; the page clears through clear_all_nodes",
  count_srs_entries: "rule-set maintenance from the invoker",
  create_snapshot: "stores take their own snapshots before risky changes",
  send_heartbeat: "the paired-device worker",
};

describe.skipIf(!dir)("the page's commands and the program's", () => {
  it("are the same, but for the program's own callers", async () => {
    expect(existsSync(invoker), `${invoker} is not built`).toBe(true);
    const out = execFileSync(invoker, ["--commands"], { encoding: "utf8" });
    const host = out.split("\n").filter(Boolean).map((l) => l.split(" ")[0]).sort();
    const page = await frontEndCommands();
    expect(page.filter((c) => !host.includes(c)), "sent by the page, unknown to the program").toEqual([]);
    expect(host.filter((c) => !page.includes(c) && !(c in HOST_ONLY)), "the program's, neither sent by the page nor kept for another caller")
      .toEqual([]);
    expect(Object.keys(HOST_ONLY).filter((c) => !host.includes(c) || page.includes(c)), "kept for another caller, but gone or sent by the page")
      .toEqual([]);
  });

  it("are typed in the page as the program's table has them (commands.gen.ts is up to date)", () => {
    expect(existsSync(invoker), `${invoker} is not built`).toBe(true);
    const table = JSON.parse(execFileSync(invoker, ["--command-types"], { encoding: "utf8" }));
    // When this fails: node scripts/command-types.mjs BUILD_DIR writes the file again, and tsc shows what moved.
    const text = readFileSync(TARGET, "utf8");
    // The answers first, by command: a shape that moved is named.
    const declared = (t: string) => {
      const body = t.slice(t.indexOf("export interface CommandAnswers {"));
      return Object.fromEntries([...body.slice(0, body.indexOf("\n}")).matchAll(/^ {2}(\w+): (.*);$/gm)].map((m) => [m[1], m[2]]));
    };
    expect(declared(text), "the answers commands.gen.ts declares").toEqual(declared(commandTypesText(table)));
    expect(text === commandTypesText(table), "commands.gen.ts differs from the program's command table").toBe(true);
  });
});
