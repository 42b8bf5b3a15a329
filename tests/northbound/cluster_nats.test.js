"use strict";
// velmord publishing JSON to a three-node NATS cluster: connected to node A while a consumer
// reads from node C; node A is killed and velmord moves on to node B; every change arrives.
const { describe, it, before, after } = require("node:test");
const assert = require("node:assert/strict");
const mqtt = require("mqtt");
const env = require("./lib/env");
const { startNatsCluster } = require("./lib/nats");

const TAGS = 20;
const STEP = { timeout: 240000 };

describe("JSON publishing on a NATS cluster", () => {
    let dir, src, cluster, velmord, source, consumer;
    const received = [];  // {tag, value, ts}

    before(async () => {
        dir = env.tempDir("velmord-nats-");
        src = await env.startMosquitto(dir, await env.freePort(), "source");
        cluster = await startNatsCluster(dir);
        const [A, B, C] = cluster.nodes;
        consumer = mqtt.connect(`mqtt://127.0.0.1:${C.mqtt}`, { protocolVersion: 4, clientId: "consumer-c",
            reconnectPeriod: 200 });
        await new Promise((resolve) => consumer.once("connect", resolve));
        consumer.on("message", (_topic, payload) => {
            const o = JSON.parse(payload.toString());
            for (const [tag, v] of Object.entries(o)) received.push({ tag, value: v.value, ts: v.ts, quality: v.quality });
        });
        await consumer.subscribeAsync("velmord/edge-n/#", { qos: 1 });
        source = mqtt.connect(`mqtt://127.0.0.1:${src.port}`, { protocolVersion: 4 });
        await new Promise((resolve) => source.once("connect", resolve));
        const webPort = await env.freePort();
        const tags = Array.from({ length: TAGS }, (_, i) => ({ name: `T${i}` }));
        velmord = await env.startVelmord(dir, {
            devices: [env.mqttDevice("Line", src.port, tags)],
            Conf: {
                Journal: { Flush_ms: 50 },
                Northbound: [{
                    // Node C is the consumer's: with it in the list, a refusal from B while the
                    // cluster recovers would send velmord on to C.
                    Brokers: [A, B].map((n) => `mqtt://127.0.0.1:${n.mqtt}`),
                    Format: "json", Edge_node_id: "edge-n",
                }],
            },
        }, webPort);
    });

    after(async () => {
        if (velmord) await velmord.stop();
        if (source) await source.endAsync(true);
        if (consumer) await consumer.endAsync(true);
        if (cluster) await cluster.stop();
        if (src) await src.stop();
    });

    it("moves to node B when node A dies and loses nothing", STEP, async () => {
        const [A, B] = cluster.nodes;
        const state = async () => (await velmord.api("/api/northbound"))[0];
        await env.waitFor(async () => (await state()).state === "online", 30000, "velmord online on node A");
        assert.equal((await state()).broker, `mqtt://127.0.0.1:${A.mqtt}`);
        let round = 0;
        const sendRound = async () => {
            round++;
            for (let i = 0; i < TAGS; i++) await source.publishAsync(`src/Line/T${i}`, String(round), { qos: 1 });
        };
        for (let k = 0; k < 20; k++) { await sendRound(); await env.sleep(50); }
        await cluster.kill("A");
        for (let k = 0; k < 40; k++) { await sendRound(); await env.sleep(50); }
        // The cluster elects a new JetStream leader before node B takes MQTT sessions again: under
        // the load of a test run that can take a few connection attempts.
        let last = {};
        await env.waitFor(async () => {
            last = await state();
            return last.broker === `mqtt://127.0.0.1:${B.mqtt}` && last.state === "online";
        }, 90000, "velmord on node B").catch((e) => {
            throw new Error(`${e.message}; its last state: ${JSON.stringify(last)}`);
        });
        const complete = () => {
            for (let i = 0; i < TAGS; i++) {
                const got = new Set(received.filter((r) => r.tag === `T${i}`).map((r) => r.value));
                for (let v = 1; v <= round; v++) if (!got.has(v)) return false;
            }
            return true;
        };
        await env.waitFor(complete, 60000, "every change at the consumer on node C");
        let duplicates = 0;
        for (let i = 0; i < TAGS; i++) {
            const values = received.filter((r) => r.tag === `T${i}`).map((r) => r.value);
            duplicates += values.length - new Set(values).size;
        }
        console.log(`# cluster: ${round * TAGS} changes, ${received.length} received, ${duplicates} duplicates`);
        await env.waitFor(async () => (await state()).backlog === 0, 20000, "the backlog to drain");
    });
});
