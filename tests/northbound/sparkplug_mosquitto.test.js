"use strict";
// velmord as a Sparkplug B edge node on a real mosquitto, seen by a host application that decodes
// with the independent npm decoder: births after the primary host's STATE, every value equal to
// /api/tags, rebirth, answered commands, store-and-forward over a broker outage and over a kill -9
// of the service, and NDEATH as the will.
const { describe, it, before, after } = require("node:test");
const assert = require("node:assert/strict");
const mqtt = require("mqtt");
const env = require("./lib/env");
const { Host } = require("./lib/host");

const STEP = { timeout: 60000 };
const PASSWORD = "Not-In-Logs-42";
const TAGS = {
    Boiler: [{ name: "Temp" }, { name: "Flag", type: "discrete" }, { name: "Mode", type: "string" }],
    Pump: [{ name: "Speed" }],
};

describe("Sparkplug B edge node on mosquitto", () => {
    let dir, src, north, host, velmord, source, config, ports;

    before(async () => {
        dir = env.tempDir("velmord-nb-");
        ports = { src: await env.freePort(), north: await env.freePort(), dead: await env.freePort(),
            web: await env.freePort() };
        src = await env.startMosquitto(dir, ports.src, "source");
        north = await env.startMosquitto(dir, ports.north, "north");
        host = new Host(ports.north, "Plant", "scada");
        await host.connect();
        source = mqtt.connect(`mqtt://127.0.0.1:${ports.src}`, { reconnectPeriod: 200, protocolVersion: 4 });
        await new Promise((resolve) => source.once("connect", resolve));
        config = {
            devices: Object.entries(TAGS).map(([name, tags]) => env.mqttDevice(name, ports.src, tags)),
            Conf: {
                Journal: { Flush_ms: 50 },
                Northbound: [{
                    // The first broker is down: the connection moves on to the second.
                    Brokers: [`mqtt://127.0.0.1:${ports.dead}`, `mqtt://127.0.0.1:${ports.north}`],
                    Group_id: "Plant", Edge_node_id: "edge1", Primary_host_id: "scada",
                    User: "edge", Password: PASSWORD,
                }],
            },
        };
        velmord = await env.startVelmord(dir, config, ports.web);
    });

    after(async () => {
        if (velmord) await velmord.stop();
        if (source) await source.endAsync(true);
        if (host) await host.close();
        if (north) await north.stop();
        if (src) await src.stop();
    });

    const publish = (device, tag, value) => source.publishAsync(`src/${device}/${tag}`, String(value), { qos: 1 });
    const northState = async () => (await velmord.api("/api/northbound"))[0];

    // Every tag of /api/tags as the host sees it.
    async function matchesApi() {
        const tags = await velmord.api("/api/tags");
        const seen = host.current();
        const diffs = [];
        for (const t of tags) {
            const s = seen[`${t.device}/${t.name}`];
            if (!s) { diffs.push(`${t.device}/${t.name}: not seen`); continue; }
            if ((t.quality === "good") !== s.good) diffs.push(`${t.device}/${t.name}: quality ${t.quality}`);
            else if (t.quality === "good" && t.value !== s.value) diffs.push(`${t.device}/${t.name}: ${t.value} != ${s.value}`);
        }
        return diffs;
    }

    it("waits for the primary host's STATE, then announces every device", STEP, async () => {
        await env.waitFor(async () => (await northState()).state === "waiting for host", 20000, "waiting for host");
        assert.equal(host.births.length, 0, "births before the host was online");
        await host.setState(true);
        await env.waitFor(() => host.births.length === 1 && host.dbirths.Boiler && host.dbirths.Pump, 10000, "births");
        assert.deepEqual(host.dbirths.Boiler.map((m) => [m.name, m.type]),
            [["Temp", "Double"], ["Flag", "Boolean"], ["Mode", "String"]]);
        const st = await northState();
        assert.equal(st.state, "online");
        assert.equal(st.broker, `mqtt://127.0.0.1:${ports.north}`);
        assert.deepEqual(host.errors, []);
    });

    it("publishes every change; the host's values equal /api/tags", STEP, async () => {
        await publish("Boiler", "Temp", 21.5);
        await publish("Boiler", "Flag", 1);
        await publish("Boiler", "Mode", "Автомат");
        await publish("Pump", "Speed", 1450);
        await env.waitFor(async () => (await matchesApi()).length === 0 && host.changes.length >= 4, 10000,
            "the host to see /api/tags' values");
        await publish("Boiler", "Temp", "no number");  // bad quality, value kept
        await env.waitFor(async () => host.current()["Boiler/Temp"].good === false, 10000, "bad quality");
        assert.deepEqual(await matchesApi(), []);
        assert.deepEqual(host.errors, []);
    });

    it("answers a rebirth request with new births under the same bdSeq", STEP, async () => {
        const bd = host.bdSeq;
        await host.command("NCMD", "edge1", null, [{ name: "Node Control/Rebirth", type: "Boolean", value: true }]);
        await env.waitFor(() => host.births.length === 2, 10000, "the rebirth");
        assert.equal(host.bdSeq, bd);
        await env.waitFor(async () => (await matchesApi()).length === 0, 10000, "values after the rebirth");
        assert.deepEqual(host.errors, []);
    });

    it("hands a DCMD to the tag's write-back and answers with the outcome", STEP, async () => {
        const written = [];
        const probe = mqtt.connect(`mqtt://127.0.0.1:${ports.src}`, { protocolVersion: 4 });
        await new Promise((resolve) => probe.once("connect", resolve));
        await probe.subscribeAsync("src/Pump/Speed");
        probe.on("message", (_t, p) => written.push(p.toString()));
        const alias = host.dbirths.Pump.find((m) => m.name === "Speed").alias;
        await host.command("DCMD", "edge1", "Pump", [{ alias, type: "Double", value: 1200 }]);
        const answer = await env.waitFor(() => host.answers.find((a) => a.name === "Speed"), 10000, "the answer");
        await env.sleep(300);
        await probe.endAsync(true);
        if (answer.status === 0) assert.ok(written.includes("1200"), `written: ${written}`);
        else assert.ok(!written.includes("1200"), `a refused write reached the broker (status ${answer.status})`);
        assert.deepEqual(host.errors, []);
    });

    // Publishes `n` values for each tag, 20 ms apart; returns them per tag in order.
    async function burst(n, base) {
        const sent = { "Boiler/Temp": [], "Pump/Speed": [] };
        for (let i = 0; i < n; i++) {
            for (const key of Object.keys(sent)) {
                const [d, t] = key.split("/");
                const v = base + i;
                sent[key].push(v);
                await publish(d, t, v);
            }
            await env.sleep(20);
        }
        return sent;
    }

    // Every value sent arrives, in order per tag among the history; duplicates are counted.
    function checkArrived(sent, from) {
        const got = host.changes.slice(from);
        let duplicates = 0;
        for (const [key, values] of Object.entries(sent)) {
            const seen = got.filter((c) => `${c.device}/${c.name}` === key && c.value >= values[0] &&
                c.value <= values[values.length - 1]);
            const order = [];
            for (const c of seen) {
                if (order.length && order[order.length - 1] === c.value) duplicates++;
                else if (order.includes(c.value)) duplicates++;
                else order.push(c.value);
            }
            const missing = values.filter((v) => !order.includes(v));
            if (missing.length) return { ok: false, why: `${key}: missing ${missing.slice(0, 5)}` };
            const sorted = [...order].sort((a, b) => a - b);
            assert.deepEqual(order, sorted, `${key} out of order`);
        }
        return { ok: true, duplicates };
    }

    it("keeps changes while the broker is down and sends them as history after", STEP, async () => {
        const from = host.changes.length;
        await north.stop();
        await env.waitFor(async () => (await northState()).state !== "online", 15000, "the loss to be seen");
        const sent = await burst(25, 1000);
        await env.waitFor(async () => (await northState()).backlog >= 50, 10000, "the backlog");
        north = await env.startMosquitto(dir, ports.north, "north");
        const res = await env.waitFor(() => checkArrived(sent, from).ok && checkArrived(sent, from), 30000,
            "every change after the outage");
        const hist = host.changes.slice(from).filter((c) => c.value >= 1000 && c.value < 1025);
        assert.ok(hist.every((c) => c.historical), "changes from the outage not marked historical");
        await env.waitFor(async () => (await northState()).backlog === 0, 10000, "the backlog to drain");
        console.log(`# outage: ${hist.length} changes received, ${res.duplicates} duplicates`);
        assert.deepEqual(host.errors, []);
    });

    it("dies with NDEATH carrying the birth's bdSeq when killed", STEP, async () => {
        const bd = host.bdSeq;
        await velmord.kill();
        await env.waitFor(() => host.deaths.includes(bd), 10000, "NDEATH");
        assert.deepEqual(host.errors, []);
    });

    it("sends every flushed change after a kill -9 during an outage", STEP, async () => {
        velmord = await env.startVelmord(dir, config, ports.web);
        await env.waitFor(() => host.births.length === 4, 20000, "births of the restarted service");
        assert.notEqual(host.bdSeq, host.deaths[host.deaths.length - 1], "bdSeq repeated after a restart");
        const from = host.changes.length;
        await north.stop();
        await env.waitFor(async () => (await northState()).state !== "online", 15000, "the loss to be seen");
        const sent = await burst(20, 2000);
        await env.waitFor(async () => (await northState()).backlog >= 40, 10000, "the backlog");
        await velmord.kill();
        velmord = await env.startVelmord(dir, config, ports.web);
        north = await env.startMosquitto(dir, ports.north, "north");
        const res = await env.waitFor(() => checkArrived(sent, from).ok && checkArrived(sent, from), 30000,
            "every change flushed before the kill");
        console.log(`# kill -9: ${res.duplicates} duplicates`);
        assert.deepEqual(host.errors, []);
    });

    it("never shows or logs the password", STEP, async () => {
        for (const p of ["/api/northbound", "/api/devices"])
            assert.ok(!JSON.stringify(await velmord.api(p)).includes(PASSWORD), p);
        assert.ok(!velmord.log().includes(PASSWORD), "password in the log");
    });
});
