"use strict";
// Publish-path benchmark of the OPC UA server library.
//
// Workload: ua_host registers BENCH_VARS Double variables (default 10 000) through the C
// interface; one node-opcua client subscribes to all of them (publishing interval 100 ms,
// sampling interval 0, queue size 1). ua_host then calls Set_new_val_to_perem once per
// variable per round, carrying the call time (monotonic clock, microseconds) as the value, so
// the client measures call-to-notification delay on the same clock.
//
// Reference, same run: the same number of records of the same payload written by a separate
// process to a raw loopback TCP socket and read here, with the same delay measurement.
//
// Prints the workload and: calls/s absorbed by Set_new_val_to_perem, values/s delivered to
// the client, delay median and p99 for both paths, and memory per variable and per
// monitored item (resident set of ua_host).
const { spawn } = require("node:child_process");
const fs = require("node:fs");
const net = require("node:net");
const path = require("node:path");

const tests = path.join(__dirname, "..", "..", "tests", "opcua", "lib");
const { startHost, sleep } = require(path.join(tests, "harness"));
const { openSession, closeSession } = require(path.join(tests, "client"));
const { opcua } = require(path.join(tests, "client"));
const { AttributeIds, TimestampsToReturn } = opcua;

const VARS = Number(process.env.BENCH_VARS || 10000);
const ROUNDS = Number(process.env.BENCH_ROUNDS || 10);
const FIRST = 8; // first bench variable index in ua_host
const INTERVAL = 100;

const nowMicros = () => Number(process.hrtime.bigint() / 1000n);

function rssKiB(pid) {
    const status = fs.readFileSync(`/proc/${pid}/status`, "utf8");
    return Number(/VmRSS:\s+(\d+)/.exec(status)[1]);
}

function percentile(sorted, p) {
    if (sorted.length === 0) return NaN;
    return sorted[Math.min(sorted.length - 1, Math.floor((p / 100) * sorted.length))];
}

function summary(delays) {
    const s = Float64Array.from(delays).sort();
    return { n: s.length, median: percentile(s, 50) / 1000, p99: percentile(s, 99) / 1000 };
}

async function memoryPerVariable() {
    const empty = await startHost({ benchVars: 0 });
    await sleep(300);
    const rssEmpty = rssKiB(empty.proc.pid);
    await empty.stop();
    return rssEmpty;
}

async function opcuaRun() {
    const rssEmpty = await memoryPerVariable();
    const host = await startHost({ benchVars: VARS });
    await sleep(300);
    const rssVars = rssKiB(host.proc.pid);
    const s = await openSession(host.url, undefined, { requestedSessionTimeout: 600000 });
    const result = { rssEmpty, rssVars };
    try {
        // Find the bench variables by browsing, as a SCADA client would.
        const objects = await s.session.browse("i=85");
        const bench = objects.references.find((r) => r.browseName.name === "Bench");
        if (!bench) throw new Error("no Bench folder under Objects");
        let refs = [];
        let res = await s.session.browse({ nodeId: bench.nodeId, referenceTypeId: "HierarchicalReferences", includeSubtypes: true, nodeClassMask: 2, resultMask: 63 });
        refs = refs.concat(res.references);
        for (let cp = res.continuationPoint, i = 0; cp && cp.length && i < 10000; i++) {
            res = await s.session.browseNext(cp, false);
            refs = refs.concat(res.references);
            cp = res.continuationPoint;
        }
        if (refs.length !== VARS) throw new Error(`browsed ${refs.length} bench variables, expected ${VARS}`);

        const sub = await s.session.createSubscription2({
            requestedPublishingInterval: INTERVAL, requestedLifetimeCount: 6000,
            requestedMaxKeepAliveCount: 20, maxNotificationsPerPublish: 0, publishingEnabled: true,
        });
        let received = 0;
        let lastArrival = 0;
        let delays = [];
        let measuring = false;
        const group = await sub.monitorItems(
            refs.map((r) => ({ nodeId: r.nodeId, attributeId: AttributeIds.Value })),
            { samplingInterval: 0, queueSize: 1, discardOldest: true }, TimestampsToReturn.Neither);
        group.on("changed", (_item, dv) => {
            const t = nowMicros();
            received++;
            lastArrival = t;
            if (measuring && typeof dv.value.value === "number" && dv.value.value > 0) {
                delays.push(t - dv.value.value);
            }
        });
        await sleep(2000); // initial values
        result.rssSubscribed = rssKiB(host.proc.pid);

        let calls = 0;
        let hostMicros = 0;
        let delivered = 0;
        let deliverMicros = 0;
        measuring = true;
        for (let r = 0; r < ROUNDS; r++) {
            received = 0;
            const t0 = nowMicros();
            const from = host.lines.length;
            await host.send(`burst ${VARS} ${FIRST} ${VARS}`);
            const line = await host.waitLine(/^burst /, 60000, from);
            hostMicros += Number(/calls (\d+) us/.exec(line)[1]);
            calls += VARS;
            // Wait for this round's values (bounded: 5 s without progress ends the round).
            let seen = -1;
            for (let i = 0; i < 100 && received < VARS; i++) {
                if (received === seen && i > 50) break;
                seen = received;
                await sleep(100);
            }
            delivered += received;
            deliverMicros += lastArrival - t0;
            await sleep(INTERVAL);
        }
        measuring = false;
        Object.assign(result, { calls, hostMicros, delivered, deliverMicros, delays: summary(delays) });
        await sub.terminate();
    } finally {
        await closeSession(s);
        await host.stop();
    }
    return result;
}

