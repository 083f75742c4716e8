// Preact runs a render's effects after the next frame, or after 35 ms when no
// frame comes. A test file's window is taken down as soon as its last test
// ends, and Preact's own wait then reaches for the window's
// cancelAnimationFrame, which is gone: the run fails on an error no test made.
// This wait keeps the window's frame functions it began with.
import { options } from "preact";
import { afterAll, vi } from "vitest";

const FRAME_TIMEOUT_MS = 35;

options.requestAnimationFrame = (callback: () => void) => {
  const cancelFrame = globalThis.cancelAnimationFrame;
  let frame = 0;
  let ran = false;
  const done = () => {
    if (ran) return;
    ran = true;
    clearTimeout(timeout);
    cancelFrame(frame);
    setTimeout(callback);
  };
  const timeout = setTimeout(done, FRAME_TIMEOUT_MS);
  frame = globalThis.requestAnimationFrame(done);
};

// A screen asks for its lazy parts as it renders; a file whose tests end
// before they arrive would have them load into a window already taken down.
afterAll(() => vi.dynamicImportSettled());
