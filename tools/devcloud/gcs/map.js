'use strict';
// The map: a flat projection around the selected unit that fits its track, mission, fences and
// guided target, drawn on the canvas.

const EARTH_RADIUS_M = 6371000;

// Fence vertices "0", "1", ... as {lat, lon}.
function fenceVertices(fence) {
  const points = [];
  for (let i = 0; fence[String(i)] && typeof fence[String(i)] === 'object'; i += 1) {
    const v = fence[String(i)];
    if (typeof v.a === 'number' && typeof v.g === 'number') points.push({ lat: v.a, lon: v.g });
  }
  return points;
}

function missionPoints(u) {
  return [...u.mission.values()]
    .sort((a, b) => a.s - b.s)
    .filter((item) => typeof item.a === 'number' && typeof item.g === 'number' && (item.a !== 0 || item.g !== 0))
    .map((item) => ({ lat: item.a, lon: item.g, seq: item.s }));
}

// A local flat projection around a centre, metres per pixel chosen so that everything fits.
function makeView(u, canvas) {
  const points = [...u.track, ...missionPoints(u)];
  for (const fence of u.fences.values()) points.push(...fenceVertices(fence));
  if (u.position && (u.position.lat !== 0 || u.position.lon !== 0)) points.push(u.position);
  if (u.target) points.push(u.target);
  if (points.length === 0) return null;
  const lats = points.map((p) => p.lat);
  const lons = points.map((p) => p.lon);
  const centre = { lat: (Math.min(...lats) + Math.max(...lats)) / 2, lon: (Math.min(...lons) + Math.max(...lons)) / 2 };
  const k = (Math.PI / 180) * EARTH_RADIUS_M;
  const cos = Math.cos((centre.lat * Math.PI) / 180);
  let span = 200;
  for (const fence of u.fences.values()) if (fence.t === 3 && typeof fence.r === 'number') span = Math.max(span, fence.r * 2.4);
  for (const p of points) {
    span = Math.max(span, Math.abs(p.lat - centre.lat) * k * 2.4, Math.abs(p.lon - centre.lon) * k * cos * 2.4);
  }
  const scale = Math.min(canvas.width, canvas.height) / span;
  return {
    centre,
    scale,
    toXY: (p) => ({
      x: canvas.width / 2 + (p.lon - centre.lon) * k * cos * scale,
      y: canvas.height / 2 - (p.lat - centre.lat) * k * scale,
    }),
    toLatLon: (x, y) => ({
      lat: centre.lat - (y - canvas.height / 2) / scale / k,
      lon: centre.lon + (x - canvas.width / 2) / scale / k / cos,
    }),
  };
}

function viewCovers(v, u, canvas) {
  if (!v) return false;
  const margin = 20;
  const inside = (p) => {
    const xy = v.toXY(p);
    return xy.x > margin && xy.y > margin && xy.x < canvas.width - margin && xy.y < canvas.height - margin;
  };
  const fences = [...u.fences.values()].flatMap(fenceVertices);
  return [...u.track.slice(-1), ...missionPoints(u), ...fences].every(inside);
}

function drawMap(u) {
  const canvas = $('map');
  const ctx = canvas.getContext('2d');
  ctx.clearRect(0, 0, canvas.width, canvas.height);
  if (!u) return;
  if (!viewCovers(view, u, canvas)) view = makeView(u, canvas);
  if (!view) {
    $('map-info').textContent = 'no position yet';
    return;
  }
  const v = view;
  drawGrid(ctx, canvas, v);
  for (const fence of u.fences.values()) drawFence(ctx, v, fence);
  const mission = missionPoints(u);
  ctx.strokeStyle = '#d08000';
  ctx.fillStyle = '#d08000';
  ctx.setLineDash([6, 4]);
  polyline(ctx, mission.map(v.toXY));
  ctx.setLineDash([]);
  ctx.font = '11px sans-serif';
  for (const p of mission) {
    const xy = v.toXY(p);
    ctx.beginPath();
    ctx.arc(xy.x, xy.y, 4, 0, 2 * Math.PI);
    ctx.fill();
    ctx.fillText(String(p.seq), xy.x + 6, xy.y - 6);
  }
  ctx.strokeStyle = '#2060d0';
  ctx.lineWidth = 2;
  polyline(ctx, u.track.map(v.toXY));
  ctx.lineWidth = 1;
  if (u.target) {
    const t = v.toXY(u.target);
    ctx.strokeStyle = '#a020a0';
    ctx.beginPath();
    ctx.arc(t.x, t.y, 7, 0, 2 * Math.PI);
    ctx.stroke();
  }
  if (u.position) drawVehicle(ctx, v.toXY(u.position), u.position.heading);
  $('map-info').textContent = `centre ${v.centre.lat.toFixed(6)}, ${v.centre.lon.toFixed(6)}; ${(1 / v.scale).toFixed(2)} m per pixel`;
}

