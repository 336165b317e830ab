'use strict';
// Parameter lists of the simulated autopilots: realistic names, types and
// defaults, generated per personality, kept in the autopilot's own order.

const INT8 = 2;
const INT16 = 4;
const INT32 = 6;
const REAL32 = 9;

const TYPE_RANGE = {
  [INT8]: [-128, 127],
  [INT16]: [-32768, 32767],
  [INT32]: [-2147483648, 2147483647],
};

// Names that a ground station may read but never write.
const READ_ONLY = new Set(['FORMAT_VERSION', 'STAT_BOOTCNT', 'STAT_FLTTIME', 'STAT_RUNTIME', 'SYS_PARAM_VER']);

function f(name, value) {
  return [name, value, REAL32];
}
function i8(name, value) {
  return [name, value, INT8];
}
function i16(name, value) {
  return [name, value, INT16];
}
function i32(name, value) {
  return [name, value, INT32];
}

function ardupilotCommon(vehicle) {
  const list = [
    i16('FORMAT_VERSION', vehicle === 'plane' ? 13 : 120),
    i16('SYSID_THISMAV', 1),
    i16('SYSID_MYGCS', 255),
    i8('SYSID_ENFORCE', 0),
  ];
  for (let n = 0; n <= 5; n++) {
    list.push(i32(`SERIAL${n}_BAUD`, n === 0 ? 115 : 57));
    list.push(i8(`SERIAL${n}_PROTOCOL`, n <= 2 ? 2 : n === 3 ? 5 : -1));
    list.push(i16(`SERIAL${n}_OPTIONS`, 0));
  }
  list.push(i8('TELEM_DELAY', 0), i8('GCS_PID_MASK', 0), i8('FS_GCS_ENABLE', 0), f('FS_GCS_TIMEOUT', 5));
  for (let n = 0; n <= 3; n++) {
    for (const s of ['RAW_SENS', 'EXT_STAT', 'RC_CHAN', 'RAW_CTRL', 'POSITION', 'EXTRA1', 'EXTRA2', 'EXTRA3', 'PARAMS', 'ADSB']) {
      list.push(i16(`SR${n}_${s}`, 0));
    }
  }
  list.push(
    i16('ARMING_CHECK', 1),
    i8('ARMING_REQUIRE', 1),
    f('ARMING_ACCTHRESH', 0.75),
    i8('ARMING_RUDDER', 2),
    i32('ARMING_MIS_ITEMS', 0),
    f('RC_OVERRIDE_TIME', 3),
    i32('RC_OPTIONS', 32),
    i8('RC_PROTOCOLS', 1),
    i8('RCMAP_ROLL', 1),
    i8('RCMAP_PITCH', 2),
    i8('RCMAP_THROTTLE', 3),
    i8('RCMAP_YAW', 4),
  );
  for (let n = 1; n <= 16; n++) {
    list.push(
      i16(`RC${n}_MIN`, 1100),
      i16(`RC${n}_TRIM`, n === 3 ? 1100 : 1500),
      i16(`RC${n}_MAX`, 1900),
      i8(`RC${n}_REVERSED`, 0),
      i16(`RC${n}_DZ`, n <= 4 ? (n === 3 ? 30 : 20) : 0),
      i16(`RC${n}_OPTION`, 0),
    );
  }
  const servoFunctions = vehicle === 'plane' ? [4, 19, 70, 21] : [33, 34, 35, 36];
  for (let n = 1; n <= 16; n++) {
    list.push(
      i16(`SERVO${n}_MIN`, 1100),
      i16(`SERVO${n}_MAX`, 1900),
      i16(`SERVO${n}_TRIM`, n === 3 || vehicle !== 'plane' ? 1100 : 1500),
      i8(`SERVO${n}_REVERSED`, 0),
      i16(`SERVO${n}_FUNCTION`, servoFunctions[n - 1] || 0),
    );
  }
  list.push(i16('SERVO_RATE', 50), i32('SERVO_GPIO_MASK', 0), i8('SERVO_DSHOT_RATE', 0));
  for (const axis of ['X', 'Y', 'Z']) list.push(f(`INS_GYROFFS_${axis}`, 0.0012 * (axis.charCodeAt(0) - 87)));
  for (const axis of ['X', 'Y', 'Z']) list.push(f(`INS_ACCOFFS_${axis}`, 0.001 * (axis.charCodeAt(0) - 89)));
  for (const axis of ['X', 'Y', 'Z']) list.push(f(`INS_ACCSCAL_${axis}`, 1.0));
  list.push(
    i16('INS_GYRO_FILTER', vehicle === 'plane' ? 4 : 20),
    i16('INS_ACCEL_FILTER', 20),
    i8('INS_USE', 1),
    i8('INS_USE2', 1),
    i8('INS_USE3', 0),
    f('INS_STILL_THRESH', vehicle === 'plane' ? 0.1 : 2.5),
    i8('INS_GYR_CAL', 1),
    i8('INS_TRIM_OPTION', 1),
    i8('INS_FAST_SAMPLE', 1),
    i8('INS_HNTCH_ENABLE', 0),
    f('AHRS_GPS_GAIN', 1),
    i8('AHRS_GPS_USE', 1),
    f('AHRS_YAW_P', 0.2),
    f('AHRS_RP_P', 0.2),
    i8('AHRS_WIND_MAX', 0),
    f('AHRS_TRIM_X', 0),
    f('AHRS_TRIM_Y', 0),
    f('AHRS_TRIM_Z', 0),
    i8('AHRS_ORIENTATION', 0),
    f('AHRS_COMP_BETA', 0.1),
    i8('AHRS_GPS_MINSATS', 6),
    i8('AHRS_EKF_TYPE', 3),
    i8('EK2_ENABLE', 0),
    i8('EK3_ENABLE', 1),
    i8('EK3_IMU_MASK', 3),
    i8('EK3_SRC1_POSXY', 3),
    i8('EK3_SRC1_VELXY', 3),
    i8('EK3_SRC1_POSZ', 1),
    i8('EK3_SRC1_VELZ', 3),
    i8('EK3_SRC1_YAW', 1),
    f('EK3_VELNE_M_NSE', 0.3),
    f('EK3_VELD_M_NSE', 0.5),
    f('EK3_POSNE_M_NSE', 0.5),
    f('EK3_ALT_M_NSE', 2),
    f('EK3_MAG_M_NSE', 0.05),
    i16('EK3_GPS_CHECK', 31),
    i8('EK3_CHECK_SCALE', 100),
    i8('GPS_TYPE', 1),
    i8('GPS_TYPE2', 0),
    i8('GPS_NAVFILTER', vehicle === 'plane' ? 8 : 8),
    i8('GPS_AUTO_SWITCH', 1),
    i8('GPS_MIN_DGPS', 100),
    i8('GPS_SBAS_MODE', 2),
    i8('GPS_MIN_ELEV', -100),
    i8('GPS_GNSS_MODE', 0),
    i16('GPS_RATE_MS', 200),
    i8('GPS_AUTO_CONFIG', 1),
    i16('GPS_HDOP_GOOD', 140),
    i8('COMPASS_ENABLE', 1),
    i8('COMPASS_USE', 1),
    i8('COMPASS_USE2', 1),
    i8('COMPASS_AUTODEC', 1),
    f('COMPASS_DEC', 0.0523),
    i8('COMPASS_LEARN', 0),
    i8('COMPASS_EXTERNAL', 1),
    i8('COMPASS_ORIENT', 0),
    i8('COMPASS_MOTCT', 0),
    f('COMPASS_OFS_X', 5),
    f('COMPASS_OFS_Y', 13),
    f('COMPASS_OFS_Z', -18),
    f('COMPASS_DIA_X', 1),
    f('COMPASS_DIA_Y', 1),
    f('COMPASS_DIA_Z', 1),
    i16('COMPASS_OFFS_MAX', 850),
    i8('BATT_MONITOR', 4),
    i32('BATT_CAPACITY', vehicle === 'plane' ? 10000 : 5200),
    i8('BATT_VOLT_PIN', 13),
    i8('BATT_CURR_PIN', 12),
    f('BATT_VOLT_MULT', 10.1),
    f('BATT_AMP_PERVLT', 17),
    f('BATT_AMP_OFFSET', 0),
    f('BATT_LOW_VOLT', 14.0),
    f('BATT_CRT_VOLT', 13.2),
    f('BATT_LOW_MAH', 0),
    f('BATT_CRT_MAH', 0),
    i8('BATT_FS_LOW_ACT', 2),
    i8('BATT_FS_CRT_ACT', 1),
    f('BATT_ARM_VOLT', 14.4),
    i32('BATT_ARM_MAH', 0),
    i8('BATT_FS_VOLTSRC', 0),
    f('BATT_LOW_TIMER', 10),
    i8('FENCE_ENABLE', 0),
    i8('FENCE_TYPE', 7),
    i8('FENCE_ACTION', 1),
    f('FENCE_ALT_MAX', 100),
    f('FENCE_RADIUS', 300),
    f('FENCE_MARGIN', 2),
    i8('FENCE_TOTAL', 0),
    i8('RALLY_TOTAL', 0),
    f('RALLY_LIMIT_KM', 0.3),
    i8('RALLY_INCL_HOME', 1),
    i8('RNGFND1_TYPE', vehicle === 'plane' ? 0 : 1),
    i8('RNGFND1_ORIENT', 25),
    i16('RNGFND1_MIN_CM', 20),
    i16('RNGFND1_MAX_CM', 4000),
    i8('RNGFND1_PIN', 15),
    f('RNGFND1_SCALING', 10),
    i8('RNGFND1_GNDCLEAR', 10),
    i8('TERRAIN_ENABLE', 1),
    i16('TERRAIN_SPACING', 100),
    i8('TERRAIN_OPTIONS', 0),
    i32('LOG_BITMASK', vehicle === 'plane' ? 65535 : 176126),
    i8('LOG_BACKEND_TYPE', 1),
    i16('LOG_FILE_BUFSIZE', 200),
    i8('LOG_DISARMED', 0),
    i8('LOG_REPLAY', 0),
    i8('LOG_FILE_DSRMROT', 0),
    i8('BRD_SAFETYENABLE', 0),
    i16('BRD_SAFETY_MASK', 0),
    i8('BRD_SER1_RTSCTS', 2),
    i8('BRD_SER2_RTSCTS', 2),
    i8('BRD_PWM_COUNT', 8),
    i8('BRD_BOOT_DELAY', 0),
    f('BRD_VBUS_MIN', 4.3),
    i8('BRD_RTC_TYPES', 1),
    i8('CAM_TRIGG_TYPE', 0),
    f('CAM_DURATION', 10),
    i16('CAM_SERVO_ON', 1300),
    i16('CAM_SERVO_OFF', 1100),
    f('CAM_TRIGG_DIST', 0),
    i8('MNT1_TYPE', 0),
    i8('RELAY_PIN', 13),
    i8('RELAY_DEFAULT', 0),
    i8('NTF_LED_TYPES', 199),
    i8('NTF_BUZZ_TYPES', 1),
    i8('NTF_LED_BRIGHT', 3),
    i32('STAT_BOOTCNT', 42),
    i32('STAT_FLTTIME', 18240),
    i32('STAT_RUNTIME', 96510),
    i8('STAT_RESET', 1),
    i8('SCHED_DEBUG', 0),
    i16('SCHED_LOOP_RATE', vehicle === 'plane' ? 300 : 400),
    i8('MIS_RESTART', 0),
    i16('MIS_OPTIONS', 0),
    i16('MIS_TOTAL', 0),
    i8('ADSB_TYPE', 0),
    i8('AVD_ENABLE', 0),
    i8('SIM_SPEEDUP', 1),
  );
  return list;
}

