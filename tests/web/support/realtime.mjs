// Writes real-time records in the controller's exact text layout (CR LF lines, fixed
// indentation, values unescaped), so the page is tested on the text it will receive.
const CRLF = '\r\n';
const ORDER = [[1, 'BP'], [2, 'AUX'], [3, 'EM'], [0, 'BC'], [4, 'BCdwn'], [5, 'Supply'], [7, 'Spare2'], [8, 'Battery']];
export const VALVE_NAMES = ['BCC', 'BCE', ' B1', ' E3', ' E5', ' B2', ' E2', ' 4P', ' P1', ' P2', ' B3', ' E8', '  F', ' E7',
  'CBP', 'p16', 'p17', 'p18', 'p19', 'p20', ' DC', 'sp2'];

function element(members) {
  const lines = members.map(([k, v], i) => `      "${k}": ${v}${i < members.length - 1 ? ',' : ''}${CRLF}`);
  return `    {${CRLF}${lines.join('')}    }`;
}

function array(key, elements, last) {
  return `  "${key}": [${CRLF}${elements.join(',' + CRLF)}${CRLF}  ]${last ? '' : ','}${CRLF}`;
}

// pressures: hundredths of a psi by channel name (a value >= 0xF000 is a status code).
export function realtimeText({ seq = 1, pressures = {}, flow = 0, flowEnabled = true, batteryMv = 12650, openValves = [], counts = {}, disabled = [] } = {}) {
  const top = [
    ['serialnum', '"ZX100042"'], ['hwpartnum', '"600-1234-01"'], ['swpartnum', '"700-2345-01C"'], ['swrev', '"700-2345-01C"'],
    ['uid', '" "'], ['msgseqnum', seq], ['year', 2026], ['month', 12], ['day', 18], ['hour', 10], ['minute', 5], ['second', 7],
    ['msec', 250], ['calyear', 2026], ['calmonth', 11], ['calday', 2], ['calhour', 8], ['calminute', 0], ['calsecond', 0],
    ['dailytesthours', 20], ['dailytestminutes', 1], ['dailytestseconds', 2], ['uptimehours', 1], ['uptimeminutes', 2],
    ['uptimeseconds', 3],
  ];
  let out = '{ ' + CRLF;
  for (const [k, v] of top) out += `  "${k}": ${v},${CRLF}`;
  out += array('faults', [0, 1, 2, 3].map((i) => element([['id', i], ['icon', '""'], ['text', '""']])), false);
  const analogs = ORDER.map(([ch, name]) => {
    const hundredths = pressures[name] !== undefined ? pressures[name] : 0;
    const isBattery = name === 'Battery';
    const value = isBattery ? 61443 : hundredths;           // battery value slot: invalid-channel status
    const volts = isBattery ? batteryMv : 1000 + (hundredths % 3000);
    return element([['id', ch], ['name', `"${name}"`], ['units', `"${isBattery ? 'volts' : 'psi'}"`], ['enabled', disabled.includes(name) ? 'false' : 'true'],
      ['counts', counts[name] !== undefined ? counts[name] : 1234], ['volts', (volts / 1000).toFixed(3)],
      ['value', (Math.trunc(value / 10) / 10).toFixed(1)]]);
  });
  analogs.push(element([['id', 8], ['name', '"Flow"'], ['units', '"cim"'], ['enabled', flowEnabled ? 'true' : 'false'],
    ['counts', 800], ['volts', '0.977'], ['value', flow]]));
  out += array('analogs', analogs, false);
  out += array('valves', VALVE_NAMES.map((n, i) => element([['id', i], ['name', `"${n}"`], ['open', openValves.includes(i) ? 'true' : 'false']])), true);
  return out + '}';
}
