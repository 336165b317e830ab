'use strict';
// The simulated autopilot's mission execution and mission protocol: methods of SimVehicle,
// which mixes them in.

const { distance } = require('./geo');
const { checkItem, normaliseItem, NAV_COMMANDS, MAV_MISSION_RESULT } = require('./mission');
const { SEVERITY } = require('./constants');

const MISSION_RETRY_MS = 1000;
const MISSION_RETRIES = 5;

const missionMethods = {
  // ---- mission execution -------------------------------------------------------------

  firstSeq() {
    return this.px4 ? 0 : 1;
  },

  autoItems() {
    return this.missions.items(0).slice(this.firstSeq());
  },

  firstNavIsTakeoff() {
    const items = this.missions.items(0);
    const first = items.slice(Math.max(this.missionSeq, this.firstSeq())).find((i) => NAV_COMMANDS.has(i.command));
    return first !== undefined && [22, 84].includes(first.command);
  },

  startAuto() {
    this.auto = { jumps: new Map(), target: null };
    this.beginItem(Math.max(this.missionSeq, this.firstSeq()));
  },

  setMissionSeq(seq) {
    if (seq === this.missionSeq) return;
    this.missionSeq = seq;
    this.sendMessage('MISSION_CURRENT');
  },

  missionCurrentFields() {
    const count = this.missions.items(0).length;
    const total = Math.max(0, count - this.firstSeq());
    let state = total === 0 ? 1 : 2;
    if (this.auto) state = this.auto.complete ? 5 : 3;
    return { seq: this.missionSeq, total, missionState: state, missionMode: this.modeInfo().behaviour === 'auto' ? 1 : 0 };
  },

  // Runs do-commands until the next navigation command, which becomes the
  // active one.
  beginItem(seq) {
    const items = this.missions.items(0);
    for (let guard = 0; guard < items.length + 1; guard++) {
      const item = items[seq];
      if (!item) {
        this.missionComplete();
        return;
      }
      this.setMissionSeq(seq);
      if (NAV_COMMANDS.has(item.command) || item.command === 112) {
        this.startNav(item);
        return;
      }
      const next = this.runDoCommand(item);
      seq = next === undefined ? seq + 1 : next;
    }
    this.missionComplete();
  },

  runDoCommand(item) {
    switch (item.command) {
      case 177: {
        const left = this.auto.jumps.has(item.seq) ? this.auto.jumps.get(item.seq) : item.param2;
        if (left === 0) return undefined;
        this.auto.jumps.set(item.seq, left > 0 ? left - 1 : left);
        return Math.trunc(item.param1);
      }
      case 178:
        if (item.param2 > 0) this.speedOverride = item.param2;
        return undefined;
      case 183:
        this.setServo(Math.trunc(item.param1), Math.trunc(item.param2));
        return undefined;
      case 115:
        this.setYawCommand(item.param1, item.param2, item.param3, item.param4);
        return undefined;
      case 179:
        this.doSetHomeFromItem(item);
        return undefined;
      default:
        return undefined;
    }
  },

  startNav(item) {
    const name = { 16: 'Waypoint', 17: 'Loiter', 18: 'Loiter turns', 19: 'Loiter time', 20: 'Return home', 21: 'Land', 22: 'Takeoff', 112: 'Delay' }[item.command] || `Command ${item.command}`;
    this.statusText(SEVERITY.INFO, `Mission: ${item.seq} ${name}`);
    const here = this.fm.position;
    const auto = this.auto;
    auto.item = item;
    auto.holdUntil = null;
    auto.landing = false;
    auto.takeoff = false;
    auto.rtl = null;
    if (item.command === 112) {
      auto.target = null;
      auto.holdUntil = Date.now() + Math.max(0, item.param1) * 1000;
      return;
    }
    if (item.command === 22 || item.command === 84) {
      auto.takeoff = true;
      auto.target = { north: here.north, east: here.east, up: Math.max(here.up, this.upFromFrame(item.frame, item.z)) };
      if (this.fm.plane) this.takeoffTarget = { ...auto.target };
      return;
    }
    if (item.command === 20) {
      auto.rtl = true;
      this.rtl = { phase: 'climb' };
      auto.target = this.homeLocal();
      return;
    }
    const local = this.localFromItem(item);
    const up = item.command === 21 || item.command === 85 ? here.up : this.upFromFrame(item.frame, item.z);
    auto.target = { north: local.north, east: local.east, up };
    if (item.command === 21 || item.command === 85) auto.landApproach = true;
  },

  autoGoal(yawFields) {
    const auto = this.auto;
    if (!auto || auto.complete || !auto.item) {
      const hold = this.holdPoint;
      return this.fm.plane ? { kind: 'point', ...hold, radius: this.circleRadius() } : { kind: 'position', ...hold };
    }
    if (auto.rtl) {
      if (this.fm.plane) {
        const home = this.homeLocal();
        return { kind: 'land', north: home.north, east: home.east };
      }
      return this.rtlGoal();
    }
    if (!auto.target) return this.fm.plane ? { kind: 'point', ...this.fm.position, radius: this.circleRadius() } : { kind: 'position', ...this.holdPoint };
    if (auto.takeoff) return this.fm.plane ? { kind: 'takeoff', up: auto.target.up } : { kind: 'takeoff', ...auto.target, ...yawFields };
    if (auto.landing) return { kind: 'land', north: auto.target.north, east: auto.target.east };
    if (this.fm.plane) return { kind: 'waypoint', ...auto.target };
    return { kind: 'position', ...auto.target, speed: this.speedOverride || undefined, faceTravel: true, ...yawFields };
  },

  serviceAuto(now) {
    const auto = this.auto;
    if (!auto || auto.complete || !auto.item || !this.armed) return;
    const item = auto.item;
    const here = this.fm.position;
    if (item.command === 112) {
      if (now >= auto.holdUntil) this.nextItem(false);
      return;
    }
    if (auto.rtl) return;
    if (auto.takeoff) {
      if (here.up >= auto.target.up - 0.5) {
        this.takeoffTarget = null;
        this.holdPoint = { ...auto.target };
        this.nextItem(true);
      }
      return;
    }
    if (auto.landing) return;
    const radius = this.fm.plane ? this.params.get('WP_RADIUS') || 90 : this.px4 ? this.params.get('NAV_ACC_RAD') || 2 : (this.params.get('WPNAV_RADIUS') || 200) / 100;
    const arrived = distance(here, auto.target) <= radius && (this.fm.plane || Math.abs(here.up - auto.target.up) < 1);
    if (!arrived && auto.holdUntil === null) return;
    if (auto.landApproach) {
      auto.landApproach = false;
      auto.landing = true;
      return;
    }
    if (auto.holdUntil === null) {
      auto.holdUntil = now + this.holdTime(item) * 1000;
      this.holdPoint = { ...auto.target };
    }
    if (item.command === 17) return;
    if (now >= auto.holdUntil) this.nextItem(true);
  },

  holdTime(item) {
    if (item.command === 19) return Math.max(0, item.param1);
    if (item.command === 18) return Math.max(0, item.param1) * ((2 * Math.PI * Math.max(5, Math.abs(item.param3) || 10)) / 5);
    if (item.command === 16 && !this.fm.plane) return Math.max(0, item.param1);
    return 0;
  },

  nextItem(reached) {
    const item = this.auto.item;
    if (reached) {
      this.lastReached = item.seq;
      this.broadcast('MISSION_ITEM_REACHED', { seq: item.seq });
    }
    this.beginItem(item.seq + 1);
  },

  missionComplete() {
    if (!this.auto || this.auto.complete) return;
    this.auto.complete = true;
    this.auto.item = null;
    this.auto.target = null;
    this.holdPoint = { ...this.fm.position };
    this.statusText(SEVERITY.INFO, 'Mission complete');
    this.sendMessage('MISSION_CURRENT');
    if (this.fm.plane && this.flying) this.setMode(this.table.rtl, 'mission complete', { force: true });
    else if (this.px4 && this.flying) this.setMode(this.table.guided, 'mission complete', { force: true });
  },

  // ---- mission protocol ----------------------------------------------------------------

  serviceUploads(now) {
    for (const [key, up] of this.uploads) {
      if (now - up.lastAt < MISSION_RETRY_MS) continue;
      if (up.retries >= MISSION_RETRIES) {
        this.uploads.delete(key);
        this.statusText(SEVERITY.WARNING, 'Mission upload timed out');
        this.missionAck(up.ctx, up.type, MAV_MISSION_RESULT.OPERATION_CANCELLED);
        continue;
      }
      up.retries++;
      this.requestUploadItem(up, now);
    }
  },

  requestUploadItem(up, now = Date.now()) {
    up.lastAt = now;
    const name = this.faults.missionRequestFloat ? 'MISSION_REQUEST' : 'MISSION_REQUEST_INT';
    this.reply(up.ctx, name, { seq: up.items.length, targetSystem: up.ctx.sysid, targetComponent: up.ctx.compid, missionType: up.type });
  },

  missionAck(ctx, type, result) {
    this.reply(ctx, 'MISSION_ACK', { targetSystem: ctx.sysid, targetComponent: ctx.compid, type: result, missionType: type, opaqueId: 0 });
  },

  // Item seq of a stored list as sent on download; the mission's item 0 is
  // always the current home.
  downloadItem(type, seq) {
    if (type === 0 && seq === 0 && !this.px4) {
      const home = this.home || this.origin;
      return { seq: 0, command: 16, frame: 0, autocontinue: 1, x: Math.trunc(home.lat * 1e7), y: Math.trunc(home.lon * 1e7), z: home.alt, param1: 0, param2: 0, param3: 0, param4: 0 };
    }
    return this.missions.items(type)[seq];
  },

  downloadCount(type) {
    const count = this.missions.items(type).length;
    return type === 0 && !this.px4 ? Math.max(1, count) : count;
  },

  dropMissionItem(seq) {
    if (this.faults.dropMissionSeqs.has(seq)) {
      this.faults.dropMissionSeqs.delete(seq);
      return true;
    }
    return this.faults.dropMissionItemShare > 0 && this.random() < this.faults.dropMissionItemShare;
  },

  sendDownloadItem(ctx, type, seq, asFloat) {
    if (seq >= this.downloadCount(type)) {
      this.missionAck(ctx, type, MAV_MISSION_RESULT.INVALID_SEQUENCE);
      return;
    }
    if (this.dropMissionItem(seq)) return;
    const item = this.downloadItem(type, seq);
    const fields = {
      ...item,
      seq,
      current: type === 0 && seq === this.missionSeq ? 1 : 0,
      missionType: type,
      targetSystem: ctx.sysid,
      targetComponent: ctx.compid,
    };
    if (asFloat) {
      const global = [0, 3, 10].includes(item.frame);
      this.reply(ctx, 'MISSION_ITEM', { ...fields, x: global ? item.x / 1e7 : item.x, y: global ? item.y / 1e7 : item.y });
    } else {
      this.reply(ctx, 'MISSION_ITEM_INT', fields);
    }
  },

  uploadKey(ctx, type) {
    return `${ctx.channel.index}:${ctx.sysid}:${ctx.compid}:${type}`;
  },

  receiveUploadItem(ctx, item) {
    const type = item.missionType || 0;
    const key = this.uploadKey(ctx, type);
    const up = this.uploads.get(key);
    if (!up) return;
    // A lost item: the request is repeated after MISSION_RETRY_MS.
    if (this.faults.dropUploadSeqs.has(item.seq)) {
      this.faults.dropUploadSeqs.delete(item.seq);
      return;
    }
    const expected = up.items.length;
    if (item.seq < expected) return;
    if (item.seq > expected) {
      this.missionAck(ctx, type, MAV_MISSION_RESULT.INVALID_SEQUENCE);
      return;
    }
    const normal = normaliseItem(item);
    const result = type === 0 && item.seq === 0 && !this.px4 ? MAV_MISSION_RESULT.ACCEPTED : checkItem(normal, type);
    if (result !== MAV_MISSION_RESULT.ACCEPTED) {
      this.uploads.delete(key);
      this.missionAck(ctx, type, result);
      return;
    }
    up.items.push({
      seq: item.seq,
      frame: normal.frame,
      command: item.command,
      current: 0,
      autocontinue: item.autocontinue,
      param1: item.param1,
      param2: item.param2,
      param3: item.param3,
      param4: item.param4,
      x: item.x,
      y: item.y,
      z: item.z,
      missionType: type,
    });
    if (up.items.length < up.count) {
      up.retries = 0;
      this.requestUploadItem(up);
      return;
    }
    this.uploads.delete(key);
    this.commitList(type, up.items);
    this.missionAck(ctx, type, MAV_MISSION_RESULT.ACCEPTED);
  },

  commitList(type, items) {
    this.missions.replace(type, items);
    const total = Math.max(0, items.length - (type === 0 ? this.firstSeq() : 0));
    const param = this.px4 ? null : { 0: 'MIS_TOTAL', 1: 'FENCE_TOTAL', 2: 'RALLY_TOTAL' }[type];
    if (param) this.params.set(param, total);
    if (type !== 0) return;
    if (this.missionSeq >= items.length || this.missionSeq < this.firstSeq()) this.missionSeq = this.firstSeq();
    if (this.auto) this.startAuto();
    this.sendMessage('MISSION_CURRENT');
  },
};

module.exports = { missionMethods };