function polyline(ctx, xys) {
  if (xys.length < 2) return;
  ctx.beginPath();
  ctx.moveTo(xys[0].x, xys[0].y);
  for (const p of xys.slice(1)) ctx.lineTo(p.x, p.y);
  ctx.stroke();
}

function drawGrid(ctx, canvas, v) {
  const metres = [10, 20, 50, 100, 200, 500, 1000, 2000, 5000, 10000].find((m) => m * v.scale >= 60) || 10000;
  const step = metres * v.scale;
  ctx.strokeStyle = '#e6e6e6';
  for (let x = (canvas.width / 2) % step; x < canvas.width; x += step) polyline(ctx, [{ x, y: 0 }, { x, y: canvas.height }]);
  for (let y = (canvas.height / 2) % step; y < canvas.height; y += step) polyline(ctx, [{ x: 0, y }, { x: canvas.width, y }]);
  ctx.strokeStyle = '#333';
  ctx.fillStyle = '#333';
  polyline(ctx, [{ x: 10, y: canvas.height - 12 }, { x: 10 + step, y: canvas.height - 12 }]);
  ctx.fillText(`${metres} m`, 12, canvas.height - 16);
}

function drawFence(ctx, v, fence) {
  const vertices = fenceVertices(fence);
  ctx.strokeStyle = fence.hit ? '#d02020' : '#20a040';
  ctx.fillStyle = fence.o === 1 ? 'rgba(208, 32, 32, 0.12)' : 'rgba(32, 160, 64, 0.08)';
  ctx.lineWidth = 2;
  if (fence.t === 3 && vertices.length > 0 && typeof fence.r === 'number') {
    const c = v.toXY(vertices[0]);
    ctx.beginPath();
    ctx.arc(c.x, c.y, fence.r * v.scale, 0, 2 * Math.PI);
    ctx.fill();
    ctx.stroke();
  } else if (fence.t === 2 && vertices.length > 2) {
    const xys = vertices.map(v.toXY);
    ctx.beginPath();
    ctx.moveTo(xys[0].x, xys[0].y);
    for (const p of xys.slice(1)) ctx.lineTo(p.x, p.y);
    ctx.closePath();
    ctx.fill();
    ctx.stroke();
  } else if (fence.t === 1 && vertices.length > 1) {
    ctx.save();
    ctx.globalAlpha = 0.25;
    ctx.lineWidth = Math.max(2, (typeof fence.r === 'number' ? fence.r : 1) * 2 * v.scale);
    ctx.lineCap = 'round';
    ctx.lineJoin = 'round';
    polyline(ctx, vertices.map(v.toXY));
    ctx.restore();
  }
  ctx.lineWidth = 1;
  if (vertices.length > 0) {
    const at = v.toXY(vertices[0]);
    ctx.fillStyle = '#206030';
    ctx.fillText(fence.n, at.x + 8, at.y + 14);
  }
}

function drawVehicle(ctx, xy, headingDeg) {
  const a = ((headingDeg || 0) * Math.PI) / 180;
  ctx.save();
  ctx.translate(xy.x, xy.y);
  ctx.rotate(a);
  ctx.fillStyle = '#1030a0';
  ctx.beginPath();
  ctx.moveTo(0, -12);
  ctx.lineTo(8, 9);
  ctx.lineTo(0, 4);
  ctx.lineTo(-8, 9);
  ctx.closePath();
  ctx.fill();
  ctx.restore();
}
