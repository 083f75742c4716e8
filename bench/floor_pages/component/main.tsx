// The trivial page's two lines, drawn by one component on the program's
// runtime (Preact through its React-compatible layer, mounted as the program
// mounts its windows): what the runtime alone costs above the trivial page.
import { StrictMode, useState } from "react";
import { createRoot } from "react-dom/client";

function Status() {
  const [line] = useState("Restoring your Quillory account…");
  return (
    <>
      <p style={{ fontWeight: 600 }}>Quillory Companion</p>
      <p>{line}</p>
    </>
  );
}

createRoot(document.getElementById("root")!).render(
  <StrictMode>
    <Status />
  </StrictMode>,
);
