"use strict";
// A loopback TCP relay that records what the client sends, to check what crosses the wire.
const net = require("node:net");
const fs = require("node:fs");
const path = require("node:path");

let captureCount = 0;

// With captureDir, each client connection's byte stream is also written to a file there
// (used to refresh the fuzz seed corpus from real node-opcua traffic).
async function startProxy(targetPort, captureDir = process.env.UA_CAPTURE_DIR) {
    const sent = [];
    const sockets = new Set();
    const server = net.createServer((client) => {
        const upstream = net.connect({ host: "127.0.0.1", port: targetPort });
        sockets.add(client);
        sockets.add(upstream);
        client.on("data", (d) => { sent.push(Buffer.from(d)); upstream.write(d); });
        upstream.on("data", (d) => client.write(d));
        const mine = [];
        client.on("data", (d) => mine.push(Buffer.from(d)));
        const end = () => {
            client.destroy();
            upstream.destroy();
            if (captureDir && mine.length) {
                fs.mkdirSync(captureDir, { recursive: true });
                const name = `session-${process.pid}-${++captureCount}.bin`;
                fs.writeFileSync(path.join(captureDir, name), Buffer.concat(mine.splice(0)));
            }
        };
        for (const s of [client, upstream]) {
            s.on("error", end);
            s.on("close", () => { sockets.delete(s); end(); });
        }
    });
    await new Promise((resolve) => server.listen(0, "127.0.0.1", resolve));
    return {
        port: server.address().port,
        clientBytes: () => Buffer.concat(sent),
        // Cuts every relayed connection, as an unplugged cable would; new ones still pass.
        breakConnections: async () => { for (const s of sockets) s.destroy(); },
        close: () => new Promise((resolve) => {
            for (const s of sockets) s.destroy();
            server.close(() => resolve());
        }),
    };
}

module.exports = { startProxy };
