import {
  Link,
  Outlet,
  createRootRouteWithContext,
  createRoute,
  createRouter,
  lazyRouteComponent,
  redirect,
  useRouter,
  useRouterState,
  type ErrorComponentProps,
} from "@tanstack/react-router";
import { QueryClient, QueryClientProvider } from "@tanstack/react-query";
import { useEffect } from "react";
import { HostQueryClient, useConnectionEvents, useNetTestEvents } from "../lib/host/query";
import { applyHead } from "./route-meta";
import { AppShell, BareTitleBar } from "./AppShell";
import { ScreenErrorPanel } from "./ScreenError";
import { prefetchRulesOverview } from "../screens/rules/prefetch";

interface RouterContext {
  queryClient: QueryClient;
}

function PageEvents() {
  useNetTestEvents();
  useConnectionEvents();
  const path = useRouterState({ select: (s) => s.location.pathname });
  useEffect(() => applyHead(path), [path]);
  return null;
}

function Root() {
  const { queryClient } = rootRoute.useRouteContext();
  return (
    <QueryClientProvider client={queryClient}>
      <PageEvents />
      <Outlet />
    </QueryClientProvider>
  );
}

function NotFound() {
  return (
    <AppShell>
      <div className="grid min-h-[60vh] place-items-center p-8 text-center">
        <div>
          <div className="font-mono text-7xl font-bold text-accent">404</div>
          <h1 className="mt-4 text-xl font-semibold">页面不存在</h1>
          <p className="mt-2 text-sm text-muted-foreground">这个地址没有对应的页面。</p>
          <Link to="/" className="mt-6 inline-block text-accent">
            返回仪表盘
          </Link>
        </div>
      </div>
    </AppShell>
  );
}

// A screen that threw while drawing: shown inside the window's shell, which does not depend on the screen.
function ScreenRouteError({ error, reset }: ErrorComponentProps) {
  const router = useRouter();
  return (
    <AppShell>
      <ScreenErrorPanel
        error={error}
        onRetry={() => {
          void router.invalidate();
          reset();
        }}
      />
    </AppShell>
  );
}

// The shell itself failed: the bare chrome still moves and closes the window.
function RootError({ error, reset }: ErrorComponentProps) {
  const router = useRouter();
  return (
    <div className="flex h-screen flex-col bg-background text-foreground">
      <BareTitleBar />
      <ScreenErrorPanel
        error={error}
        onRetry={() => {
          void router.invalidate();
          reset();
        }}
      />
    </div>
  );
}

const rootRoute = createRootRouteWithContext<RouterContext>()({
  component: Root,
  notFoundComponent: NotFound,
  errorComponent: RootError,
});

const dashboardRoute = createRoute({ getParentRoute: () => rootRoute, path: "/" }).lazy(() =>
  import("../screens/dashboard/route.lazy").then((m) => m.Route),
);
const networkRoute = createRoute({ getParentRoute: () => rootRoute, path: "/network" }).lazy(() =>
  import("../screens/network/route.lazy").then((m) => m.Route),
);
const subscriptionsRoute = createRoute({ getParentRoute: () => rootRoute, path: "/subscriptions" }).lazy(() =>
  import("../screens/subscriptions/route.lazy").then((m) => m.Route),
);
const toolsRoute = createRoute({ getParentRoute: () => rootRoute, path: "/tools" }).lazy(() =>
  import("../screens/tools/route.lazy").then((m) => m.Route),
);
const settingsRoute = createRoute({ getParentRoute: () => rootRoute, path: "/settings" }).lazy(() =>
  import("../screens/settings/route.lazy").then((m) => m.Route),
);
const rulesRoute = createRoute({
  getParentRoute: () => rootRoute,
  path: "/rules",
  beforeLoad: prefetchRulesOverview,
  component: lazyRouteComponent(() => import("../screens/rules/RulesScreen"), "RulesScreen"),
});
const insightsRoute = createRoute({
  getParentRoute: () => rootRoute,
  path: "/insights",
  component: lazyRouteComponent(() => import("../screens/insights/Insights"), "InsightsScreen"),
});
const logsRoute = createRoute({
  getParentRoute: () => rootRoute,
  path: "/logs",
  beforeLoad: () => {
    throw redirect({ to: "/insights" });
  },
});

// The window opens the entry document by its file name; that address is the dashboard.
const entryRoute = createRoute({
  getParentRoute: () => rootRoute,
  path: "/index.html",
  beforeLoad: () => {
    throw redirect({ to: "/", replace: true });
  },
});

const routeTree = rootRoute.addChildren([
  entryRoute,
  dashboardRoute,
  networkRoute,
  subscriptionsRoute,
  rulesRoute,
  insightsRoute,
  logsRoute,
  toolsRoute,
  settingsRoute,
]);

export function buildRouter() {
  const queryClient = new HostQueryClient();
  return createRouter({
    routeTree,
    context: { queryClient },
    scrollRestoration: true,
    defaultPreload: "intent",
    defaultPreloadStaleTime: 0,
    defaultErrorComponent: ScreenRouteError,
  });
}

declare module "@tanstack/react-router" {
  interface Register {
    router: ReturnType<typeof buildRouter>;
  }
}
