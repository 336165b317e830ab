'use strict';
// The station panel: the units list, the selected vehicle's state and notices, redrawn every
// 250 ms with the map and the Logs panel, and the command buttons.

const LINK_STALE_MS = 15000;

function yesNo(value) {
  if (value === true) return 'yes';
  if (value === false) return 'no';
  return '-';
}

function renderUnits(list) {
  list.replaceChildren(...[...units.values()].map((u) => {
    const li = document.createElement('li');
    li.textContent = `${u.state.UD || u.id} (${u.id})`;
    li.className = u.id === selected ? 'selected' : '';
    li.addEventListener('click', () => {
      selected = u.id;
      view = null;
    });
    return li;
  }));
}

let unitsShown = '';

function render() {
  const list = $('units');
  // Rebuilt only on a change, so that a click on the list is never lost to a redraw.
  const shown = JSON.stringify([selected, ...[...units.values()].map((u) => [u.id, u.state.UD])]);
  if (shown !== unitsShown) renderUnits(list);
  unitsShown = shown;
  const u = units.get(selected);
  if (!u) {
    drawMap(null);
    return;
  }
  const s = u.state;
  const live = Date.now() - u.heard < LINK_STALE_MS;
  $('v-name').textContent = s.UD || u.id;
  $('v-link').textContent = `${live ? 'online' : 'lost'}, autopilot ${s.TP === 4 ? 'connected' : s.FI ? 'no heartbeat' : 'none'}`;
  $('v-type').textContent = VEHICLE_TYPES.get(s.VT) || (s.VT === undefined ? '-' : String(s.VT));
  $('v-mode').textContent = MODE_NAMES.get(s.FM) || (s.FM === undefined ? '-' : String(s.FM));
  $('v-armed').textContent = s.FI ? yesNo(s.AR === true) : '-';
  $('v-flying').textContent = s.FI ? yesNo(s.FL === true) : '-';
  $('v-position').textContent = u.position ? `${u.position.lat.toFixed(7)}, ${u.position.lon.toFixed(7)}` : '-';
  $('v-alt').textContent = u.position ? u.position.relAlt.toFixed(1) : '-';
  $('v-speed').textContent = u.hud ? u.hud.groundspeed.toFixed(1) : '-';
  $('v-battery').textContent = u.battery ? `${u.battery.remaining} %${u.battery.voltage ? ` ${u.battery.voltage.toFixed(2)} V` : ''}` : '-';
  $('notices').replaceChildren(...u.notices.slice(0, NOTICES_SHOWN).map((t) => {
    const li = document.createElement('li');
    li.textContent = t;
    return li;
  }));
  drawMap(u);
  renderLogs(u);
}

function altitudeField() {
  const value = Number($('takeoff-alt').value);
  return Number.isFinite(value) && value > 0 ? value : null;
}

function bindCommands() {
  $('arm').addEventListener('click', () => send(1030, { A: true }));
  $('disarm').addEventListener('click', () => send(1030, { A: false }));
  $('land').addEventListener('click', () => send(1032, {}));
  $('rtl').addEventListener('click', () => send(1010, { F: MODE_RTL }));
  $('takeoff').addEventListener('click', () => {
    const alt = altitudeField();
    if (alt !== null) send(1031, { a: Number.isInteger(alt) ? alt : new Float(alt) });
  });
  $('set-mode').addEventListener('click', () => send(1010, { F: Number($('mode').value) }));
  $('download').addEventListener('click', () => send(REMOTE_EXECUTE, { C: CMD_RELOAD_MISSION }));
  $('upload').addEventListener('click', () => {
    const file = $('plan').files[0];
    if (!file) return;
    file.text().then((text) => {
      const u = units.get(selected);
      if (send(1046, { a: text }) && u) notice(u, `mission ${file.name} sent`);
    });
  });
  $('map').addEventListener('click', (event) => {
    if (!$('guided').checked || !view) return;
    const rect = event.target.getBoundingClientRect();
    const canvas = $('map');
    const x = ((event.clientX - rect.left) * canvas.width) / rect.width;
    const y = ((event.clientY - rect.top) * canvas.height) / rect.height;
    const p = view.toLatLon(x, y);
    const alt = altitudeField();
    const ms = { a: new Float(p.lat), g: new Float(p.lon) };
    if (alt !== null) ms.l = Number.isInteger(alt) ? alt : new Float(alt);
    send(1033, ms);
  });
  $('mode').replaceChildren(...MODES.map(([value, name]) => {
    const option = document.createElement('option');
    option.value = String(value);
    option.textContent = name;
    return option;
  }));
  $('mode').value = '9';
}