// The same records (8-byte call time, padded to the size of one monitored-item notification)
// written by another process to a loopback socket, one round of VARS records at a time; the
// reader acknowledges each complete round, and the writer times write-to-acknowledgement.
async function referenceRun(recordSize) {
    const delays = [];
    let count = 0;
    const server = net.createServer((sock) => {
        let pending = Buffer.alloc(0);
        sock.on("data", (d) => {
            const t = nowMicros();
            pending = pending.length ? Buffer.concat([pending, d]) : d;
            let off = 0;
            for (; off + recordSize <= pending.length; off += recordSize) {
                delays.push(t - pending.readDoubleLE(off));
                if (++count % VARS === 0) sock.write("k");
            }
            pending = pending.subarray(off);
        });
    });
    await new Promise((r) => server.listen(0, "127.0.0.1", r));
    const writer = `
        const net = require("node:net");
        const now = () => Number(process.hrtime.bigint() / 1000n);
        const s = net.connect(${server.address().port}, "127.0.0.1", async () => {
            let total = 0;
            for (let r = 0; r < ${ROUNDS}; r++) {
                const t0 = now();
                const buf = Buffer.alloc(${VARS} * ${recordSize});
                for (let i = 0; i < ${VARS}; i++) buf.writeDoubleLE(now(), i * ${recordSize});
                s.write(buf);
                await new Promise((res) => s.once("data", res));
                total += now() - t0;
                await new Promise((res) => setTimeout(res, ${INTERVAL}));
            }
            process.stdout.write(String(total));
            s.end();
        });`;
    const child = spawn(process.execPath, ["-e", writer], { stdio: ["ignore", "pipe", "inherit"] });
    let out = "";
    child.stdout.on("data", (d) => { out += d; });
    const timer = setTimeout(() => child.kill("SIGKILL"), 60000);
    await new Promise((r) => child.once("exit", r));
    clearTimeout(timer);
    server.close();
    return { records: count, micros: Number(out) || NaN, delays: summary(delays) };
}

(async () => {
    console.log(`workload: ${VARS} Double variables in one folder, 1 node-opcua client subscribed to all`);
    console.log(`          (publishing ${INTERVAL} ms, sampling 0, queue 1); ${ROUNDS} rounds of one`);
    console.log(`          Set_new_val_to_perem call per variable, ${INTERVAL} ms pause between rounds`);
    const ua = await opcuaRun();
    // One monitored-item notification: client handle + DataValue(mask, Variant Double) = 14 bytes.
    const ref = await referenceRun(14);

    const perVarBytes = ((ua.rssVars - ua.rssEmpty) * 1024) / VARS;
    const perItemBytes = ((ua.rssSubscribed - ua.rssVars) * 1024) / VARS;
    const absorbed = ua.calls / (ua.hostMicros / 1e6);
    const delivered = ua.delivered / (ua.deliverMicros / 1e6);
    const rawRate = ref.records / (ref.micros / 1e6);
    const f = (x, d = 1) => (Number.isFinite(x) ? x.toFixed(d) : "n/a");
    console.log("");
    console.log("| measure | OPC UA server | raw loopback reference | ratio |");
    console.log("|---|---|---|---|");
    console.log(`| Set_new_val_to_perem calls absorbed/s | ${f(absorbed, 0)} | | |`);
    console.log(`| values delivered/s (burst to last arrival) | ${f(delivered, 0)} | ${f(rawRate, 0)} | ${f(delivered / rawRate, 3)} |`);
    console.log(`| values delivered / calls | ${ua.delivered} / ${ua.calls} | ${ref.records} / ${ua.calls} | |`);
    console.log(`| delay call to client, median ms | ${f(ua.delays.median, 2)} | ${f(ref.delays.median, 2)} | ${f(ua.delays.median / ref.delays.median, 1)} |`);
    console.log(`| delay call to client, p99 ms | ${f(ua.delays.p99, 2)} | ${f(ref.delays.p99, 2)} | ${f(ua.delays.p99 / ref.delays.p99, 1)} |`);
    console.log(`| memory per variable, bytes (RSS) | ${f(perVarBytes, 0)} | | |`);
    console.log(`| memory per monitored item, bytes (RSS) | ${f(perItemBytes, 0)} | | |`);
    console.log("");
    console.log(`(a notification waits for the next publishing cycle, so the OPC UA delay includes up to ${INTERVAL} ms by design)`);
    process.exit(0);
})().catch((err) => {
    console.error("bench failed:", err);
    process.exit(1);
});
