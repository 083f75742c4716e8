// Counts the page's commits and, per component, the components each commit
// rendered, into `window.__commits` for the save profile (e2e/save.profile.ts).
// Only the profile's build imports it, ahead of the entry (e2e/profile.vite.config.ts),
// so its hooks sit on the same Preact the page renders with.
import { Fragment, options, type ComponentType, type VNode } from "preact";

// `origins`: those that rendered with the props they had, from their own state, a store they read or a context.
const stats = { count: 0, rendered: {} as Record<string, number>, origins: {} as Record<string, number> };
(window as unknown as { __commits: typeof stats }).__commits = stats;

// Preact's published build renames its internal option hooks: `__r` runs before
// each render of a component, `__c` once a root's changes are committed.
interface InternalOptions {
  __r?: (vnode: VNode) => void;
  __c?: (vnode: VNode, queue: unknown[]) => void;
}
type Named = ComponentType & { __c?: unknown; contextType?: { Consumer?: unknown } };

// A context's provider and consumer are components under Preact, not under
// React; Fragment is one too. None is the page's own: none is counted.
const nameOf = (vnode: VNode): string | null => {
  if (typeof vnode.type !== "function" || vnode.type === Fragment) return null;
  const type = vnode.type as Named;
  if (typeof type.__c === "string" || type.contextType?.Consumer === type) return null;
  return type.displayName || type.name || "anonymous";
};

// `diffed` follows every component the diff reached, also those it kept as
// they were; only those that ran their render since count.
const rendering = new WeakSet<VNode>();
// The props each component last rendered with, by its instance.
const lastProps = new WeakMap<object, unknown>();
const internal = options as typeof options & InternalOptions;

const render = internal.__r;
internal.__r = (vnode) => {
  rendering.add(vnode);
  render?.(vnode);
};

const diffed = options.diffed;
options.diffed = (vnode) => {
  if (rendering.delete(vnode)) {
    const name = nameOf(vnode);
    const instance = (vnode as VNode & { __c?: object }).__c;
    if (name && instance) {
      stats.rendered[name] = (stats.rendered[name] ?? 0) + 1;
      if (lastProps.has(instance) && lastProps.get(instance) === vnode.props) stats.origins[name] = (stats.origins[name] ?? 0) + 1;
      lastProps.set(instance, vnode.props);
    }
  }
  diffed?.(vnode);
};

const commit = internal.__c;
internal.__c = (vnode, queue) => {
  stats.count++;
  commit?.(vnode, queue);
};
