"use strict";
// A loopback TCP relay that records what the client sends, to check what crosses the wire.
const net = require("node:net");

async function startProxy(targetPort) {
    const sent = [];
    const sockets = new Set();
    const server = net.createServer((client) => {
        const upstream = net.connect({ host: "127.0.0.1", port: targetPort });
        sockets.add(client);
        sockets.add(upstream);
        client.on("data", (d) => { sent.push(Buffer.from(d)); upstream.write(d); });
        upstream.on("data", (d) => client.write(d));
        const end = () => { client.destroy(); upstream.destroy(); };
        for (const s of [client, upstream]) {
            s.on("error", end);
            s.on("close", () => { sockets.delete(s); end(); });
        }
    });
    await new Promise((resolve) => server.listen(0, "127.0.0.1", resolve));
    return {
        port: server.address().port,
        clientBytes: () => Buffer.concat(sent),
        close: () => new Promise((resolve) => {
            for (const s of sockets) s.destroy();
            server.close(() => resolve());
        }),
    };
}

module.exports = { startProxy };
