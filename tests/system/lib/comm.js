'use strict';
// Runs zk_comm in a temporary working directory with a given configuration.

const fs = require('node:fs');
const path = require('node:path');
const { Program, programPath, makeTempDir } = require('./program');
const { freeUdpPort } = require('./module_peer');

// A configuration that starts without a reachable cloud; `overrides` replace or add keys, a
// key set to undefined is left out.
async function commConfig(overrides = {}) {
  const port = await freeUdpPort();
  const config = {
    module_id: 'comm',
    unitID: 'unit-test',
    unitDescription: 'unit under test',
    groupID: '1',
    s2s_udp_listening_ip: '127.0.0.1',
    s2s_udp_listening_port: String(port),
    auth_ip: '127.0.0.1',
    auth_port: 9,
    userName: 'test@example.com',
    accessCode: 'test',
    ...overrides,
  };
  for (const key of Object.keys(config)) if (config[key] === undefined) delete config[key];
  return config;
}

// Writes `config` (an object, or a text taken as it is) as zk_comm.config.module.json into
// `dir` (a new temporary folder when absent) and starts zk_comm there with `args` (and the
// environment `env`, else the tests' own).
// Resolves with {program, dir, config, target} once "party_id" and "module_key" are printed
// (unless `waitReady` is false).
async function startComm({ config, dir, args = [], waitReady = true, local, env } = {}) {
  const workDir = dir || makeTempDir('zk-comm-');
  const cfg = config || (await commConfig());
  const text = typeof cfg === 'string' ? cfg : JSON.stringify(cfg, null, 2);
  fs.writeFileSync(path.join(workDir, 'zk_comm.config.module.json'), text);
  if (local !== undefined) fs.writeFileSync(path.join(workDir, 'zk_comm.local'), local);
  const program = new Program(programPath('zk_comm'), args, { cwd: workDir, env });
  if (waitReady) await program.waitForOutput(/module_key \d+/);
  const target = typeof cfg === 'string' ? null : { host: cfg.s2s_udp_listening_ip, port: Number(cfg.s2s_udp_listening_port) };
  return { program, dir: workDir, config: cfg, target };
}

module.exports = { commConfig, startComm };
