'use strict';
// MAVLink numbers and stream tables shared by the simulator's modules.

const MAV_AUTOPILOT_ARDUPILOTMEGA = 3;
const MAV_AUTOPILOT_PX4 = 12;
const MAV_TYPE_FIXED_WING = 1;
const MAV_TYPE_QUADROTOR = 2;
const MAV_STATE = { STANDBY: 3, ACTIVE: 4, CRITICAL: 5 };
const MAV_MODE_FLAG = { CUSTOM: 1, GUIDED: 8, STABILIZE: 16, MANUAL: 64, ARMED: 128 };
const MAV_RESULT = { ACCEPTED: 0, TEMPORARILY_REJECTED: 1, DENIED: 2, UNSUPPORTED: 3, FAILED: 4 };
const SEVERITY = { CRITICAL: 2, ERROR: 3, WARNING: 4, NOTICE: 5, INFO: 6 };
const LANDED = { ON_GROUND: 1, IN_AIR: 2, TAKEOFF: 3, LANDING: 4 };

const ARM_MAGIC = 2989;
const DISARM_MAGIC = 21196;

// Stream groups of REQUEST_DATA_STREAM: id, rate parameter suffix, messages.
const STREAMS = [
  { id: 1, suffix: 'RAW_SENS', messages: ['RAW_IMU', 'SCALED_PRESSURE'] },
  {
    id: 2,
    suffix: 'EXT_STAT',
    messages: ['SYS_STATUS', 'MISSION_CURRENT', 'GPS_RAW_INT', 'NAV_CONTROLLER_OUTPUT', 'POSITION_TARGET_GLOBAL_INT', 'POSITION_TARGET_LOCAL_NED', 'EXTENDED_SYS_STATE'],
  },
  { id: 3, suffix: 'RC_CHAN', messages: ['SERVO_OUTPUT_RAW', 'RC_CHANNELS'] },
  { id: 4, suffix: 'RAW_CTRL', messages: [] },
  { id: 6, suffix: 'POSITION', messages: ['GLOBAL_POSITION_INT', 'LOCAL_POSITION_NED'] },
  { id: 10, suffix: 'EXTRA1', messages: ['ATTITUDE'] },
  { id: 11, suffix: 'EXTRA2', messages: ['VFR_HUD'] },
  { id: 12, suffix: 'EXTRA3', messages: ['BATTERY_STATUS', 'WIND', 'DISTANCE_SENSOR', 'TERRAIN_REPORT', 'EKF_STATUS_REPORT', 'VIBRATION'] },
];
const MAX_STREAM_HZ = 50;

// The PX4 personality streams by itself and ignores stream requests.
const PX4_STREAMS = {
  SYS_STATUS: 1,
  EXTENDED_SYS_STATE: 1,
  GPS_RAW_INT: 1,
  GLOBAL_POSITION_INT: 5,
  ATTITUDE: 10,
  VFR_HUD: 4,
  BATTERY_STATUS: 1,
  RC_CHANNELS: 1,
  SERVO_OUTPUT_RAW: 1,
  POSITION_TARGET_GLOBAL_INT: 1,
  NAV_CONTROLLER_OUTPUT: 1,
  MISSION_CURRENT: 1,
  VIBRATION: 0.5,
  DISTANCE_SENSOR: 1,
  HOME_POSITION: 0.5,
  LOCAL_POSITION_NED: 5,
};

module.exports = {
  MAV_AUTOPILOT_ARDUPILOTMEGA,
  MAV_AUTOPILOT_PX4,
  MAV_TYPE_FIXED_WING,
  MAV_TYPE_QUADROTOR,
  MAV_STATE,
  MAV_MODE_FLAG,
  MAV_RESULT,
  SEVERITY,
  LANDED,
  ARM_MAGIC,
  DISARM_MAGIC,
  STREAMS,
  MAX_STREAM_HZ,
  PX4_STREAMS,
};
