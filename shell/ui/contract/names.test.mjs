// The console and the shell agree on names: every command the console invokes and
// every window-shell facility it calls must be one the shell registers, as
// `velmora --list-commands` prints them. A name the console calls before its command
// lands waits in WAITING, the one list each issue shrinks when it registers a name.
//
// Names are read from the console's sources with the TypeScript parser: the first
// argument of `invoke`/`windowOp` when it is a string literal (or a choice of
// literals), and through functions that pass one of their parameters on to them
// (`call(cmd)` → `shell.invoke(cmd)`), within the file that defines them.
import { execFileSync } from "node:child_process";
import { existsSync, readFileSync, readdirSync, statSync } from "node:fs";
import { dirname, join, relative } from "node:path";
import { fileURLToPath } from "node:url";
import ts from "typescript";
import { describe, expect, it } from "vitest";

const here = dirname(fileURLToPath(import.meta.url));
const uiDir = join(here, "..");
const srcDir = join(uiDir, "src");

// Called by the console, registered by no lane yet; each waits for its issue.
const WAITING = {
  commands: [],
  facilities: [],
  // Failures the console acts on by kind before the link names them.
  failureKinds: [],
};

function shellBinary() {
  if (process.env.VELMORA_BIN) return process.env.VELMORA_BIN;
  const built = join(uiDir, "..", "..", "build", "test", "shell", "velmora");
  return existsSync(built) ? built : null;
}

function registered(bin) {
  const listed = JSON.parse(execFileSync(bin, ["--list-commands"], { encoding: "utf8", stdio: ["ignore", "pipe", "inherit"] }));
  return {
    commands: new Set(listed.commands),
    facilities: new Set(listed.window_facilities),
    failureKinds: new Set(listed.failure_kinds ?? []),
  };
}

function sourceFiles(dir) {
  const out = [];
  for (const name of readdirSync(dir)) {
    const path = join(dir, name);
    if (statSync(path).isDirectory()) {
      if (name !== "testing") out.push(...sourceFiles(path));
    } else if (/\.tsx?$/.test(name) && !/\.test\.tsx?$/.test(name)) {
      out.push(path);
    }
  }
  return out;
}

function calleeName(call) {
  const e = call.expression;
  if (ts.isIdentifier(e)) return e.text;
  if (ts.isPropertyAccessExpression(e)) return e.name.text;
  return null;
}

// The function-like node around `node`, and the name it is called by.
function enclosingFunction(node) {
  for (let n = node.parent; n; n = n.parent) {
    if (ts.isFunctionDeclaration(n) || ts.isMethodDeclaration(n)) return { fn: n, name: n.name?.getText() ?? null };
    if (ts.isArrowFunction(n) || ts.isFunctionExpression(n)) {
      const p = n.parent;
      const name =
        p && (ts.isVariableDeclaration(p) || ts.isPropertyAssignment(p) || ts.isPropertyDeclaration(p)) ? p.name.getText() : null;
      return { fn: n, name };
    }
  }
  return null;
}

function literalsOfType(type) {
  if (!type) return null;
  if (ts.isLiteralTypeNode(type) && ts.isStringLiteral(type.literal)) return [type.literal.text];
  if (ts.isUnionTypeNode(type)) {
    const all = type.types.map(literalsOfType);
    return all.every(Boolean) ? all.flat() : null;
  }
  return null;
}

/// { commands: Map<name, [where]>, facilities: Map<name, [where]>, unresolved: [where] }
function consoleCalls() {
  const found = { commands: new Map(), facilities: new Map(), unresolved: [] };
  const note = (kind, name, where) => {
    const m = found[kind];
    if (!m.has(name)) m.set(name, []);
    m.get(name).push(where);
  };
  for (const path of sourceFiles(srcDir)) {
    const text = readFileSync(path, "utf8");
    const file = ts.createSourceFile(path, text, ts.ScriptTarget.Latest, true, path.endsWith("x") ? ts.ScriptKind.TSX : ts.ScriptKind.TS);
    const calls = [];
    const visit = (n) => {
      if (ts.isCallExpression(n)) calls.push(n);
      ts.forEachChild(n, visit);
    };
    visit(file);
    // Sinks by callee name: the two doors, then this file's forwarders as found.
    const sinks = new Map([
      ["invoke", { kind: "commands", index: 0 }],
      ["windowOp", { kind: "facilities", index: 0 }],
    ]);
    const done = new Set();
    let grew = true;
    while (grew) {
      grew = false;
      for (const call of calls) {
        const sink = sinks.get(calleeName(call));
        if (!sink || done.has(call)) continue;
        done.add(call);
        const arg = call.arguments[sink.index];
        if (!arg) continue;
        const where = `${relative(uiDir, path)}:${file.getLineAndCharacterOfPosition(arg.getStart()).line + 1}`;
        const resolve = (a) => {
          if (ts.isStringLiteral(a) || ts.isNoSubstitutionTemplateLiteral(a)) return note(sink.kind, a.text, where);
          if (ts.isConditionalExpression(a)) return resolve(a.whenTrue), resolve(a.whenFalse);
          if (ts.isParenthesizedExpression(a)) return resolve(a.expression);
          if (ts.isIdentifier(a)) {
            const outer = enclosingFunction(call);
            const index = outer ? outer.fn.parameters.findIndex((p) => p.name.getText() === a.text) : -1;
            if (index >= 0) {
              const literals = literalsOfType(outer.fn.parameters[index].type);
              if (literals) return literals.forEach((l) => note(sink.kind, l, where));
              if (outer.name && !sinks.has(outer.name)) {
                sinks.set(outer.name, { kind: sink.kind, index });
                grew = true;
                return;
              }
              if (outer.name) return;
            }
          }
          found.unresolved.push(`${where}: ${a.getText()}`);
        };
        resolve(arg);
      }
    }
  }
  return found;
}

