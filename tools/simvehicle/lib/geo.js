'use strict';
// Flat-earth geometry around the simulator's origin: local north/east metres
// to latitude/longitude and back, bearings and distances.

const METRES_PER_DEGREE = 111319.49;

function toRadians(deg) {
  return (deg * Math.PI) / 180;
}

function toDegrees(rad) {
  return (rad * 180) / Math.PI;
}

function wrap360(deg) {
  const r = deg % 360;
  return r < 0 ? r + 360 : r;
}

// Signed difference a - b in -180..180.
function angleDiff(a, b) {
  let d = wrap360(a - b);
  if (d > 180) d -= 360;
  return d;
}

class LocalFrame {
  constructor(origin) {
    this.origin = origin;
    this.lonScale = Math.cos(toRadians(origin.lat));
  }

  toGlobal(north, east) {
    return {
      lat: this.origin.lat + north / METRES_PER_DEGREE,
      lon: this.origin.lon + east / (METRES_PER_DEGREE * this.lonScale),
    };
  }

  toLocal(lat, lon) {
    return {
      north: (lat - this.origin.lat) * METRES_PER_DEGREE,
      east: (lon - this.origin.lon) * METRES_PER_DEGREE * this.lonScale,
    };
  }
}

function distance(a, b) {
  return Math.hypot(b.north - a.north, b.east - a.east);
}

function bearing(from, to) {
  return wrap360(toDegrees(Math.atan2(to.east - from.east, to.north - from.north)));
}

module.exports = { LocalFrame, distance, bearing, wrap360, angleDiff, toRadians, toDegrees };
