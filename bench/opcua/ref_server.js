"use strict";
// Reference server for publish_path_bench: node-opcua's server on a free loopback port with N
// Double variables ns=1;i=1..N (the same node ids as the benchmark's own server), driven by
// commands on stdin, one per line, each answered by one line on stdout:
//   round             every variable written once, the value being the write time in µs on the
//                     monotonic clock (the benchmark's steady_clock), so a client can take the
//                     delay from the value              -> "ok <ms the writes took>"
//   rate MS           from now on every variable written once every MS ms (0 stops)
//                                                       -> "ok"
//   burst I K BASE    K writes of BASE, BASE+1, ... into variable I within one turn of the
//                     event loop                        -> "ok"
//   stats             -> "stats <process CPU µs (user + system)> <RSS bytes> <ns per write>"
//                     (ns per write: the mean of the rate writes so far)
//   quit              ends the process (it also ends when stdin closes)
// Started as: node ref_server.js N [flat]; prints "port P" once it listens. With "flat" every
// variable sits in the folder ns=1;s=Bench itself (adding them is quadratic: up to about 10 000).
const path = require("node:path");
const readline = require("node:readline");

// node-opcua logs through console.log: keep stdout for the answers.
for (const level of ["log", "info", "warn", "debug"]) console[level] = console.error;

const modules = path.join(__dirname, "../../tests/opcua/node_modules");
let OPCUAServer, Variant, DataType;
try {
    ({ OPCUAServer } = require(path.join(modules, "node-opcua-server")));
    ({ Variant, DataType } = require(path.join(modules, "node-opcua-client")));
} catch (err) {
    process.stderr.write(`node-opcua is not installed: run "npm ci --prefix tests/opcua" (${err.message})\n`);
    process.exit(2);
}

const N = Number(process.argv[2] ?? 10000);
const FLAT = process.argv[3] === "flat";
const monotonicUs = () => Number(process.hrtime.bigint() / 1000n);

async function main() {
    const limit = Math.max(N * 2, 10000);
    const srv = new OPCUAServer({
        port: 0, hostname: "127.0.0.1", resourcePath: "/", allowAnonymous: true,
        maxConnectionsPerEndpoint: 200,
        serverCapabilities: {
            maxSessions: 200,
            maxMonitoredItems: limit, maxMonitoredItemsPerSubscription: limit,
            maxSubscriptions: 400, maxSubscriptionsPerSession: 10,
            operationLimits: { maxMonitoredItemsPerCall: limit, maxNodesPerRead: limit,
                maxNodesPerBrowse: limit },
        },
    });
    await srv.initialize();
    const ns = srv.engine.addressSpace.getOwnNamespace();
    // Folders of 1000: one folder holding every variable makes adding them quadratic.
    const top = ns.addFolder(srv.engine.addressSpace.rootFolder.objects, { nodeId: "s=Bench", browseName: "Bench" });
    const vars = [null];
    let folder = null;
    for (let i = 1; i <= N; i++) {
        if (FLAT)
            folder = top;
        else if ((i - 1) % 1000 === 0)
            folder = ns.addFolder(top, { nodeId: `s=Bench${i}`, browseName: `Bench${i}` });
        vars.push(ns.addVariable({ organizedBy: folder, nodeId: `i=${i}`, browseName: `V${i}`,
            dataType: "Double", value: new Variant({ dataType: DataType.Double, value: 0 }) }));
    }
    await srv.start();
    const write = (i, value) => vars[i].setValueFromSource(new Variant({ dataType: DataType.Double, value }));

    let timer = null;
    let counter = 0;
    let rateWrites = 0;
    let rateNs = 0n;
    const lines = readline.createInterface({ input: process.stdin });
    const say = (s) => process.stdout.write(`${s}\n`);
    lines.on("line", (line) => {
        const [cmd, ...args] = line.trim().split(/\s+/);
        if (cmd === "round") {
            const t0 = monotonicUs();
            for (let i = 1; i <= N; i++) write(i, monotonicUs());
            say(`ok ${((monotonicUs() - t0) / 1000).toFixed(1)}`);
        } else if (cmd === "rate") {
            clearInterval(timer);
            timer = null;
            const ms = Number(args[0]);
            if (ms > 0)
                timer = setInterval(() => {
                    const t0 = process.hrtime.bigint();
                    for (let i = 1; i <= N; i++) write(i, ++counter);
                    rateNs += process.hrtime.bigint() - t0;
                    rateWrites += N;
                }, ms);
            say("ok");
        } else if (cmd === "burst") {
            const [i, k, base] = args.map(Number);
            for (let j = 0; j < k; j++) write(i, base + j);
            say("ok");
        } else if (cmd === "stats") {
            const cpu = process.cpuUsage();
            const perWrite = rateWrites ? Number(rateNs) / rateWrites : 0;
            say(`stats ${cpu.user + cpu.system} ${process.memoryUsage().rss} ${perWrite.toFixed(0)}`);
        } else if (cmd === "quit") {
            process.exit(0);
        } else {
            say(`error unknown command ${cmd}`);
        }
    });
    lines.on("close", () => process.exit(0));
    say(`port ${srv.endpoints[0].port}`);
}

main().catch((err) => {
    process.stderr.write(`${err.stack ?? err}\n`);
    process.exit(1);
});
