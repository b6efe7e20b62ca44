// Test support: stands in for the agent's npm entry script (codex.js behind npm's codex.cmd).
// It hands its arguments, environment and standard streams on unchanged to the test agent
// named by ZEVU_TEST_AGENT_EXE and ends with the test agent's status, so that what the test
// agent logs is what this script received.
'use strict';
const { spawnSync } = require('child_process');

const agent = process.env.ZEVU_TEST_AGENT_EXE;
if (!agent) {
  process.stderr.write('npm agent: ZEVU_TEST_AGENT_EXE is not set\n');
  process.exit(96);
}
const run = spawnSync(agent, process.argv.slice(2), { stdio: 'inherit', windowsHide: true });
if (run.error) {
  process.stderr.write(`npm agent: ${run.error.message}\n`);
  process.exit(96);
}
process.exit(run.status === null ? 1 : run.status);
