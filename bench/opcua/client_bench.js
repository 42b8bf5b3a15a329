"use strict";
// OPC UA client benchmark: one client mirroring BENCH_VARS (10 000) Double variables of a
// node-opcua server that changes every one of them 10 times a second (the value is the wall-clock
// millisecond of the change). Measured: values taken per second, delay change → value in hand
// (median, p99) and the CPU time of the polling thread, for
//   - libopcuacli4.so driven like the driver does (ua_cli_host: one thread, a pass every 300 ms,
//     sampling interval 250 ms), and
//   - the reference, node-opcua's own client in a process of its own subscribed to the same
//     variables with the same sampling and publishing interval.
// The server runs in a child process; the two clients run one after the other in the same run.
//
//   UA_CLI_HOST=<build>/tests/opcua/ua_cli_host UA_CLI_LIB=<build>/libopcuacli4.so \
//     node bench/opcua/client_bench.js        # BENCH_VARS, BENCH_SECONDS change the workload
const path = require("node:path");
const { spawn } = require("node:child_process");

const modules = path.join(__dirname, "../../tests/opcua/node_modules");
const VARS = Number(process.env.BENCH_VARS ?? 10000);
const SECONDS = Number(process.env.BENCH_SECONDS ?? 11);
const FIRST = 10001;

function percentile(sorted, q) {
    return sorted.length ? sorted[Math.floor(q * (sorted.length - 1))] : 0;
}

async function serve() {
    const { OPCUAServer } = require(path.join(modules, "node-opcua-server"));
    const { Variant, DataType } = require(path.join(modules, "node-opcua-client"));
    const srv = new OPCUAServer({ port: 0, hostname: "127.0.0.1", resourcePath: "/", allowAnonymous: true,
        maxConnectionsPerEndpoint: 4, serverCapabilities: { maxMonitoredItems: VARS * 4,
            maxMonitoredItemsPerSubscription: VARS * 2 } });
    await srv.initialize();
    const ns = srv.engine.addressSpace.getOwnNamespace();
    const folder = ns.addFolder(srv.engine.addressSpace.rootFolder.objects, { browseName: "Bench" });
    const vars = [];
    for (let i = 0; i < VARS; i++)
        vars.push(ns.addVariable({ organizedBy: folder, nodeId: `i=${FIRST + i}`, browseName: `V${i}`,
            dataType: "Double", value: new Variant({ dataType: DataType.Double, value: Date.now() }) }));
    setInterval(() => {
        const v = new Variant({ dataType: DataType.Double, value: Date.now() });
        for (const x of vars) x.setValueFromSource(v);
    }, 100);
    await srv.start();
    process.stdout.write(`port ${srv.endpoints[0].port}\n`);
}

async function nodeClient(url) {
    const { OPCUAClient, ClientSubscription, ClientMonitoredItemGroup, AttributeIds, TimestampsToReturn } =
        require(path.join(modules, "node-opcua-client"));
    const client = OPCUAClient.create({ endpointMustExist: false, keepSessionAlive: true,
        connectionStrategy: { maxRetry: 0 } });
    await client.connect(url);
    const session = await client.createSession();
    const sub = ClientSubscription.create(session, { requestedPublishingInterval: 250,
        requestedMaxKeepAliveCount: 10, requestedLifetimeCount: 100, maxNotificationsPerPublish: 0,
        publishingEnabled: true });
    const items = [];
    for (let i = 0; i < VARS; i++) items.push({ nodeId: `ns=1;i=${FIRST + i}`, attributeId: AttributeIds.Value });
    const delays = [];
    const start = Date.now();
    const cpu0 = process.cpuUsage();
    // In groups of 1000, the server's limit per call.
    for (let i = 0; i < items.length; i += 1000) {
        const group = ClientMonitoredItemGroup.create(sub, items.slice(i, i + 1000),
            { samplingInterval: 250, queueSize: 1, discardOldest: true }, TimestampsToReturn.Neither);
        group.on("changed", (_item, dv) => {
            if (Date.now() - start >= 1000) delays.push(Date.now() - dv.value.value);
        });
    }
    await new Promise((r) => setTimeout(r, SECONDS * 1000));
    const cpu = process.cpuUsage(cpu0);
    await sub.terminate();
    await session.close();
    await client.disconnect();
    delays.sort((a, b) => a - b);
    process.stdout.write(`bench ${delays.length} ${SECONDS - 1} ${percentile(delays, 0.5)} ${percentile(delays, 0.99)} ` +
        `${((cpu.user + cpu.system) / 1e6).toFixed(3)}\n`);
    process.exit(0);
}

function run(cmd, args, env) {
    return new Promise((resolve, reject) => {
        const p = spawn(cmd, args, { stdio: ["ignore", "pipe", "inherit"], env: { ...process.env, ...env } });
        let out = "";
        p.stdout.on("data", (d) => { out += d; });
        const timer = setTimeout(() => p.kill("SIGKILL"), (SECONDS + 120) * 1000);
        p.on("error", reject);
        p.on("exit", () => {
            clearTimeout(timer);
            const line = out.split("\n").find((l) => l.startsWith("bench "));
            if (!line) return reject(new Error(`${cmd}: no result\n${out}`));
            const [, values, secs, median, p99, cpu] = line.split(" ").map(Number);
            resolve({ values, secs, median, p99, cpu });
        });
    });
}

async function main() {
    for (const name of ["UA_CLI_HOST", "UA_CLI_LIB"])
        if (!process.env[name]) throw new Error(`environment variable ${name} is not set`);
    const server = spawn(process.execPath, [__filename, "--serve"], { stdio: ["ignore", "pipe", "inherit"] });
    process.on("exit", () => server.kill("SIGKILL"));
    const port = await new Promise((resolve, reject) => {
        let out = "";
        server.stdout.on("data", (d) => {
            out += d;
            const m = /port (\d+)/.exec(out);
            if (m) resolve(Number(m[1]));
        });
        server.on("exit", () => reject(new Error("server ended")));
    });
    const url = `opc.tcp://127.0.0.1:${port}`;
    const ours = await run(process.env.UA_CLI_HOST, ["--lib", process.env.UA_CLI_LIB, "--url", url, "--security", "0",
        "--bench", `1:${FIRST}:${VARS}`, "--cycle", "300", "--seconds", String(SECONDS)]);
    const ref = await run(process.execPath, [__filename, "--client", url]);
    const offered = VARS * 10;
    console.log(`workload: ${VARS} Double variables, each changed 10 times a second (${offered} changes/s), ` +
        `sampling 250 ms, ${SECONDS - 1} s measured`);
    console.log("| measure | libopcuacli4 (driver's loop) | node-opcua client | ratio |");
    console.log("|---|---|---|---|");
    const row = (name, a, b, digits = 0) =>
        console.log(`| ${name} | ${a.toFixed(digits)} | ${b.toFixed(digits)} | ${(b ? a / b : 0).toFixed(2)} |`);
    row("values/s", ours.values / ours.secs, ref.values / ref.secs);
    row("delay median, ms", ours.median, ref.median);
    row("delay p99, ms", ours.p99, ref.p99);
    row("CPU of the client thread/process, % of one core", 100 * ours.cpu / (ours.secs + 1),
        100 * ref.cpu / (ref.secs + 1), 1);
    server.kill("SIGKILL");
}

if (process.argv[2] === "--serve") serve();
else if (process.argv[2] === "--client") nodeClient(process.argv[3]);
else main().catch((e) => { console.error(e); process.exit(1); });
