"use strict";
// MQTT publish → OPC UA notification delay.
//
// Workload: a mosquitto broker on a free loopback port; velmord in the foreground with one MQTT
// device of BENCH_TAGS "analog" tags (default 10, topics delay/0 .. delay/N-1) and its OPC UA
// server; one node-opcua client subscribed to every tag (publishing interval BENCH_INTERVAL ms,
// default 20, the server's shortest; sampling interval 0, queue size 1). A publisher
// (mosquitto_pub -l, one process) sends BENCH_MESSAGES messages (default 1000), one every
// BENCH_GAP ms (default 10), round-robin over the topics, each payload being its send time on the
// monotonic clock in microseconds.
//
// Reference, same run, same messages: mosquitto_sub subscribed to delay/#, the delay from the
// send time to the line it prints.
//
// Prints the workload, the share of messages each receiver saw, and median and p99 delays of both.
const { spawn, execFileSync } = require("node:child_process");
const fs = require("node:fs");
const path = require("node:path");
const readline = require("node:readline");

const system = path.join(__dirname, "..", "..", "tests", "system");
const { startDaemon, freePort, tempDir, waitFor, sleep, killAll } = require(path.join(system, "lib", "daemon"));
let opcua;
try {
    opcua = require(path.join(system, "node_modules", "node-opcua-client"));
} catch (err) {
    throw new Error(`node-opcua is not installed: run "npm ci" in ${system} (${err.message})`);
}
const { OPCUAClient, MessageSecurityMode, SecurityPolicy, AttributeIds, TimestampsToReturn } = opcua;

const TAGS = Number(process.env.BENCH_TAGS || 10);
const MESSAGES = Number(process.env.BENCH_MESSAGES || 1000);
const GAP = Number(process.env.BENCH_GAP || 10);
const INTERVAL = Number(process.env.BENCH_INTERVAL || 20);

const nowMicros = () => Number(process.hrtime.bigint() / 1000n);

function requireTool(name) {
    try {
        execFileSync("sh", ["-c", `command -v ${name}`], { stdio: "ignore" });
    } catch (_) {
        throw new Error(`${name} is missing: run scripts/install-deps.sh`);
    }
}

function percentile(sorted, p) {
    if (sorted.length === 0) return NaN;
    return sorted[Math.min(sorted.length - 1, Math.floor((p / 100) * sorted.length))];
}

function summary(delays) {
    const s = Float64Array.from(delays).sort();
    return { n: s.length, median: percentile(s, 50) / 1000, p99: percentile(s, 99) / 1000 };
}

async function startBroker(dir, port) {
    const conf = path.join(dir, "mosquitto.conf");
    fs.writeFileSync(conf, `${process.getuid() === 0 ? "user root\n" : ""}persistence false\n` +
        `log_dest none\nlistener ${port} 127.0.0.1\nallow_anonymous true\n`);
    const proc = spawn("mosquitto", ["-c", conf], { stdio: ["ignore", "ignore", "ignore"] });
    process.on("exit", () => { try { proc.kill("SIGKILL"); } catch (_) { /* gone */ } });
    const net = require("node:net");
    await waitFor(() => new Promise((resolve) => {
        const s = net.connect({ host: "127.0.0.1", port });
        s.once("connect", () => { s.destroy(); resolve(true); });
        s.once("error", () => resolve(false));
    }), 10000, `mosquitto on port ${port}`);
    return proc;
}

function daemonConfig(brokerPort, uaPort) {
    const param = (name, value) => ({ Name: name, Value: value });
    const tags = [];
    for (let i = 0; i < TAGS; i++) tags.push({ Name: `t${i}`, Topic_sub: `delay/${i}`, Type_tag: "analog" });
    const devices = [{
        Driver_Name: "mqtt",
        Params: [param("Name_dev", "Delay"), param("IP_addr", "127.0.0.1"), param("Port", String(brokerPort))],
        tags,
    }];
    return JSON.stringify({ devices, Conf: { OPC_UA_use: true, OPC_UA_Port: uaPort } }) + "\n";
}

