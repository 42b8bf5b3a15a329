"use strict";
// Store-and-forward under load: 1 000 tags (4 MQTT devices of 250) each changing once a second,
// published as Sparkplug B to mosquitto and decoded by the independent host application.
// The northbound broker goes away for several seconds and comes back: every change arrives, in
// order per tag. Then the broker goes away again and the service is killed with SIGKILL in the
// middle of a flush interval: after the restart every change flushed before the kill arrives.
// Last, the service is killed while it publishes, right after a round went out live (likely
// before its flush): nothing flushed is lost and no later change is skipped.
// Duplicates (at least once delivery) are counted and reported, never an error.
const { describe, it, before, after } = require("node:test");
const assert = require("node:assert/strict");
const mqtt = require("mqtt");
const env = require("./lib/env");
const { Host } = require("./lib/host");

const DEVICES = 4;
const PER_DEVICE = 250;
const STEP = { timeout: 90000 };

describe("store-and-forward with 1 000 tags changing every second", () => {
    let dir, src, north, host, velmord, source, config, ports;
    let round = 0;

    before(async () => {
        dir = env.tempDir("velmord-nb-load-");
        ports = { src: await env.freePort(), north: await env.freePort(), web: await env.freePort() };
        src = await env.startMosquitto(dir, ports.src, "source");
        north = await env.startMosquitto(dir, ports.north, "north");
        host = new Host(ports.north, "Load", "scada");
        await host.connect();
        source = mqtt.connect(`mqtt://127.0.0.1:${ports.src}`, { reconnectPeriod: 200, protocolVersion: 4 });
        await new Promise((resolve) => source.once("connect", resolve));
        // One topic per device; each tag takes its member of the JSON object, so one message a
        // second changes 250 tags.
        const devices = [];
        for (let d = 0; d < DEVICES; d++) {
            const param = (n, v) => ({ Name: n, Value: v });
            devices.push({
                Driver_Name: "mqtt",
                Params: [param("Name_dev", `D${d}`), param("IP_addr", "127.0.0.1"), param("Port", String(ports.src)),
                    param("KeepAlive", "5"), param("Protocol", "3.1.1"), param("QoS", "1")],
                tags: Array.from({ length: PER_DEVICE }, (_, i) =>
                    ({ Name: `T${i}`, Topic_sub: `load/D${d}`, Json_key: `T${i}`, Type_tag: "analog" })),
            });
        }
        config = {
            devices,
            Conf: { Northbound: [{ Brokers: [`mqtt://127.0.0.1:${ports.north}`], Group_id: "Load", Edge_node_id: "edge" }] },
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

    const northState = async () => (await velmord.api("/api/northbound"))[0];

    // One round: every tag takes the round's number.
    async function sendRound() {
        round++;
        const body = {};
        for (let i = 0; i < PER_DEVICE; i++) body[`T${i}`] = round;
        const text = JSON.stringify(body);
        await Promise.all(Array.from({ length: DEVICES },
            (_, d) => source.publishAsync(`load/D${d}`, text, { qos: 1 })));
    }

    // `n` rounds, one a second.
    async function rounds(n) {
        for (let k = 0; k < n; k++) {
            const t0 = Date.now();
            await sendRound();
            await env.sleep(Math.max(0, 1000 - (Date.now() - t0)));
        }
    }

    // The host's changes since `from`, per tag in arrival order.
    function perTag(from) {
        const out = new Map();
        for (const c of host.changes.slice(from)) {
            const key = `${c.device}/${c.name}`;
            if (!out.has(key)) out.set(key, []);
            out.get(key).push(c.value);
        }
        return out;
    }

    // Rounds first..last of every tag arrived since `from`: {missing, duplicates, outOfOrder}.
    // A value received again (at least once delivery after a reconnect) is a duplicate; the
    // first arrivals of each tag must come in the order the values were made.
    function tally(from, first, last) {
        const got = perTag(from);
        let missing = 0, duplicates = 0, received = 0;
        const outOfOrder = [];
        for (let d = 0; d < DEVICES; d++) {
            for (let i = 0; i < PER_DEVICE; i++) {
                const key = `D${d}/T${i}`;
                const values = (got.get(key) || []).filter((v) => v >= first);
                received += values.length;
                const seen = new Set();
                let prev = -Infinity;
                for (const v of values) {
                    if (seen.has(v)) { duplicates++; continue; }
                    seen.add(v);
                    if (v < prev && outOfOrder.length < 5) outOfOrder.push(`${key}: ${v} after ${prev}`);
                    prev = v;
                }
                for (let r = first; r <= last; r++) if (!seen.has(r)) missing++;
            }
        }
        return { missing, duplicates, received, outOfOrder };
    }

    async function allArrived(from, first, last, ms, what) {
        let t;
        try {
            await env.waitFor(() => (t = tally(from, first, last)).missing === 0, ms, what);
        } catch (e) {
            throw new Error(`${e.message}: ${t.missing} of ${(last - first + 1) * DEVICES * PER_DEVICE} missing`);
        }
        return t;
    }

    it("delivers every change of a broker outage, in order per tag", STEP, async () => {
        await env.waitFor(() => host.births.length === 1 && Object.keys(host.dbirths).length === DEVICES, 20000,
            "the births");
        const from = host.changes.length;
        const first = round + 1;
        await rounds(3);
        await north.stop();
        const down = Date.now();
        await env.waitFor(async () => (await northState()).state !== "online", 15000, "the loss to be seen");
        await rounds(8);
        const outage = round;
        await env.waitFor(async () => (await northState()).backlog >= (outage - first - 2) * DEVICES * PER_DEVICE,
            10000, "the outage's changes in the backlog");
        north = await env.startMosquitto(dir, ports.north, "north");
        console.log(`# broker down ${((Date.now() - down) / 1000).toFixed(1)} s`);
        await rounds(3);
        const t = await allArrived(from, first, round, 40000, "every change after the outage");
        assert.deepEqual(t.outOfOrder, [], "changes out of order");
        await env.waitFor(async () => (await northState()).backlog === 0, 20000, "the backlog to drain");
        const historical = host.changes.slice(from).filter((c) => c.historical).length;
        console.log(`# outage: ${(round - first + 1) * DEVICES * PER_DEVICE} changes made, ${t.received} received ` +
            `(${historical} as history), ${t.duplicates} duplicates`);
        assert.deepEqual(host.errors, []);
    });

    it("delivers every flushed change after a kill -9 during an outage", STEP, async () => {
        const from = host.changes.length;
        const births = host.births.length;
        await north.stop();
        await env.waitFor(async () => (await northState()).state !== "online", 15000, "the loss to be seen");
        const first = round + 1;
        await rounds(4);
        // Rounds first..round are flushed once the backlog holds them all and the journal has
        // written what it recorded (the backlog counts unflushed changes too).
        const flushed = round;
        await env.waitFor(async () => (await northState()).backlog >= (flushed - first + 1) * DEVICES * PER_DEVICE,
            10000, "the flushed rounds in the backlog");
        await env.waitFor(async () => {
            const j = await velmord.api("/api/journal");
            return j.flushed === j.recorded;
        }, 10000, "the rounds to be flushed");
        // One more round, killed before it can be flushed for sure: it may or may not come.
        await sendRound();
        await env.sleep(30);
        await velmord.kill();
        velmord = await env.startVelmord(dir, config, ports.web);
        north = await env.startMosquitto(dir, ports.north, "north");
        await env.waitFor(() => host.births.length > births, 20000, "births of the restarted service");
        const t = await allArrived(from, first, flushed, 40000, "every change flushed before the kill");
        assert.deepEqual(t.outOfOrder, [], "changes out of order");
        const last = perTag(from);
        let lastRound = 0;
        for (const values of last.values()) if (values.includes(round)) lastRound++;
        console.log(`# kill -9: ${(flushed - first + 1) * DEVICES * PER_DEVICE} flushed changes, ${t.received} ` +
            `received, ${t.duplicates} duplicates; ${lastRound} of ${DEVICES * PER_DEVICE} of the unflushed round came`);
        await env.waitFor(async () => (await northState()).backlog === 0, 20000, "the backlog to drain");
        assert.deepEqual(host.errors, []);
    });

    it("skips nothing after a kill -9 right after a live round went out", STEP, async () => {
        await env.waitFor(async () => (await northState()).state === "online", 20000, "the session");
        const from = host.changes.length;
        const births = host.births.length;
        const first = round + 1;
        await rounds(2);
        // Published before the flush: the consumer has it, the journal may lose it, and the
        // seqs it had go to the changes after the restart.
        await sendRound();
        await env.waitFor(() => tally(from, round, round).missing === 0, 10000, "the round to go out live");
        await velmord.kill();
        velmord = await env.startVelmord(dir, config, ports.web);
        await env.waitFor(() => host.births.length > births, 20000, "births of the restarted service");
        const before = round;
        // Rounds until the restarted service takes one in (its MQTT driver subscribes anew);
        // rounds it never took in were never changes. The first it takes in gets the seqs of
        // what the kill lost.
        const tookIn = async () => (await velmord.api("/api/tags")).every((x) => x.value === round);
        let restartFirst = 0;
        for (let k = 0; k < 40 && !restartFirst; k++) {
            await sendRound();
            await env.sleep(300);
            if (await tookIn()) restartFirst = round;
        }
        assert.ok(restartFirst, "the restarted service takes the rounds in");
        await rounds(2);
        const t = await allArrived(from, first, before, 40000, "every change before the kill");
        const after = await allArrived(from, restartFirst, round, 40000, "every change after the restart");
        assert.deepEqual(t.outOfOrder, [], "changes out of order");
        assert.deepEqual(after.outOfOrder, [], "changes out of order");
        // Values of rounds a..b received (with duplicates).
        const receivedOf = (a, b) => {
            let n = 0;
            for (const values of perTag(from).values()) n += values.filter((v) => v >= a && v <= b).length;
            return n;
        };
        console.log(`# kill -9 while publishing: ${(before - first + 1) * DEVICES * PER_DEVICE} changes before, ` +
            `${receivedOf(first, before)} received; ${(round - restartFirst + 1) * DEVICES * PER_DEVICE} after, ` +
            `${receivedOf(restartFirst, round)} received; ${t.duplicates} duplicates`);
        assert.deepEqual(host.errors, []);
    });
});
