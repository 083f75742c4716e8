// The query cache and the background services of the main window. The frame
// paints before this code arrives; once it does, the frame is drawn inside it.
import { QueryClientProvider } from "@tanstack/react-query";
import type { ReactNode } from "react";
import { SourceChangeServices, StatusAndNoticeServices } from "../services/background";
import { createCompanionQueryClient } from "../services/queryClient";
import { SourceServicesProvider } from "../services/sources/sessionManager";

// One cache for the page: a rebuilt shell starts its services over but keeps the cache keyed by token.
const queryClient = createCompanionQueryClient();

export default function ShellServices({ children }: { children: ReactNode }) {
  return (
    <QueryClientProvider client={queryClient}>
      <SourceServicesProvider>
        <SourceChangeServices />
        <StatusAndNoticeServices />
        {children}
      </SourceServicesProvider>
    </QueryClientProvider>
  );
}