function copterSpecific() {
  const list = [
    i16('PILOT_THR_FILT', 0),
    i16('PILOT_TKOFF_ALT', 0),
    i16('PILOT_THR_BHV', 0),
    i16('PILOT_SPEED_UP', 250),
    i16('PILOT_SPEED_DN', 0),
    i16('PILOT_ACCEL_Z', 250),
    f('PILOT_Y_RATE', 202.5),
    i32('RTL_ALT', 1500),
    f('RTL_CONE_SLOPE', 3),
    i16('RTL_SPEED', 0),
    i16('RTL_ALT_FINAL', 0),
    i16('RTL_CLIMB_MIN', 0),
    i32('RTL_LOIT_TIME', 5000),
    i8('RTL_ALT_TYPE', 0),
    f('RNGFND_GAIN', 0.8),
    i8('SUPER_SIMPLE', 0),
    i8('WP_YAW_BEHAVIOR', 2),
    i16('LAND_SPEED', 50),
    i16('LAND_SPEED_HIGH', 0),
    i16('LAND_ALT_LOW', 1000),
    i8('LAND_REPOSITION', 1),
    i8('FS_THR_ENABLE', 1),
    i16('FS_THR_VALUE', 975),
    i16('THR_DZ', 100),
  ];
  const modes = [0, 2, 5, 6, 9, 0];
  for (let n = 1; n <= 6; n++) list.push(i8(`FLTMODE${n}`, modes[n - 1]));
  list.push(
    i8('FLTMODE_CH', 5),
    i8('INITIAL_MODE', 0),
    i8('SIMPLE', 0),
    i8('ESC_CALIBRATION', 0),
    i8('TUNE', 0),
    i8('FRAME_TYPE', 1),
    i8('FRAME_CLASS', 1),
    i8('DISARM_DELAY', 10),
    i16('ANGLE_MAX', 3000),
    i16('PHLD_BRAKE_RATE', 8),
    i16('PHLD_BRAKE_ANGLE', 3000),
    i8('FS_EKF_ACTION', 1),
    f('FS_EKF_THRESH', 0.8),
    i8('FS_CRASH_CHECK', 1),
    i16('RC_SPEED', 490),
    i8('FS_OPTIONS', 16),
    i8('FS_VIBE_ENABLE', 1),
    i32('AUTO_OPTIONS', 0),
    i32('GUID_OPTIONS', 0),
    f('GUID_TIMEOUT', 3),
    i16('ACRO_RP_RATE', 360),
    i16('ACRO_Y_RATE', 202),
    i8('ACRO_OPTIONS', 0),
    f('ACRO_THR_MID', 0),
  );
  for (const [ax, p] of [['RLL', 0.135], ['PIT', 0.135], ['YAW', 0.18]]) {
    list.push(
      f(`ATC_RAT_${ax}_P`, p),
      f(`ATC_RAT_${ax}_I`, ax === 'YAW' ? 0.018 : p),
      f(`ATC_RAT_${ax}_D`, ax === 'YAW' ? 0 : 0.0036),
      f(`ATC_RAT_${ax}_IMAX`, 0.5),
      f(`ATC_RAT_${ax}_FF`, 0),
      f(`ATC_RAT_${ax}_FLTT`, ax === 'YAW' ? 20 : 20),
      f(`ATC_RAT_${ax}_FLTD`, ax === 'YAW' ? 0 : 20),
      f(`ATC_RAT_${ax}_FLTE`, ax === 'YAW' ? 2.5 : 0),
      f(`ATC_ANG_${ax}_P`, 4.5),
    );
  }
  list.push(
    f('ATC_ACCEL_R_MAX', 110000),
    f('ATC_ACCEL_P_MAX', 110000),
    f('ATC_ACCEL_Y_MAX', 27000),
    f('ATC_SLEW_YAW', 6000),
    f('ATC_THR_MIX_MIN', 0.1),
    f('ATC_THR_MIX_MAX', 0.5),
    f('ATC_THR_MIX_MAN', 0.1),
    f('ATC_INPUT_TC', 0.15),
    i8('ATC_RATE_FF_ENAB', 1),
    i8('ATC_ANGLE_BOOST', 1),
    f('PSC_POSZ_P', 1),
    f('PSC_VELZ_P', 5),
    f('PSC_VELZ_I', 0),
    f('PSC_ACCZ_P', 0.5),
    f('PSC_ACCZ_I', 1),
    f('PSC_ACCZ_D', 0),
    f('PSC_ACCZ_IMAX', 800),
    f('PSC_POSXY_P', 1),
    f('PSC_VELXY_P', 2),
    f('PSC_VELXY_I', 1),
    f('PSC_VELXY_D', 0.5),
    f('PSC_VELXY_IMAX', 1000),
    f('PSC_ANGLE_MAX', 0),
    f('WPNAV_SPEED', 1000),
    f('WPNAV_RADIUS', 200),
    f('WPNAV_SPEED_UP', 250),
    f('WPNAV_SPEED_DN', 150),
    f('WPNAV_ACCEL', 250),
    f('WPNAV_ACCEL_Z', 100),
    i8('WPNAV_RFND_USE', 1),
    f('WPNAV_JERK', 1),
    f('LOIT_SPEED', 1250),
    f('LOIT_ACC_MAX', 500),
    f('LOIT_BRK_ACCEL', 250),
    f('LOIT_BRK_JERK', 500),
    f('LOIT_BRK_DELAY', 1),
    f('LOIT_ANG_MAX', 0),
    f('CIRCLE_RADIUS', 1000),
    f('CIRCLE_RATE', 20),
    i16('CIRCLE_OPTIONS', 1),
    f('MOT_SPIN_ARM', 0.1),
    f('MOT_SPIN_MIN', 0.15),
    f('MOT_SPIN_MAX', 0.95),
    f('MOT_THST_EXPO', 0.65),
    f('MOT_THST_HOVER', 0.35),
    i8('MOT_PWM_TYPE', 0),
    i16('MOT_PWM_MIN', 1000),
    i16('MOT_PWM_MAX', 2000),
    f('MOT_BAT_VOLT_MAX', 16.8),
    f('MOT_BAT_VOLT_MIN', 13.2),
    i16('MOT_YAW_HEADROOM', 200),
    i8('MOT_HOVER_LEARN', 2),
    i8('MOT_SAFE_DISARM', 0),
    f('MOT_SPOOL_TIME', 0.5),
  );
  return list;
}

