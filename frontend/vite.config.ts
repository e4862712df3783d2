import { defineConfig, type Plugin } from "vitest/config";
import react from "@vitejs/plugin-react";
import tailwindcss from "@tailwindcss/vite";

// The entry document preloads the dashboard's chunk and its imports, so the first screen does not wait
// for the router to ask for it after the entry code has run.
function preloadDashboard(): Plugin {
  return {
    name: "zephlin-preload-dashboard",
    apply: "build",
    transformIndexHtml: {
      order: "post",
      handler(_, ctx) {
        const bundle = ctx.bundle;
        if (!bundle) return;
        const chunks = Object.values(bundle).filter((c) => c.type === "chunk");
        const screen = chunks.find((c) => c.facadeModuleId?.endsWith("/screens/dashboard/route.lazy.tsx"));
        if (!screen) return;
        const files = new Set<string>([screen.fileName]);
        for (const f of screen.imports) {
          const dep = chunks.find((c) => c.fileName === f);
          if (dep && !dep.isEntry) files.add(f);
        }
        return [...files].map((f) => ({
          tag: "link",
          attrs: { rel: "modulepreload", crossorigin: true, href: `/${f}` },
          injectTo: "head" as const,
        }));
      },
    },
  };
}

export default defineConfig({
  plugins: [react(), tailwindcss(), preloadDashboard()],
  build: {
    target: "es2022",
    // Small flags go into the stylesheet; larger ones stay files of their own.
    assetsInlineLimit: 2048,
    reportCompressedSize: false,
  },
  test: {
    environment: "jsdom",
    include: ["src/**/*.test.{ts,tsx}"],
  },
});
