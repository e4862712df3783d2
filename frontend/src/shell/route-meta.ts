export interface RouteHead {
  title: string;
  description: string;
  short: string;
}

export const ROOT_HEAD: RouteHead = {
  title: "Zephlin · 智能网络客户端",
  description: "Zephlin：基于 sing-box 内核的智能网络客户端，出口调度、规则分流与网络诊断一体化。",
  short: "出口调度、规则分流与网络诊断一体化。",
};

export const ROUTE_HEADS: Record<string, RouteHead> = {
  "/": {
    title: "Zephlin 仪表盘 · 智能网络客户端",
    description: "Zephlin 仪表盘：当前连接状态、选中出口与内核运行状态。",
    short: "当前连接、选中出口与内核运行状态一览。",
  },
  "/network": {
    title: "网络 · Zephlin",
    description: "Zephlin 网络：网络出口、流策略与设备管理。",
    short: "网络出口、流策略与设备管理。",
  },
  "/subscriptions": {
    title: "订阅与配置 · Zephlin",
    description: "管理机场订阅、Clash / Sing-box / V2Ray 配置来源，并查看配置迁移报告。",
    short: "订阅列表、导入配置与配置迁移报告。",
  },
  "/rules": {
    title: "策略 · Zephlin",
    description: "策略页：管理流分类、流行为、流策略、出口池、命中分析与匹配模拟。",
    short: "流分类、流行为、流策略、出口池、命中分析与匹配模拟。",
  },
  "/insights": {
    title: "洞察 · Zephlin",
    description: "按应用与域名的流量排行、按策略与出口的流量归属、24 小时延迟趋势与稳定性报表。",
    short: "流量排行、流量归属、延迟趋势与稳定性。",
  },
  "/tools": {
    title: "工具 · Zephlin",
    description: "链路追踪、网络测试与配置检查，为高级用户准备的专业诊断工具集。",
    short: "链路追踪、网络测试与配置检查。",
  },
  "/settings": {
    title: "设置 · Zephlin",
    description: "基础、网络、DNS、内核与高级内核配置：从普通用户到极客用户的完整设置体系。",
    short: "基础、网络、DNS、内核与高级配置。",
  },
};

export const NAV_ITEMS = [
  { path: "/", glyph: "◈", label: "仪表盘", index: "01" },
  { path: "/network", glyph: "◫", label: "网络", index: "02" },
  { path: "/subscriptions", glyph: "⇅", label: "订阅", index: "03" },
  { path: "/rules", glyph: "≡", label: "策略", index: "04" },
  { path: "/insights", glyph: "◔", label: "洞察", index: "05" },
  { path: "/tools", glyph: "⌁", label: "工具", index: "06" },
  { path: "/settings", glyph: "⚙", label: "设置", index: "07" },
] as const;

export function navActive(itemPath: string, current: string): boolean {
  return itemPath === "/" ? current === "/" : current.startsWith(itemPath);
}

function setMeta(attr: "name" | "property", key: string, value: string) {
  let el = document.head.querySelector<HTMLMetaElement>(`meta[${attr}="${key}"]`);
  if (!el) {
    el = document.createElement("meta");
    el.setAttribute(attr, key);
    document.head.appendChild(el);
  }
  el.content = value;
}

/** Writes a route's title and descriptions into the document head. */
export function applyHead(path: string) {
  const h = ROUTE_HEADS[path] ?? ROOT_HEAD;
  document.title = h.title;
  setMeta("name", "description", h.description);
  setMeta("property", "og:title", h.title);
  setMeta("property", "og:description", h.short);
}
