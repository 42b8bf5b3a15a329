"use strict";
// Free loopback TCP ports for the servers the end-to-end tests start (brokers, daemons, peers).
//
// A port the kernel hands out for bind(0) comes from its ephemeral range, the same range every
// outgoing connection of every process takes its local port from: between a test picking such a
// port and its server binding it, a client socket of a test running beside it can take it. So
// the ports here come from below the ephemeral range (net.ipv4.ip_local_port_range), where no
// client socket lands; each one is tried by binding it, and reserved by a file in a folder that
// the tests running at the same time share, so that no two of them get the same port.
const fs = require("node:fs");
const net = require("node:net");
const os = require("node:os");
const path = require("node:path");

const FLOOR = 10000;
const STALE_MS = 2 * 3600 * 1000; // a reservation left behind by a killed test
const dir = path.join(os.tmpdir(), "velmord-test-ports");
const mine = [];

process.on("exit", () => {
    for (const f of mine) {
        try { fs.unlinkSync(f); } catch (_) { /* gone */ }
    }
});

function ephemeralLow() {
    try {
        const [low] = fs.readFileSync("/proc/sys/net/ipv4/ip_local_port_range", "utf8").trim().split(/\s+/);
        return Number(low) || 32768;
    } catch (_) {
        return 32768;
    }
}

function reserve(port) {
    fs.mkdirSync(dir, { recursive: true });
    const file = path.join(dir, String(port));
    try {
        fs.writeFileSync(file, String(process.pid), { flag: "wx" });
        mine.push(file);
        return true;
    } catch (err) {
        if (err.code !== "EEXIST") throw err;
    }
    try {
        // Left behind: free it for a later pick, not for this one (two takers could race).
        if (Date.now() - fs.statSync(file).mtimeMs > STALE_MS) fs.unlinkSync(file);
    } catch (_) { /* taken meanwhile */ }
    return false;
}

function bindable(port) {
    return new Promise((resolve) => {
        const srv = net.createServer();
        srv.unref();
        srv.once("error", () => resolve(false));
        srv.listen(port, "127.0.0.1", () => srv.close(() => resolve(true)));
    });
}

function kernelPort() {
    return new Promise((resolve, reject) => {
        const srv = net.createServer();
        srv.unref();
        srv.on("error", reject);
        srv.listen(0, "127.0.0.1", () => {
            const { port } = srv.address();
            srv.close(() => resolve(port));
        });
    });
}

async function freePort() {
    const low = ephemeralLow();
    if (low - FLOOR >= 1000) {
        for (let attempt = 0; attempt < 200; attempt++) {
            const port = FLOOR + Math.floor(Math.random() * (low - FLOOR));
            if (!reserve(port)) continue;
            if (await bindable(port)) return port;
        }
    }
    // A machine whose ephemeral range starts low: the kernel's pick, reserved all the same.
    for (let attempt = 0; attempt < 200; attempt++) {
        const port = await kernelPort();
        if (reserve(port)) return port;
    }
    throw new Error("no free loopback port found");
}

module.exports = { freePort };