function planeSpecific() {
  const list = [
    i8('KFF_RDDRMIX', 50),
    i32('TRIM_ARSPD_CM', 1500),
    i8('ARSPD_FBW_MIN', 9),
    i8('ARSPD_FBW_MAX', 22),
    i8('ARSPD_TYPE', 0),
    i8('ARSPD_USE', 0),
    i16('WP_RADIUS', 90),
    i16('WP_MAX_RADIUS', 0),
    i16('WP_LOITER_RAD', 60),
    i32('ALT_HOLD_RTL', 10000),
    i8('RTL_AUTOLAND', 0),
    i16('RTL_RADIUS', 0),
    i8('THR_MIN', 0),
    i8('THR_MAX', 100),
    i8('TRIM_THROTTLE', 45),
    i8('THR_SLEWRATE', 100),
    i8('THR_FAILSAFE', 1),
    i16('THR_FS_VALUE', 950),
    f('TKOFF_ALT', 50),
    i8('TKOFF_THR_MAX', 0),
    f('TKOFF_THR_MINSPD', 0),
    f('TKOFF_THR_MINACC', 0),
    f('TKOFF_ROTATE_SPD', 0),
    i16('LIM_ROLL_CD', 4500),
    i16('LIM_PITCH_MAX', 2000),
    i16('LIM_PITCH_MIN', -2500),
    f('LAND_FLARE_ALT', 3),
    f('LAND_FLARE_SEC', 2),
    i8('LAND_DISARMDELAY', 20),
    f('LAND_PF_ALT', 10),
    i8('FLTMODE_CH', 8),
  ];
  const modes = [10, 11, 12, 5, 2, 0];
  for (let n = 1; n <= 6; n++) list.push(i8(`FLTMODE${n}`, modes[n - 1]));
  list.push(i8('INITIAL_MODE', 0), i8('Q_ENABLE', 0), i8('FS_SHORT_ACTN', 0), f('FS_SHORT_TIMEOUT', 1.5), i8('FS_LONG_ACTN', 0), f('FS_LONG_TIMEOUT', 5));
  for (const ax of ['RLL', 'PIT', 'YAW']) {
    list.push(f(`${ax}2SRV_TCONST`, 0.5), f(`${ax}2SRV_RMAX`, ax === 'YAW' ? 0 : 75));
  }
  for (const ax of ['RLL', 'PIT']) {
    list.push(f(`${ax}_RATE_P`, 0.08), f(`${ax}_RATE_I`, 0.15), f(`${ax}_RATE_D`, 0.003), f(`${ax}_RATE_FF`, 0.345), f(`${ax}_RATE_IMAX`, 0.666));
  }
  list.push(
    f('TECS_CLMB_MAX', 5),
    f('TECS_SINK_MIN', 2),
    f('TECS_SINK_MAX', 5),
    f('TECS_TIME_CONST', 5),
    f('TECS_THR_DAMP', 0.5),
    f('TECS_INTEG_GAIN', 0.1),
    f('TECS_VERT_ACC', 7),
    f('TECS_HGT_OMEGA', 3),
    f('TECS_SPD_OMEGA', 2),
    f('TECS_RLL2THR', 10),
    f('TECS_SPDWEIGHT', 1),
    f('TECS_PTCH_DAMP', 0.3),
    i8('TECS_PITCH_MAX', 15),
    i8('TECS_PITCH_MIN', 0),
    f('TECS_LAND_ARSPD', -1),
    f('NAVL1_PERIOD', 17),
    f('NAVL1_DAMPING', 0.75),
    f('STAB_PITCH_DOWN', 2),
    f('GLIDE_SLOPE_MIN', 15),
    i8('STICK_MIXING', 1),
    i8('AUTO_FBW_STEER', 0),
  );
  return list;
}

