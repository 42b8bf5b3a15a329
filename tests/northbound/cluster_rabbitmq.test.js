"use strict";
// velmord as a Sparkplug B edge node on a three-node RabbitMQ cluster (MQTT plugin with its
// Sparkplug topic mode): connected to node A while the host application reads from node C;
// node A is killed and velmord moves on to node B; every change arrives at the host, decoded by
// the independent decoder, with births, seq and aliases as the host expects them.
const { describe, it, before, after } = require("node:test");
const assert = require("node:assert/strict");
const mqtt = require("mqtt");
const env = require("./lib/env");
const { Host } = require("./lib/host");
const { startRabbitCluster } = require("./lib/rabbitmq");

const TAGS = 20;
const STEP = { timeout: 120000 };

describe("Sparkplug B on a RabbitMQ cluster", () => {
    let dir, src, cluster, velmord, source, host;

    before(async () => {
        dir = env.tempDir("velmord-rabbit-");
        src = await env.startMosquitto(dir, await env.freePort(), "source");
        cluster = await startRabbitCluster(dir);
        console.log(`# cluster start (s from the first node's start): ${JSON.stringify(cluster.phases)}`);
        const [A, B, C] = cluster.nodes;
        host = new Host(C.mqtt, "Plant", "scada");
        await host.connect();
        source = mqtt.connect(`mqtt://127.0.0.1:${src.port}`, { protocolVersion: 4 });
        await new Promise((resolve) => source.once("connect", resolve));
        const tags = Array.from({ length: TAGS }, (_, i) => ({ name: `T${i}` }));
        velmord = await env.startVelmord(dir, {
            devices: [env.mqttDevice("Line", src.port, tags)],
            Conf: {
                Journal: { Flush_ms: 50 },
                Northbound: [{
                    Brokers: [A, B].map((n) => `mqtt://127.0.0.1:${n.mqtt}`),
                    Group_id: "Plant", Edge_node_id: "edge-r",
                }],
            },
        }, await env.freePort());
    });

    after(async () => {
        if (velmord) await velmord.stop();
        if (source) await source.endAsync(true);
        if (host) await host.close();
        if (cluster) await cluster.stop();
        if (src) await src.stop();
    });

    it("moves to node B when node A dies and loses nothing", STEP, async () => {
        const [A, B] = cluster.nodes;
        const state = async () => (await velmord.api("/api/northbound"))[0];
        await env.waitFor(async () => (await state()).state === "online", 30000, "velmord online on node A");
        assert.equal((await state()).broker, `mqtt://127.0.0.1:${A.mqtt}`);
        await env.waitFor(() => host.births.length === 1 && host.dbirths.Line, 20000, "the births at node C");
        const from = host.changes.length;
        let round = 0;
        const sendRound = async () => {
            round++;
            for (let i = 0; i < TAGS; i++) await source.publishAsync(`src/Line/T${i}`, String(round), { qos: 1 });
        };
        for (let k = 0; k < 20; k++) { await sendRound(); await env.sleep(50); }
        await cluster.kill("A");
        const killed = Date.now();
        for (let k = 0; k < 40; k++) { await sendRound(); await env.sleep(50); }
        await env.waitFor(async () => (await state()).broker === `mqtt://127.0.0.1:${B.mqtt}` &&
            (await state()).state === "online", 60000, "velmord on node B");
        const moved = (Date.now() - killed) / 1000;
        const tally = () => {
            let missing = 0, duplicates = 0;
            const outOfOrder = [];
            for (let i = 0; i < TAGS; i++) {
                const values = host.changes.slice(from).filter((c) => c.name === `T${i}`).map((c) => c.value);
                const seen = new Set();
                let prev = 0;
                for (const v of values) {
                    if (seen.has(v)) { duplicates++; continue; }
                    seen.add(v);
                    if (v < prev) outOfOrder.push(`T${i}: ${v} after ${prev}`);
                    prev = v;
                }
                for (let v = 1; v <= round; v++) if (!seen.has(v)) missing++;
            }
            return { missing, duplicates, outOfOrder };
        };
        let t;
        try {
            await env.waitFor(() => (t = tally()).missing === 0, 60000, "every change at the host on node C");
        } catch (e) {
            throw new Error(`${e.message}: ${t.missing} of ${round * TAGS} missing; publisher ` +
                `${JSON.stringify(await state())}; host births ${host.births.length}, errors ` +
                `${JSON.stringify(host.errors.slice(0, 5))}`);
        }
        assert.deepEqual(t.outOfOrder, []);
        console.log(`# rabbitmq cluster: ${round * TAGS} changes, ${host.changes.length - from} received, ` +
            `${t.duplicates} duplicates; on node B ${moved.toFixed(1)} s after node A died`);
        await env.waitFor(async () => (await state()).backlog === 0, 20000, "the backlog to drain");
        assert.ok(host.births.length >= 2, "no new births on node B");
        assert.deepEqual(host.errors, []);
    });
});
