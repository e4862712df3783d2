// Front-end speed figures: time to the dashboard's first paint, the assets' brotli size and the frame
// times while a 25,000-node exit table scrolls. Run by hand: node bench/perf.mjs [distDir]
import { readFileSync, readdirSync, statSync } from "node:fs";
import { join, resolve } from "node:path";
import { brotliCompressSync, constants } from "node:zlib";
import { chromium } from "playwright-core";
import { preview } from "vite";

const here = new URL(".", import.meta.url).pathname;
const dist = resolve(process.argv[2] ?? join(here, "../dist"));
const fakeHost = readFileSync(join(here, "../e2e/fake-host.js"), "utf8");
const fakeSubscriptions = readFileSync(join(here, "../e2e/fake-subscriptions.js"), "utf8");

function files(dir) {
  return readdirSync(dir).flatMap((f) => (statSync(join(dir, f)).isDirectory() ? files(join(dir, f)) : [join(dir, f)]));
}
let code = 0;
let flags = 0;
for (const f of files(dist)) {
  const n = brotliCompressSync(readFileSync(f), { params: { [constants.BROTLI_PARAM_QUALITY]: 11 } }).length;
  if (f.endsWith(".svg") && !/lockup|favicon/.test(f)) flags += n;
  else code += n;
}
console.log(`assets, brotli: ${((code + flags) / 1024).toFixed(0)} KB (code, styles, page: ${(code / 1024).toFixed(0)} KB; flag images: ${(flags / 1024).toFixed(0)} KB)`);

const server = await preview({ root: join(here, ".."), logLevel: "silent", build: { outDir: dist }, preview: { host: "127.0.0.1", port: 0 } });
const url = `http://127.0.0.1:${server.httpServer.address().port}/`;
const browser = await chromium.launch({ executablePath: process.env.CHROMIUM ?? "/usr/bin/chromium", headless: true, args: ["--no-sandbox"] });

async function page(seed, scripts = []) {
  const ctx = await browser.newContext({ viewport: { width: 1280, height: 820 } });
  await ctx.addInitScript((s) => {
    window.__fakeSeed = s;
    new MutationObserver((_, obs) => {
      if (document.querySelector('[aria-label="连接开关"]')) {
        window.__dashAt = performance.now();
        obs.disconnect();
      }
    }).observe(document, { subtree: true, childList: true });
  }, seed);
  await ctx.addInitScript(fakeHost);
  for (const s of scripts) await ctx.addInitScript(s);
  return { ctx, p: await ctx.newPage() };
}

// Wheel events as a user sends them, while the page records the gap between animation frames.
async function scrollFrames(p, boxId) {
  const target = p.getByTestId(boxId);
  await target.scrollIntoViewIfNeeded();
  const box = await target.boundingBox();
  await p.mouse.move(box.x + box.width / 2, box.y + box.height / 2);
  await p.evaluate(() => {
    window.__gaps = [];
    window.__stop = false;
    let last = performance.now();
    const step = (now) => {
      window.__gaps.push(now - last);
      last = now;
      if (!window.__stop) requestAnimationFrame(step);
    };
    requestAnimationFrame(step);
  });
  for (let i = 0; i < 200; i++) await p.mouse.wheel(0, 220);
  const frames = await p.evaluate(() => {
    window.__stop = true;
    return window.__gaps.slice(5);
  });
  const scrolled = await target.evaluate((el) => el.scrollTop);
  frames.sort((a, b) => a - b);
  const long = frames.filter((g) => g > 25).length;
  return `scrolled to ${scrolled} px, median frame ${frames[frames.length >> 1].toFixed(1)} ms, p95 ${frames[Math.floor(frames.length * 0.95)].toFixed(1)} ms, frames over 25 ms: ${long} of ${frames.length}`;
}

const paints = [];
for (let i = 0; i < 7; i++) {
  const { ctx, p } = await page({});
  await p.goto(url);
  await p.waitForFunction(() => window.__dashAt !== undefined);
  const t = await p.evaluate(() => {
    const nav = performance.getEntriesByType("navigation")[0];
    return { dash: window.__dashAt, loaded: nav.domContentLoadedEventEnd, fcp: performance.getEntriesByName("first-contentful-paint")[0]?.startTime };
  });
  paints.push(t);
  await ctx.close();
}
paints.sort((a, b) => a.dash - b.dash);
const med = paints[3];
console.log(`dashboard rendered ${med.dash.toFixed(0)} ms after navigation start, ${(med.dash - med.loaded).toFixed(0)} ms after DOMContentLoaded (median of 7; first contentful paint ${med.fcp?.toFixed(0)} ms)`);

const nodes = Array.from({ length: 25_000 }, (_, i) => ({ id: `n${i}`, name: `节点 ${i}`, type: "vless", server: `n${i}.example.net`, port: 443 }));
const { ctx, p } = await page({ nodes, connectionState: "connected", ...(process.env.NO_NODE_POLL ? { replies: { get_nodes: { nodes: [] } } } : {}) });
await p.goto(url);
await p.getByTestId("exit-row").first().waitFor();
console.log(`25,000-node table scrolled by 200 wheel steps of 220 px: ${await scrollFrames(p, "exit-table-box")}`);
await ctx.close();

// The subscriptions screen: one record of 25,000 nodes opened (sorted by name), then scrolled.
{
  const big = nodes.map((n) => ({ ...n, importId: "big" }));
  const { ctx, p } = await page({ nodes: big, sources: [{ id: "big", name: "大订阅", url: "https://big.example/s" }] }, [fakeSubscriptions]);
  await p.goto(url + "subscriptions");
  const toggle = p.getByRole("button", { name: "大订阅" });
  await toggle.waitFor();
  // From the click's event to the first row in the document, both taken in the page.
  await p.evaluate(() => {
    document.addEventListener("click", () => (window.__clickAt = performance.now()), { capture: true, once: true });
    new MutationObserver((_, obs) => {
      if (document.querySelector('[data-testid="sub-node-row"]')) {
        window.__rowAt = performance.now();
        obs.disconnect();
      }
    }).observe(document, { subtree: true, childList: true });
  });
  await toggle.click();
  await p.getByTestId("sub-node-row").first().waitFor();
  const opened = await p.evaluate(() => window.__rowAt - window.__clickAt);
  console.log(`subscriptions record of 25,000 nodes opened in ${opened.toFixed(0)} ms (click to first row)`);
  console.log(`its table scrolled by 200 wheel steps of 220 px: ${await scrollFrames(p, "record-table-box")}`);
  await ctx.close();
}
await browser.close();
server.httpServer.close();
