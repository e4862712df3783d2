import { describe, expect, it } from "vitest";
import {
  BASIC_DEFAULTS,
  GOOGLE_DOH,
  MASK,
  SECRET_KEYS,
  authOutcome,
  dnsSchemePatch,
  dohPatch,
  exclusionToggle,
  fontLine,
  holdsMask,
  isHttpUrl,
  maskSecrets,
  planText,
  quotaText,
  serverConfig,
  settingsPatch,
  sourceText,
  typedCache,
  typedPort,
  unmaskSecrets,
  workingCopy,
} from "./logic";

describe("settings working copies and patches", () => {
  it("takes only the tab's keys, absent ones at their defaults, and never a secret", () => {
    const s = { autoStart: true, theme: "dark", deviceSecret: "x", webdavPassword: "y", extra: 1 };
    const c = workingCopy(s, BASIC_DEFAULTS);
    expect(Object.keys(c).sort()).toEqual(Object.keys(BASIC_DEFAULTS).sort());
    expect(c).toMatchObject({ autoStart: true, theme: "dark", closeAction: "ask" });
    for (const k of SECRET_KEYS) expect(c).not.toHaveProperty(k);
  });

  it("falls back to the copy's own value for a key the save answer lacks", () => {
    expect(workingCopy({}, { a: 1, b: 2 }, { a: 5, b: 6 })).toEqual({ a: 5, b: 6 });
  });

  it("a patch holds the changed keys only and drops every secret", () => {
    const change = { mixedPort: 7891, lanSharePassword: "p", cloudSyncToken: "t", deviceSecret: "d", webdavPassword: "w" };
    expect(settingsPatch(change)).toEqual({ mixedPort: 7891 });
  });
});

describe("typed fields", () => {
  it.each([
    ["7891", 7890, 7891],
    ["", 7890, 7890],
    ["abc", 7890, 7890],
    ["0", 7890, 7890],
    ["70000", 7890, 70000], // the host refuses it and says why
  ])("mixed port %j over %d gives %d", (t, prev, out) => expect(typedPort(t, prev)).toBe(out));
  it.each([
    ["2048", 2048],
    ["", 0],
    ["x", 0],
  ])("cache %j gives %d", (t, out) => expect(typedCache(t)).toBe(out));
});

describe("DNS", () => {
  it.each([
    ["https://a/b", true],
    ["HTTPS://a/b", true],
    ["http://a", true],
    ["tls://1.1.1.1", false],
    ["", false],
    [undefined, false],
  ])("DoH is on for %j: %s", (v, on) => expect(isHttpUrl(v)).toBe(on));

  it("turning DoH on takes the foreign upstream only when it is an http(s) address", () => {
    expect(dohPatch(true, "https://x/dns-query")).toEqual({ dnsDoh: "https://x/dns-query" });
    expect(dohPatch(true, "8.8.8.8")).toEqual({ dnsDoh: GOOGLE_DOH });
    expect(dohPatch(false, "https://x")).toEqual({ dnsDoh: "" });
  });

  it("the overseas scheme keeps the domestic upstream", () => {
    expect(dnsSchemePatch("overseas")).not.toHaveProperty("dnsCn");
    expect(dnsSchemePatch("cn")).toMatchObject({ dnsCn: "223.5.5.5", dnsSplit: true, dnsFakeIp: true });
  });
});

