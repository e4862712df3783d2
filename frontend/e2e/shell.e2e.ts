import { mkdirSync } from "node:fs";
import { resolve } from "node:path";
import { afterAll, describe, expect, it } from "vitest";
import { OUTPUT_DIR, calls, openFake, stopAll, until } from "./harness";

afterAll(stopAll);

const node = (id: string, name: string, extra: object = {}) => ({ id, name, type: "socks", server: "127.0.0.1", port: 1080, ...extra });

describe("shell", () => {
  it("navigates between screens with their titles and active item; /logs lands on insights", async () => {
    const { page, context } = await openFake({ nodes: [node("a", "A")] });
    await page.getByRole("heading", { name: "流量转发路径" }).waitFor();
    expect(await page.title()).toBe("Zephlin 仪表盘 · 智能网络客户端");
    const nav = page.locator("nav[aria-label='导航']").first();
    for (const [label, path, title] of [
      ["网络", "/network", "网络 · Zephlin"],
      ["策略", "/rules", "策略 · Zephlin"],
      ["设置", "/settings", "设置 · Zephlin"],
      ["仪表盘", "/", "Zephlin 仪表盘 · 智能网络客户端"],
    ]) {
      await nav.getByRole("link", { name: label }).click();
      await page.waitForURL((u) => u.pathname === path);
      await until(() => page.title(), (t) => t === title, `title ${title}`);
      expect(await nav.locator("a[data-active='true']").innerText()).toContain(label);
    }
    await page.goto(page.url().replace(/\/$/, "") + "/logs");
    await page.waitForURL((u) => u.pathname === "/insights");
    await until(() => page.title(), (t) => t === "洞察 · Zephlin", "title 洞察 · Zephlin");
    await page.goto(new URL("/index.html", page.url()).href);
    await page.waitForURL((u) => u.pathname === "/");
    await page.getByRole("heading", { name: "流量转发路径" }).waitFor();
    await page.goto(new URL("/nowhere", page.url()).href);
    await page.getByText("页面不存在").waitFor();
    await context.close();
  });

  it("reaches every screen from the bottom bar of a narrow window", async () => {
    const { page, context } = await openFake({ nodes: [node("a", "A")] }, { width: 700 });
    const bar = page.locator("nav[aria-label='导航']").last();
    await bar.getByRole("button", { name: "更多" }).click();
    await page.getByRole("menuitem", { name: "工具" }).click();
    await page.waitForURL((u) => u.pathname === "/tools");
    await bar.getByRole("button", { name: "更多" }).click();
    mkdirSync(OUTPUT_DIR, { recursive: true });
    await page.screenshot({ path: resolve(OUTPUT_DIR, "shell-narrow-more.png") });
    await page.getByRole("menuitem", { name: "设置" }).click();
    await page.waitForURL((u) => u.pathname === "/settings");
    expect(await page.getByRole("menu").count()).toBe(0);
    await context.close();
  });

  it.each([
    ["the placeholder and a plain disconnect", {}, "未连接 · 系统代理"],
    ["connected with the tun setting", { connectionState: "connected", settings: { tun: true } }, "已连接 · TUN"],
    ["connected without tun", { connectionState: "connected" }, "已连接 · 系统代理"],
    ["a failed connection", { connectionState: "failed" }, "未连接 · 系统代理"],
    ["connecting", { connectionState: "connecting" }, "连接中 · 系统代理"],
  ])("title bar shows %s", async (_, seed, shown) => {
    const { page, context } = await openFake(seed);
    const status = page.getByTestId("title-status");
    await until(() => status.innerText(), (t) => t.replace(/\s+/g, " ").trim() === shown, shown);
    await context.close();
  });

  it("shows the version and plan, and sends the window commands", async () => {
    const { page, context } = await openFake({ devices: { ok: true, sync: { paired: true, plan: "pro" } } });
    await page.getByText("· 尊贵VIP").waitFor();
    const memory = page.locator("nav[aria-label='导航']").first().getByText("私有内存").locator("..");
    await until(() => memory.innerText(), (t) => t.includes("182.5 MB"), "memory card");
    expect((await memory.innerText()).replace(/\s+/g, " ")).toBe("私有内存 Zephlin 182.5 MB 主进程 40.2 ZP UI 120.1 内核 22.2");
    await page.getByText("· 1.12.0").waitFor();
    await page.getByRole("button", { name: "最小化" }).click();
    await page.getByRole("button", { name: "最大化" }).click();
    await page.locator("header").click({ position: { x: 400, y: 20 } });
    await until(() => calls(page, "window_minimize"), (c) => c.length === 1, "minimise");
    await until(() => calls(page, "window_toggle_maximize"), (c) => c.length === 1, "maximise");
    await until(() => calls(page, "window_start_drag"), (c) => c.length === 1, "drag");
    await context.close();
  });

  it("loads the downloaded CJK font's stylesheet at start, on any screen", async () => {
    const { page, context } = await openFake({ font: { installed: true, dir: "C:\\data\\fonts", files: ["a.woff2"] } }, { path: "/rules" });
    await until(() => page.evaluate(() => document.getElementById("zephlin-cjk-font")?.getAttribute("href") ?? ""), (h) => h === "asset://C:/data/fonts/noto-sans-sc.css", "font sheet");
    expect(await calls(page, "get_font_status")).toHaveLength(1);
    await context.close();
  });

  it("asks on close: cancel sends nothing, exit sends the decision with the remembered choice", async () => {
    const { page, context } = await openFake();
    const dialog = page.getByRole("alertdialog");
    await page.getByRole("button", { name: "关闭" }).click();
    await dialog.getByText("关闭窗口时，要最小化到系统托盘继续后台运行，还是直接退出程序？").waitFor();
    await dialog.getByRole("button", { name: "取消" }).click();
    await dialog.waitFor({ state: "detached" });
    expect(await calls(page, "window_close_decision")).toEqual([]);

    await page.getByRole("button", { name: "关闭" }).click();
    await dialog.getByLabel("记住我的选择，下次不再提示").check();
    await dialog.getByRole("button", { name: "退出程序" }).click();
    const sent = await until(() => calls(page, "window_close_decision"), (c) => c.length === 1, "close decision");
    expect(sent[0].args).toEqual({ action: "quit", remember: true });
    await context.close();
  });

  it("first run: Escape moves to the second step, Escape again installs the blank profile", async () => {
    const { page, context } = await openFake({ settings: { firstRunSeen: false } });
    const dialog = page.getByRole("alertdialog");
    await dialog.getByText("欢迎使用 Zephlin").waitFor();
    await page.keyboard.press("Escape");
    await dialog.getByText("已为你准备推荐分流方案").waitFor();
    await page.keyboard.press("Escape");
    const installed = await until(() => calls(page, "install_profile"), (c) => c.length === 1, "profile install");
    expect(installed[0].args).toEqual({ id: "custom" });
    expect((await calls(page, "update_settings"))[0].args).toEqual({ patch: { firstRunSeen: true } });
    await context.close();
  });

  it("first run stays away for a paired device even without nodes", async () => {
    const { page, context } = await openFake({ settings: { firstRunSeen: false }, devices: { ok: true, sync: { paired: true } } });
    await until(() => calls(page, "get_devices"), (c) => c.length >= 1, "device read");
    // The title bar reads the state again on each connection event (its own poll is slow).
    for (let n = 1; n <= 3; n++) {
      await until(() => calls(page, "get_state"), (c) => c.length >= n, "a few state reads");
      await page.evaluate(() => (window as unknown as { __fake: { emit: (e: string, p: unknown) => void } }).__fake.emit("zephlin://connection", { state: "disconnected" }));
    }
    expect(await page.getByRole("alertdialog").count()).toBe(0);
    await context.close();
  });

  it("the theme button cycles dark → light → system and back", async () => {
    const { page, context } = await openFake({}, { theme: "dark" });
    const seen: string[] = [];
    for (let i = 0; i < 3; i++) {
      await page.getByRole("button", { name: /^主题：/ }).click();
      seen.push((await page.getByRole("button", { name: /^主题：/ }).getAttribute("aria-label")) ?? "");
    }
    expect(seen).toEqual(["主题：亮色，点击切换", "主题：跟随系统，点击切换", "主题：暗色，点击切换"]);
    expect(await page.evaluate(() => document.documentElement.dataset.theme)).toBe("dark");
    await context.close();
  });

  it("an update banner is offered and skipping saves the version", async () => {
    const { page, context } = await openFake({ update: { ok: true, hasUpdate: true, latestVersion: "1.1.0", currentVersion: "1.0.8", url: "https://x" } });
    await page.getByText("发现新版本").waitFor();
    await page.getByRole("button", { name: "跳过此版本" }).click();
    const saved = await until(() => calls(page, "update_settings"), (c) => c.length === 1, "skip saved");
    expect(saved[0].args).toEqual({ patch: { updateSkipped: "1.1.0" } });
    await context.close();
  });
});