function px4List() {
  const list = [
    i32('SYS_AUTOSTART', 4001),
    i32('SYS_AUTOCONFIG', 0),
    i32('SYS_PARAM_VER', 1),
    i32('SYS_HAS_GPS', 1),
    i32('SYS_HAS_MAG', 1),
    i32('SYS_HAS_BARO', 1),
    i32('MAV_SYS_ID', 1),
    i32('MAV_COMP_ID', 1),
    i32('MAV_TYPE', 2),
    i32('MAV_0_CONFIG', 101),
    i32('MAV_0_MODE', 0),
    f('MAV_0_RATE', 1200),
    i32('MAV_1_CONFIG', 0),
    i32('MAV_PROTO_VER', 0),
    i32('RC_MAP_ROLL', 0),
    i32('RC_MAP_PITCH', 0),
    i32('RC_MAP_THROTTLE', 0),
    i32('RC_MAP_YAW', 0),
    i32('RC_MAP_FLTMODE', 0),
    i32('RC_MAP_KILL_SW', 0),
    i32('RC_MAP_ARM_SW', 0),
    i32('RC_CHAN_CNT', 0),
    f('RC_FAILS_THR', 0),
    f('COM_RC_LOSS_T', 0.5),
    i32('COM_RC_IN_MODE', 3),
    f('COM_DISARM_LAND', 2),
    f('COM_DISARM_PRFLT', 10),
    i32('COM_ARM_WO_GPS', 1),
    i32('COM_ARM_MIS_REQ', 0),
    f('COM_ARM_EKF_POS', 0.5),
    f('COM_ARM_EKF_VEL', 0.5),
    f('COM_ARM_IMU_ACC', 0.7),
    i32('COM_ARM_CHK_ESCS', 0),
    i32('COM_OBL_RC_ACT', 0),
    f('COM_OF_LOSS_T', 1),
    i32('COM_LOW_BAT_ACT', 0),
    f('COM_DL_LOSS_T', 10),
    i32('COM_FLTMODE1', -1),
    i32('COM_FLTMODE2', -1),
    i32('COM_FLTMODE3', -1),
    f('COM_POS_FS_EPH', 5),
    f('MIS_TAKEOFF_ALT', 2.5),
    f('MIS_DIST_1WP', 900),
    f('MIS_YAW_TMT', -1),
    f('NAV_ACC_RAD', 2),
    f('NAV_LOITER_RAD', 80),
    i32('NAV_DLL_ACT', 0),
    i32('NAV_RCL_ACT', 2),
    f('RTL_RETURN_ALT', 30),
    f('RTL_DESCEND_ALT', 10),
    f('RTL_LAND_DELAY', 0),
    f('RTL_MIN_DIST', 10),
    f('MPC_XY_VEL_MAX', 12),
    f('MPC_XY_CRUISE', 5),
    f('MPC_Z_VEL_MAX_UP', 3),
    f('MPC_Z_VEL_MAX_DN', 1.5),
    f('MPC_TKO_SPEED', 1.5),
    f('MPC_LAND_SPEED', 0.7),
    f('MPC_ACC_HOR', 3),
    f('MPC_ACC_UP_MAX', 4),
    f('MPC_ACC_DOWN_MAX', 3),
    f('MPC_THR_HOVER', 0.5),
    f('MPC_THR_MIN', 0.12),
    f('MPC_THR_MAX', 1),
    f('MPC_TILTMAX_AIR', 45),
    f('MPC_MAN_TILT_MAX', 35),
    f('MPC_XY_P', 0.95),
    f('MPC_Z_P', 1),
    f('MPC_XY_VEL_P_ACC', 1.8),
    f('MPC_Z_VEL_P_ACC', 4),
    f('MPC_HOLD_DZ', 0.1),
    f('MC_ROLL_P', 6.5),
    f('MC_PITCH_P', 6.5),
    f('MC_YAW_P', 2.8),
    f('MC_ROLLRATE_P', 0.15),
    f('MC_ROLLRATE_I', 0.2),
    f('MC_ROLLRATE_D', 0.003),
    f('MC_PITCHRATE_P', 0.15),
    f('MC_PITCHRATE_I', 0.2),
    f('MC_PITCHRATE_D', 0.003),
    f('MC_YAWRATE_P', 0.2),
    f('MC_YAWRATE_I', 0.1),
    f('MC_YAWRATE_MAX', 200),
    f('MC_ROLLRATE_MAX', 220),
    f('MC_PITCHRATE_MAX', 220),
    i32('BAT1_SOURCE', 0),
    i32('BAT1_N_CELLS', 4),
    f('BAT1_V_CHARGED', 4.05),
    f('BAT1_V_EMPTY', 3.6),
    f('BAT1_CAPACITY', 5000),
    f('BAT_LOW_THR', 0.15),
    f('BAT_CRIT_THR', 0.07),
    f('BAT_EMERGEN_THR', 0.05),
    i32('EKF2_EN', 1),
    i32('EKF2_GPS_CTRL', 7),
    i32('EKF2_HGT_REF', 1),
    f('EKF2_GPS_P_NOISE', 0.5),
    f('EKF2_GPS_V_NOISE', 0.3),
    f('EKF2_BARO_NOISE', 3.5),
    f('EKF2_MAG_NOISE', 0.05),
    i32('EKF2_MAG_TYPE', 0),
    i32('EKF2_RNG_CTRL', 1),
    i32('GPS_1_CONFIG', 201),
    i32('GPS_1_PROTOCOL', 1),
    i32('GPS_1_GNSS', 0),
    i32('CAL_ACC0_ID', 1310988),
    i32('CAL_GYRO0_ID', 1310988),
    i32('CAL_MAG0_ID', 197388),
    i32('CAL_BARO0_ID', 6620172),
    f('CAL_ACC0_XOFF', 0.002),
    f('CAL_ACC0_YOFF', -0.001),
    f('CAL_ACC0_ZOFF', 0.004),
    f('CAL_GYRO0_XOFF', 0.0008),
    f('CAL_GYRO0_YOFF', -0.0004),
    f('CAL_GYRO0_ZOFF', 0.0002),
    f('CAL_MAG0_XOFF', 0.02),
    f('CAL_MAG0_YOFF', -0.05),
    f('CAL_MAG0_ZOFF', 0.11),
    i32('SENS_BOARD_ROT', 0),
    i32('SENS_EN_SF1XX', 0),
    f('GF_MAX_HOR_DIST', 0),
    f('GF_MAX_VER_DIST', 0),
    i32('GF_ACTION', 2),
    i32('CA_AIRFRAME', 0),
    i32('CA_ROTOR_COUNT', 4),
    i32('SDLOG_MODE', 0),
    i32('SDLOG_PROFILE', 1),
    i32('CBRK_SUPPLY_CHK', 0),
    i32('CBRK_IO_SAFETY', 22027),
    i32('CBRK_USB_CHK', 197848),
  ];
  for (let n = 1; n <= 16; n++) {
    list.push(f(`RC${n}_MIN`, 1000), f(`RC${n}_TRIM`, n === 3 ? 1000 : 1500), f(`RC${n}_MAX`, 2000), f(`RC${n}_REV`, 1), f(`RC${n}_DZ`, 10));
  }
  for (let n = 1; n <= 8; n++) {
    list.push(i32(`PWM_MAIN_FUNC${n}`, n <= 4 ? 100 + n : 0), i32(`PWM_MAIN_MIN${n}`, 1000), i32(`PWM_MAIN_MAX${n}`, 2000), i32(`PWM_MAIN_DIS${n}`, 900));
  }
  return list;
}

