'use strict';
// The figures of one run, and its table and CSV.

const quantile = (values, q) => {
  if (values.length === 0) return null;
  const sorted = [...values].sort((a, b) => a - b);
  return sorted[Math.min(sorted.length - 1, Math.floor(q * sorted.length))];
};
const mean = (values) => (values.length ? values.reduce((a, b) => a + b, 0) / values.length : null);
const max = (values) => (values.length ? Math.max(...values) : null);
const sum = (values) => values.reduce((a, b) => a + b, 0);

// CPU seconds per minute and the last resident size of a sample series within [from, to].
function usage(samples, from, to) {
  const inside = samples.filter((s) => s.t >= from && s.t <= to);
  if (inside.length < 2) return null;
  const first = inside[0];
  const last = inside[inside.length - 1];
  const minutes = (last.t - first.t) / 60000;
  return {
    cpuPerMin: minutes > 0 ? (last.cpu - first.cpu) / minutes : null,
    rssMb: last.rssKb / 1024,
    threadGrowth: last.threads - first.threads,
    fdGrowth: last.fds - first.fds,
    rssGrowthMb: (last.rssKb - first.rssKb) / 1024,
  };
}

// Link restarts of one unit: every registration after the first, with what came before it.
function restarts(events) {
  const out = [];
  let seen = false;
  let cause = null;
  for (const e of events) {
    if (e.kind === 'registered') {
      if (seen) out.push({ t: e.t, cause: cause || 'unknown' });
      seen = true;
      cause = null;
    } else if (!cause && seen) {
      cause = e.kind;
    }
  }
  return out;
}

function typeRates(maps, units, minutes) {
  const total = {};
  for (const m of maps) for (const [k, v] of Object.entries(m)) total[k] = (total[k] || 0) + v;
  return Object.fromEntries(Object.entries(total).sort((a, b) => b[1] - a[1]).map(([k, v]) => [k, Number((v / units / minutes).toFixed(1))]));
}

function messagesPerSecond(series, fromS, toS) {
  if (!series || toS <= fromS) return null;
  let n = 0;
  for (let s = Math.max(0, Math.floor(fromS)); s < toS && s < series.length; s += 1) n += series[s] || 0;
  return n / (toS - fromS);
}

