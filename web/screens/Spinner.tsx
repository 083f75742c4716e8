// The spinners of a save: the status banner's, the check button's and the footer's.
//
// The window repaints in one bitmap the bounds of everything that changed in a frame, so
// spinners far apart that turn in the same frame repaint most of the window between
// them. Under the window's clock the spinners take turns instead: each frame turns one
// of them, at the angle its time says, and none in a frame that draws a change of the
// page, which may be far from it, so each repaint is one spinner's square or the change.
import { LoaderCircle } from "lucide-react";
import { createContext, useContext, useLayoutEffect, useRef } from "react";

/** Turns one spinner a frame, round the spinners shown. */
export interface SpinClock {
  /** Drives `animations` from the next frame on, from the angle they stand at; the returned call stops them there. */
  add(animations: Animation[]): () => void;
}

interface Driven {
  animations: Animation[];
  /** The timeline's time at which the spinner stood at angle 0. */
  origin: number;
}

function timelineNow(): number {
  const now = document.timeline.currentTime;
  return typeof now === "number" ? now : performance.now();
}

export function createSpinClock(): SpinClock {
  const driven: Driven[] = [];
  let next = 0;
  let frame = 0;
  // The page changed since the last frame; a turn waits for the next one, but never twice running.
  let changed = false;
  let waited = false;
  const changes = new MutationObserver(() => {
    changed = true;
  });
  const tick = () => {
    frame = 0;
    if (driven.length === 0) return;
    if (changes.takeRecords().length > 0) changed = true;
    if (changed && !waited) {
      changed = false;
      waited = true;
      frame = requestAnimationFrame(tick);
      return;
    }
    changed = false;
    waited = false;
    next %= driven.length;
    const turn = driven[next++];
    const at = timelineNow() - turn.origin;
    // Set in the frame's own callback, so the angle set is the one this frame draws.
    for (const a of turn.animations) a.currentTime = at;
    frame = requestAnimationFrame(tick);
  };
  return {
    add(animations) {
      const standing = animations[0]?.currentTime;
      const entry: Driven = { animations, origin: timelineNow() - (typeof standing === "number" ? standing : 0) };
      for (const a of animations) a.pause();
      if (driven.length === 0) changes.observe(document.body, { subtree: true, childList: true, characterData: true, attributes: true });
      driven.push(entry);
      if (frame === 0) frame = requestAnimationFrame(tick);
      return () => {
        const i = driven.indexOf(entry);
        if (i >= 0) driven.splice(i, 1);
        if (driven.length > 0) return;
        changes.disconnect();
        changed = false;
        if (frame !== 0) cancelAnimationFrame(frame);
        frame = 0;
      };
    },
  };
}

/** The window's clock; without one a spinner turns by its style alone. */
export const SpinClockContext = createContext<SpinClock | null>(null);

function turningAnimations(element: Element | null): Animation[] {
  // Not every document runs animations (the unit tests' has none), and with reduced
  // motion the turn is over at once: nothing is left to drive.
  if (element === null || typeof element.getAnimations !== "function") return [];
  return element.getAnimations().filter((a) => {
    const duration = a.effect?.getComputedTiming().duration;
    return typeof duration === "number" && duration >= 100;
  });
}

/**
 * A spinner, or one standing where it is: a check whose answer is in draws its findings
 * a moment later, and a turn in between would be a frame of its own. Under the clock it
 * stops at the angle last drawn; by its style alone it may turn once more.
 */
export function Spinner({ className, still = false }: { className?: string; still?: boolean }) {
  const clock = useContext(SpinClockContext);
  const ref = useRef<SVGSVGElement>(null);

  useLayoutEffect(() => {
    if (clock === null || still) return;
    const animations = turningAnimations(ref.current);
    return animations.length > 0 ? clock.add(animations) : undefined;
  }, [clock, still]);

  return (
    <LoaderCircle
      ref={ref}
      aria-hidden="true"
      // Under the clock its class stays as it is: a change of class would be drawn again.
      className={[className, "animate-spin", still && clock === null ? "[animation-play-state:paused]" : null].filter(Boolean).join(" ")}
    />
  );
}
