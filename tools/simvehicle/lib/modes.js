'use strict';
// Flight modes of the simulated autopilots: ArduCopter and ArduPlane custom
// mode numbers, and PX4's main/sub mode packed into the custom mode.

// behaviour: what the flight model does in the mode.
//   hold: keep position (pilot sticks move it); guided: fly to the guided
//   target; auto: run the mission; rtl, land, circle, takeoff as named.
const COPTER = {
  0: { name: 'STABILIZE', behaviour: 'hold', armable: true, manualThrottle: true },
  1: { name: 'ACRO', behaviour: 'hold', armable: true, manualThrottle: true },
  2: { name: 'ALT_HOLD', behaviour: 'hold', armable: true },
  3: { name: 'AUTO', behaviour: 'auto', armable: false, gps: true },
  4: { name: 'GUIDED', behaviour: 'guided', armable: true, gps: true, userTakeoff: true },
  5: { name: 'LOITER', behaviour: 'hold', armable: true, gps: true, userTakeoff: true },
  6: { name: 'RTL', behaviour: 'rtl', armable: false, gps: true },
  7: { name: 'CIRCLE', behaviour: 'circle', armable: false, gps: true },
  9: { name: 'LAND', behaviour: 'land', armable: false },
  11: { name: 'DRIFT', behaviour: 'hold', armable: true, gps: true },
  13: { name: 'SPORT', behaviour: 'hold', armable: true },
  15: { name: 'AUTOTUNE', behaviour: 'hold', armable: false },
  16: { name: 'POSHOLD', behaviour: 'hold', armable: true, gps: true, userTakeoff: true },
  17: { name: 'BRAKE', behaviour: 'hold', armable: true, gps: true },
  18: { name: 'THROW', behaviour: 'hold', armable: true, gps: true },
  20: { name: 'GUIDED_NOGPS', behaviour: 'guided', armable: true },
  21: { name: 'SMART_RTL', behaviour: 'rtl', armable: false, gps: true },
  22: { name: 'FLOWHOLD', behaviour: 'hold', armable: true },
  23: { name: 'FOLLOW', behaviour: 'guided', armable: false, gps: true },
  24: { name: 'ZIGZAG', behaviour: 'hold', armable: true, gps: true },
  27: { name: 'AUTO_RTL', behaviour: 'rtl', armable: false, gps: true },
};

const PLANE = {
  0: { name: 'MANUAL', behaviour: 'cruise', armable: true },
  1: { name: 'CIRCLE', behaviour: 'circle', armable: false },
  2: { name: 'STABILIZE', behaviour: 'cruise', armable: true },
  3: { name: 'TRAINING', behaviour: 'cruise', armable: true },
  4: { name: 'ACRO', behaviour: 'cruise', armable: true },
  5: { name: 'FBWA', behaviour: 'cruise', armable: true },
  6: { name: 'FBWB', behaviour: 'cruise', armable: true },
  7: { name: 'CRUISE', behaviour: 'cruise', armable: true, gps: true },
  8: { name: 'AUTOTUNE', behaviour: 'cruise', armable: true },
  10: { name: 'AUTO', behaviour: 'auto', armable: true, gps: true },
  11: { name: 'RTL', behaviour: 'rtl', armable: false, gps: true },
  12: { name: 'LOITER', behaviour: 'circle', armable: true, gps: true },
  13: { name: 'TAKEOFF', behaviour: 'takeoff', armable: true, gps: true },
  15: { name: 'GUIDED', behaviour: 'guided', armable: true, gps: true },
  17: { name: 'QSTABILIZE', behaviour: 'hold', armable: true, quad: true },
  18: { name: 'QHOVER', behaviour: 'hold', armable: true, quad: true },
  19: { name: 'QLOITER', behaviour: 'hold', armable: true, quad: true, gps: true },
  20: { name: 'QLAND', behaviour: 'land', armable: false, quad: true },
  21: { name: 'QRTL', behaviour: 'rtl', armable: false, quad: true, gps: true },
  22: { name: 'QAUTOTUNE', behaviour: 'hold', armable: true, quad: true },
  23: { name: 'QACRO', behaviour: 'hold', armable: true, quad: true },
  24: { name: 'THERMAL', behaviour: 'circle', armable: false, gps: true },
};

