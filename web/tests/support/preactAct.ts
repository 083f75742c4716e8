// The testing library's `act` over Preact. Preact's own holds every render until
// its callback ends, so an awaited callback (timers advanced, answers awaited)
// would draw all its steps in one commit where the window draws one per step.
// Here, once the callback turns out to be awaited, each render runs on the
// microtask after its change, as the page's do, and what is left is drawn when
// it ends.
import { options } from "preact";
import { act as holdingAct } from "preact/test-utils";

export * from "preact/test-utils";

type Render = () => void;

const awaited = (value: unknown): value is PromiseLike<unknown> => typeof (value as PromiseLike<unknown> | null)?.then === "function";

export function act(callback: () => unknown): Promise<void> {
  return holdingAct(() => {
    const hold = options.debounceRendering!;
    let held: Render | null = null;
    options.debounceRendering = (render: Render) => {
      held = render;
      hold(render);
    };
    const result = callback();
    if (!awaited(result)) {
      options.debounceRendering = hold;
      return result as void;
    }
    options.debounceRendering = (render: Render) => {
      hold(render);
      queueMicrotask(render);
    };
    if (held !== null) queueMicrotask(held);
    const restore = () => {
      options.debounceRendering = hold;
    };
    return Promise.resolve(result).then(restore, (error: unknown) => {
      restore();
      throw error;
    });
  });
}
