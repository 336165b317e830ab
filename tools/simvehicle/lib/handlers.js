'use strict';
// What the simulated autopilot does with each message it receives. Every
// handler runs with the vehicle as this, the reply context and the decoded
// fields.

const { MAV_MODE_FLAG, MAV_RESULT, SEVERITY, STREAMS, MAX_STREAM_HZ } = require('./constants');
const { MAV_PARAM_TYPE, intOfFloatBits } = require('./params');
const { MAX_ITEMS, MAV_MISSION_RESULT, normaliseItem } = require('./mission');
const { wrap360, toDegrees, toRadians } = require('./geo');

const HANDLERS = {
  REQUEST_DATA_STREAM(ctx, d) {
    if (this.px4) return;
    const hz = d.startStop ? Math.min(MAX_STREAM_HZ, d.reqMessageRate) : 0;
    for (const stream of STREAMS) if (d.reqStreamId === 0 || d.reqStreamId === stream.id) this.setStreamRate(ctx.channel, stream, hz);
  },

  // As an autopilot does: only while disarmed; all zeros turns signing off.
  SETUP_SIGNING(ctx, d) {
    if (this.armed) return;
    this.setSigningKey(Buffer.from(d.secretKey), Number(d.initialTimestamp));
  },

  COMMAND_LONG(ctx, d) {
    this.command(ctx, this.commandFromLong(d));
  },

  COMMAND_INT(ctx, d) {
    this.command(ctx, this.commandFromInt(d));
  },

  SET_MODE(ctx, d) {
    if (!(d.baseMode & MAV_MODE_FLAG.CUSTOM)) {
      this.ack(ctx, 11, MAV_RESULT.UNSUPPORTED);
      return;
    }
    this.setMode(d.customMode >>> 0, '', { ctx, command: 11 });
  },

  LOG_REQUEST_LIST(ctx, d) {
    this.handleLogRequestList(ctx, d);
  },

  LOG_REQUEST_DATA(ctx, d) {
    this.handleLogRequestData(ctx, d);
  },

  LOG_REQUEST_END() {
    this.handleLogRequestEnd();
  },

  PARAM_REQUEST_LIST(ctx) {
    ctx.channel.params = { next: 0 };
  },

  PARAM_REQUEST_READ(ctx, d) {
    const index = d.paramIndex;
    const entry = index >= 0 && index !== 65535 ? this.params.at(index) : this.params.entry(d.paramId);
    if (!entry) return;
    this.reply(ctx, 'PARAM_VALUE', this.paramValueFields(entry, entry.index));
  },

  PARAM_SET(ctx, d) {
    const entry = this.params.entry(d.paramId);
    if (!entry) return;
    if (this.params.isReadOnly(entry.name)) {
      this.statusText(SEVERITY.WARNING, `Param write refused: ${entry.name} is read-only`);
    } else {
      let value = d.paramValue;
      if (this.px4 && entry.type !== MAV_PARAM_TYPE.REAL32) value = intOfFloatBits(d.paramValue);
      if (Number.isFinite(value)) this.params.set(entry.name, value);
    }
    // The ArduPilot reply to a write carries no index.
    this.broadcast('PARAM_VALUE', this.paramValueFields(entry, this.px4 ? entry.index : 65535));
  },

  MISSION_REQUEST_LIST(ctx, d) {
    const type = d.missionType || 0;
    this.reply(ctx, 'MISSION_COUNT', {
      count: this.downloadCount(type),
      targetSystem: ctx.sysid,
      targetComponent: ctx.compid,
      missionType: type,
      opaqueId: 0,
    });
  },

  MISSION_REQUEST_INT(ctx, d) {
    this.sendDownloadItem(ctx, d.missionType || 0, d.seq, false);
  },

  MISSION_REQUEST(ctx, d) {
    this.sendDownloadItem(ctx, d.missionType || 0, d.seq, true);
  },

  MISSION_COUNT(ctx, d) {
    const type = d.missionType || 0;
    if (![0, 1, 2].includes(type)) {
      this.missionAck(ctx, type, MAV_MISSION_RESULT.UNSUPPORTED);
      return;
    }
    if (d.count > MAX_ITEMS[type]) {
      this.missionAck(ctx, type, MAV_MISSION_RESULT.NO_SPACE);
      return;
    }
    if (d.count === 0) {
      this.commitList(type, []);
      this.missionAck(ctx, type, MAV_MISSION_RESULT.ACCEPTED);
      return;
    }
    const up = { ctx, type, count: d.count, items: [], retries: 0, lastAt: 0 };
    this.uploads.set(this.uploadKey(ctx, type), up);
    this.requestUploadItem(up);
  },

  MISSION_ITEM_INT(ctx, d) {
    missionItem.call(this, ctx, d, false);
  },

  MISSION_ITEM(ctx, d) {
    missionItem.call(this, ctx, d, true);
  },

  MISSION_CLEAR_ALL(ctx, d) {
    if (this.faults.unansweredClears > 0) {
      this.faults.unansweredClears -= 1;
      return;
    }
    const type = d.missionType || 0;
    // ArduPilot will not clear the mission it is flying (an upload still replaces it).
    if (type === 0 && this.auto && !this.px4) {
      this.missionAck(ctx, type, MAV_MISSION_RESULT.ERROR);
      return;
    }
    this.commitList(type, []);
    if (type === 0 && this.auto) this.missionComplete();
    this.missionAck(ctx, type, MAV_MISSION_RESULT.ACCEPTED);
  },

  MISSION_SET_CURRENT(ctx, d) {
    if (d.seq >= this.missions.items(0).length) {
      this.statusText(SEVERITY.WARNING, `Mission item ${d.seq} does not exist`);
      return;
    }
    this.missionSeq = -1;
    if (this.auto) this.beginItem(d.seq);
    else this.setMissionSeq(d.seq);
  },

  MISSION_ACK() {},

  RC_CHANNELS_OVERRIDE(ctx, d) {
    if (!this.px4 && ctx.sysid !== this.params.get('SYSID_MYGCS')) return;
    const now = Date.now();
    for (let n = 1; n <= 18; n++) {
      const v = d[`chan${n}Raw`];
      if (n <= 8 ? v === 65535 : v === 0 || v === 65535) continue;
      const release = n <= 8 ? v === 0 : v === 65534;
      this.rcOverride[n - 1] = release ? null : { value: v, at: now };
    }
  },

  SET_POSITION_TARGET_LOCAL_NED(ctx, d) {
    if (this.fm.plane) return;
    const info = this.modeInfo();
    this.lastOffboardSetpoint = Date.now();
    if (info.behaviour !== 'guided') return;
    const mask = d.typeMask;
    const yaw = toRadians(this.fm.yaw);
    const body = d.coordinateFrame === 8 || d.coordinateFrame === 9;
    const rotate = (x, y) => (body ? { n: x * Math.cos(yaw) - y * Math.sin(yaw), e: x * Math.sin(yaw) + y * Math.cos(yaw) } : { n: x, e: y });
    const values = [d.x, d.y, d.z, d.vx, d.vy, d.vz, d.yaw, d.yawRate];
    if (!values.every(Number.isFinite)) return;
    const limits = this.limits();
    const clamp = (v, max) => Math.max(-max, Math.min(max, v));
    if (!(mask & 0x38)) {
      const v = rotate(clamp(d.vx, limits.horizontal), clamp(d.vy, limits.horizontal));
      const yawRate = mask & 0x800 ? 0 : clamp(d.yawRate, Math.PI);
      this.velocityCommand = { vn: v.n, ve: v.e, vu: Math.max(-limits.up, Math.min(limits.down, d.vz)) * -1, yawRate, at: Date.now() };
    } else if (!(mask & 0x7)) {
      const p = rotate(d.x, d.y);
      const offset = d.coordinateFrame === 7 || d.coordinateFrame === 9;
      const base = offset ? this.fm.position : { north: 0, east: 0, up: 0 };
      this.guided = { north: base.north + p.n, east: base.east + p.e, up: Math.max(1, base.up - d.z) };
      this.velocityCommand = null;
    }
    if (!(mask & 0x400)) this.yawCommand = { target: wrap360(toDegrees(d.yaw)), rate: 0, direction: 0 };
  },

  SET_POSITION_TARGET_GLOBAL_INT(ctx, d) {
    if (d.typeMask & 0x7) return;
    this.guidedTo(d.latInt / 1e7, d.lonInt / 1e7, this.upFromFrame(d.coordinateFrame, d.alt));
  },
};

// Guided requests, ALT changes (current 3) and upload items share the
// MISSION_ITEM forms.
function missionItem(ctx, d, asFloat) {
  const global = [0, 3, 10, 5, 6, 11].includes(d.frame);
  const item = asFloat && global ? { ...d, x: Math.trunc(d.x * 1e7), y: Math.trunc(d.y * 1e7) } : { ...d };
  if (d.current === 2 || d.current === 3) {
    const type = d.missionType || 0;
    const frame = normaliseItem(item).frame;
    let refusal = '';
    if (d.current === 2) refusal = this.guidedTo(item.x / 1e7, item.y / 1e7, this.upFromFrame(frame, item.z));
    else if (this.guided) this.guided.up = Math.max(1, this.upFromFrame(frame, item.z));
    else refusal = 'no guided target';
    if (refusal) this.statusText(SEVERITY.WARNING, `Guided request refused: ${refusal}`);
    this.missionAck(ctx, type, refusal ? MAV_MISSION_RESULT.ERROR : MAV_MISSION_RESULT.ACCEPTED);
    return;
  }
  this.receiveUploadItem(ctx, item);
}

module.exports = { HANDLERS };
