// The mini window: the status line only, with none of the main window's services.
import { StrictMode } from "react";
import { createRoot } from "react-dom/client";
import { MiniView } from "./screens/MiniView";

export function mount(root: HTMLElement): void {
  createRoot(root).render(
    <StrictMode>
      <MiniView />
    </StrictMode>,
  );
}
