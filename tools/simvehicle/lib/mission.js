'use strict';
// Stored mission, fence and rally lists, and the checks an autopilot makes on
// every uploaded item.

const MAV_MISSION_RESULT = {
  ACCEPTED: 0,
  ERROR: 1,
  UNSUPPORTED_FRAME: 2,
  UNSUPPORTED: 3,
  NO_SPACE: 4,
  INVALID_PARAM5_X: 10,
  INVALID_PARAM6_Y: 11,
  INVALID_SEQUENCE: 13,
  DENIED: 14,
  OPERATION_CANCELLED: 15,
};

const MAX_ITEMS = { 0: 724, 1: 84, 2: 10 };

// Navigation commands carry a location; the rest are do/condition commands.
const NAV_COMMANDS = new Set([16, 17, 18, 19, 20, 21, 22, 30, 31, 82, 84, 85, 93, 94]);
const MISSION_COMMANDS = new Set([
  ...NAV_COMMANDS,
  112, 113, 114, 115, 159, 177, 178, 179, 181, 183, 184, 189, 191, 201, 202, 203, 205, 206, 207, 208, 211, 212, 213, 214,
  215, 216, 217, 218, 220, 222, 223, 530, 531, 1000, 2000, 2001, 2500, 2501, 3000, 42006, 42600, 42702,
]);
const FENCE_COMMANDS = new Set([5000, 5001, 5002, 5003, 5004]);
const RALLY_COMMANDS = new Set([5100]);

// Integer frames are stored in their float-form numbers, as they are sent
// back on download.
const INT_FRAME = { 5: 0, 6: 3, 11: 10 };
const GLOBAL_FRAMES = new Set([0, 3, 10]);
const ACCEPTED_FRAMES = new Set([0, 2, 3, 10]);

function normaliseItem(item) {
  const frame = INT_FRAME[item.frame] !== undefined ? INT_FRAME[item.frame] : item.frame;
  return { ...item, frame };
}

// Returns a MAV_MISSION_RESULT for one item of the given list type.
function checkItem(item, missionType) {
  const allowed = missionType === 1 ? FENCE_COMMANDS : missionType === 2 ? RALLY_COMMANDS : MISSION_COMMANDS;
  if (!allowed.has(item.command)) return MAV_MISSION_RESULT.UNSUPPORTED;
  if (!ACCEPTED_FRAMES.has(item.frame)) return MAV_MISSION_RESULT.UNSUPPORTED_FRAME;
  const located = missionType !== 0 || NAV_COMMANDS.has(item.command);
  if (located && GLOBAL_FRAMES.has(item.frame)) {
    if (Math.abs(item.x) > 900000000) return MAV_MISSION_RESULT.INVALID_PARAM5_X;
    if (Math.abs(item.y) > 1800000000) return MAV_MISSION_RESULT.INVALID_PARAM6_Y;
  }
  if (![item.param1, item.param2, item.param3, item.param4, item.z].every((v) => Number.isFinite(v) || Number.isNaN(v))) {
    return MAV_MISSION_RESULT.ERROR;
  }
  return MAV_MISSION_RESULT.ACCEPTED;
}

class MissionStore {
  constructor() {
    this.lists = { 0: [], 1: [], 2: [] };
  }

  items(type) {
    return this.lists[type] || [];
  }

  replace(type, items) {
    this.lists[type] = items.map((item, seq) => ({ ...normaliseItem(item), seq, missionType: type, current: 0 }));
  }

  clear(type) {
    this.lists[type] = [];
  }
}

module.exports = {
  MissionStore,
  checkItem,
  normaliseItem,
  MAX_ITEMS,
  NAV_COMMANDS,
  MAV_MISSION_RESULT,
};
