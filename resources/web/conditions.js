// The benchmark conditions the page offers. The API does not list them, so the page carries
// its own copy; it must agree with fixtures/CONDITIONS.json (keys and labels), which
// tests/browser/conditions_test.mjs checks.
export const conditions = Object.freeze([
  Object.freeze({ key: "A", label: "A: baseline" }),
  Object.freeze({ key: "B", label: "B: verify first" }),
  Object.freeze({ key: "C", label: "C: self-check" }),
  Object.freeze({ key: "D", label: "D: skill" }),
]);
