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
    <div className="grid min-h-screen place-items-center bg-background p-8 text-center text-foreground">
      <div>
        <div className="font-mono text-7xl font-bold text-accent">404</div>
        <h1 className="mt-4 text-xl font-semibold">Page not found</h1>
        <p className="mt-2 text-sm text-muted-foreground">The page you're looking for doesn't exist or has been moved.</p>
        <Link to="/" className="mt-6 inline-block text-accent">
          Go home
        </Link>
      </div>
    </div>
  );
}

function RouteError({ error, reset }: ErrorComponentProps) {
  const router = useRouter();
  useEffect(() => console.error(error), [error]);
  return (
    <div className="grid min-h-screen place-items-center bg-background p-8 text-center text-foreground">
      <div>
        <h1 className="text-xl font-semibold">This page didn't load</h1>
        <p className="mt-2 text-sm text-muted-foreground">Something went wrong on our end. You can try refreshing or head back home.</p>
        <div className="mt-6 flex justify-center gap-4">
          <button
            type="button"
            className="text-accent"
            onClick={() => {
              void router.invalidate();
              reset();
            }}
          >
            Try again
          </button>
          <Link to="/" className="text-muted-foreground">
            Go home
          </Link>
        </div>
      </div>
    </div>
  );
}

const rootRoute = createRootRouteWithContext<RouterContext>()({
  component: Root,
  notFoundComponent: NotFound,
  errorComponent: RouteError,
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
  });
}

declare module "@tanstack/react-router" {
  interface Register {
    router: ReturnType<typeof buildRouter>;
  }
}
