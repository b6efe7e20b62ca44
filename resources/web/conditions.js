// The benchmark conditions the page offers. The API does not list them, so the page carries
// its own copy; it must agree with fixtures/CONDITIONS.json (keys and labels), which
// tests/browser/conditions_test.mjs checks.
export const conditions = Object.freeze([
  Object.freeze({ key: "A", label: "Baseline" }),
  Object.freeze({ key: "B", label: "Verify before claiming" }),
  Object.freeze({ key: "C", label: "Structured self-check" }),
  Object.freeze({ key: "D", label: "ZEVU skill" }),
]);