// `run`: {options, profile, units (FieldUnit), driver results, cloud stats, times, rtt probe,
// checks}; returns {summary, rows}.
function summarise(run) {
  const { t0, end, steadyFrom, restores, cuts } = run.times;
  const byIndex = new Map(run.driver.units.map((u) => [u.index, u]));
  const cloudParty = new Map(run.cloud.parties.map((p) => [p.id, p]));
  const cloudStartS = (t) => (t - run.cloud.started) / 1000;
  const perUnit = run.units.map((unit) => {
    const d = byIndex.get(unit.index) || { commands: [], batches: [], checks: [], setup: {} };
    const counted = d.commands.filter((c) => !c.cut);
    const state = unit.simState();
    const boot = state ? state.bootTime : null;
    const steadyBatches = d.batches.filter(([t]) => t >= steadyFrom && t <= end);
    const ages = boot ? steadyBatches.filter(([, ms]) => ms >= 0).map(([t, ms]) => t - (boot + ms)) : [];
    // The part of the age spent between the cloud and the ground station.
    const lastLeg = steadyBatches.filter(([, , ft]) => ft > 0).map(([t, , ft]) => t - ft);
    // After each fault: when the unit registered again (0 when its link outlived the cut) and
    // when its telemetry reached the ground station again, in seconds after the restore.
    const recoveries = restores.map((r, k) => {
      const nextCut = k + 1 < cuts.length ? cuts[k + 1] : Infinity;
      const dropped = unit.events.some((e) => e.kind !== 'registered' && e.t >= cuts[k] && e.t < Math.min(nextCut, r + 10000));
      const reg = unit.events.find((e) => e.kind === 'registered' && e.t >= r && e.t < nextCut);
      const batch = d.batches.find(([t]) => t >= r && t < nextCut);
      return {
        registered: dropped ? (reg ? (reg.t - r) / 1000 : null) : 0,
        telemetry: batch ? (batch[0] - r) / 1000 : null,
      };
    });
    const party = cloudParty.get(unit.partyId);
    const mission = state ? state.mission : [];
    // The log download's bytes a second over the steady part of the run.
    const download = d.download
      ? {
          bytesPerS: sum(Object.entries(d.download.perSecond).filter(([second]) => second * 1000 >= steadyFrom && second * 1000 < end).map(([, bytes]) => bytes)) / ((end - steadyFrom) / 1000),
          whole: d.download.whole,
          shaFailures: d.download.shaFailures,
          asks: d.download.asks,
          notices: d.download.notices,
        }
      : null;
    return {
      index: unit.index,
      rtts: counted.filter((c) => c.rtt !== null).map((c) => c.rtt),
      rttsByKind: Object.fromEntries(['point', 'mode'].map((k) => [k, counted.filter((c) => c.what === k && c.rtt !== null).map((c) => c.rtt)])),
      lost: counted.filter((c) => c.rtt === null && c.notices === 0).length,
      noticed: counted.filter((c) => c.rtt === null && c.notices > 0).length,
      commands: counted.length,
      ages,
      lastLeg,
      batchesPerMin: steadyBatches.length / ((end - steadyFrom) / 60000),
      restarts: restarts(unit.events),
      loginFailures: unit.events.filter((e) => e.kind === 'login').length,
      recoveries,
      checks: d.checks,
      setup: d.setup,
      // zk_comm's resident size every 30 s: [seconds from the start, KiB].
      commRss: unit.samples.comm.filter((x, k) => k % 6 === 0).map((x) => [Math.round((x.t - t0) / 1000), x.rssKb]),
      relayDatagrams: d.relayDatagrams || 0,
      relayBack: d.relayBack || [],
      setupFailed: Object.entries(d.setup).filter(([, v]) => v === null).map(([k]) => k),
      usage: { comm: usage(unit.samples.comm, steadyFrom, end), fcb: usage(unit.samples.fcb, steadyFrom, end) },
      msgsStartup: party ? messagesPerSecond(party.fromParty, cloudStartS(t0), cloudStartS(t0) + 60) : null,
      msgsSteady: party ? messagesPerSecond(party.fromParty, cloudStartS(steadyFrom), cloudStartS(end)) : null,
      toUnitSteady: party ? messagesPerSecond(party.toParty, cloudStartS(steadyFrom), cloudStartS(end)) : null,
      localKept: unit.localBefore && unit.localAfter ? unit.localBefore.comm === unit.localAfter.comm && unit.localBefore.fcb === unit.localAfter.fcb : null,
      simLag: state && state.lag ? state.lag : null,
      autopilotMission: mission.length === 4 && mission.map((i) => i.command).join(',') === '16,22,16,20',
      exits: unit.exits,
      download,
      types: party ? party.types : {},
      toTypes: party ? party.toTypes || {} : {},
    };
  });
  const all = (key) => perUnit.flatMap((u) => u[key]);
  const rtts = all('rtts');
  const ages = all('ages');
  const minutes = (end - t0) / 60000;
  const restartList = perUnit.flatMap((u) => u.restarts);
  const causes = {};
  for (const r of restartList) causes[r.cause] = (causes[r.cause] || 0) + 1;
  const checks = perUnit.flatMap((u) => u.checks);
  const recov = perUnit.flatMap((u) => u.recoveries);
  const regTimes = recov.map((r) => r.registered).filter((v) => v !== null && v > 0);
  const telTimes = recov.map((r) => r.telemetry).filter((v) => v !== null);
  const program = (name, key) => mean(perUnit.map((u) => u.usage[name] && u.usage[name][key]).filter((v) => v !== null && v !== undefined));
  const growth = (name, key) => max(perUnit.map((u) => u.usage[name] && u.usage[name][key]).filter((v) => v !== null && v !== undefined));
  const cloudCpu = usage(run.cloudSamples, steadyFrom, end);
  const driverCpu = usage(run.driverSamples, steadyFrom, end);
  const summary = {
    profile: run.options.profile,
    ground: Boolean(run.options.ground),
    units: run.units.length,
    minutes: Number(minutes.toFixed(2)),
    linkRttP50Ms: run.probe ? run.probe.p50 : null,
    linkRttP95Ms: run.probe ? run.probe.p95 : null,
    commands: sum(perUnit.map((u) => u.commands)),
    cmdRttP50Ms: quantile(rtts, 0.5),
    cmdRttP95Ms: quantile(rtts, 0.95),
    cmdRttP99Ms: quantile(rtts, 0.99),
    cmdRttByKind: Object.fromEntries(['point', 'mode'].map((k) => {
      const v = perUnit.flatMap((u) => u.rttsByKind[k]);
      return [k, `${quantile(v, 0.5)}/${quantile(v, 0.99)}`];
    })),
    cmdLostSilently: sum(perUnit.map((u) => u.lost)),
    cmdLostWithNotice: sum(perUnit.map((u) => u.noticed)),
    telemetryAgeP50Ms: quantile(ages, 0.5),
    telemetryAgeP99Ms: quantile(ages, 0.99),
    cloudToStationP50Ms: quantile(all('lastLeg'), 0.5),
    cloudToStationP99Ms: quantile(all('lastLeg'), 0.99),
    batchesPerMinPerUnit: mean(perUnit.map((u) => u.batchesPerMin)),
    restartsPer10MinPerUnit: (restartList.length / perUnit.length) * (10 / minutes),
    restartCauses: causes,
    loginFailures: sum(perUnit.map((u) => u.loginFailures)),
    faults: restores.length,
    reRegisterS: { p50: quantile(regTimes, 0.5), max: max(regTimes), missing: recov.filter((r) => r.registered === null).length },
    linksOutlivedCut: `${recov.filter((r) => r.registered === 0).length} of ${recov.length}`,
    telemetryBackS: { p50: quantile(telTimes, 0.5), max: max(telTimes), missing: recov.length - telTimes.length },
    relayDatagramsPerMinPerUnit: mean(perUnit.map((u) => u.relayDatagrams)) / minutes,
    relayBackS: (() => {
      const back = perUnit.flatMap((u) => u.relayBack);
      const got = back.filter((v) => v !== null);
      return { p50: quantile(got, 0.5), max: max(got), missing: back.length - got.length };
    })(),
    missionsIntact: `${checks.filter((c) => c.missionIntact).length} of ${checks.length}`,
    fencesInForce: `${checks.filter((c) => c.fenceInForce).length} of ${checks.length}`,
    setupFailures: perUnit.filter((u) => u.setupFailed.length > 0).map((u) => `u${u.index}:${u.setupFailed.join('+')}`),
    localFilesKept: `${perUnit.filter((u) => u.localKept).length} of ${perUnit.length}`,
    autopilotMissionKept: `${perUnit.filter((u) => u.autopilotMission).length} of ${perUnit.length}`,
    commCpuSPerMin: program('comm', 'cpuPerMin'),
    commRssMb: program('comm', 'rssMb'),
    fcbCpuSPerMin: program('fcb', 'cpuPerMin'),
    fcbRssMb: program('fcb', 'rssMb'),
    commGrowth: { threads: growth('comm', 'threadGrowth'), fds: growth('comm', 'fdGrowth'), rssMb: growth('comm', 'rssGrowthMb') },
    fcbGrowth: { threads: growth('fcb', 'threadGrowth'), fds: growth('fcb', 'fdGrowth'), rssMb: growth('fcb', 'rssGrowthMb') },
    msgsPerUnitPerSStartup: mean(perUnit.map((u) => u.msgsStartup).filter((v) => v !== null)),
    msgsPerUnitPerSSteady: mean(perUnit.map((u) => u.msgsSteady).filter((v) => v !== null)),
    toUnitMsgsPerSSteady: mean(perUnit.map((u) => u.toUnitSteady).filter((v) => v !== null)),
    // Messages per unit per minute by type over the whole run, from and to the units.
    fromUnitTypesPerMin: typeRates(perUnit.map((u) => u.types), perUnit.length, minutes),
    toUnitTypesPerMin: typeRates(perUnit.map((u) => u.toTypes), perUnit.length, minutes),
    cloudCpuSPerMin: cloudCpu ? cloudCpu.cpuPerMin : null,
    // Event-loop lag of the bench's own node processes (ms): p99 and max; autopilots: worst unit.
    benchLag: {
      devcloud: run.cloud.lag ? `${run.cloud.lag.p99}/${run.cloud.lag.max}` : null,
      station: run.driver.lag ? `${run.driver.lag.p99}/${run.driver.lag.max}` : null,
      autopilots: `${max(perUnit.map((u) => u.simLag && u.simLag.p99).filter((v) => v !== null && v !== undefined))}/${max(perUnit.map((u) => u.simLag && u.simLag.max).filter((v) => v !== null && v !== undefined))}`,
    },
    driverCpuSPerMin: driverCpu ? driverCpu.cpuPerMin : null,
    // One TCP connection on unit 1's link, measured before the units started.
    linkCapacityMiBs: run.capacity ? run.capacity.bytesPerS / 1048576 : null,
    ...downloadSummary(perUnit, run.capacity),
    badExits: perUnit.filter((u) => u.exits && (u.exits.comm.code !== 0 || u.exits.fcb.code !== 0)).map((u) => `u${u.index}:${JSON.stringify(u.exits)}`),
  };
  return { summary, perUnit };
}

