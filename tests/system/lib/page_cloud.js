'use strict';
// A devcloud with its ground-station page for the page tests: a unit account and a ground-station
// account with every permission, in one group.

const { DevCloud, makeCerts } = require('../../../tools/devcloud/devcloud');
const { makeTempDir } = require('./program');

async function startPageCloud() {
  const certs = makeCerts(makeTempDir('zk-gcs-certs-'));
  const cloud = new DevCloud({
    cert: certs.cert,
    key: certs.key,
    gcsPort: 0,
    accounts: [
      { acc: 'unit', pwd: 'unit-pw', group: 'g' },
      { acc: 'gcs', pwd: 'gcs-pw', group: 'g', gcs: true, p: 4095 },
    ],
  });
  await cloud.start();
  return { cloud, certs };
}

module.exports = { startPageCloud };
