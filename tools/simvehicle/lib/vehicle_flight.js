'use strict';
// The simulated autopilot's arming, flight modes, flight and commands: methods of SimVehicle,
// which mixes them in.

const { distance, wrap360, toDegrees, toRadians } = require('./geo');
const { MAV_RESULT, SEVERITY, LANDED } = require('./constants');
const { COMMANDS } = require('./commands');

const flightMethods = {
  // ---- arming --------------------------------------------------------------------------

  // Returns the text of the first pre-arm check that fails, or ''.
  prearmFailure() {
    if (this.faults.prearmFailure) return this.faults.prearmFailure;
    if (!this.ready()) return this.px4 ? 'system not ready' : 'waiting for the position estimate';
    if (!this.faults.gpsFix) return this.px4 ? 'GPS fix too low' : 'GPS 1: no 3D fix yet';
    const minVolt = this.px4 ? 0 : this.params.get('BATT_ARM_VOLT');
    if (minVolt > 0 && this.battery.voltage < minVolt) {
      return this.px4 ? 'battery level too low' : `Battery 1 at ${this.battery.voltage.toFixed(1)}V, below arming minimum ${minVolt}V`;
    }
    return '';
  },

  refuse(ctx, command, result, text) {
    this.statusText(SEVERITY.CRITICAL, text);
    if (ctx) this.ack(ctx, command, result);
    return false;
  },

  arm(ctx, force) {
    if (this.armed) {
      this.ack(ctx, 400, MAV_RESULT.ACCEPTED);
      return true;
    }
    const info = this.modeInfo();
    const denied = this.px4 ? 'Arming denied: ' : 'Arm: ';
    if (!info || !info.armable) {
      return this.refuse(ctx, 400, MAV_RESULT.FAILED, `${denied}${this.modeName()} mode does not allow arming`);
    }
    const checks = this.px4 ? 1 : this.params.get('ARMING_CHECK');
    if (!force && checks !== 0) {
      const failure = this.prearmFailure();
      if (failure) return this.refuse(ctx, 400, MAV_RESULT.FAILED, this.px4 ? `Arming denied: ${failure}` : `PreArm: ${failure}`);
      if (info.manualThrottle && this.throttleRaised()) {
        return this.refuse(ctx, 400, MAV_RESULT.FAILED, `${denied}throttle is not at minimum`);
      }
    }
    this.armed = true;
    this.armedAt = Date.now();
    this.landedAt = Date.now();
    this.flownSinceArm = false;
    if (!this.homeLocked && this.gpsHealthy()) {
      const g = this.global();
      this.setHome({ lat: g.lat, lon: g.lon, alt: g.amsl }, false);
    }
    this.statusText(SEVERITY.INFO, this.px4 ? 'Armed by external command' : 'Motors armed');
    this.beginFlightLog();
    this.emit('armed', true);
    if (ctx) this.ack(ctx, 400, MAV_RESULT.ACCEPTED);
    this.onArmedInMode();
    return true;
  },

  throttleRaised() {
    const n = this.rcMap('THROTTLE');
    if (!(n >= 1 && n <= 16)) return false;
    const min = this.params.get(`RC${n}_MIN`);
    return this.rcChannels()[n - 1] > min + 50;
  },

  // Modes that start a flight by themselves once armed.
  onArmedInMode() {
    const info = this.modeInfo();
    if (info.behaviour === 'takeoff') {
      const alt = this.px4 ? this.params.get('MIS_TAKEOFF_ALT') : this.params.get('TKOFF_ALT');
      this.startTakeoff(alt);
    }
    if (info.behaviour === 'auto') this.startAuto();
  },

  disarm(ctx, force, reason) {
    if (!this.armed) {
      if (ctx) this.ack(ctx, 400, MAV_RESULT.ACCEPTED);
      return true;
    }
    if (ctx && !force && this.flying) {
      const text = this.px4 ? 'Disarming denied: not landed' : 'Disarm: vehicle is still in the air';
      return this.refuse(ctx, 400, MAV_RESULT.FAILED, text);
    }
    this.armed = false;
    this.endFlightLog();
    this.takeoffTarget = null;
    this.statusText(SEVERITY.INFO, reason || (this.px4 ? 'Disarmed by external command' : 'Motors disarmed'));
    this.emit('armed', false);
    if (ctx) this.ack(ctx, 400, MAV_RESULT.ACCEPTED);
    return true;
  },

  // ---- modes ---------------------------------------------------------------------------

  // Changes the flight mode; returns '' or the reason it was refused.
  modeRefusal(custom) {
    const info = this.modeInfo(custom);
    if (!info) return `unknown mode ${custom}`;
    if (info.quad && !this.params.get('Q_ENABLE')) return 'VTOL functions are disabled';
    if (info.gps && !this.gpsHealthy()) return 'position estimate not ready';
    if (info.offboard && Date.now() - this.lastOffboardSetpoint > 1000) return 'no offboard setpoints received';
    if (info.behaviour === 'auto' && this.autoItems().length === 0) return 'no mission loaded';
    if (info.behaviour === 'auto' && !this.fm.plane && this.armed && !this.flying && !this.firstNavIsTakeoff()) {
      return 'mission must begin with a take-off';
    }
    return '';
  },

  setMode(custom, reason, { ctx, command, force } = {}) {
    const refusal = force ? '' : this.modeRefusal(custom);
    if (refusal) {
      const text = this.px4 ? `Switching to ${this.modeName(custom)} rejected: ${refusal}` : `Mode change to ${this.modeName(custom)} failed: ${refusal}`;
      return this.refuse(ctx, command, MAV_RESULT.FAILED, text);
    }
    const changed = custom !== this.customMode;
    this.customMode = custom;
    if (changed) {
      this.enterMode();
      this.statusText(SEVERITY.INFO, `Flight mode ${this.modeName()}${reason ? ` (${reason})` : ''}`);
      this.emit('mode', this.modeName());
    }
    if (ctx) this.ack(ctx, command, MAV_RESULT.ACCEPTED);
    return true;
  },

  enterMode() {
    const info = this.modeInfo();
    const here = this.fm.position;
    this.guided = null;
    this.velocityCommand = null;
    this.holdPoint = { ...here };
    this.circle = null;
    this.rtl = null;
    if (this.auto && info.behaviour !== 'auto') this.auto = null;
    if (info.behaviour !== 'guided' && info.behaviour !== 'takeoff') this.takeoffTarget = null;
    if (info.behaviour === 'guided' && this.flying) this.guided = { ...here };
    if (info.behaviour === 'circle') {
      const radius = this.circleRadius();
      const yaw = toRadians(this.fm.yaw);
      const center = this.fm.plane ? { ...here } : { north: here.north + radius * Math.cos(yaw), east: here.east + radius * Math.sin(yaw) };
      this.circle = { center, radius, up: here.up };
    }
    if (info.behaviour === 'rtl') this.rtl = { phase: 'climb' };
    if (info.behaviour === 'auto' && this.armed) this.startAuto();
    if (info.behaviour === 'takeoff' && this.armed && !this.flying) this.onArmedInMode();
  },

  circleRadius() {
    if (this.fm.plane) return this.params.get('WP_LOITER_RAD') || 60;
    if (this.px4) return this.params.get('NAV_LOITER_RAD') || 80;
    return (this.params.get('CIRCLE_RADIUS') || 1000) / 100;
  },

  // ---- flight ------------------------------------------------------------------------

  limits() {
    const p = (name, def) => {
      const v = this.params.get(name);
      return v === undefined ? def : v;
    };
    if (this.px4) {
      return {
        horizontal: this.speedOverride || p('MPC_XY_CRUISE', 5),
        up: p('MPC_Z_VEL_MAX_UP', 3),
        down: p('MPC_Z_VEL_MAX_DN', 1.5),
        landSpeed: p('MPC_LAND_SPEED', 0.7),
        landSlowHeight: 10,
        accel: p('MPC_ACC_HOR', 3),
        accelZ: 3,
        yawRate: 90,
      };
    }
    if (this.fm.plane) {
      return {
        airspeed: this.speedOverride || p('TRIM_ARSPD_CM', 1500) / 100,
        climb: p('TECS_CLMB_MAX', 5),
        sink: p('TECS_SINK_MAX', 5),
      };
    }
    return {
      horizontal: this.speedOverride || p('WPNAV_SPEED', 1000) / 100,
      up: p('WPNAV_SPEED_UP', 250) / 100,
      down: p('WPNAV_SPEED_DN', 150) / 100,
      landSpeed: p('LAND_SPEED', 50) / 100,
      landSlowHeight: p('LAND_ALT_LOW', 1000) / 100,
      accel: p('WPNAV_ACCEL', 250) / 100,
      accelZ: 2.5,
      yawRate: 90,
    };
  },

  fly(dt, now) {
    const wasFlying = this.flying;
    const goal = this.armed ? this.goal(now) : { kind: 'off' };
    goal.armed = this.armed;
    this.fm.step(dt, goal, this.limits());
    if (wasFlying && !this.flying) this.onTouchdown(now);
    if (!wasFlying && this.flying) {
      this.flownSinceArm = true;
      this.emit('flying', true);
    }
    this.checkTakeoffDone();
    if (this.auto) this.serviceAuto(now);
    this.checkAutoDisarm(now);
  },

  goal(now) {
    const info = this.modeInfo() || { behaviour: 'hold' };
    const yawFields = this.yawCommand ? { yaw: this.yawCommand.target, yawRate: this.yawCommand.rate, yawDirection: this.yawCommand.direction } : {};
    if (this.takeoffTarget && !this.fm.plane) {
      return { kind: 'takeoff', north: this.takeoffTarget.north, east: this.takeoffTarget.east, up: this.takeoffTarget.up, ...yawFields };
    }
    if (this.fm.plane) return this.planeGoal(info);
    switch (info.behaviour) {
      case 'guided': {
        const cmd = this.activeVelocityCommand(now);
        if (cmd) return { kind: 'velocity', vn: cmd.vn, ve: cmd.ve, vu: cmd.vu, yawRate: cmd.yawRate, ...this.velocityYaw(cmd) };
        if (this.guided) return { kind: 'position', ...this.guided, faceTravel: true, ...yawFields };
        return { kind: 'position', ...this.holdPoint };
      }
      case 'auto':
        return this.autoGoal(yawFields);
      case 'rtl':
        return this.rtlGoal();
      case 'land':
        return { kind: 'land', north: this.holdPoint.north, east: this.holdPoint.east };
      case 'circle':
        return { kind: 'circle', center: this.circle.center, radius: this.circle.radius, up: this.circle.up, rate: this.params.get('CIRCLE_RATE') || 20 };
      default:
        return this.pilotGoal();
    }
  },

  // Hold modes: the position stays where it is unless RC override sticks
  // move it.
  pilotGoal() {
    const forward = -this.stick('PITCH');
    const right = this.stick('ROLL');
    const climb = this.stick('THROTTLE');
    const yawStick = this.stick('YAW');
    const speed = (this.params.get('LOIT_SPEED') || 1250) / 100;
    if (forward || right || climb || yawStick) {
      const yaw = toRadians(this.fm.yaw);
      const vf = forward * speed;
      const vr = right * speed;
      this.holdPoint = { ...this.fm.position };
      return {
        kind: 'velocity',
        vn: vf * Math.cos(yaw) - vr * Math.sin(yaw),
        ve: vf * Math.sin(yaw) + vr * Math.cos(yaw),
        vu: climb * ((this.params.get('PILOT_SPEED_UP') || 250) / 100),
        yaw: wrap360(this.fm.yaw + yawStick * 45),
        yawRate: Math.abs(yawStick) * (this.params.get('PILOT_Y_RATE') || 200),
      };
    }
    return { kind: 'position', ...this.holdPoint };
  },

  velocityYaw(cmd) {
    if (!cmd.yawRate) return {};
    return { yaw: wrap360(this.fm.yaw + Math.sign(cmd.yawRate) * 45), yawRate: Math.abs(toDegrees(cmd.yawRate)) };
  },

  rtlGoal() {
    const home = this.homeLocal();
    const rtlAlt = this.px4 ? this.params.get('RTL_RETURN_ALT') : (this.params.get('RTL_ALT') || 1500) / 100;
    const cruise = Math.max(this.fm.up, home.up + rtlAlt);
    const here = this.fm.position;
    if (this.rtl.phase === 'climb') {
      if (here.up >= cruise - 0.5) this.rtl.phase = 'return';
      this.rtl.cruise = cruise;
      return { kind: 'position', north: here.north, east: here.east, up: cruise };
    }
    if (this.rtl.phase === 'return') {
      if (distance(here, home) < 1) this.rtl.phase = 'land';
      return { kind: 'position', north: home.north, east: home.east, up: this.rtl.cruise, faceTravel: true };
    }
    return { kind: 'land', north: home.north, east: home.east };
  },

  planeGoal(info) {
    if (!this.flying && info.behaviour !== 'takeoff' && !(info.behaviour === 'auto' && this.auto && this.auto.takeoff)) {
      return { kind: 'off' };
    }
    const loiter = (point, up) => ({ kind: 'point', north: point.north, east: point.east, up, radius: this.circleRadius() });
    switch (info.behaviour) {
      case 'takeoff':
        return { kind: 'takeoff', up: this.takeoffTarget ? this.takeoffTarget.up : this.fm.up };
      case 'guided':
        return loiter(this.guided || this.holdPoint, (this.guided || this.holdPoint).up);
      case 'circle':
        return loiter(this.circle.center, this.circle.up);
      case 'rtl': {
        const home = this.homeLocal();
        return loiter(home, home.up + (this.params.get('ALT_HOLD_RTL') || 10000) / 100);
      }
      case 'auto':
        return this.autoGoal({});
      default:
        return { kind: 'cruise', up: this.holdPoint.up };
    }
  },

  startTakeoff(altitude) {
    const here = this.fm.position;
    this.takeoffTarget = { north: here.north, east: here.east, up: here.up + altitude };
  },

  checkTakeoffDone() {
    if (!this.takeoffTarget || this.fm.up < this.takeoffTarget.up - 0.3) return;
    const target = this.takeoffTarget;
    this.takeoffTarget = null;
    if (this.auto) return;
    const info = this.modeInfo();
    if (info.behaviour === 'takeoff') {
      this.statusText(SEVERITY.INFO, 'Takeoff complete');
      this.setMode(this.table.afterTakeoff, '', { force: true });
    }
    this.guided = { north: target.north, east: target.east, up: target.up, fromTakeoff: true };
    this.holdPoint = { ...this.guided };
  },

  onTouchdown(now) {
    this.landedAt = now;
    this.emit('flying', false);
    const info = this.modeInfo();
    const autoLanding = this.auto && this.auto.item && (this.auto.landing || this.auto.rtl);
    if (!this.armed || !(autoLanding || info.behaviour === 'land' || info.behaviour === 'rtl')) return;
    this.statusText(SEVERITY.INFO, 'Landed');
    if (autoLanding) this.nextItem(true);
    // PX4 and the plane disarm later, after their auto-disarm delay.
    if (!this.fm.plane && !this.px4) this.disarm(null, true, 'Touchdown: motors disarmed');
  },

  // Disarms a vehicle left armed on the ground, as the autopilots do.
  checkAutoDisarm(now) {
    if (!this.armed || this.flying || this.takeoffTarget) return;
    if (this.auto && this.auto.takeoff) return;
    let delay;
    if (this.px4) delay = this.params.get(this.flownSinceArm ? 'COM_DISARM_LAND' : 'COM_DISARM_PRFLT');
    else if (this.fm.plane) delay = this.flownSinceArm ? this.params.get('LAND_DISARMDELAY') : 0;
    else delay = this.params.get('DISARM_DELAY');
    if (!(delay > 0)) return;
    if (now - Math.max(this.armedAt, this.landedAt) < delay * 1000) return;
    this.disarm(null, true, this.px4 ? 'Disarmed: no take-off' : 'Auto disarm: no take-off');
  },

  activeVelocityCommand(now = Date.now()) {
    const cmd = this.velocityCommand;
    if (!cmd) return null;
    const timeout = this.px4 ? 0.5 : this.params.get('GUID_TIMEOUT') || 3;
    return now - cmd.at <= timeout * 1000 ? cmd : null;
  },

  // The point the vehicle is flying to, for the target and navigation reports.
  positionTarget() {
    if (!this.armed) return null;
    if (this.takeoffTarget) return { ...this.takeoffTarget };
    if (this.auto && this.auto.target) return { ...this.auto.target };
    const info = this.modeInfo();
    if (!info) return null;
    if (info.behaviour === 'guided' && this.guided && !this.activeVelocityCommand()) return { ...this.guided };
    if (info.behaviour === 'rtl') {
      const home = this.homeLocal();
      return { ...home, up: this.rtl && this.rtl.cruise ? this.rtl.cruise : home.up };
    }
    return null;
  },

  // What POSITION_TARGET_GLOBAL_INT reports. ArduPilot publishes it only while it holds a
  // global target: not during a guided take-off, nor while holding where one ended.
  globalTarget() {
    const guidedTakeoff = this.takeoffTarget || (this.guided && this.guided.fromTakeoff);
    if (!this.px4 && !this.auto && guidedTakeoff) return null;
    return this.positionTarget();
  },

  landedState() {
    if (!this.flying) return LANDED.ON_GROUND;
    if (this.takeoffTarget) return LANDED.TAKEOFF;
    const info = this.modeInfo();
    if ((info && info.behaviour === 'land') || (this.rtl && this.rtl.phase === 'land') || (this.auto && this.auto.landing)) return LANDED.LANDING;
    return LANDED.IN_AIR;
  },

  // ---- commands ----------------------------------------------------------------------

  setServo(channel, pwm) {
    if (!(channel >= 1 && channel <= 16)) return false;
    const fn = this.servoFunction(channel);
    if (fn !== 0 && fn !== 1) return false;
    this.servoSet[channel - 1] = pwm;
    return true;
  },

  setYawCommand(angle, rate, direction, relative) {
    const target = relative ? wrap360(this.fm.yaw + (direction < 0 ? -angle : angle)) : wrap360(angle);
    this.yawCommand = { target, rate: rate > 0 ? rate : 0, direction: direction === 0 ? 0 : Math.sign(direction) };
  },

  doSetHomeFromItem(item) {
    if (item.param1 >= 1) {
      const g = this.global();
      this.setHome({ lat: g.lat, lon: g.lon, alt: g.amsl }, true);
      return;
    }
    this.setHome({ lat: item.x / 1e7, lon: item.y / 1e7, alt: item.z }, true);
  },

  // Guided target from a MISSION_ITEM with current 2, DO_REPOSITION or
  // SET_POSITION_TARGET_GLOBAL_INT. Returns '' or why it was refused.
  guidedTo(lat, lon, up, { switchMode = false, speed } = {}) {
    if (!this.armed || !this.flying) return 'vehicle is not flying';
    const info = this.modeInfo();
    if (info.behaviour !== 'guided') {
      if (!switchMode && !this.fm.plane) return 'not in a guided mode';
      if (!this.setMode(this.table.guided, 'guided request')) return 'guided mode refused';
    }
    if (!(Math.abs(lat) <= 90 && Math.abs(lon) <= 180)) return 'location out of range';
    const local = this.frame.toLocal(lat, lon);
    this.guided = { north: local.north, east: local.east, up: Number.isFinite(up) ? Math.max(1, up) : this.fm.up };
    this.velocityCommand = null;
    this.takeoffTarget = null;
    if (speed > 0) this.speedOverride = speed;
    return '';
  },

  command(ctx, cmd) {
    const handler = COMMANDS[cmd.command];
    if (!handler) {
      this.ack(ctx, cmd.command, MAV_RESULT.UNSUPPORTED);
      return;
    }
    const result = handler.call(this, ctx, cmd);
    if (result !== undefined) this.ack(ctx, cmd.command, result);
  },

  commandFromLong(d) {
    return { command: d.command, p: [0, d._param1, d._param2, d._param3, d._param4, d._param5, d._param6, d._param7], lat: d._param5, lon: d._param6, alt: d._param7, frame: 0 };
  },

  commandFromInt(d) {
    return {
      command: d.command,
      p: [0, d._param1, d._param2, d._param3, d._param4, d._param5, d._param6, d._param7],
      lat: d._param5 / 1e7,
      lon: d._param6 / 1e7,
      alt: d._param7,
      frame: d.frame,
      isInt: true,
    };
  },
};

module.exports = { flightMethods };
