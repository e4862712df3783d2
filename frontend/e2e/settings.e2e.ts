import { afterAll, describe, expect, it } from "vitest";
import { join } from "node:path";
import { mkdirSync } from "node:fs";
import type { Page } from "playwright-core";
import { OUTPUT_DIR, calls, openFake, stopAll, until } from "./harness";

afterAll(stopAll);

const SECRETS = ["deviceSecret", "lanSharePassword", "webdavPassword", "cloudSyncToken"];
const shot = async (page: Page, name: string) => {
  mkdirSync(OUTPUT_DIR, { recursive: true });
  await page.screenshot({ path: join(OUTPUT_DIR, name), fullPage: true });
};
const tab = (page: Page, name: string) => page.getByRole("tab", { name, exact: true }).click();
const patches = async (page: Page) => (await calls(page, "update_settings")).map((c) => c.args.patch);
const sw = (page: Page, name: string) => page.getByRole("switch", { name, exact: true });

describe("settings screen", () => {
  it("saves only the changed key, keeps it across visits and never sends a secret back", async () => {
    // get_settings answers the credential-store values in the clear, as the program does.
    const secrets = { deviceSecret: "ds-plain", webdavPassword: "dav-plain", lanSharePassword: "lan-plain", cloudSyncToken: "tok" };
    const { page, context, errors } = await openFake({ settings: secrets }, { path: "/settings" });
    await page.getByRole("heading", { name: "系统与内核" }).waitFor();
    await tab(page, "基础");
    await sw(page, "自动连接").waitFor();
    expect(await sw(page, "自动连接").getAttribute("aria-checked")).toBe("false");
    await sw(page, "自动连接").click();
    await until(() => page.getByTestId("basic-status").innerText(), (t) => t === "已保存", "saved");
    await sw(page, "开机启动").click();
    await until(() => page.getByTestId("basic-status").innerText(), (t) => t === "已启用开机自启动（写入 ~/.config/autostart）", "autostart text");
    expect(await sw(page, "开机启动").getAttribute("aria-checked")).toBe("true");
    await page.waitForTimeout(300);
    await shot(page, "settings-basic.png");

    // Leave the screen and come back: the tab is rebuilt from a fresh read.
    await page.locator("nav[aria-label='导航']").first().getByRole("link", { name: "仪表盘" }).click();
    await page.waitForURL((u) => u.pathname === "/");
    await page.locator("nav[aria-label='导航']").first().getByRole("link", { name: "设置" }).click();
    await tab(page, "基础");
    await until(() => sw(page, "自动连接").getAttribute("aria-checked"), (v) => v === "true", "kept");

    await tab(page, "内核");
    await sw(page, "连接复用 (MUX)").click();
    await until(() => page.getByTestId("core-status").innerText(), (t) => t === "已保存 · 下次连接时生效", "core saved");

    const sent = await patches(page);
    expect(sent).toEqual([{ autoConnect: true }, { autoStart: true }, { coreMux: false }]);
    for (const p of sent) for (const k of SECRETS) expect(p).not.toHaveProperty(k);
    expect(errors).toEqual([]);
    await context.close();
  });

  it("keeps a refused port as typed and shows the host's reason; exclusion starts with Docker", async () => {
    const { page, context } = await openFake({}, { path: "/settings" });
    await tab(page, "网络");
    const port = page.getByRole("spinbutton", { name: "混合端口" });
    await port.fill("70000");
    await port.blur();
    await until(() => page.getByTestId("net-status").innerText(), (t) => t === "混合端口必须在 1-65535 之间", "range message");
    expect(await port.inputValue()).toBe("70000");
    await sw(page, "按进程排除").click();
    await until(() => page.getByTestId("excluded-processes").innerText(), (t) => t.includes("Docker ✕"), "Docker chip");
    expect((await patches(page)).at(-1)).toEqual({ excludeProcesses: ["Docker"] });
    await shot(page, "settings-net.png");
    await context.close();
  });

  it("switches the DNS scheme only after confirming, and not at all to the scheme in force", async () => {
    const { page, context } = await openFake({ settings: { dnsProfile: "cn", dnsDoh: "HTTPS://dns.example/q" } }, { path: "/settings" });
    await tab(page, "DNS");
    expect(await sw(page, "DoH 加密查询").getAttribute("aria-checked")).toBe("true");
    await page.getByRole("button", { name: "中国大陆", exact: true }).click();
    expect(await page.getByRole("alertdialog").count()).toBe(0);
    await page.getByRole("button", { name: "海外", exact: true }).click();
    const dialog = page.getByRole("alertdialog", { name: "切换 DNS 方案" });
    await dialog.getByRole("button", { name: "取消" }).click();
    expect(await patches(page)).toEqual([]);
    await page.getByRole("button", { name: "海外", exact: true }).click();
    await dialog.getByRole("button", { name: "应用方案" }).click();
    await until(() => page.getByTestId("dns-status").innerText(), (t) => t === "已保存 · 下次连接时生效", "dns saved");
    expect(await patches(page)).toEqual([
      { dnsProfile: "overseas", dnsForeign: "https://1.1.1.1/dns-query", dnsSplit: false, dnsFakeIp: false, dnsPollution: false, dnsLeak: false },
    ]);
    await context.close();
  });

  it("signs in, backs up, and asks before a restore or a delete", async () => {
    const { page, context } = await openFake({}, { path: "/settings" });
    await page.getByRole("button", { name: "登录并绑定" }).waitFor();
    await page.getByRole("button", { name: "登录并绑定" }).click();
    await until(() => page.getByTestId("account-status").innerText(), (t) => t === "请输入邮箱", "blank mail");
    expect(await calls(page, "auth_sign_in")).toEqual([]);
    await page.getByPlaceholder("you@example.com").fill(" me@example.com ");
    await page.getByPlaceholder("至少 6 位").fill("secret-pw");
    await page.getByRole("button", { name: "登录并绑定" }).click();
    await until(() => page.getByTestId("account-status").innerText(), (t) => t === "登录并绑定成功，当前套餐：免费版", "signed in");
    expect((await calls(page, "auth_sign_in"))[0].args).toEqual({ input: { email: "me@example.com", password: "secret-pw" } });
    await page.getByText("云端还没有备份").waitFor();

    await page.getByPlaceholder("默认：设备名 · 时间").fill("  周末  ");
    await page.getByRole("button", { name: "备份到云端" }).click();
    await page.getByTestId("backup-list").getByText("周末").waitFor();
    expect((await calls(page, "cloud_backup_upload"))[0].args).toEqual({ name: "周末" });

    await page.getByTestId("backup-list").getByRole("button", { name: "恢复" }).click();
    const restore = page.getByRole("alertdialog", { name: "从云端恢复" });
    await restore.waitFor();
    expect(await calls(page, "cloud_backup_restore")).toEqual([]);
    await shot(page, "settings-account.png");
    await restore.getByRole("button", { name: "恢复" }).click();
    await until(() => page.getByTestId("account-status").innerText(), (t) => t === "已从云端恢复（12 个节点）", "restored");

    await page.getByTestId("backup-list").getByRole("button", { name: "删除" }).click();
    const del = page.getByRole("alertdialog", { name: "删除云端备份" });
    await del.getByRole("button", { name: "取消" }).click();
    expect(await calls(page, "cloud_backup_delete")).toEqual([]);
    await page.getByTestId("backup-list").getByRole("button", { name: "删除" }).click();
    await del.getByRole("button", { name: "确认删除" }).click();
    await page.getByText("云端还没有备份").waitFor();
    await context.close();
  });

  it("keeps the backup passphrase and sends it with a restore made elsewhere", async () => {
    const { page, context } = await openFake({ backupNeedsPassphrase: true, backups: [{ id: "b1", name: "另一台", createdAt: "2026-12-18T02:00:00Z" }] }, { path: "/settings" });
    await page.getByPlaceholder("you@example.com").fill("me@example.com");
    await page.getByPlaceholder("至少 6 位").fill("secret-pw");
    await page.getByRole("button", { name: "登录并绑定" }).click();
    await page.getByTestId("backup-list").getByText("另一台").waitFor();
    await page.getByText("备份密码（未设置）").waitFor();

    // Without it the restore says what it needs.
    await page.getByTestId("backup-list").getByRole("button", { name: "恢复" }).click();
    await page.getByRole("alertdialog", { name: "从云端恢复" }).getByRole("button", { name: "恢复" }).click();
    await until(() => page.getByTestId("account-status").innerText(), (t) => t === "此备份由备份密码加密，请输入备份密码", "asked");

    const field = page.getByTestId("backup-passphrase").locator("input");
    await field.fill("correct horse");
    await page.getByTestId("backup-list").getByRole("button", { name: "恢复" }).click();
    await page.getByRole("alertdialog", { name: "从云端恢复" }).getByRole("button", { name: "恢复" }).click();
    await until(() => page.getByTestId("account-status").innerText(), (t) => t === "已从云端恢复（12 个节点）", "restored");
    const restores = await calls(page, "cloud_backup_restore");
    expect(restores.map((c) => c.args)).toEqual([{ id: "b1" }, { id: "b1", passphrase: "correct horse" }]);

    await field.fill("short");
    await page.getByRole("button", { name: "保存备份密码" }).click();
    await until(() => page.getByTestId("account-status").innerText(), (t) => t === "备份密码至少需要 8 个字符", "too short");
    await field.fill("a long passphrase");
    await page.getByRole("button", { name: "保存备份密码" }).click();
    await page.getByText("备份密码（已设置）").waitFor();
    expect(await field.inputValue()).toBe("");
    await shot(page, "settings-backup-passphrase.png");
    await context.close();
  });

  it("binds an anonymous identity by a pairing code typed in lower case", async () => {
    const { page, context } = await openFake({}, { path: "/settings" });
    await page.getByRole("button", { name: "匿名模式", exact: true }).click();
    await page.getByText("风险提示 · 请先阅读").waitFor();
    await page.getByRole("button", { name: "绑定设备" }).click();
    await until(() => page.getByTestId("account-status").innerText(), (t) => t === "请输入配对码", "blank code");
    await page.getByPlaceholder("XXXX-XXXX").fill("ab12-cd34");
    await page.getByPlaceholder("默认使用本机主机名").fill("书房");
    await page.getByRole("button", { name: "绑定设备" }).click();
    await until(() => page.getByTestId("account-status").innerText(), (t) => t === "匿名身份已绑定本设备", "paired");
    expect((await calls(page, "pair_device"))[0].args).toEqual({ input: { code: "AB12-CD34", name: "书房" } });
    await page.getByText("共享资源配额").waitFor();
    expect(await page.getByRole("button", { name: "退出登录" }).count()).toBe(0);
    await page.getByRole("button", { name: "用户账号", exact: true }).click();
    await page.getByText("本设备当前绑定为匿名账号， 请切换到「匿名模式」查看；如需换绑请先解绑。").waitFor();
    await context.close();
  });

  it("shows the session notice for a backup list that needs a sign-in", async () => {
    const sync = { paired: true, identity: "u", plan: "pro", email: "a@example.com", deviceId: "d1" };
    const { page, context } = await openFake({ devices: { sync }, backupError: "not_signed_in" }, { path: "/settings" });
    await page.getByText("需要账号登录会话（登录不会重新绑定设备）").waitFor();
    await page.getByRole("button", { name: "去登录" }).click();
    await page.getByText("登录会话已过期").waitFor();
    expect(await page.getByPlaceholder("you@example.com").inputValue()).toBe("a@example.com");
    await context.close();
  });

  it("masks credentials in the raw configuration and sends the real ones back; resets ask first", async () => {
    const config = { outbounds: [{ type: "trojan", tag: "t1", server: "t.example", server_port: 443, password: "hunter2" }] };
    const { page, context } = await openFake({ rawConfig: { config, source: "running" } }, { path: "/settings" });
    await tab(page, "配置管理");
    const area = page.getByRole("textbox", { name: "原始配置" });
    await until(() => area.inputValue(), (v) => v.includes("••••••"), "masked");
    expect(await area.inputValue()).not.toContain("hunter2");
    expect(await page.getByTestId("raw-source").innerText()).toContain("运行中 · 当前 sing-box 实际配置");
    expect(await page.getByRole("button", { name: "应用", exact: true }).isDisabled()).toBe(true);
    await area.fill((await area.inputValue()).replace('"t.example"', '"u.example"'));
    await page.getByRole("button", { name: "应用", exact: true }).click();
    await until(() => page.getByTestId("raw-status").innerText(), (t) => t === "配置已保存，重新连接后生效", "applied");
    const applied = (await calls(page, "apply_config_raw"))[0].args.config;
    expect(applied.outbounds[0]).toMatchObject({ server: "u.example", password: "hunter2" });

    await area.fill("{ not json");
    await page.getByRole("button", { name: "检查配置" }).click();
    expect(await page.getByTestId("raw-status").innerText()).toBe("JSON 解析失败：请检查格式");
    expect(await calls(page, "validate_config_raw")).toEqual([]);

    await page.getByRole("button", { name: "恢复出厂设置" }).click();
    const dialog = page.getByRole("alertdialog", { name: "恢复出厂设置" });
    await dialog.waitFor();
    await shot(page, "settings-adv.png");
    await dialog.getByRole("button", { name: "取消" }).click();
    expect(await calls(page, "factory_reset")).toEqual([]);

    await page.getByRole("button", { name: "切换到此方案" }).click();
    await page.getByRole("alertdialog", { name: "切换到「游戏方案」" }).getByRole("button", { name: "切换" }).click();
    await until(() => page.getByTestId("profile-status").innerText(), (t) => t === "已切换分流方案", "switched");
    await context.close();
  });
});
