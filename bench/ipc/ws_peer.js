// The outside side of the IPC benchmark, on npm's `ws`:
//   node ws_peer.js echo                  a ws echo server on loopback; sends its port to its parent
//   node ws_peer.js compare PORT TOKEN    drives the bridge at PORT (/ipc, bearer TOKEN) and a ws
//                                         echo server (a child process) with the same ws client,
//                                         one invoke frame at a time, five rounds of 0.5 s each;
//                                         prints "ws-echo: X/s, ours: Y/s" (medians)
'use strict';
const { fork } = require('child_process');
const WebSocket = require('ws');

if (process.argv[2] === 'echo') {
  const server = new WebSocket.Server({ host: '127.0.0.1', port: 0 }, () => process.send(server.address().port));
  server.on('connection', (ws) => ws.on('message', (data, isBinary) => ws.send(data, { binary: isBinary })));
  process.on('disconnect', () => process.exit(0));
  return;
}

function connect(url, token) {
  return new Promise((resolve, reject) => {
    const ws = new WebSocket(url, token ? { headers: { Authorization: 'Bearer ' + token } } : {});
    ws.on('open', () => resolve(ws));
    ws.on('error', reject);
  });
}

// Round trips per second over `ms` milliseconds: one frame out, the frame with its id back.
function drive(ws, ms) {
  return new Promise((resolve) => {
    let id = 0, count = 0;
    const end = process.hrtime.bigint() + BigInt(ms) * 1000000n;
    const start = process.hrtime.bigint();
    const send = () => ws.send(JSON.stringify({ t: 'invoke', id: ++id, cmd: 'bench_ping', args: {} }));
    const onMessage = (data) => {
      if (JSON.parse(data).id !== id) return;
      ++count;
      const now = process.hrtime.bigint();
      if (now < end) return send();
      ws.off('message', onMessage);
      resolve(count / (Number(now - start) / 1e9));
    };
    ws.on('message', onMessage);
    send();
  });
}

const median = (xs) => xs.slice().sort((a, b) => a - b)[Math.floor(xs.length / 2)];

(async () => {
  const [port, token] = process.argv.slice(3);
  const child = fork(__filename, ['echo']);
  const echoPort = await new Promise((resolve) => child.once('message', resolve));
  const echo = await connect(`ws://127.0.0.1:${echoPort}/`);
  const ours = await connect(`ws://127.0.0.1:${port}/ipc?window=main`, token);
  const a = [], b = [];
  for (let round = 0; round < 5; ++round) {
    a.push(await drive(echo, 500));
    b.push(await drive(ours, 500));
  }
  console.log(`ws-echo: ${median(a).toFixed(0)}/s, ours: ${median(b).toFixed(0)}/s`);
  echo.close();
  ours.close();
  child.disconnect();
  child.kill();
})().catch((e) => {
  console.error(String(e));
  process.exit(1);
});