const bin = shellBinary();

describe.skipIf(!bin)("console and shell names", () => {
  const shell = bin ? registered(bin) : null;
  const calls = consoleCalls();

  it("finds the console's calls", () => {
    expect(calls.commands.has("connect_device")).toBe(true);
    expect(calls.commands.has("send_text")).toBe(true);
    expect(calls.facilities.has("app_info")).toBe(true);
    expect(calls.unresolved).toEqual([]);
  });

  for (const kind of ["commands", "facilities"]) {
    it(`every ${kind === "commands" ? "command" : "window facility"} the console calls is registered`, () => {
      const missing = [...calls[kind].keys()]
        .filter((name) => !shell[kind].has(name) && !WAITING[kind].includes(name))
        .map((name) => `${name} (${calls[kind].get(name).join(", ")})`);
      expect(missing, "called by the console but not registered by the shell").toEqual([]);
    });

    it(`the waiting ${kind} are still waiting and still called`, () => {
      const landed = WAITING[kind].filter((name) => shell[kind].has(name));
      expect(landed, "registered now: remove from WAITING").toEqual([]);
      const unused = WAITING[kind].filter((name) => !calls[kind].has(name));
      expect(unused, "no longer called by the console: remove from WAITING").toEqual([]);
    });
  }

  it("every failure kind the console acts on is one the shell names, or waits", async () => {
    const { ACTION_FIXES, HANDLED_KINDS } = await import("../src/failures.ts");
    const kinds = [...Object.keys(ACTION_FIXES), ...HANDLED_KINDS];
    const missing = kinds.filter((k) => !shell.failureKinds.has(k) && !WAITING.failureKinds.includes(k));
    expect(missing, "acted on by the console but never named by the shell").toEqual([]);
    const landed = WAITING.failureKinds.filter((k) => shell.failureKinds.has(k));
    expect(landed, "named by the shell now: remove from WAITING").toEqual([]);
    const unused = WAITING.failureKinds.filter((k) => !kinds.includes(k));
    expect(unused, "no longer acted on by the console: remove from WAITING").toEqual([]);
  });

  it("every failure kind the shell can send is acted on or deliberately shown as text", async () => {
    const { ACTION_FIXES, HANDLED_KINDS, SHOWN_AS_TEXT } = await import("../src/failures.ts");
    const lists = [Object.keys(ACTION_FIXES), [...HANDLED_KINDS], [...SHOWN_AS_TEXT]];
    const unhandled = [...shell.failureKinds].filter((k) => !lists.some((l) => l.includes(k)));
    expect(unhandled, "sent by the shell, but neither handled by the console nor listed as shown as text").toEqual([]);
    const twice = lists.flat().filter((k, i, all) => all.indexOf(k) !== i);
    expect(twice, "in more than one of the console's lists").toEqual([]);
    const stale = [...SHOWN_AS_TEXT].filter((k) => !shell.failureKinds.has(k));
    expect(stale, "shown as text, but never sent by the shell").toEqual([]);
  });

  it("each kind a controller handles is switched on outside the list itself", async () => {
    const { HANDLED_KINDS } = await import("../src/failures.ts");
    const uses = new Set();
    for (const path of sourceFiles(srcDir)) {
      if (path.endsWith("failures.ts")) continue;
      const file = ts.createSourceFile(path, readFileSync(path, "utf8"), ts.ScriptTarget.Latest, true);
      const visit = (n) => {
        if (ts.isStringLiteral(n)) uses.add(n.text);
        ts.forEachChild(n, visit);
      };
      visit(file);
    }
    expect(HANDLED_KINDS.filter((k) => !uses.has(k)), "listed as handled, but no controller names it").toEqual([]);
  });
});
