// The background engines' mount: one engine for the mount's life, handed each
// new map of the sources' sessions as the provider rebuilds it.
import { useEffect, useRef } from "react";
import { useSourceContextFor, type ContextFor } from "../sources/sessionManager";

export interface ContextEngine {
  setContextFor(contextFor: ContextFor | null): void;
  stop(): void;
}

export function useContextEngine(create: (contextFor: ContextFor | null) => ContextEngine): void {
  const contextFor = useSourceContextFor();
  const engine = useRef<ContextEngine | null>(null);
  useEffect(() => {
    const started = create(contextFor);
    engine.current = started;
    return () => {
      started.stop();
      engine.current = null;
    };
    // eslint-disable-next-line react-hooks/exhaustive-deps -- the engine lives as long as the mount; a new session map is handed over below
  }, []);
  useEffect(() => {
    engine.current?.setContextFor(contextFor);
  }, [contextFor]);
}
