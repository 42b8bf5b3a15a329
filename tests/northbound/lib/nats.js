"use strict";
// A three-node NATS cluster on loopback: cluster routes between the nodes, JetStream (which
// MQTT QoS 1 needs) and an MQTT listener on every node.
const fs = require("node:fs");
const path = require("node:path");
const mqtt = require("mqtt");
const env = require("./env");

async function startNatsCluster(dir, names = ["A", "B", "C"]) {
    env.requireTool("nats-server", "nats-server");
    const nodes = [];
    for (const name of names) {
        nodes.push({ name, client: await env.freePort(), cluster: await env.freePort(), mqtt: await env.freePort() });
    }
    function start(node) {
        const store = path.join(dir, `js-${node.name}`);
        fs.mkdirSync(store, { recursive: true });
        const routes = nodes.filter((n) => n !== node).map((n) => `"nats-route://127.0.0.1:${n.cluster}"`).join(", ");
        const conf = path.join(dir, `nats-${node.name}.conf`);
        fs.writeFileSync(conf, [
            `server_name: "n${node.name}"`,
            `listen: "127.0.0.1:${node.client}"`,
            `jetstream { store_dir: "${store}", max_memory_store: 64MB, max_file_store: 256MB }`,
            `cluster { name: "velmord-test", listen: "127.0.0.1:${node.cluster}", routes: [${routes}] }`,
            // Every MQTT stream on all three nodes, so that losing one keeps a quorum.
            `mqtt { listen: "127.0.0.1:${node.mqtt}", stream_replicas: 3 }`,
        ].join("\n") + "\n");
        node.proc = env.spawnTracked("nats-server", ["-c", conf], {}, `nats-${node.name}`);
    }
    nodes.forEach(start);
    for (const n of nodes) {
        await env.waitFor(async () => n.proc.exited || await env.portOpen(n.mqtt), 20000, `nats ${n.name} MQTT port`);
        if (n.proc.exited) throw new Error(`nats-server ${n.name} ended: ${n.proc.out}`);
    }
    // MQTT sessions need the JetStream meta leader: wait until a QoS 1 round trip works on every node.
    for (const n of nodes) await mqttReady(n.mqtt);
    return {
        nodes,
        kill: (name) => env.endProcess(nodes.find((n) => n.name === name).proc, "SIGKILL"),
        stop: async () => { for (const n of nodes) await env.endProcess(n.proc); },
        log: () => nodes.map((n) => `--- ${n.name}\n${n.proc.out}`).join("\n"),
    };
}

async function mqttReady(port) {
    await env.waitFor(async () => {
        const c = mqtt.connect(`mqtt://127.0.0.1:${port}`, { reconnectPeriod: 0, connectTimeout: 2000, protocolVersion: 4,
            clientId: `probe${port}${Date.now()}` });
        const ok = await new Promise((resolve) => {
            const t = setTimeout(() => resolve(false), 3000);
            c.once("connect", async () => {
                try {
                    await c.subscribeAsync("probe/ready", { qos: 1 });
                    await c.publishAsync("probe/ready", "x", { qos: 1 });
                    clearTimeout(t);
                    resolve(true);
                } catch (_) { clearTimeout(t); resolve(false); }
            });
            c.once("error", () => { clearTimeout(t); resolve(false); });
        });
        c.end(true);
        return ok;
    }, 30000, `MQTT with JetStream on port ${port}`);
}

module.exports = { startNatsCluster };