describe("small texts", () => {
  it.each([
    [[], true, ["Docker"]],
    [["a", "a"], true, ["a", "a"]],
    [["a"], false, []],
    [undefined, true, ["Docker"]],
  ])("exclusion %j turned %s gives %j", (list, on, out) => expect(exclusionToggle(list, on as boolean)).toEqual(out));

  it("counts only .woff2 files of an installed font", () => {
    expect(fontLine({ installed: true, files: ["a.woff2", "b.css", "c.woff2"] })).toBe("已安装 2 个字体文件");
    expect(fontLine({ installed: false, files: ["a.woff2"] })).toBe("未安装，当前使用系统字体");
  });

  it.each([
    [{ identity: "guest", plan: "pro" }, "匿名账号"],
    [{ identity: "u", plan: "pro" }, "Pro"],
    [{ identity: "u", plan: "free" }, "免费版"],
    [{ identity: "u" }, "正式账号"],
    [{}, "—"],
  ])("plan of %j is %s", (sync, out) => expect(planText(sync)).toBe(out));

  it("counts every limit as 2 without limits and leaves out zero limits but the devices", () => {
    expect(quotaText({ identity: "u" })).toBe("免费版：最多 2 台设备 · 2 个配置模板 · 2 个云端备份 · 2 个共享 VPS · 2 个家宽 IP · 2 个 Mesh 组");
    expect(quotaText({ identity: "u", plan: "pro", limits: { devices: 0, configTemplates: 3, cloudBackups: 0 } })).toBe(
      "Pro：最多 0 台设备 · 3 个配置模板",
    );
  });

  it("reads a sign-in answer by one rule", () => {
    expect(authOutcome({ ok: false, message: "邮箱或密码错误" }, false)).toEqual({ ok: false, text: "邮箱或密码错误" });
    expect(authOutcome({ ok: true }, false)).toEqual({ ok: false, text: "操作失败" });
    expect(authOutcome({ ok: true, sync: { identity: "guest" } }, false).text).toBe("匿名身份已绑定本设备");
    expect(authOutcome({ ok: true, sync: { identity: "u", plan: "pro" } }, true).text).toBe("登录成功，当前套餐：Pro");
    expect(authOutcome({ ok: true, sync: { identity: "u", plan: "free" } }, false).text).toBe("登录并绑定成功，当前套餐：免费版");
  });
});

describe("raw configuration", () => {
  const config = {
    outbounds: [
      { type: "trojan", tag: "a", password: "p1" },
      { type: "vless", tag: "b", uuid: "u-1", tls: { reality: { private_key: "k" } } },
      { type: "direct", tag: "direct", password: "" },
    ],
    experimental: { clash_api: { secret: "s3" } },
  };

  it("masks every credential and puts the originals back where the mask is left", () => {
    const { masked, originals } = maskSecrets(config);
    const text = JSON.stringify(masked);
    for (const v of ["p1", "u-1", '"k"', "s3"]) expect(text).not.toContain(v);
    expect((masked as any).outbounds[2].password).toBe("");
    const edited = JSON.parse(text);
    edited.outbounds[0].password = "changed";
    const back = unmaskSecrets(edited, originals) as any;
    expect(back.outbounds[0].password).toBe("changed");
    expect(back.outbounds[1].uuid).toBe("u-1");
    expect(back.experimental.clash_api.secret).toBe("s3");
  });

  it("follows tagged outbounds when they are reordered, and leaves a mask it cannot place", () => {
    const { masked, originals } = maskSecrets(config);
    const edited = JSON.parse(JSON.stringify(masked));
    edited.outbounds.reverse();
    edited.outbounds.unshift({ type: "socks", tag: "new", password: MASK });
    const back = unmaskSecrets(edited, originals) as any;
    expect(back.outbounds.find((o: any) => o.tag === "a").password).toBe("p1");
    expect(back.outbounds.find((o: any) => o.tag === "b").uuid).toBe("u-1");
    expect(back.outbounds[0].password).toBe(MASK);
    expect(holdsMask(back)).toBe(true);
    expect(holdsMask(unmaskSecrets(masked, originals))).toBe(false);
  });

  it.each([[[]], [{}], [null], ["text"]])("%j shows no server text", (v) => expect(serverConfig(v).text).toBe(""));

  it.each([
    ["running", "运行中 · 当前 sing-box 实际配置"],
    ["custom", "自定义覆盖 · 下次连接/重载生效"],
    ["generated", "自动生成 · 下次连接将下发此配置"],
    [undefined, "自动生成 · 下次连接将下发此配置"],
  ])("source %j reads %s", (s, t) => expect(sourceText(s)).toBe(t));
});
