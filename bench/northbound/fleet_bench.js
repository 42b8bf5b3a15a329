"use strict";
// A fleet of velmord processes publishing JSON into a three-node NATS cluster (MQTT listeners,
// JetStream): N processes (BENCH_FLEET, default "5,10,20"), each with 1 000 tags (4 MQTT devices
// of 250 fed by one JSON message a second each from a local mosquitto) changing every second,
// for BENCH_SECONDS (default 10). Each process publishes to a different node (round-robin over
// the three); one consumer on node C counts every change and reports losses (changes made that
// never arrived) and duplicates. CPU per change: each process's CPU time (/proc/<pid>/stat) over
// the window, divided by its changes; it includes taking the values in from the source broker,
// so the first run is N=5 without a "Northbound" entry (the journal on, nothing published).
//
//   npm ci --prefix tests/northbound
//   VELMORD_BIN=<build>/service/velmord node bench/northbound/fleet_bench.js
const fs = require("node:fs");
const path = require("node:path");
const tests = path.join(__dirname, "..", "..", "tests", "northbound");
const env = require(path.join(tests, "lib", "env"));
const { startNatsCluster } = require(path.join(tests, "lib", "nats"));
const mqtt = require(require.resolve("mqtt", { paths: [tests] }));

const DEVICES = 4;
const PER_DEVICE = 250;
const SECONDS = Number(process.env.BENCH_SECONDS || 10);
const FLEET = (process.env.BENCH_FLEET || "5,10,20").split(",").map(Number);
const HZ = Number(require("node:child_process").execFileSync("getconf", ["CLK_TCK"], { encoding: "utf8" }));

function cpuSeconds(pid) {
    const f = fs.readFileSync(`/proc/${pid}/stat`, "utf8");
    const fields = f.slice(f.lastIndexOf(")") + 2).split(" ");
    return (Number(fields[11]) + Number(fields[12])) / HZ;
}

async function runFleet(n, cluster, src, source, publish = true) {
    const dir = env.tempDir(`velmord-fleet-${n}-`);
    const received = new Map();  // edge/tag -> Set of values
    let messages = 0, duplicates = 0;
    const C = cluster.nodes[2];
    const consumer = mqtt.connect(`mqtt://127.0.0.1:${C.mqtt}`, { protocolVersion: 4, clientId: `fleet-consumer-${n}`,
        reconnectPeriod: 200 });
    await new Promise((resolve) => consumer.once("connect", resolve));
    consumer.on("message", (topic, payload) => {
        messages++;
        const edge = topic.split("/")[1];
        const dev = topic.split("/")[2];
        for (const [tag, v] of Object.entries(JSON.parse(payload.toString()))) {
            const key = `${edge}/${dev}/${tag}`;
            let s = received.get(key);
            if (!s) received.set(key, s = new Set());
            if (s.has(v.value)) duplicates++;
            else s.add(v.value);
        }
    });
    await consumer.subscribeAsync(`fleet${n}/#`, { qos: 1 });
    const procs = [];
    for (let p = 0; p < n; p++) {
        const pdir = path.join(dir, `p${p}`);
        fs.mkdirSync(pdir);
        const node = cluster.nodes[p % 3];
        const devices = [];
        for (let d = 0; d < DEVICES; d++) {
            const param = (k, v) => ({ Name: k, Value: v });
            devices.push({
                Driver_Name: "mqtt",
                Params: [param("Name_dev", `D${d}`), param("IP_addr", "127.0.0.1"), param("Port", String(src.port)),
                    param("KeepAlive", "30"), param("Protocol", "3.1.1"), param("QoS", "1")],
                tags: Array.from({ length: PER_DEVICE }, (_, i) =>
                    ({ Name: `T${i}`, Topic_sub: `fleet/D${d}`, Json_key: `T${i}`, Type_tag: "analog" })),
            });
        }
        procs.push(await env.startVelmord(pdir, {
            devices,
            Conf: publish ? { Northbound: [{ Brokers: [`mqtt://127.0.0.1:${node.mqtt}`], Format: "json",
                Topic_prefix: `fleet${n}`, Edge_node_id: `e${p}` }] } : {},
        }, await env.freePort()));
    }
    for (const v of procs) {
        if (publish) await env.waitFor(async () => (await v.api("/api/northbound"))[0].state === "online", 60000, "online");
        else await env.waitFor(async () => (await v.api("/api/tags")).length === DEVICES * PER_DEVICE, 20000, "tags");
    }
    // Every process takes the same source messages: one round changes 1 000 tags of each.
    let round = 1000 * n;  // distinct from other fleets' values
    const first = round + 1;
    const cpu0 = procs.map((v) => cpuSeconds(v.pid));
    const nats0 = cluster.nodes.map((c) => cpuSeconds(c.proc.proc.pid));
    const t0 = Date.now();
    for (let k = 0; k < SECONDS; k++) {
        const start = Date.now();
        round++;
        const body = {};
        for (let i = 0; i < PER_DEVICE; i++) body[`T${i}`] = round;
        const text = JSON.stringify(body);
        await Promise.all(Array.from({ length: DEVICES }, (_, d) => source.publishAsync(`fleet/D${d}`, text, { qos: 1 })));
        await env.sleep(Math.max(0, 1000 - (Date.now() - start)));
    }
    const wall = (Date.now() - t0) / 1000;
    const cpu = procs.map((v, i) => cpuSeconds(v.pid) - cpu0[i]);
    const natsCpu = cluster.nodes.reduce((a, c, i) => a + cpuSeconds(c.proc.proc.pid) - nats0[i], 0);
    const made = SECONDS * DEVICES * PER_DEVICE * n;
    const count = () => {
        let got = 0;
        for (const s of received.values()) for (const v of s) if (v >= first && v <= round) got++;
        return got;
    };
    const tDrain = Date.now();
    if (publish) {
        try { await env.waitFor(() => count() >= made, 60000, "every change"); } catch (_) { /* reported below */ }
    }
    const drain = (Date.now() - tDrain) / 1000;
    const got = count();
    for (const v of procs) await v.stop();
    await consumer.endAsync(true);
    const perChange = cpu.map((c) => (c / (SECONDS * DEVICES * PER_DEVICE)) * 1e6);
    const avg = perChange.reduce((a, b) => a + b, 0) / n;
    const share = cpu.reduce((a, b) => a + b, 0) / wall;
    return { n, made, got, lost: made - got, duplicates, messages, drain, publish,
        usPerChange: avg, maxUsPerChange: Math.max(...perChange), cores: share, nats: natsCpu / wall };
}

