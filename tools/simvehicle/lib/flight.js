'use strict';
// Point-mass flight models: a multirotor that flies to positions or
// velocities with limited speed and acceleration, and a fixed-wing aircraft
// that flies at a set airspeed with a limited turn rate and climb rate.

const { wrap360, angleDiff, toRadians, toDegrees } = require('./geo');

const GRAVITY = 9.80665;

function clamp(v, lo, hi) {
  return Math.min(hi, Math.max(lo, v));
}

// Moves value toward target by at most step.
function approach(value, target, step) {
  if (Math.abs(target - value) <= step) return target;
  return value + Math.sign(target - value) * step;
}

class FlightModel {
  constructor(personality) {
    this.plane = personality === 'plane';
    this.north = 0;
    this.east = 0;
    this.up = 0;
    this.vn = 0;
    this.ve = 0;
    this.vu = 0;
    this.yaw = 0;
    this.roll = 0;
    this.pitch = 0;
    this.rollRate = 0;
    this.pitchRate = 0;
    this.yawRate = 0;
    this.landed = true;
    this.throttle = 0;
    this.airspeed = 0;
  }

  get groundSpeed() {
    return Math.hypot(this.vn, this.ve);
  }

  get position() {
    return { north: this.north, east: this.east, up: this.up };
  }

  // goal: see the copter and plane steps; limits: speeds and accelerations.
  step(dt, goal, limits) {
    const before = { roll: this.roll, pitch: this.pitch, yaw: this.yaw, vn: this.vn, ve: this.ve };
    if (this.plane) this.stepPlane(dt, goal, limits);
    else this.stepCopter(dt, goal, limits);
    this.north += this.vn * dt;
    this.east += this.ve * dt;
    this.up += this.vu * dt;
    if (this.up <= 0) {
      this.up = 0;
      if (this.vu < 0) this.vu = 0;
    }
    this.landed = this.up <= 0.01 && this.vu <= 0 && !(goal.kind === 'takeoff' && goal.armed);
    this.updateAttitude(dt, before);
  }

  stepCopter(dt, goal, limits) {
    let want = { vn: 0, ve: 0, vu: 0 };
    if (goal.kind === 'off') {
      want = { vn: 0, ve: 0, vu: this.landed ? 0 : this.vu - GRAVITY * dt };
      this.vu = want.vu;
      this.vn *= 0.98;
      this.ve *= 0.98;
      this.throttle = 0;
      if (this.up <= 0) this.vn = this.ve = 0;
      return;
    }
    if (goal.kind === 'velocity') want = { vn: goal.vn, ve: goal.ve, vu: goal.vu };
    if (goal.kind === 'position' || goal.kind === 'takeoff') want = this.velocityToward(goal, limits);
    if (goal.kind === 'land') {
      want = goal.north === undefined ? { vn: 0, ve: 0 } : this.velocityToward({ ...goal, up: this.up }, limits);
      want.vu = -(this.up > limits.landSlowHeight ? limits.down : limits.landSpeed);
    }
    if (goal.kind === 'circle') {
      const rel = { n: this.north - goal.center.north, e: this.east - goal.center.east };
      const angle = Math.atan2(rel.e, rel.n) + toRadians(goal.rate) * dt;
      const target = {
        north: goal.center.north + goal.radius * Math.cos(angle),
        east: goal.center.east + goal.radius * Math.sin(angle),
        up: goal.up,
      };
      want = this.velocityToward(target, { ...limits, horizontal: Math.max(limits.horizontal, 1) }, dt);
    }
    if (this.landed && want.vu <= 0) want = { vn: 0, ve: 0, vu: 0 };
    const h = limits.accel * dt;
    const dv = Math.hypot(want.vn - this.vn, want.ve - this.ve);
    const k = dv > h ? h / dv : 1;
    this.vn += (want.vn - this.vn) * k;
    this.ve += (want.ve - this.ve) * k;
    this.vu = approach(this.vu, want.vu, limits.accelZ * dt);
    this.throttle = this.landed ? (goal.armed ? 10 : 0) : clamp(Math.round(38 + this.vu * 6 + this.groundSpeed), 15, 100);
    this.turn(dt, goal, limits);
  }

  // Velocity that brings the vehicle to the goal point, slowing on arrival.
  velocityToward(goal, limits, dt = 0) {
    const dn = goal.north - this.north;
    const de = goal.east - this.east;
    const dist = Math.hypot(dn, de);
    let speed = Math.min(goal.speed || limits.horizontal, Math.sqrt(2 * limits.accel * dist), dist * 1.5);
    if (dt > 0) speed = Math.min(limits.horizontal, dist / dt);
    const du = goal.up - this.up;
    const vu = clamp(du * 1.2, -limits.down, limits.up);
    if (dist < 1e-3) return { vn: 0, ve: 0, vu };
    return { vn: (dn / dist) * speed, ve: (de / dist) * speed, vu };
  }

