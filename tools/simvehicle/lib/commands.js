'use strict';
// MAV_CMD handlers of COMMAND_LONG and COMMAND_INT, run with the vehicle as
// this.

const { REGISTRY } = require('./framing');
const { MAV_MODE_FLAG, MAV_RESULT, SEVERITY, ARM_MAGIC, DISARM_MAGIC } = require('./constants');
const { px4CustomMode } = require('./modes');
const { wrap360 } = require('./geo');
const { builders } = require('./telemetry');
const { HANDLERS } = require('./handlers');

// Command handlers: return a MAV_RESULT to acknowledge, or undefined when the
// handler acknowledged by itself.
const COMMANDS = {
  // MAV_CMD_COMPONENT_ARM_DISARM
  400(ctx, c) {
    if (c.p[1] === 1) this.arm(ctx, c.p[2] === ARM_MAGIC);
    else if (c.p[1] === 0) this.disarm(ctx, c.p[2] === DISARM_MAGIC);
    else return MAV_RESULT.DENIED;
    return undefined;
  },

  // MAV_CMD_DO_SET_MODE
  176(ctx, c) {
    if (!(Math.trunc(c.p[1]) & MAV_MODE_FLAG.CUSTOM)) return MAV_RESULT.UNSUPPORTED;
    const custom = this.px4 ? px4CustomMode(Math.trunc(c.p[2]), Math.trunc(c.p[3])) : Math.trunc(c.p[2]);
    this.setMode(custom, '', { ctx, command: 176 });
    return undefined;
  },

  // MAV_CMD_NAV_TAKEOFF
  22(ctx, c) {
    const info = this.modeInfo();
    if (!this.armed) return this.refuse(ctx, 22, this.px4 ? MAV_RESULT.TEMPORARILY_REJECTED : MAV_RESULT.FAILED, 'Takeoff refused: motors not armed') || undefined;
    if (this.flying) return this.refuse(ctx, 22, MAV_RESULT.FAILED, 'Takeoff refused: already flying') || undefined;
    if (this.px4) {
      const minimum = this.params.get('MIS_TAKEOFF_ALT');
      const home = this.home ? this.home.alt : this.origin.alt;
      // The take-off altitude is above sea level; a request below the
      // minimum climbs to the minimum.
      const requested = Number.isFinite(c.alt) ? c.alt - home : minimum;
      if (requested < minimum - 0.1) this.statusText(SEVERITY.WARNING, `Takeoff altitude below minimum, using ${minimum.toFixed(2)} m`);
      this.setMode(this.table.takeoff, '', { force: true });
      this.startTakeoff(Math.max(minimum, requested));
      return MAV_RESULT.ACCEPTED;
    }
    const altitude = c.alt > 0 ? c.alt : this.fm.plane ? this.params.get('TKOFF_ALT') : 0;
    if (!(altitude > 0)) return MAV_RESULT.FAILED;
    if (this.fm.plane) {
      this.setMode(this.table.takeoff, '', { force: true });
      this.startTakeoff(altitude);
      return MAV_RESULT.ACCEPTED;
    }
    if (!info.userTakeoff) return this.refuse(ctx, 22, MAV_RESULT.FAILED, `Takeoff refused: not possible in ${this.modeName()}`) || undefined;
    this.startTakeoff(altitude);
    return MAV_RESULT.ACCEPTED;
  },

  // MAV_CMD_NAV_LAND
  21(ctx) {
    if (this.fm.plane) return MAV_RESULT.UNSUPPORTED;
    this.setMode(this.table.land, '', { ctx, command: 21 });
    return undefined;
  },

  // MAV_CMD_NAV_RETURN_TO_LAUNCH
  20(ctx) {
    this.setMode(this.table.rtl, '', { ctx, command: 20 });
    return undefined;
  },

  // MAV_CMD_DO_SET_HOME
  179(ctx, c) {
    if (c.p[1] >= 1) {
      if (!this.gpsHealthy()) return MAV_RESULT.FAILED;
      const g = this.global();
      this.setHome({ lat: g.lat, lon: g.lon, alt: g.amsl }, true);
      return MAV_RESULT.ACCEPTED;
    }
    if (!(Math.abs(c.lat) <= 90 && Math.abs(c.lon) <= 180) || (c.lat === 0 && c.lon === 0) || !Number.isFinite(c.alt)) {
      return MAV_RESULT.FAILED;
    }
    const alt = c.isInt && c.frame !== 0 && c.frame !== 5 ? c.alt + (this.home ? this.home.alt : this.origin.alt) : c.alt;
    this.setHome({ lat: c.lat, lon: c.lon, alt }, true);
    return MAV_RESULT.ACCEPTED;
  },

  // MAV_CMD_GET_HOME_POSITION
  410(ctx) {
    if (!this.home) return MAV_RESULT.FAILED;
    this.sendBuilt(ctx.channel, 'HOME_POSITION');
    return MAV_RESULT.ACCEPTED;
  },

  // MAV_CMD_DO_CHANGE_SPEED
  178(ctx, c) {
    const speed = c.p[2];
    if (speed === -2) {
      this.speedOverride = null;
      return MAV_RESULT.ACCEPTED;
    }
    if (speed === -1) return MAV_RESULT.ACCEPTED;
    if (!(speed > 0) || speed > 50) return MAV_RESULT.FAILED;
    if (c.p[1] === 2 || c.p[1] === 3) return MAV_RESULT.ACCEPTED;
    this.speedOverride = speed;
    return MAV_RESULT.ACCEPTED;
  },

  // MAV_CMD_CONDITION_YAW
  115(ctx, c) {
    if (this.fm.plane || this.px4) return MAV_RESULT.UNSUPPORTED;
    const [, angle, rate, direction, relative] = c.p;
    if (!(angle >= 0 && angle <= 360) || !(relative === 0 || relative === 1)) return MAV_RESULT.FAILED;
    this.setYawCommand(angle, rate, direction, relative === 1);
    return MAV_RESULT.ACCEPTED;
  },

  // MAV_CMD_DO_SET_SERVO
  183(ctx, c) {
    return this.setServo(Math.trunc(c.p[1]), Math.trunc(c.p[2])) ? MAV_RESULT.ACCEPTED : MAV_RESULT.FAILED;
  },

  // MAV_CMD_DO_REPOSITION
  192(ctx, c) {
    if (!Number.isFinite(c.lat) || !Number.isFinite(c.lon)) return MAV_RESULT.FAILED;
    const frame = c.isInt ? c.frame : 0;
    const refusal = this.guidedTo(c.lat, c.lon, this.upFromFrame(frame, c.alt), {
      switchMode: (Math.trunc(c.p[2]) & 1) === 1,
      speed: c.p[1],
    });
    if (!refusal && Number.isFinite(c.p[4])) this.yawCommand = { target: wrap360(c.p[4]), rate: 0, direction: 0 };
    if (!refusal) return MAV_RESULT.ACCEPTED;
    this.statusText(SEVERITY.WARNING, `Reposition refused: ${refusal}`);
    return refusal === 'not in a guided mode' ? MAV_RESULT.DENIED : MAV_RESULT.FAILED;
  },

  // MAV_CMD_MISSION_START
  300(ctx) {
    if (this.modeInfo().behaviour !== 'auto') {
      this.setMode(this.table.auto, '', { ctx, command: 300 });
      return undefined;
    }
    if (this.armed) this.startAuto();
    return MAV_RESULT.ACCEPTED;
  },

  // MAV_CMD_DO_SET_MISSION_CURRENT
  224(ctx, c) {
    const seq = Math.trunc(c.p[1]);
    if (!(seq >= 0 && seq < this.missions.items(0).length)) return MAV_RESULT.FAILED;
    HANDLERS.MISSION_SET_CURRENT.call(this, ctx, { seq });
    return MAV_RESULT.ACCEPTED;
  },

  // MAV_CMD_DO_FLIGHTTERMINATION
  185(ctx, c) {
    if (!(c.p[1] > 0.5)) return MAV_RESULT.ACCEPTED;
    this.disarm(null, true, 'Flight terminated: motors stopped');
    return MAV_RESULT.ACCEPTED;
  },

  // MAV_CMD_DO_SET_ROI and MAV_CMD_DO_DIGICAM_CONTROL
  201() {
    return MAV_RESULT.ACCEPTED;
  },
  203() {
    return MAV_RESULT.ACCEPTED;
  },

  // MAV_CMD_PREFLIGHT_REBOOT_SHUTDOWN
  246(ctx, c) {
    if (c.p[1] !== 1) return MAV_RESULT.UNSUPPORTED;
    if (this.armed) return this.refuse(ctx, 246, MAV_RESULT.FAILED, 'Reboot refused: vehicle is armed') || undefined;
    this.ack(ctx, 246, MAV_RESULT.ACCEPTED);
    this.reboot();
    return undefined;
  },

  // MAV_CMD_SET_MESSAGE_INTERVAL
  511(ctx, c) {
    const name = messageName(Math.trunc(c.p[1]));
    if (!name || !builders[name]) return MAV_RESULT.FAILED;
    const interval = c.p[2];
    if (interval === 0) ctx.channel.intervals.delete(name);
    else ctx.channel.intervals.set(name, interval < 0 ? -1 : interval / 1000);
    ctx.channel.due[`interval:${name}`] = 0;
    return MAV_RESULT.ACCEPTED;
  },

  // MAV_CMD_REQUEST_MESSAGE
  512(ctx, c) {
    const id = Math.trunc(c.p[1]);
    if (id === 148) {
      this.reply(ctx, 'AUTOPILOT_VERSION', autopilotVersion.call(this));
      return MAV_RESULT.ACCEPTED;
    }
    const name = messageName(id);
    if (!name || !builders[name]) return MAV_RESULT.FAILED;
    const fields = builders[name](this);
    if (!fields) return MAV_RESULT.FAILED;
    this.reply(ctx, name, fields);
    return MAV_RESULT.ACCEPTED;
  },

  // MAV_CMD_REQUEST_AUTOPILOT_CAPABILITIES
  520(ctx) {
    this.reply(ctx, 'AUTOPILOT_VERSION', autopilotVersion.call(this));
    return MAV_RESULT.ACCEPTED;
  },

  // MAV_CMD_CONTROL_HIGH_LATENCY
  2600(ctx, c) {
    this.setHighLatency(c.p[1] === 1);
    return MAV_RESULT.ACCEPTED;
  },
};

function messageName(id) {
  return REGISTRY[id] ? REGISTRY[id].MSG_NAME : null;
}

function autopilotVersion() {
  const capabilities = this.px4 ? 4 | 8 | 16 | 64 | 128 | 256 | 8192 | 16384 | 32768 : 1 | 2 | 4 | 8 | 64 | 128 | 256 | 512 | 2048 | 8192 | 16384 | 32768;
  return {
    capabilities: BigInt(capabilities),
    uid: 0x5e1a0c0ffee5n + BigInt(this.sysid),
    flightSwVersion: ((2 << 24) | (4 << 16) | (1 << 8) | 255) >>> 0,
    middlewareSwVersion: 0,
    osSwVersion: 0,
    boardVersion: 0x8c0000,
    vendorId: 0x1209,
    productId: 0x5741,
    flightCustomVersion: [0x73, 0x69, 0x6d, 0x76, 0x65, 0x68, 0x30, 0x31],
    middlewareCustomVersion: [0, 0, 0, 0, 0, 0, 0, 0],
    osCustomVersion: [0, 0, 0, 0, 0, 0, 0, 0],
    uid2: new Array(18).fill(0),
  };
}

module.exports = { COMMANDS };