function downloadSummary(perUnit, capacity) {
  const downloads = perUnit.map((u) => u.download).filter(Boolean);
  if (downloads.length === 0) return { downloadMiBsPerUnit: null };
  const rate = mean(downloads.map((d) => d.bytesPerS));
  return {
    downloadMiBsPerUnit: rate / 1048576,
    downloadShareOfCapacity: capacity && capacity.bytesPerS > 0 ? rate / capacity.bytesPerS : null,
    downloadsWhole: sum(downloads.map((d) => d.whole)),
    downloadShaFailures: sum(downloads.map((d) => d.shaFailures)),
    downloadAsks: sum(downloads.map((d) => d.asks)),
    downloadNotices: sum(downloads.map((d) => d.notices)),
  };
}

const fmt = (v, digits = 1) => (v === null || v === undefined ? '-' : typeof v === 'number' ? v.toFixed(digits) : typeof v === 'object' ? JSON.stringify(v) : String(v));

function table(summary) {
  const s = summary;
  const rows = [
    ['link round trip p50 / p95 (ms)', `${fmt(s.linkRttP50Ms)} / ${fmt(s.linkRttP95Ms)}`],
    ['commands counted', fmt(s.commands, 0)],
    ['command round trip p50 / p95 / p99 (ms)', `${fmt(s.cmdRttP50Ms, 0)} / ${fmt(s.cmdRttP95Ms, 0)} / ${fmt(s.cmdRttP99Ms, 0)}`],
    ['  p50/p99 by kind (guided point -> 1037, mode -> 1004)', fmt(s.cmdRttByKind)],
    ['commands lost silently / with a notice', `${s.cmdLostSilently} / ${s.cmdLostWithNotice}`],
    ['telemetry age p50 / p99 (ms)', `${fmt(s.telemetryAgeP50Ms, 0)} / ${fmt(s.telemetryAgeP99Ms, 0)}`],
    ['  of it cloud -> ground station p50 / p99 (ms)', `${fmt(s.cloudToStationP50Ms, 0)} / ${fmt(s.cloudToStationP99Ms, 0)}`],
    ['telemetry batches per minute per unit', fmt(s.batchesPerMinPerUnit)],
    ['cloud-link restarts per 10 min per unit', fmt(s.restartsPer10MinPerUnit, 2)],
    ['restart causes', fmt(s.restartCauses)],
    ['failed logins', fmt(s.loginFailures, 0)],
    ['faults', fmt(s.faults, 0)],
    ['links that outlived a cut (unit x fault)', s.linksOutlivedCut],
    ['registered again after a fault p50 / max (s)', `${fmt(s.reRegisterS.p50)} / ${fmt(s.reRegisterS.max)}${s.reRegisterS.missing ? ` (${s.reRegisterS.missing} never)` : ''}`],
    ['telemetry again after a fault p50 / max (s)', `${fmt(s.telemetryBackS.p50)} / ${fmt(s.telemetryBackS.max)}${s.telemetryBackS.missing ? ` (${s.telemetryBackS.missing} never)` : ''}`],
    ['UDP relay datagrams per minute per unit', fmt(s.relayDatagramsPerMinPerUnit)],
    ['UDP relay again after a fault p50 / max (s)', `${fmt(s.relayBackS.p50)} / ${fmt(s.relayBackS.max)}${s.relayBackS.missing ? ` (${s.relayBackS.missing} never)` : ''}`],
    ['missions read back intact', s.missionsIntact],
    ['fences in force', s.fencesInForce],
    ['local files kept byte for byte', s.localFilesKept],
    ['mission kept on the autopilot', s.autopilotMissionKept],
    ['set-up steps that failed', s.setupFailures.length ? s.setupFailures.join(' ') : 'none'],
    ['zk_comm CPU s/min, RSS MB (per unit)', `${fmt(s.commCpuSPerMin, 3)}, ${fmt(s.commRssMb)}`],
    ['zk_mavlink CPU s/min, RSS MB (per unit)', `${fmt(s.fcbCpuSPerMin, 3)}, ${fmt(s.fcbRssMb)}`],
    ['growth zk_comm / zk_mavlink (threads, fds, MB)', `${fmt(s.commGrowth)} / ${fmt(s.fcbGrowth)}`],
    ['cloud messages per unit per s, first minute / steady', `${fmt(s.msgsPerUnitPerSStartup, 2)} / ${fmt(s.msgsPerUnitPerSSteady, 2)}`],
    ['messages to each unit per s, steady', fmt(s.toUnitMsgsPerSSteady, 2)],
    ['from each unit per min by type', fmt(s.fromUnitTypesPerMin)],
    ['to each unit per min by type', fmt(s.toUnitTypesPerMin)],
    ['devcloud CPU s/min, driver CPU s/min', `${fmt(s.cloudCpuSPerMin, 2)}, ${fmt(s.driverCpuSPerMin, 2)}`],
    ['event-loop lag p99/max ms of the bench (devcloud, station, autopilots)', fmt(s.benchLag)],
    ['unclean exits', s.badExits.length ? s.badExits.join(' ') : 'none'],
  ];
  if (s.linkCapacityMiBs !== null) rows.push(['one TCP connection on the link (MiB/s)', fmt(s.linkCapacityMiBs, 2)]);
  if (s.downloadMiBsPerUnit !== null) {
    rows.push(['log download per unit (MiB/s), share of that', `${fmt(s.downloadMiBsPerUnit, 3)}, ${fmt(s.downloadShareOfCapacity === null ? null : s.downloadShareOfCapacity * 100, 2)} %`]);
    rows.push(['downloads whole, SHA-256 failures, requests, notices', `${s.downloadsWhole}, ${s.downloadShaFailures}, ${s.downloadAsks}, ${s.downloadNotices}`]);
  }
  const width = Math.max(...rows.map((r) => r[0].length));
  return [`profile ${s.profile}, ${s.units} units, ${s.minutes} min${s.ground ? ', on the ground' : ''}`, ...rows.map(([k, v]) => `  ${k.padEnd(width)}  ${v}`)].join('\n');
}