// PX4: custom mode = main << 16 | sub << 24.
const PX4_MAIN = { MANUAL: 1, ALTCTL: 2, POSCTL: 3, AUTO: 4, ACRO: 5, OFFBOARD: 6, STABILIZED: 7, RATTITUDE: 8 };
const PX4_AUTO_SUB = { READY: 1, TAKEOFF: 2, LOITER: 3, MISSION: 4, RTL: 5, LAND: 6, FOLLOW_TARGET: 8, PRECLAND: 9, VTOL_TAKEOFF: 10 };

const PX4 = {};
function px4Mode(main, sub, info) {
  PX4[px4CustomMode(main, sub)] = info;
}
function px4CustomMode(main, sub = 0) {
  return (((main & 0xff) << 16) | ((sub & 0xff) << 24)) >>> 0;
}
px4Mode(1, 0, { name: 'MANUAL', behaviour: 'hold', armable: true, manualThrottle: true });
px4Mode(2, 0, { name: 'ALTCTL', behaviour: 'hold', armable: true });
px4Mode(3, 0, { name: 'POSCTL', behaviour: 'hold', armable: true, gps: true });
px4Mode(3, 1, { name: 'ORBIT', behaviour: 'circle', armable: false, gps: true });
px4Mode(4, 2, { name: 'AUTO_TAKEOFF', behaviour: 'takeoff', armable: true, gps: true });
px4Mode(4, 3, { name: 'AUTO_LOITER', behaviour: 'guided', armable: true, gps: true });
px4Mode(4, 4, { name: 'AUTO_MISSION', behaviour: 'auto', armable: true, gps: true });
px4Mode(4, 5, { name: 'AUTO_RTL', behaviour: 'rtl', armable: false, gps: true });
px4Mode(4, 6, { name: 'AUTO_LAND', behaviour: 'land', armable: false });
px4Mode(4, 8, { name: 'AUTO_FOLLOW_TARGET', behaviour: 'guided', armable: false, gps: true });
px4Mode(4, 9, { name: 'AUTO_PRECLAND', behaviour: 'land', armable: false });
px4Mode(5, 0, { name: 'ACRO', behaviour: 'hold', armable: true, manualThrottle: true });
px4Mode(6, 0, { name: 'OFFBOARD', behaviour: 'guided', armable: true, offboard: true });
px4Mode(7, 0, { name: 'STABILIZED', behaviour: 'hold', armable: true, manualThrottle: true });

// The table of a personality, its default mode and the mode each behaviour
// switches to on its own (a finished take-off, a guided request, a landing).
function modeTable(personality, px4) {
  if (px4) {
    return {
      modes: PX4,
      initial: px4CustomMode(PX4_MAIN.POSCTL),
      guided: px4CustomMode(PX4_MAIN.AUTO, PX4_AUTO_SUB.LOITER),
      afterTakeoff: px4CustomMode(PX4_MAIN.AUTO, PX4_AUTO_SUB.LOITER),
      takeoff: px4CustomMode(PX4_MAIN.AUTO, PX4_AUTO_SUB.TAKEOFF),
      rtl: px4CustomMode(PX4_MAIN.AUTO, PX4_AUTO_SUB.RTL),
      land: px4CustomMode(PX4_MAIN.AUTO, PX4_AUTO_SUB.LAND),
      auto: px4CustomMode(PX4_MAIN.AUTO, PX4_AUTO_SUB.MISSION),
    };
  }
  if (personality === 'plane') {
    return { modes: PLANE, initial: 0, guided: 15, afterTakeoff: 12, takeoff: 13, rtl: 11, land: 10, auto: 10 };
  }
  return { modes: COPTER, initial: 0, guided: 4, afterTakeoff: 4, takeoff: 4, rtl: 6, land: 9, auto: 3 };
}

module.exports = { modeTable, px4CustomMode };