  turn(dt, goal, limits) {
    let target = goal.yaw;
    if (target === undefined && this.groundSpeed > 1 && goal.faceTravel) {
      target = toDegrees(Math.atan2(this.ve, this.vn));
    }
    if (target === undefined) {
      this.yawRate = 0;
      return;
    }
    const rate = goal.yawRate || limits.yawRate;
    const diff = goal.yawDirection ? this.directedDiff(target, goal.yawDirection) : angleDiff(target, this.yaw);
    const step = clamp(diff, -rate * dt, rate * dt);
    this.yaw = wrap360(this.yaw + step);
    this.yawRate = toRadians(step / dt);
  }

  directedDiff(target, direction) {
    const cw = wrap360(target - this.yaw);
    if (cw < 0.5 || cw > 359.5) return angleDiff(target, this.yaw);
    return direction > 0 ? cw : cw - 360;
  }

  // Fixed wing: goal kinds off, cruise, takeoff, point (loiter around it at a
  // radius), waypoint (fly over it), land (glide to it).
  stepPlane(dt, goal, limits) {
    if (goal.kind === 'off' || (this.landed && goal.kind !== 'takeoff')) {
      const speed = approach(this.groundSpeed, 0, (this.landed ? 3 : 0.5) * dt);
      this.setPlaneVelocity(speed);
      this.airspeed = speed;
      this.vu = this.landed ? 0 : this.vu - GRAVITY * 0.2 * dt;
      this.throttle = 0;
      this.yawRate = 0;
      return;
    }
    const cruise = goal.speed || limits.airspeed;
    const speed = approach(this.airspeed, cruise, 3 * dt);
    this.airspeed = speed;
    let heading = this.yaw;
    let targetUp = goal.up !== undefined ? goal.up : this.up;
    if (goal.kind === 'takeoff') {
      targetUp = goal.up;
    } else if (goal.kind === 'waypoint' || goal.kind === 'land') {
      heading = toDegrees(Math.atan2(goal.east - this.east, goal.north - this.north));
      if (goal.kind === 'land') {
        const dist = Math.hypot(goal.east - this.east, goal.north - this.north);
        targetUp = Math.min(this.up, dist * 0.1);
      }
    } else if (goal.kind === 'point') {
      heading = this.loiterHeading(goal);
    }
    if (goal.kind !== 'takeoff' || this.up > 5) this.steer(dt, heading, speed);
    this.setPlaneVelocity(speed);
    const climb = clamp((targetUp - this.up) * 0.5, -limits.sink, limits.climb);
    this.vu = approach(this.vu, goal.kind === 'takeoff' && speed < limits.airspeed * 0.7 ? 0 : climb, 3 * dt);
    this.throttle = clamp(Math.round(45 + this.vu * 8), 0, 100);
  }

  loiterHeading(goal) {
    const dn = this.north - goal.north;
    const de = this.east - goal.east;
    const dist = Math.hypot(dn, de);
    if (dist > goal.radius * 2) return toDegrees(Math.atan2(-de, -dn));
    const tangent = toDegrees(Math.atan2(de, dn)) + 90;
    return tangent + clamp(((dist - goal.radius) / goal.radius) * 60, -60, 60);
  }

  steer(dt, heading, speed) {
    const maxRate = toDegrees((GRAVITY * Math.tan(toRadians(45))) / Math.max(speed, 5));
    const step = clamp(angleDiff(heading, this.yaw), -maxRate * dt, maxRate * dt);
    this.yaw = wrap360(this.yaw + step);
    this.yawRate = toRadians(step / dt);
  }

  setPlaneVelocity(speed) {
    this.vn = speed * Math.cos(toRadians(this.yaw));
    this.ve = speed * Math.sin(toRadians(this.yaw));
  }

  updateAttitude(dt, before) {
    const an = (this.vn - before.vn) / dt;
    const ae = (this.ve - before.ve) / dt;
    const yaw = toRadians(this.yaw);
    const forward = an * Math.cos(yaw) + ae * Math.sin(yaw);
    const right = -an * Math.sin(yaw) + ae * Math.cos(yaw);
    let roll;
    let pitch;
    if (this.plane) {
      roll = this.landed ? 0 : Math.atan((this.groundSpeed * this.yawRate) / GRAVITY);
      pitch = this.landed ? 0 : Math.atan2(this.vu, Math.max(this.groundSpeed, 1));
    } else {
      const vf = this.vn * Math.cos(yaw) + this.ve * Math.sin(yaw);
      const vr = -this.vn * Math.sin(yaw) + this.ve * Math.cos(yaw);
      roll = this.landed ? 0 : Math.atan(right / GRAVITY) + vr * 0.015;
      pitch = this.landed ? 0 : -Math.atan(forward / GRAVITY) - vf * 0.015;
    }
    roll = clamp(roll, -0.8, 0.8);
    pitch = clamp(pitch, -0.6, 0.6);
    this.rollRate = (roll - before.roll) / dt;
    this.pitchRate = (pitch - before.pitch) / dt;
    this.roll = roll;
    this.pitch = pitch;
  }
}

module.exports = { FlightModel };