function buildParameterList(personality, px4) {
  if (px4) return px4List();
  const specific = personality === 'plane' ? planeSpecific() : copterSpecific();
  const common = ardupilotCommon(personality);
  // The autopilot keeps its vehicle-wide parameters first.
  return [...common.slice(0, 4), ...specific, ...common.slice(4)];
}

// The store: index order, lookup by name, typed writes.
class ParameterStore {
  constructor(personality, px4) {
    this.entries = buildParameterList(personality, px4).map(([name, value, type], index) => ({ name, value, type, index }));
    this.byName = new Map(this.entries.map((e) => [e.name, e]));
    if (this.byName.size !== this.entries.length) throw new Error('duplicate parameter name');
    // Values changed without being saved (name -> the saved value): a reboot restores them.
    this.unsaved = new Map();
  }

  get count() {
    return this.entries.length;
  }

  get(name) {
    const entry = this.byName.get(name);
    return entry ? entry.value : undefined;
  }

  entry(name) {
    return this.byName.get(name);
  }

  at(index) {
    return this.entries[index];
  }

  isReadOnly(name) {
    return READ_ONLY.has(name);
  }

  // Stores a value in the parameter's own type (integers rounded and clamped);
  // returns the stored value.
  set(name, value) {
    this.unsaved.delete(name);
    return this.store(name, value);
  }

