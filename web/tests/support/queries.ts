// A fresh query cache around a rendered screen, as the shell gives one to its
// body: screens and services that read the cache need one above them.
import { QueryClient, QueryClientProvider } from "@tanstack/react-query";
import { createElement, type ReactNode } from "react";

/** `render(ui, withQueries())`; the cache is the test's own, so nothing carries over between tests. */
export function withQueries(queries: QueryClient = new QueryClient()): { wrapper: (props: { children: ReactNode }) => ReactNode } {
  return { wrapper: ({ children }) => createElement(QueryClientProvider, { client: queries }, children) };
}
