// A failure while drawing one screen area stays in that area: the frame, the
// Settings screen and each tab panel have their own guard. Only the error's
// name is reported; its message may carry manuscript text.
import { Component, type ErrorInfo, type ReactNode } from "react";
import { logFrontendEvent } from "../bridge/frontendLog";
import { captureAnalyticsEvent } from "../services/analytics/capture";
import { ErrorNotice } from "./ErrorNotice";

const SAFE_NAME = /^[A-Za-z][A-Za-z0-9_$]{0,63}$/;

export function safeErrorName(error: unknown): string {
  return error instanceof Error && SAFE_NAME.test(error.name) ? error.name : "Error";
}

export interface ErrorBoundaryProps {
  children: ReactNode;
  fallback(reset: () => void): ReactNode;
  onError?(name: string): void;
}

export class ErrorBoundary extends Component<ErrorBoundaryProps, { failed: boolean }> {
  state = { failed: false };

  static getDerivedStateFromError(): { failed: boolean } {
    return { failed: true };
  }

  componentDidCatch(error: unknown, _info: ErrorInfo): void {
    try {
      this.props.onError?.(safeErrorName(error));
    } catch {
      // a failing reporter must not fail the fallback
    }
  }

  reset = (): void => this.setState({ failed: false });

  render(): ReactNode {
    return this.state.failed ? this.props.fallback(this.reset) : this.props.children;
  }
}

function reportScreenFailure(name: string): void {
  logFrontendEvent("ui.error_boundary");
  void captureAnalyticsEvent("companion.error", { last_error_code: name });
}

export function ScreenBoundary({ children }: { children: ReactNode }) {
  return (
    <ErrorBoundary onError={reportScreenFailure} fallback={(reset) => <ErrorNotice code="app_error" onAction={reset} />}>
      {children}
    </ErrorBoundary>
  );
}
