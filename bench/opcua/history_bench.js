"use strict";
// HistoryRead benchmark: one tag's day of 1 Hz values (86 400) read whole by node-opcua's
// client, walking continuation points, from our server library (ua_host, history through the
// library's callback) and from node-opcua's own server with its in-memory historian holding the
// same values, in the same run. Reports per server the median wall time of a full read and the
// server's CPU per read, and the ratio. Environment: UA_HOST, UA_LIB; ROUNDS (default 5).
const path = require("node:path");
const { spawn } = require("node:child_process");
const readline = require("node:readline");

const modules = path.join(__dirname, "../../tests/opcua/node_modules");
const opcua = require(path.join(modules, "node-opcua-client"));
const { OPCUAClient, HistoryReadRequest, ReadRawModifiedDetails, TimestampsToReturn } = opcua;
for (const level of ["log", "info", "warn", "debug"]) console[level] = console.error;

const N = 86400;
const ROUNDS = Number(process.env.ROUNDS ?? 5);

function lines(proc) {
    const seen = [];
    const waiters = [];
    readline.createInterface({ input: proc.stdout }).on("line", (l) => {
        const w = waiters.find((x) => x.re.test(l));
        if (!w) return seen.push(l);
        waiters.splice(waiters.indexOf(w), 1);
        w.resolve(l);
    });
    return (re, ms = 120000) => {
        const old = seen.find((l) => re.test(l));
        if (old) { seen.splice(seen.indexOf(old), 1); return Promise.resolve(old); }
        return new Promise((resolve, reject) => {
            const w = { re, resolve };
            waiters.push(w);
            setTimeout(() => reject(new Error(`no line ${re}`)), ms);
        });
    };
}

function cpuUsOfPid(pid) {
    const f = require("node:fs").readFileSync(`/proc/${pid}/stat`, "utf8");
    const parts = f.slice(f.lastIndexOf(")") + 2).split(" ");
    const ticks = Number(parts[11]) + Number(parts[12]); // utime + stime
    return ticks * 1e6 / 100; // USER_HZ 100
}

async function readAll(url, nodeId, first) {
    const client = OPCUAClient.create({ endpointMustExist: false, connectionStrategy: { maxRetry: 1 } });
    await client.connect(url);
    const session = await client.createSession();
    const times = [];
    let count = 0;
    for (let round = 0; round < ROUNDS + 1; ++round) {
        const t0 = process.hrtime.bigint();
        let cp = null;
        count = 0;
        for (let page = 0; page < 1000; ++page) {
            const res = await session.historyRead(new HistoryReadRequest({
                historyReadDetails: new ReadRawModifiedDetails({
                    isReadModified: false, startTime: new Date(first), endTime: new Date(first + N * 1000),
                    numValuesPerNode: 0, returnBounds: false }),
                nodesToRead: [{ nodeId, continuationPoint: cp }],
                timestampsToReturn: TimestampsToReturn.Source,
            }));
            const r = res.results[0];
            count += (r.historyData && r.historyData.dataValues || []).length;
            cp = r.continuationPoint && r.continuationPoint.length ? r.continuationPoint : null;
            if (!cp) break;
        }
        if (round > 0) times.push(Number(process.hrtime.bigint() - t0) / 1e6);
    }
    await session.close();
    await client.disconnect();
    times.sort((a, b) => a - b);
    return { ms: times[Math.floor(times.length / 2)], count };
}

async function main() {
    const { freePort } = require(path.join(__dirname, "../../tests/opcua/lib/harness"));
    const port = await freePort();
    const host = spawn(process.env.UA_HOST, ["--lib", process.env.UA_LIB, "--port", String(port),
                                             "--history", String(N)], { stdio: ["pipe", "pipe", "inherit"] });
    const hostLine = lines(host);
    const first = Number((await hostLine(/^history from /)).split(" ")[2]);
    await hostLine(/^started$/);
    const ref = spawn(process.execPath, [path.join(__dirname, "history_ref_server.js"), String(N), String(first)],
                      { stdio: ["pipe", "pipe", "inherit"] });
    const refLine = lines(ref);
    const refPort = Number((await refLine(/^port /)).split(" ")[1]);
    try {
        const ourCpu0 = cpuUsOfPid(host.pid);
        const ours = await readAll(`opc.tcp://127.0.0.1:${port}`, "ns=1;i=5", first);
        const ourCpu = (cpuUsOfPid(host.pid) - ourCpu0) / (ROUNDS + 1);
        ref.stdin.write("stats\n");
        const refCpu0 = Number((await refLine(/^stats /)).split(" ")[1]);
        const theirs = await readAll(`opc.tcp://127.0.0.1:${refPort}`, "ns=1;s=Voltage", first);
        ref.stdin.write("stats\n");
        const refCpu = (Number((await refLine(/^stats /)).split(" ")[1]) - refCpu0) / (ROUNDS + 1);
        console.error("");
        process.stdout.write(`HistoryRead of ${N} values (median of ${ROUNDS}, node-opcua client)\n`);
        process.stdout.write(`  velmord:   ${ours.ms.toFixed(0)} ms, server CPU ${(ourCpu / 1000).toFixed(0)} ms per read, ${ours.count} values\n`);
        process.stdout.write(`  node-opcua historian: ${theirs.ms.toFixed(0)} ms, server CPU ${(refCpu / 1000).toFixed(0)} ms per read, ${theirs.count} values\n`);
        process.stdout.write(`  ratio (node-opcua / velmord): time ${(theirs.ms / ours.ms).toFixed(2)}, server CPU ${(refCpu / Math.max(ourCpu, 1)).toFixed(2)}\n`);
    } finally {
        host.stdin.end("stop\n");
        ref.stdin.end("quit\n");
    }
}
main().then(() => setTimeout(() => process.exit(0), 500),
            (e) => { process.stderr.write(String(e.stack || e) + "\n"); process.exit(1); });