  // As set, but only until the next reboot (ArduPilot's stream requests change SRn_ this way).
  setUnsaved(name, value) {
    const entry = this.byName.get(name);
    if (!entry) return undefined;
    if (!this.unsaved.has(name)) this.unsaved.set(name, entry.value);
    return this.store(name, value);
  }

  forgetUnsaved() {
    for (const [name, saved] of this.unsaved) this.byName.get(name).value = saved;
    this.unsaved.clear();
  }

  store(name, value) {
    const entry = this.byName.get(name);
    if (!entry) return undefined;
    let stored = Math.fround(value);
    const range = TYPE_RANGE[entry.type];
    if (range) stored = Math.min(range[1], Math.max(range[0], Math.round(value)));
    entry.value = stored;
    return stored;
  }
}

// Integers travel byte-wise inside the float on PX4.
function floatBitsOfInt(value) {
  const b = Buffer.alloc(4);
  b.writeInt32LE(value | 0);
  return b.readFloatLE(0);
}

function intOfFloatBits(value) {
  const b = Buffer.alloc(4);
  b.writeFloatLE(value);
  return b.readInt32LE(0);
}

module.exports = { ParameterStore, MAV_PARAM_TYPE: { INT8, INT16, INT32, REAL32 }, floatBitsOfInt, intOfFloatBits };
