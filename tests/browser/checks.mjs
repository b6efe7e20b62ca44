// A tiny check runner for the page's Node tests: each named check is an async function that
// throws to fail; the counts end the run and set the exit code.

export function makeChecks() {
  let passed = 0;
  let failed = 0;
  const check = async (name, body) => {
    try {
      await body();
      passed++;
      console.log(`ok   ${name}`);
    } catch (error) {
      failed++;
      console.log(`FAIL ${name}\n     ${String(error.message).replace(/\n/g, "\n     ")}`);
    }
  };
  const finish = () => {
    console.log(`${passed} passed, ${failed} failed`);
    process.exitCode = failed || passed === 0 ? 1 : 0;
  };
  return { check, finish };
}
