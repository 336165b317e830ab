'use strict';
// Telemetry messages built from the simulator's state. Each builder returns
// the fields of one message, or null when the autopilot would not send it now.

const { toRadians, wrap360, bearing, distance } = require('./geo');

const SENSORS = {
  GYRO: 0x1,
  ACCEL: 0x2,
  MAG: 0x4,
  PRESSURE: 0x8,
  GPS: 0x20,
  RATE_CONTROL: 0x400,
  ATTITUDE: 0x800,
  YAW: 0x1000,
  ALTITUDE: 0x2000,
  XY: 0x4000,
  MOTORS: 0x8000,
  RC: 0x10000,
  AHRS: 0x200000,
  TERRAIN: 0x400000,
  BATTERY: 0x2000000,
  PREARM: 0x10000000,
};
const ALL_SENSORS = Object.values(SENSORS).reduce((a, b) => a | b, 0);

const EKF_HEALTHY = 1 | 2 | 4 | 8 | 16 | 32 | 256 | 512;
const EKF_NO_GPS = 1 | 4 | 32;

function degE7(deg) {
  return Math.trunc(deg * 1e7);
}

function cdeg(deg) {
  return Math.round(wrap360(deg) * 100) % 36000;
}

function yawRadians(deg) {
  const d = wrap360(deg);
  return toRadians(d > 180 ? d - 360 : d);
}

