'use strict';
// Mission files as ground stations upload them: a waypoint list of four items (home, take-off,
// a waypoint, RTL) and a plan of four items after its planned home.

const WPL = [
  'QGC WPL 110',
  '0\t1\t0\t16\t0\t0\t0\t0\t47.2591\t11.3962\t574\t1',
  '1\t0\t3\t22\t0\t0\t0\t0\t47.2591\t11.3962\t30\t1',
  '2\t0\t3\t16\t2\t1\t0\t90\t47.2601\t11.3972\t40\t1',
  '3\t0\t3\t20\t0\t0\t0\t0\t0\t0\t0\t1',
  '',
].join('\n');

const PLAN = JSON.stringify({
  fileType: 'Plan',
  version: 1,
  groundStation: 'GroundControl',
  mission: {
    plannedHomePosition: [47.2591, 11.3962, 574],
    items: [
      { type: 'SimpleItem', autoContinue: true, command: 22, frame: 3, params: [0, 0, 0, 0, 47.2591, 11.3962, 25] },
      { type: 'SimpleItem', autoContinue: true, command: 16, frame: 3, params: [0, 0, 0, 0, 47.2611, 11.3982, 35] },
      { type: 'SimpleItem', autoContinue: true, command: 16, frame: 3, params: [0, 0, 0, 0, 47.2621, 11.3992, 45] },
      { type: 'SimpleItem', autoContinue: true, command: 21, frame: 3, params: [0, 0, 0, 0, 47.2591, 11.3962, 0] },
    ],
  },
});

module.exports = { WPL, PLAN };
