// Host methods that map one to one onto a command: the method is the command in lower camel case and
// its positional parameters go under these argument keys, in this order. The keys are checked against
// the program's command table (commands.gen.ts), and so are the parameters' types.
import type { CommandAnswers, CommandArgs, CommandName } from "./commands.gen";

export type PlainMethod = { [C in CommandName]: readonly [command: C, ...keys: (keyof CommandArgs[C] & string)[]] }[CommandName];

export const PLAIN_COMMANDS = [
  // application core
  ["download_cjk_fonts"], ["factory_reset"], ["get_font_status"], ["get_settings"],
  ["get_strategy_engine_snapshot"], ["remove_cjk_fonts"], ["update_settings", "patch"],
  // node store
  ["dedupe_nodes", "input"], ["get_node", "id"], ["export_nodes", "input"], ["generate_qr_code", "text"], ["share_node", "input"],
  // subscriptions
  ["get_subscription_sources"], ["get_subscription_summary"], ["get_subscriptions"], ["preview_subscription", "text", "source", "withNodes"],
  ["update_subscription_source", "input"],
  // user rules
  ["clean_zero_rules"], ["get_rules"], ["get_rules_overview"], ["get_service_policies"], ["reorder_rules", "ids"], ["simulate_match", "target"],
  // rule sets and outbound presets
  ["add_rule_set", "input"], ["apply_default_preset", "id"], ["auto_region_presets"], ["delete_outbound_preset", "id"],
  ["delete_rule_set", "id"], ["get_outbound_preset_list"], ["get_rule_set_content", "id"], ["get_rule_sets"],
  ["restore_builtin_rule_set", "id"], ["update_all_rule_sets"], ["update_rule_set", "id", "input"],
  ["upsert_outbound_preset", "input"],
  // strategies
  ["delete_strategy", "id"],
  // raw configuration
  ["apply_config_raw", "config"], ["get_config_raw"], ["reset_config_raw"], ["validate_config_raw", "config"],
  // kernel control and connection
  ["clear_logs"], ["core_daemon_status"], ["get_connection_details"], ["get_core_info"], ["get_logs"],
  ["install_core_daemon"], ["uninstall_core_daemon"], ["verify_connection"],
  // kernel API, traffic and insights
  ["export_insights"], ["get_blocked_events"], ["get_connections"], ["get_insights"], ["get_proxy_groups"],
  ["get_traffic"], ["run_leak_test"], ["set_block_inspect", "enabled"],
  // templates, profiles and snapshots
  ["activate_template", "input"], ["apply_template"], ["compare_snapshots", "from", "to"], ["delete_template", "input"],
  ["export_profile", "input"], ["fetch_template_text", "url"], ["get_profiles"], ["get_snapshots"], ["import_profile", "input"],
  ["import_template", "input"], ["install_profile", "id"], ["list_templates"], ["preview_template", "input"],
  ["rollback_snapshot", "id"], ["rollback_template"], ["store_template", "input"], ["switch_profile", "id"],
  // automation
  ["add_alert_channel", "input"], ["add_alert_rule", "input"], ["add_trigger", "input"], ["del_trigger", "profileId", "net"],
  ["delete_job", "id"], ["delete_profile", "id"], ["duplicate_profile", "id"], ["get_alerts"], ["get_automation"],
  ["get_jobs"], ["run_job", "id"], ["set_active_profile", "id"], ["test_alert", "input"], ["upsert_job", "input"],
  ["upsert_profile", "input"],
  // diagnostics and network tools
  ["apply_unlock_result", "input"], ["fix_config", "all"], ["get_diagnostics_report"], ["get_dns_log"], ["get_health"],
  ["get_leak_test_report"], ["get_local_ip_addresses"], ["get_migration_report"], ["get_process_memory"],
  ["get_unlock_detect_status"], ["is_port_available", "port"], ["resolve_node_ip", "server", "port"], ["restore_dns"],
  ["run_diagnostics"], ["run_trace", "target"],
  // account, devices, backup and update
  ["anon_create", "name"], ["anon_recover", "code", "name"], ["auth_google_login", "name"], ["auth_send_otp", "email"],
  ["auth_sign_in", "input"], ["auth_sign_out"], ["auth_verify_otp", "email", "token", "name"], ["check_update"],
  ["cloud_backup_delete", "id"], ["cloud_backup_list"], ["cloud_backup_restore", "id", "passphrase", "confirmLegacy"], ["cloud_backup_upload", "name"],
  ["cloud_pull_profile"], ["cloud_push_profile"], ["pair_device", "input"], ["refresh_device_status"],
  ["webdav_pull_profile"], ["webdav_push_profile"], ["backup_passphrase_status"], ["set_backup_passphrase", "passphrase"],
  ["get_devices"], ["rename_device", "name"], ["show_recovery_code"], ["unpair_device"],
] as const satisfies readonly PlainMethod[];

type Camel<S extends string> = S extends `${infer H}_${infer T}` ? `${H}${Capitalize<Camel<T>>}` : S;
// Positional parameters for the argument keys, in order; an optional argument may be left out.
type Params<A, K extends readonly unknown[]> = K extends readonly [infer H, ...infer R]
  ? H extends keyof A
    ? {} extends Pick<A, H>
      ? [value?: A[H], ...Params<A, R>]
      : [value: A[H], ...Params<A, R>]
    : never
  : [];
type Rest<E> = E extends readonly [unknown, ...infer K] ? K : never;

/** A command's answer: what the table declares, else JSON of no known shape. */
export type AnswerOf<C extends CommandName> = C extends keyof CommandAnswers ? CommandAnswers[C] : unknown;

/** The plain methods, each typed from its command's arguments and answer. */
export type PlainApi = {
  [E in (typeof PLAIN_COMMANDS)[number] as Camel<E[0]>]: (...params: Params<CommandArgs[E[0]], Rest<E>>) => Promise<AnswerOf<E[0]>>;
};

export function methodName(command: string): string {
  return command.replace(/_([a-z])/g, (_, c: string) => c.toUpperCase());
}

/** The argument object of a plain method's call; no object at all when the command takes none. */
export function plainArgs(keys: readonly string[], params: readonly unknown[]): Record<string, unknown> | undefined {
  if (keys.length === 0) return undefined;
  const args: Record<string, unknown> = {};
  keys.forEach((k, i) => {
    args[k] = params[i];
  });
  return args;
}