const builders = {
  SYS_STATUS(v) {
    let health = ALL_SENSORS >>> 0;
    if (!v.gpsHealthy()) health &= ~SENSORS.GPS;
    if (v.prearmFailure()) health &= ~SENSORS.PREARM;
    if (v.battery.remaining < 20) health &= ~SENSORS.BATTERY;
    let enabled = ALL_SENSORS >>> 0;
    if (!v.armed) enabled &= ~SENSORS.MOTORS;
    return {
      onboardControlSensorsPresent: ALL_SENSORS >>> 0,
      onboardControlSensorsEnabled: enabled >>> 0,
      onboardControlSensorsHealth: health >>> 0,
      load: 210,
      voltageBattery: Math.round(v.battery.voltage * 1000),
      currentBattery: Math.round(v.battery.current * 100),
      batteryRemaining: Math.round(v.battery.remaining),
      dropRateComm: 0,
      errorsComm: 0,
    };
  },

  GPS_RAW_INT(v) {
    const g = v.global();
    const fix = v.gpsHealthy();
    return {
      timeUsec: BigInt(v.bootMs()) * 1000n,
      fixType: fix ? 3 : 1,
      lat: fix ? degE7(g.lat) : 0,
      lon: fix ? degE7(g.lon) : 0,
      alt: fix ? Math.round(g.amsl * 1000) : 0,
      eph: fix ? 121 : 9999,
      epv: fix ? 200 : 9999,
      vel: fix ? Math.round(v.fm.groundSpeed * 100) : 0,
      cog: fix && v.fm.groundSpeed > 0.5 ? cdeg((Math.atan2(v.fm.ve, v.fm.vn) * 180) / Math.PI) : 0,
      satellitesVisible: fix ? 14 : 3,
      altEllipsoid: fix ? Math.round((g.amsl + 47.6) * 1000) : 0,
      hAcc: fix ? 700 : 0,
      vAcc: fix ? 1100 : 0,
      velAcc: fix ? 250 : 0,
      hdgAcc: 0,
      yaw: 0,
    };
  },

  GLOBAL_POSITION_INT(v) {
    // PX4 publishes a global position only once its estimate has one.
    if (v.px4 && !v.ready()) return null;
    const g = v.global();
    return {
      timeBootMs: v.bootMs(),
      lat: degE7(g.lat),
      lon: degE7(g.lon),
      alt: Math.round(g.amsl * 1000),
      relativeAlt: Math.round(g.relative * 1000),
      vx: Math.round(v.fm.vn * 100),
      vy: Math.round(v.fm.ve * 100),
      vz: Math.round(-v.fm.vu * 100),
      hdg: cdeg(v.fm.yaw),
    };
  },

  LOCAL_POSITION_NED(v) {
    return {
      timeBootMs: v.bootMs(),
      x: v.fm.north,
      y: v.fm.east,
      z: -v.fm.up,
      vx: v.fm.vn,
      vy: v.fm.ve,
      vz: -v.fm.vu,
    };
  },

  ATTITUDE(v) {
    return {
      timeBootMs: v.bootMs(),
      roll: v.fm.roll,
      pitch: v.fm.pitch,
      yaw: yawRadians(v.fm.yaw),
      rollspeed: v.fm.rollRate,
      pitchspeed: v.fm.pitchRate,
      yawspeed: v.fm.yawRate,
    };
  },

  VFR_HUD(v) {
    const g = v.global();
    return {
      airspeed: v.fm.plane ? v.fm.airspeed : v.fm.groundSpeed,
      groundspeed: v.fm.groundSpeed,
      heading: Math.round(wrap360(v.fm.yaw)) % 360,
      throttle: v.armed ? v.fm.throttle : 0,
      alt: g.amsl,
      climb: v.fm.vu,
    };
  },

  NAV_CONTROLLER_OUTPUT(v) {
    const target = v.positionTarget();
    const here = v.fm.position;
    const targetBearing = target ? Math.round(bearing(here, target)) : 0;
    return {
      navRoll: (v.fm.roll * 180) / Math.PI,
      navPitch: (v.fm.pitch * 180) / Math.PI,
      navBearing: Math.round(wrap360(v.fm.yaw)),
      targetBearing,
      wpDist: target ? Math.min(65535, Math.round(distance(here, target))) : 0,
      altError: target ? target.up - here.up : 0,
      aspdError: 0,
      xtrackError: 0,
    };
  },

  POSITION_TARGET_GLOBAL_INT(v) {
    const target = v.globalTarget();
    if (!target) return null;
    const g = v.frame.toGlobal(target.north, target.east);
    return {
      timeBootMs: v.bootMs(),
      coordinateFrame: 5,
      typeMask: 3576,
      latInt: degE7(g.lat),
      lonInt: degE7(g.lon),
      alt: v.origin.alt + target.up,
    };
  },

  POSITION_TARGET_LOCAL_NED(v) {
    const cmd = v.activeVelocityCommand();
    if (!cmd) return null;
    return {
      timeBootMs: v.bootMs(),
      coordinateFrame: 1,
      typeMask: 1479,
      vx: cmd.vn,
      vy: cmd.ve,
      vz: -cmd.vu,
      yawRate: cmd.yawRate || 0,
    };
  },

  MISSION_CURRENT(v) {
    return v.missionCurrentFields();
  },

  EXTENDED_SYS_STATE(v) {
    return { vtolState: 0, landedState: v.landedState() };
  },

  RC_CHANNELS(v) {
    const fields = { timeBootMs: v.bootMs(), chancount: 16, rssi: 255 };
    const values = v.rcChannels();
    for (let n = 1; n <= 18; n++) fields[`chan${n}Raw`] = n <= 16 ? values[n - 1] : 65535;
    return fields;
  },

  SERVO_OUTPUT_RAW(v) {
    const fields = { timeUsec: (v.bootMs() * 1000) >>> 0, port: 0 };
    const out = v.servoOutputs();
    for (let n = 1; n <= 16; n++) fields[`servo${n}Raw`] = out[n - 1];
    return fields;
  },

  RAW_IMU(v) {
    return {
      timeUsec: BigInt(v.bootMs()) * 1000n,
      xacc: Math.round(-v.fm.pitch * 1000),
      yacc: Math.round(v.fm.roll * 1000),
      zacc: -1000,
      xgyro: Math.round(v.fm.rollRate * 1000),
      ygyro: Math.round(v.fm.pitchRate * 1000),
      zgyro: Math.round(v.fm.yawRate * 1000),
      xmag: 210,
      ymag: 12,
      zmag: -420,
      id: 0,
      temperature: 4150,
    };
  },

  SCALED_PRESSURE(v) {
    const amsl = v.global().amsl;
    return {
      timeBootMs: v.bootMs(),
      pressAbs: 1013.25 * Math.pow(1 - amsl / 44330, 5.255),
      pressDiff: 0,
      temperature: 2830,
      temperaturePressDiff: 0,
    };
  },

  BATTERY_STATUS(v) {
    const voltages = new Array(10).fill(65535);
    voltages[0] = Math.round(v.battery.voltage * 1000);
    const remaining = Math.round(v.battery.remaining);
    return {
      id: 0,
      batteryFunction: 0,
      type: 1,
      temperature: 32767,
      voltages,
      currentBattery: Math.round(v.battery.current * 100),
      currentConsumed: Math.round(v.battery.consumedMah),
      energyConsumed: Math.round(v.battery.consumedWh * 36),
      batteryRemaining: remaining,
      timeRemaining: 0,
      chargeState: remaining < 10 ? 3 : remaining < 20 ? 2 : 1,
      voltagesExt: [0, 0, 0, 0],
      mode: 0,
      faultBitmask: 0,
    };
  },

  WIND(v) {
    return { direction: v.wind.direction, speed: v.wind.speed, speedZ: 0 };
  },

  DISTANCE_SENSOR(v) {
    if (!v.params.get('RNGFND1_TYPE')) return null;
    const min = v.params.get('RNGFND1_MIN_CM');
    const max = v.params.get('RNGFND1_MAX_CM');
    const reading = Math.round((v.fm.up * 100) / Math.max(0.5, Math.cos(v.fm.roll) * Math.cos(v.fm.pitch)));
    return {
      timeBootMs: v.bootMs(),
      minDistance: min,
      maxDistance: max,
      currentDistance: Math.min(Math.max(reading, min), max + 100),
      type: 0,
      id: 0,
      orientation: v.params.get('RNGFND1_ORIENT'),
      covariance: 0,
      horizontalFov: 0,
      verticalFov: 0,
      quaternion: [0, 0, 0, 0],
      signalQuality: 0,
    };
  },

  TERRAIN_REPORT(v) {
    const g = v.global();
    return {
      lat: degE7(g.lat),
      lon: degE7(g.lon),
      spacing: 100,
      terrainHeight: v.origin.alt,
      currentHeight: v.fm.up,
      pending: 0,
      loaded: 616,
    };
  },

  EKF_STATUS_REPORT(v) {
    const healthy = v.gpsHealthy();
    return {
      flags: v.ready() ? (healthy ? EKF_HEALTHY : EKF_NO_GPS) : 0,
      velocityVariance: healthy ? 0.04 : 0.9,
      posHorizVariance: healthy ? 0.03 : 1.2,
      posVertVariance: 0.02,
      compassVariance: 0.03,
      terrainAltVariance: 0,
      airspeedVariance: 0,
    };
  },

  VIBRATION(v) {
    const level = v.fm.landed ? 0.02 : 3.5 + v.fm.groundSpeed * 0.2;
    return {
      timeUsec: BigInt(v.bootMs()) * 1000n,
      vibrationX: level,
      vibrationY: level * 1.1,
      vibrationZ: level * 1.6,
      clipping0: v.vibrationClipping[0],
      clipping1: v.vibrationClipping[1],
      clipping2: v.vibrationClipping[2],
    };
  },

  HOME_POSITION(v) {
    if (!v.home) return null;
    const local = v.frame.toLocal(v.home.lat, v.home.lon);
    return {
      latitude: degE7(v.home.lat),
      longitude: degE7(v.home.lon),
      altitude: Math.round(v.home.alt * 1000),
      x: local.north,
      y: local.east,
      z: -(v.home.alt - v.origin.alt),
      q: [1, 0, 0, 0],
      approachX: 0,
      approachY: 0,
      approachZ: 0,
      timeUsec: BigInt(Date.now()) * 1000n,
    };
  },

  SYSTEM_TIME(v) {
    return { timeUnixUsec: BigInt(Date.now()) * 1000n, timeBootMs: v.bootMs() };
  },

  HIGH_LATENCY2(v) {
    const g = v.global();
    const target = v.positionTarget();
    return {
      timestamp: v.bootMs(),
      latitude: degE7(g.lat),
      longitude: degE7(g.lon),
      customMode: v.customMode & 0xffff,
      altitude: Math.round(g.amsl),
      targetAltitude: target ? Math.round(v.origin.alt + target.up) : 0,
      targetDistance: target ? Math.min(65535, Math.round(distance(v.fm.position, target) / 10)) : 0,
      wpNum: v.missionSeq,
      failureFlags: v.gpsHealthy() ? 0 : 1,
      type: v.mavType,
      autopilot: v.autopilot,
      heading: Math.round(wrap360(v.fm.yaw) / 2),
      targetHeading: target ? Math.round(bearing(v.fm.position, target) / 2) : 0,
      throttle: v.armed ? v.fm.throttle : 0,
      airspeed: Math.round((v.fm.plane ? v.fm.airspeed : v.fm.groundSpeed) * 5),
      airspeedSp: 0,
      groundspeed: Math.min(255, Math.round(v.fm.groundSpeed * 5)),
      windspeed: Math.round(v.wind.speed * 5),
      windHeading: Math.round(v.wind.direction / 2),
      eph: v.gpsHealthy() ? 12 : 255,
      epv: v.gpsHealthy() ? 20 : 255,
      temperatureAir: 18,
      climbRate: Math.max(-128, Math.min(127, Math.round(v.fm.vu * 10))),
      battery: Math.round(v.battery.remaining),
      custom0: 0,
      custom1: 0,
      custom2: 0,
    };
  },
};

module.exports = { builders };