function csv(summary) {
  const flat = {};
  for (const [k, v] of Object.entries(summary)) {
    if (v && typeof v === 'object' && !Array.isArray(v)) for (const [k2, v2] of Object.entries(v)) flat[`${k}.${k2}`] = v2;
    else flat[k] = Array.isArray(v) ? v.join(' ') : v;
  }
  const keys = Object.keys(flat);
  const cell = (v) => (v === null || v === undefined ? '' : /[",\n]/.test(String(v)) ? `"${String(v).replace(/"/g, '""')}"` : String(v));
  return `${keys.join(',')}\n${keys.map((k) => cell(flat[k])).join(',')}\n`;
}

// How the fleet figures grow with the number of units.
function fleetTable(summaries) {
  const keys = [
    ['units', 'units', 0],
    ['zk_comm CPU s/min', 'commCpuSPerMin', 3],
    ['zk_comm RSS MB', 'commRssMb', 1],
    ['zk_mavlink CPU s/min', 'fcbCpuSPerMin', 3],
    ['zk_mavlink RSS MB', 'fcbRssMb', 1],
    ['msgs/unit/s first min', 'msgsPerUnitPerSStartup', 2],
    ['msgs/unit/s steady', 'msgsPerUnitPerSSteady', 2],
    ['to unit msgs/s steady', 'toUnitMsgsPerSSteady', 2],
    ['devcloud CPU s/min', 'cloudCpuSPerMin', 2],
    ['cmd rtt p99 ms', 'cmdRttP99Ms', 0],
    ['telemetry age p99 ms', 'telemetryAgeP99Ms', 0],
    ['restarts/10 min/unit', 'restartsPer10MinPerUnit', 2],
  ];
  const head = keys.map((k) => k[0]);
  const lines = summaries.map((s) => keys.map(([, key, d]) => fmt(s[key], d)));
  const widths = head.map((h, i) => Math.max(h.length, ...lines.map((l) => l[i].length)));
  const row = (cells) => `| ${cells.map((c, i) => c.padEnd(widths[i])).join(' | ')} |`;
  return [row(head), row(widths.map((w) => '-'.repeat(w))), ...lines.map(row)].join('\n');
}

// What a smoke run must show: the bench worked end to end. Speed is for the full runs.
function smokeFaults(s) {
  const faults = [];
  const whole = (text) => {
    const [n, of] = text.split(' of ').map(Number);
    return of > 0 && n === of;
  };
  if (s.setupFailures.length) faults.push(`set-up failed: ${s.setupFailures.join(' ')}`);
  if (s.badExits.length) faults.push(`unclean exits: ${s.badExits.join(' ')}`);
  if (!(s.commands > 0 && s.batchesPerMinPerUnit > 0)) faults.push('no commands or no telemetry');
  if (!whole(s.missionsIntact)) faults.push(`missions intact ${s.missionsIntact}`);
  if (!whole(s.fencesInForce)) faults.push(`fences in force ${s.fencesInForce}`);
  if (!whole(s.localFilesKept) || !whole(s.autopilotMissionKept)) faults.push('kept state was lost');
  if (!(s.relayDatagramsPerMinPerUnit > 0)) faults.push('nothing came through the UDP relay');
  if (s.reRegisterS.missing || s.telemetryBackS.missing || s.relayBackS.missing) faults.push('a unit did not come back after the fault');
  return faults;
}

module.exports = { smokeFaults, summarise, table, csv, fleetTable, quantile, restarts };