async function main() {
    for (const t of ["mosquitto", "mosquitto_pub", "mosquitto_sub"]) requireTool(t);
    const dir = tempDir("velmord-bench-mqtt-");
    const brokerPort = await freePort();
    const broker = await startBroker(dir, brokerPort);
    const uaPort = await freePort();
    const daemon = await startDaemon(dir, daemonConfig(brokerPort, uaPort));
    await daemon.waitListening(uaPort);

    const client = OPCUAClient.create({
        applicationName: "velmord-mqtt-delay-bench", endpointMustExist: false,
        securityMode: MessageSecurityMode.None, securityPolicy: SecurityPolicy.None,
        connectionStrategy: { maxRetry: 0, initialDelay: 100, maxDelay: 200 }, keepSessionAlive: false,
    });
    await client.connect(`opc.tcp://127.0.0.1:${uaPort}`);
    const session = await client.createSession();
    const objects = await session.browse("i=85");
    const folder = objects.references.find((r) => r.browseName.name === "Delay");
    if (!folder) throw new Error("no Delay folder under Objects");
    const vars = (await session.browse({ nodeId: folder.nodeId, referenceTypeId: "HierarchicalReferences",
        includeSubtypes: true, nodeClassMask: 2, resultMask: 63 })).references;
    if (vars.length !== TAGS) throw new Error(`browsed ${vars.length} variables, expected ${TAGS}`);

    const sub = await session.createSubscription2({
        requestedPublishingInterval: INTERVAL, requestedLifetimeCount: 6000, requestedMaxKeepAliveCount: 100,
        maxNotificationsPerPublish: 0, publishingEnabled: true, priority: 1,
    });
    const uaDelays = [];
    let measuring = false;
    const items = await sub.monitorItems(vars.map((r) => ({ nodeId: r.nodeId, attributeId: AttributeIds.Value })),
        { samplingInterval: 0, discardOldest: true, queueSize: 1 }, TimestampsToReturn.Neither);
    items.on("changed", (_item, dv) => {
        const now = nowMicros();
        if (measuring && dv.statusCode.name === "Good" && typeof dv.value.value === "number" && dv.value.value > 0) {
            uaDelays.push(now - dv.value.value);
        }
    });

    // The reference receiver.
    const refDelays = [];
    const msub = spawn("mosquitto_sub", ["-h", "127.0.0.1", "-p", String(brokerPort), "-t", "delay/#"],
        { stdio: ["ignore", "pipe", "ignore"] });
    process.on("exit", () => { try { msub.kill("SIGKILL"); } catch (_) { /* gone */ } });
    readline.createInterface({ input: msub.stdout }).on("line", (l) => {
        const now = nowMicros();
        const v = Number(l);
        if (measuring && v > 0) refDelays.push(now - v);
    });

    // mosquitto_pub -l publishes each line of its input on its one topic: one publisher per topic.
    const pubs = [];
    for (let i = 0; i < TAGS; i++) {
        const p = spawn("mosquitto_pub", ["-h", "127.0.0.1", "-p", String(brokerPort), "-t", `delay/${i}`, "-l"],
            { stdio: ["pipe", "ignore", "ignore"] });
        process.on("exit", () => { try { p.kill("SIGKILL"); } catch (_) { /* gone */ } });
        pubs.push(p);
    }
    await sleep(1000);  // subscriptions in place, publishers connected
    measuring = true;
    for (let n = 0; n < MESSAGES; n++) {
        pubs[n % TAGS].stdin.write(`${nowMicros()}.5\n`);
        await sleep(GAP);
    }
    await sleep(Math.max(1000, INTERVAL * 5));
    measuring = false;
    for (const p of pubs) p.stdin.end();

    const ua = summary(uaDelays);
    const ref = summary(refDelays);
    console.log(`workload: 1 MQTT device, ${TAGS} analog tags, ${MESSAGES} messages of QoS 0, one every ${GAP} ms, ` +
        `round-robin; node-opcua client subscribed to all tags, publishing interval ${INTERVAL} ms, queue 1`);
    console.log(`reference: mosquitto_sub on delay/# in the same run`);
    console.log(`publish -> OPC UA notification: ${ua.n}/${MESSAGES} seen, median ${ua.median.toFixed(2)} ms, ` +
        `p99 ${ua.p99.toFixed(2)} ms`);
    console.log(`publish -> mosquitto_sub line:  ${ref.n}/${MESSAGES} seen, median ${ref.median.toFixed(2)} ms, ` +
        `p99 ${ref.p99.toFixed(2)} ms`);
    console.log(`difference of medians ${(ua.median - ref.median).toFixed(2)} ms ` +
        `(the publishing interval alone adds up to ${INTERVAL} ms, ${INTERVAL / 2} ms on average)`);

    msub.kill("SIGTERM");
    await session.close().catch(() => {});
    await client.disconnect().catch(() => {});
    await daemon.stop();
    broker.kill("SIGTERM");
}

main().then(() => { killAll(); process.exit(0); }, (err) => {
    console.error(err);
    killAll();
    process.exit(1);
});
