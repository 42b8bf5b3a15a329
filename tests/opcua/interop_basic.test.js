"use strict";
// A node-opcua client against the server library, anonymous log-in, writable variables.
const { describe, it, before, after } = require("node:test");
const assert = require("node:assert/strict");
const { startHost, sleep, uaDateTime } = require("./lib/harness");
const { opcua, openSession, closeSession, findHostNodes, AttributeIds } = require("./lib/client");
const { DataType, StatusCodes, TimestampsToReturn } = opcua;

const STEP = { timeout: 30000 };

describe("OPC UA server with anonymous access", () => {
    let host;
    let main;
    let nodes;

    before(async () => {
        host = await startHost({ writable: true });
        main = await openSession(host.url);
        nodes = await findHostNodes(main.session);
    });
    after(async () => {
        await closeSession(main);
        if (host) await host.stop();
    });

    it("shows one folder per group and one variable per tag under Objects", STEP, async () => {
        assert.ok(nodes.folders.Server, "the standard Server object is under Objects");
        assert.deepEqual(Object.keys(nodes.Meter_1).sort(),
            ["Counter", "Energy_total", "Online", "Serial_no", "Status_word", "Voltage"]);
        assert.deepEqual(Object.keys(nodes.Pinger), ["Ping_ms"]);
        const ids = [...Object.values(nodes.Meter_1), ...Object.values(nodes.Pinger)];
        assert.equal(new Set(ids).size, ids.length, "node ids are distinct");

        const folderClass = await main.session.read({ nodeId: nodes.folders.Meter_1, attributeId: AttributeIds.NodeClass });
        assert.equal(folderClass.value.value, opcua.NodeClass.Object);
        const display = await main.session.read({ nodeId: nodes.Meter_1.Voltage, attributeId: AttributeIds.DisplayName });
        assert.equal(display.value.value.text, "Voltage");
    });

    it("reads the standard server nodes clients poll", STEP, async () => {
        const res = await main.session.read([
            { nodeId: "i=2255", attributeId: AttributeIds.Value }, // NamespaceArray
            { nodeId: "i=2259", attributeId: AttributeIds.Value }, // ServerStatus/State
            { nodeId: "i=2258", attributeId: AttributeIds.Value }, // CurrentTime
            { nodeId: "i=2254", attributeId: AttributeIds.Value }, // ServerArray
        ]);
        for (const dv of res) assert.equal(dv.statusCode.name, "Good");
        assert.equal(res[0].value.value[0], "http://opcfoundation.org/UA/");
        // Namespace 1 is the server's own: its ApplicationUri, the first entry of ServerArray.
        assert.equal(res[0].value.value[1], res[3].value.value[0]);
        assert.equal(res[0].value.value[1], "urn:velmord:opcua-server");
        assert.equal(res[1].value.value, 0, "ServerState Running");
        assert.ok(Math.abs(res[2].value.value.getTime() - Date.now()) < 600000);
    });

    it("reports the data type of each variable", STEP, async () => {
        const expected = {
            Online: DataType.Boolean, Counter: DataType.Int32, Status_word: DataType.UInt32,
            Energy_total: DataType.UInt64, Voltage: DataType.Double, Serial_no: DataType.String,
        };
        for (const [name, type] of Object.entries(expected)) {
            const dv = await main.session.read({ nodeId: nodes.Meter_1[name], attributeId: AttributeIds.DataType });
            assert.equal(dv.value.value.toString(), `ns=0;i=${type}`, name);
        }
    });

    it("answers every attribute a client reads for a variable", STEP, async () => {
        const good = ["NodeId", "NodeClass", "BrowseName", "DisplayName", "Value", "DataType",
            "ValueRank", "AccessLevel", "UserAccessLevel", "MinimumSamplingInterval", "Historizing"];
        const res = await main.session.read(good.map((a) => ({ nodeId: nodes.Meter_1.Counter, attributeId: AttributeIds[a] })));
        res.forEach((dv, k) => assert.ok(dv.statusCode.isGood() || dv.statusCode.name === "UncertainInitialValue" || good[k] === "Value",
            `${good[k]}: ${dv.statusCode.toString()}`));
        assert.equal(res[1].value.value, opcua.NodeClass.Variable);
        assert.equal(res[2].value.value.name, "Counter");
        assert.equal(res[6].value.value, -1, "scalar ValueRank");
        // Attributes a variable does not have are refused per attribute, not per request.
        const [notThere] = await main.session.read([{ nodeId: nodes.Meter_1.Counter, attributeId: AttributeIds.EventNotifier }]);
        assert.equal(notThere.statusCode.name, "BadAttributeIdInvalid");
        const [unknown] = await main.session.read([{ nodeId: "ns=1;s=no-such-node-here", attributeId: AttributeIds.Value }]);
        assert.equal(unknown.statusCode.name, "BadNodeIdUnknown");
    });

    it("translates browse paths and serves registered node ids", STEP, async () => {
        const objects = await main.session.browse("i=85");
        const meter = objects.references.find((r) => r.browseName.name === "Meter_1");
        const ns = meter.browseName.namespaceIndex;
        const path = opcua.makeBrowsePath("i=85", `/${ns}:Meter_1.${ns}:Voltage`);
        const res = await main.session.translateBrowsePath(path);
        assert.equal(res.statusCode.name, "Good");
        assert.equal(res.targets[0].targetId.toString(), nodes.Meter_1.Voltage);
        const missing = await main.session.translateBrowsePath(opcua.makeBrowsePath("i=85", `/${ns}:Meter_1.${ns}:Nothing`));
        assert.equal(missing.statusCode.name, "BadNoMatch");

        const [registered] = await main.session.registerNodes([nodes.Meter_1.Voltage]);
        await host.send("val 5 10 0 7.75");
        const dv = await main.session.read({ nodeId: registered, attributeId: AttributeIds.Value });
        assert.equal(dv.value.value, 7.75);
        await main.session.unregisterNodes([registered]);
    });

    it("reads value, status and both time stamps as pushed", STEP, async () => {
        const src = Date.UTC(2024, 4, 17, 9, 0, 0, 700);
        const srv = src + 1234;
        await host.send(`val 5 10 0 231.5 ${uaDateTime(src)} ${uaDateTime(srv)}`);
        await host.send("val 1 0 1 1");
        await host.send("val 2 5 -17 -17");
        await host.send("val 3 6 0 4000000000");
        await host.send("u64 4 1099511627781"); // 2^40 + 5
        await host.send("str 6 SN-42 A");

        const read = (name, group = "Meter_1") => main.session.read(
            { nodeId: nodes[group][name], attributeId: AttributeIds.Value }); // asks for both time stamps

        const v = await read("Voltage");
        assert.equal(v.statusCode.name, "Good");
        assert.equal(v.value.dataType, DataType.Double);
        assert.equal(v.value.value, 231.5);
        assert.equal(v.sourceTimestamp.getTime(), src);
        assert.equal(v.serverTimestamp.getTime(), srv);

        const cases = [
            ["Online", DataType.Boolean, true],
            ["Counter", DataType.Int32, -17],
            ["Status_word", DataType.UInt32, 4000000000],
            ["Serial_no", DataType.String, "SN-42 A"],
        ];
        for (const [name, type, value] of cases) {
            const dv = await read(name);
            assert.equal(dv.statusCode.name, "Good", name);
            assert.equal(dv.value.dataType, type, name);
            assert.equal(dv.value.value, value, name);
        }
        const e = await read("Energy_total");
        assert.equal(e.value.dataType, DataType.UInt64);
        assert.deepEqual(e.value.value, [256, 5], "UInt64 arrives as [high, low]");
    });

    it("keeps the last value when the quality turns bad", STEP, async () => {
        await host.send("val 7 10 0 12.25");
        await host.send("bad 7");
        const dv = await main.session.read({ nodeId: nodes.Pinger.Ping_ms, attributeId: AttributeIds.Value });
        assert.ok(dv.statusCode.isNotGood(), dv.statusCode.toString());
        assert.equal(dv.value.value, 12.25);
    });

    it("delivers pushed changes to a subscription: Good, then Bad with the value kept", STEP, async () => {
        await host.send("val 5 10 0 100");
        const sub = await main.session.createSubscription2({
            requestedPublishingInterval: 100, requestedLifetimeCount: 600,
            requestedMaxKeepAliveCount: 10, maxNotificationsPerPublish: 1000,
            publishingEnabled: true, priority: 1,
        });
        try {
            const seen = [];
            const item = await sub.monitor(
                { nodeId: nodes.Meter_1.Voltage, attributeId: AttributeIds.Value },
                { samplingInterval: 0, discardOldest: true, queueSize: 10 },
                TimestampsToReturn.Both);
            item.on("changed", (dv) => seen.push(dv));
            const waitFor = async (pred, what) => {
                for (let i = 0; i < 100; i++) {
                    const hit = seen.find(pred);
                    if (hit) return hit;
                    await sleep(100);
                }
                throw new Error(`no notification: ${what}; got ${seen.map((d) => `${d.value.value}/${d.statusCode.name}`)}`);
            };
            await waitFor((d) => d.value.value === 100, "initial value 100");
            await host.send("val 5 10 0 240.25");
            await waitFor((d) => d.value.value === 240.25 && d.statusCode.name === "Good", "240.25 Good");
            await host.send("bad 5");
            const bad = await waitFor((d) => d.statusCode.isNotGood(), "Bad quality");
            assert.equal(bad.value.value, 240.25, "a bad reading keeps the value");
            // The same value reported again is delivered again.
            const before = seen.length;
            await host.send("val 5 10 0 240.25");
            await waitFor((d, i) => i >= before && d.statusCode.name === "Good", "Good again");
        } finally {
            await sub.terminate();
        }
    });

    it("delivers every change of a burst up to the queue size, with the overflow bit", STEP, async () => {
        await host.send("val 5 10 0 -1");
        const sub = await main.session.createSubscription2({
            requestedPublishingInterval: 50, requestedLifetimeCount: 600,
            requestedMaxKeepAliveCount: 10, maxNotificationsPerPublish: 0,
            publishingEnabled: true, priority: 1,
        });
        const overflow = (dv) => (dv.statusCode.value & 0x480) === 0x480;
        try {
            const specs = [];
            for (const queueSize of [0, 1, 10])
                for (const discardOldest of [true, false]) specs.push({ queueSize, discardOldest });
            const seen = specs.map(() => []);
            for (const [i, spec] of specs.entries()) {
                const item = await sub.monitor(
                    { nodeId: nodes.Meter_1.Voltage, attributeId: AttributeIds.Value },
                    { samplingInterval: 0, ...spec }, TimestampsToReturn.Both);
                item.on("changed", (dv) => seen[i].push(dv));
            }
            const settle = async (want) => {
                for (let t = 0; t < 100 && seen.some((s, i) => s.length < want(i)); t++) await sleep(50);
            };
            await settle(() => 1);
            let first = 100;
            for (const burst of [5, 20]) {
                for (const s of seen) s.length = 0;
                // Publishing off while the burst lands, so that one message carries all of it.
                await sub.setPublishingMode(false);
                await host.send(`seq 5 ${first} ${burst} 500`);
                await sleep(300);
                const want = specs.map(({ queueSize, discardOldest }) => {
                    const q = Math.max(queueSize, 1);
                    const values = [...Array(burst).keys()].map((k) => first + k);
                    if (burst <= q) return values.map((v) => [v, false]);
                    if (q === 1) return [[values[burst - 1], false]];
                    if (discardOldest) return values.slice(burst - q).map((v, k) => [v, k === 0]);
                    return [...values.slice(0, q - 1).map((v) => [v, false]), [values[burst - 1], true]];
                });
                await sub.setPublishingMode(true);
                await settle((i) => want[i].length);
                await sleep(200);  // nothing beyond the expected notifications
                for (const [i, spec] of specs.entries()) {
                    const got = seen[i].map((dv) => [dv.value.value, overflow(dv)]);
                    assert.deepEqual(got, want[i], `burst ${burst}, ${JSON.stringify(spec)}`);
                }
                first += 100;
            }
        } finally {
            await sub.terminate();
        }
    });

    it("applies an absolute deadband to every change of a burst", STEP, async () => {
        await host.send("val 5 10 0 10");
        const sub = await main.session.createSubscription2({
            requestedPublishingInterval: 50, requestedLifetimeCount: 600,
            requestedMaxKeepAliveCount: 10, maxNotificationsPerPublish: 0,
            publishingEnabled: true, priority: 1,
        });
        try {
            const seen = [];
            const item = await sub.monitor(
                { nodeId: nodes.Meter_1.Voltage, attributeId: AttributeIds.Value },
                {
                    samplingInterval: 0, queueSize: 10, discardOldest: true,
                    filter: new opcua.DataChangeFilter({ trigger: opcua.DataChangeTrigger.StatusValue,
                        deadbandType: opcua.DeadbandType.Absolute, deadbandValue: 1 }),
                }, TimestampsToReturn.Both);
            item.on("changed", (dv) => seen.push(dv.value.value));
            for (let t = 0; t < 100 && seen.length < 1; t++) await sleep(50);
            assert.deepEqual(seen, [10]);
            // Each change is measured against the last one that passed, not the previous one:
            // 10.5 and 10.9 stay within 1 of 10, 11.2 passes, 12.1 is within 1 of 11.2, ...
            await sub.setPublishingMode(false);
            for (const v of [10.5, 10.9, 11.2, 12.1, 12.5, 11.6, 13.6]) await host.send(`val 5 10 0 ${v}`);
            await sleep(300);
            await sub.setPublishingMode(true);
            for (let t = 0; t < 100 && seen.length < 4; t++) await sleep(50);
            await sleep(200);
            assert.deepEqual(seen, [10, 11.2, 12.5, 13.6]);
        } finally {
            await sub.terminate();
        }
    });

    it("delivers a 50 ms Boolean pulse as two notifications", STEP, async () => {
        await host.send("val 1 0 0 0");
        const sub = await main.session.createSubscription2({
            requestedPublishingInterval: 100, requestedLifetimeCount: 600,
            requestedMaxKeepAliveCount: 10, maxNotificationsPerPublish: 0,
            publishingEnabled: true, priority: 1,
        });
        try {
            const seen = [];
            const item = await sub.monitor(
                { nodeId: nodes.Meter_1.Online, attributeId: AttributeIds.Value },
                { samplingInterval: 0, discardOldest: true, queueSize: 10 }, TimestampsToReturn.Both);
            item.on("changed", (dv) => seen.push(dv.value.value));
            for (let t = 0; t < 100 && seen.length < 1; t++) await sleep(50);
            assert.deepEqual(seen, [false]);
            await host.send("val 1 0 1 0");
            await sleep(50);
            await host.send("val 1 0 0 0");
            for (let t = 0; t < 100 && seen.length < 3; t++) await sleep(50);
            await sleep(200);
            assert.deepEqual(seen, [false, true, false]);
        } finally {
            await sub.terminate();
        }
    });

    it("passes client writes to the write callback, by type", STEP, async () => {
        const cases = [
            ["Voltage", DataType.Double, 12.5, (i, d, b) => d === 12.5],
            ["Counter", DataType.Int32, 77, (i, d) => i === 77 && d === 77],
            ["Online", DataType.Boolean, true, (i, d, b) => b === 1],
        ];
        const index = { Online: 1, Counter: 2, Voltage: 5 };
        for (const [name, type, value, check] of cases) {
            const from = host.lines.length;
            const status = await main.session.write({
                nodeId: nodes.Meter_1[name], attributeId: AttributeIds.Value,
                value: { value: { dataType: type, value } },
            });
            assert.equal(status.name, "Good", name);
            const line = await host.waitLine(new RegExp(`^write ${index[name]} `), 5000, from);
            const [, , i, d, b] = line.split(" ");
            assert.ok(check(Number(i), Number(d), Number(b)), `${name}: ${line}`);
        }
    });

    it("refuses a write of the wrong type", STEP, async () => {
        const from = host.lines.length;
        const status = await main.session.write({
            nodeId: nodes.Meter_1.Voltage, attributeId: AttributeIds.Value,
            value: { value: { dataType: DataType.String, value: "high" } },
        });
        assert.equal(status.name, "BadTypeMismatch");
        // A write that was refused never reaches the daemon.
        await host.send("now");
        assert.equal(host.lines.slice(from).filter((l) => l.startsWith("write ")).length, 0);
    });

    it("serves two sessions at once", STEP, async () => {
        const a = await openSession(host.url);
        const b = await openSession(host.url);
        try {
            await host.send("val 2 5 4242 4242");
            const [ra, rb] = await Promise.all([a, b].map((s) => s.session.read(
                { nodeId: nodes.Meter_1.Counter, attributeId: AttributeIds.Value })));
            assert.equal(ra.value.value, 4242);
            assert.equal(rb.value.value, 4242);
            assert.notEqual(a.session.sessionId.toString(), b.session.sessionId.toString());
        } finally {
            await closeSession(a);
            await closeSession(b);
        }
    });

    it("answers TransferSubscriptions and Republish without dropping the channel", STEP, async () => {
        const other = await openSession(host.url);
        const sub = await main.session.createSubscription2({
            requestedPublishingInterval: 100, requestedLifetimeCount: 600,
            requestedMaxKeepAliveCount: 10, publishingEnabled: true,
        });
        try {
            const republish = await new Promise((resolve) => {
                main.session.republish(new opcua.RepublishRequest({
                    subscriptionId: sub.subscriptionId, retransmissionSequenceNumber: 9999 }),
                (err, res) => resolve(err ? String(err.message) : res.responseHeader.serviceResult.name));
            });
            assert.match(republish, /BadMessageNotAvailable|Good/);

            let transferStatus;
            try {
                const res = await other.session.transferSubscriptions({
                    subscriptionIds: [sub.subscriptionId], sendInitialValues: true });
                transferStatus = res.results?.[0]?.statusCode?.name ?? res.responseHeader.serviceResult.name;
            } catch (err) {
                transferStatus = String(err.message);
            }
            assert.match(transferStatus, /Good|BadServiceUnsupported|BadUserAccessDenied|BadSubscriptionIdInvalid|BadNotImplemented/);

            // Both channels still serve requests.
            for (const s of [main, other]) {
                const dv = await s.session.read({ nodeId: "i=2259", attributeId: AttributeIds.Value });
                assert.equal(dv.statusCode.name, "Good");
            }
        } finally {
            await sub.terminate().catch(() => {});
            await closeSession(other);
        }
    });
});
