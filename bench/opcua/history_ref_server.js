"use strict";
// Reference for history_bench: node-opcua's server with its own in-memory historian on one
// Double variable ns=1;s=Voltage, holding N values one second apart starting at FIRST (ms),
// value k at FIRST + k s, the same values the benchmark's host serves. Prints "port P" once it
// listens; answers "stats" with "stats <process CPU µs>"; ends on "quit" or end of input.
// Started as: node history_ref_server.js N FIRST
const path = require("node:path");
const readline = require("node:readline");

for (const level of ["log", "info", "warn", "debug"]) console[level] = console.error;
const modules = path.join(__dirname, "../../tests/opcua/node_modules");
let OPCUAServer, DataType, StatusCodes;
try {
    ({ OPCUAServer } = require(path.join(modules, "node-opcua-server")));
    ({ DataType, StatusCodes } = require(path.join(modules, "node-opcua-client")));
} catch (err) {
    process.stderr.write(`node-opcua is not installed: run "npm ci --prefix tests/opcua" (${err.message})\n`);
    process.exit(2);
}

const N = Number(process.argv[2]);
const FIRST = Number(process.argv[3]);

async function main() {
    const srv = new OPCUAServer({ port: 0, hostname: "127.0.0.1", resourcePath: "/", allowAnonymous: true });
    await srv.initialize();
    const as = srv.engine.addressSpace;
    const ns = as.getOwnNamespace();
    const v = ns.addVariable({
        organizedBy: as.rootFolder.objects, browseName: "Voltage", nodeId: "s=Voltage",
        dataType: "Double", minimumSamplingInterval: 0,
    });
    as.installHistoricalDataNode(v, { maxOnlineValues: N + 10 });
    for (let k = 0; k < N; ++k) {
        v.setValueFromSource({ dataType: DataType.Double, value: k },
                             k < 100 || k > 109 ? StatusCodes.Good : StatusCodes.Bad,
                             new Date(FIRST + k * 1000));
    }
    await srv.start();
    process.stdout.write(`port ${srv.endpoints[0].port}\n`);
    readline.createInterface({ input: process.stdin }).on("line", (line) => {
        if (line === "stats") {
            const u = process.cpuUsage();
            process.stdout.write(`stats ${u.user + u.system}\n`);
        } else if (line === "quit") {
            process.exit(0);
        }
    }).on("close", () => process.exit(0));
}
main().catch((e) => { process.stderr.write(String(e.stack || e) + "\n"); process.exit(1); });
