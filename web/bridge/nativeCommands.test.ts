// The command names the page calls against the native program's own table:
// each name in native.ts must be a row of src/app/command_table.cpp (or, for
// "plugin:…", a framework grant in src/host/acl.cpp), so that a command renamed
// or removed on one side fails here instead of at run time.
import { readFileSync } from "node:fs";
import { join } from "node:path";
import { describe, expect, it } from "vitest";
import { lex, NATIVE_SOURCES } from "../tests/support/nativeSource";

/** Commands the native table answers that no screen calls: kept for the native tools and tests. */
const NATIVE_ONLY = ["check_cloud_sync", "generate_deep_link", "get_sync_status", "get_unit_mapping", "get_watched_paths"];

function lexedSource(path: string) {
  return lex(readFileSync(join(NATIVE_SOURCES, path), "utf8"));
}

/** The names of `command("name", …)` rows, in both branches of a build setting. */
function tableNames(source: { code: string; literals: string[] }): Set<string> {
  return new Set([...source.code.matchAll(/\bcommand\(\s*"(\d+)"/g)].map((m) => source.literals[Number(m[1])]));
}

/** "plugin:<module>|<command>" for each `{"module", {"command", …}}` of the framework's grants. */
function pluginGrants(source: { code: string; literals: string[] }): Set<string> {
  const out = new Set<string>();
  for (const set of source.code.matchAll(/\{\s*"(\d+)"\s*,\s*\{([^{}]*)\}\s*\}/g)) {
    const plugin = source.literals[Number(set[1])];
    for (const command of set[2].matchAll(/"(\d+)"/g)) out.add(`plugin:${plugin}|${source.literals[Number(command[1])]}`);
  }
  return out;
}

/** The names native.ts passes to `call`. */
function pageNames(): string[] {
  const text = readFileSync(join(import.meta.dirname, "native.ts"), "utf8");
  return [...text.matchAll(/\bcall\b(?:<[^(]*>)?\(\s*"([^"]+)"/g)].map((m) => m[1]);
}

describe("native command names", () => {
  const table = tableNames(lexedSource("app/command_table.cpp"));
  const plugins = pluginGrants(lexedSource("host/acl.cpp"));
  const page = pageNames();

  it("reads the table and the grants", () => {
    expect(tableNames(lex('c.add(command("a_b", S, f)); c.add(with_mini(command(\n  "c", I, g))); // command("old")'))).toEqual(
      new Set(["a_b", "c"]),
    );
    expect(pluginGrants(lex('{"app", {"version", "name"}}, {"dialog", {"open"}}'))).toEqual(
      new Set(["plugin:app|version", "plugin:app|name", "plugin:dialog|open"]),
    );
    expect(page.length).toBeGreaterThan(0);
  });

  it.each(page.map((name) => [name]))("%s is answered by the native program", (name) => {
    expect(name.startsWith("plugin:") ? plugins : table).toContain(name);
  });

  it("calls each name once", () => {
    expect(page.filter((name, i) => page.indexOf(name) !== i)).toEqual([]);
  });

  it("calls every native command but those kept for the native side", () => {
    const uncalled = [...table].filter((name) => !page.includes(name)).sort();
    expect(uncalled).toEqual([...NATIVE_ONLY].sort());
  });
});
