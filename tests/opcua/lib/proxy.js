"use strict";
// A loopback TCP relay that records what the client sends, to check what crosses the wire.
const net = require("node:net");
const fs = require("node:fs");
const path = require("node:path");

let captureCount = 0;

// Cuts a byte stream into OPC UA TCP messages (8-byte header with the message size) and
// hands each to `each`; returns the function that takes the stream's data events.
function framer(each) {
    let pending = Buffer.alloc(0);
    return (data) => {
        pending = Buffer.concat([pending, data]);
        while (pending.length >= 8) {
            const size = pending.readUInt32LE(4);
            if (size < 8 || pending.length < size) break;
            each(pending.subarray(0, size));
            pending = pending.subarray(size);
        }
    };
}

// With captureDir, each client connection's byte stream is also written to a file there
// (used to refresh the fuzz seed corpus from real node-opcua traffic).
// With toServer / toClient, every whole message in that direction goes through the function,
// which returns the messages to pass on instead (none, the same, changed ones, or more); it
// is called as fn(message, state) with one state object per relayed connection, and the
// state's `faults` collects the status codes of ERR messages either side sends.
async function startProxy(targetPort, captureDir = process.env.UA_CAPTURE_DIR, { toServer, toClient } = {}) {
    const sent = [];
    const sockets = new Set();
    const connections = [];
    const server = net.createServer((client) => {
        const upstream = net.connect({ host: "127.0.0.1", port: targetPort });
        sockets.add(client);
        sockets.add(upstream);
        const state = { faults: [] };
        connections.push(state);
        const relay = (fn, to) => framer((m) => {
            if (m.toString("latin1", 0, 3) === "ERR") state.faults.push(m.readUInt32LE(8));
            for (const out of fn ? fn(Buffer.from(m), state) : [m]) to.write(out);
        });
        const toUpstream = relay(toServer, upstream);
        const toClientSide = relay(toClient, client);
        client.on("data", (d) => { sent.push(Buffer.from(d)); toUpstream(d); });
        upstream.on("data", (d) => toClientSide(d));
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
        // Status codes of the ERR messages seen so far, on every relayed connection.
        faults: () => connections.flatMap((c) => c.faults),
        // Cuts every relayed connection, as an unplugged cable would; new ones still pass.
        breakConnections: async () => { for (const s of sockets) s.destroy(); },
        close: () => new Promise((resolve) => {
            for (const s of sockets) s.destroy();
            server.close(() => resolve());
        }),
    };
}

module.exports = { startProxy };
