// The page carries its own list of conditions (the API does not list them). This checks that
// resources/web/conditions.js offers exactly the conditions of resources/fixtures/CONDITIONS.json,
// with the same keys and labels, in key order.
//   node tests/browser/conditions_test.mjs
import assert from "node:assert/strict";
import { readFile } from "node:fs/promises";
import path from "node:path";
import { fileURLToPath } from "node:url";
import { makeChecks } from "./checks.mjs";

const root = path.resolve(path.dirname(fileURLToPath(import.meta.url)), "../..");

// conditions.js is an ES module written for the browser; load it as such from its text.
export async function loadPageConditions(file = path.join(root, "resources/web/conditions.js")) {
  const source = await readFile(file, "utf8");
  const module = await import(`data:text/javascript;base64,${Buffer.from(source).toString("base64")}`);
  return module.conditions;
}

export async function loadFixtureConditions(file = path.join(root, "resources/fixtures/CONDITIONS.json")) {
  const bundle = JSON.parse(await readFile(file, "utf8"));
  return Object.entries(bundle.conditions)
    .map(([key, condition]) => ({ key, label: condition.label }))
    .sort((a, b) => (a.key < b.key ? -1 : a.key > b.key ? 1 : 0));
}

async function main() {
  const { check, finish } = makeChecks();

  const page = await loadPageConditions();
  const fixtures = await loadFixtureConditions();

  await check("the page's conditions are a list of {key, label} texts", () => {
    assert.ok(Array.isArray(page) && page.length > 0, "conditions.js must export a non-empty array named conditions");
    for (const condition of page) {
      assert.equal(typeof condition.key, "string", `key of ${JSON.stringify(condition)}`);
      assert.equal(typeof condition.label, "string", `label of ${JSON.stringify(condition)}`);
      assert.ok(condition.label.trim().length > 0, `empty label for ${condition.key}`);
    }
  });

  await check("the page offers the same condition keys as the fixtures, in key order", () => {
    assert.deepEqual(
      page.map((c) => c.key),
      fixtures.map((c) => c.key),
    );
  });

  await check("each condition's label on the page equals its label in the fixtures", () => {
    const fixtureLabels = new Map(fixtures.map((c) => [c.key, c.label]));
    for (const condition of page) {
      assert.equal(condition.label, fixtureLabels.get(condition.key), `label of condition ${condition.key}`);
    }
  });

  finish();
}

if (process.argv[1] && path.resolve(process.argv[1]) === fileURLToPath(import.meta.url)) {
  await main();
}