(async () => {
    env.required("VELMORD_BIN");
    const dir = env.tempDir("velmord-fleet-");
    const src = await env.startMosquitto(dir, await env.freePort(), "source");
    const cluster = await startNatsCluster(dir);
    const source = mqtt.connect(`mqtt://127.0.0.1:${src.port}`, { protocolVersion: 4 });
    await new Promise((resolve) => source.once("connect", resolve));
    const rows = [];
    try {
        // The same processes without northbound publishing: what taking the values in costs.
        const base = await runFleet(FLEET[0], cluster, src, source, false);
        console.log(`without publishing, N=${base.n}: ${base.usPerChange.toFixed(1)} us CPU per change per process`);
        rows.push(base);
        for (const n of FLEET) {
            const r = await runFleet(n, cluster, src, source);
            rows.push(r);
            console.log(`N=${r.n}: ${r.made} changes made, ${r.got} received, ${r.lost} lost, ${r.duplicates} ` +
                `duplicates; ${r.usPerChange.toFixed(1)} us CPU per change per process (max ${r.maxUsPerChange.toFixed(1)}), ` +
                `fleet ${(100 * r.cores).toFixed(0)} % of a core, cluster ${(100 * r.nats).toFixed(0)} %; ` +
                `last change ${r.drain.toFixed(1)} s after the last round`);
        }
    } finally {
        await source.endAsync(true);
        await cluster.stop();
        await src.stop();
    }
    console.log("\n| processes | changes/s | lost | duplicates | CPU per change per process | fleet CPU | cluster CPU |");
    console.log("|---|---|---|---|---|---|---|");
    for (const r of rows) {
        console.log(`| ${r.n}${r.publish ? "" : " (not publishing)"} | ${r.n * DEVICES * PER_DEVICE} | ` +
            `${r.publish ? `${r.lost} of ${r.made}` : "-"} | ${r.publish ? r.duplicates : "-"} | ` +
            `${r.usPerChange.toFixed(1)} us (max ${r.maxUsPerChange.toFixed(1)}) | ${(100 * r.cores).toFixed(0)} % of a core | ` +
            `${(100 * r.nats).toFixed(0)} % |`);
    }
    process.exit(0);
})().catch((e) => { console.error(e); process.exit(1); });
