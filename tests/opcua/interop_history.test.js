"use strict";
// node-opcua's history reads against the server library reading history through its callback:
// raw values forwards and backwards with bounds, continuation points walked to the end and
// released, processed values, values of a tag whose type changed, and the Bad answers.
const { describe, it, before, after } = require("node:test");
const assert = require("node:assert/strict");
const { startHost } = require("./lib/harness");
const { opcua, openSession, closeSession, findHostNodes, AttributeIds } = require("./lib/client");
const {
    HistoryReadRequest, ReadRawModifiedDetails, ReadProcessedDetails, ReadEventDetails,
    AggregateFunction, StatusCodes, TimestampsToReturn, DataType,
} = opcua;

const STEP = { timeout: 60000 };
const N = 25000; // Voltage: value k at first + k s, k = 100..109 bad

describe("OPC UA HistoryRead against node-opcua", () => {
    let host;
    let main;
    let nodes;
    let first; // ms of the first stored value

    before(async () => {
        host = await startHost({ history: N });
        const line = host.lines.find((l) => l.startsWith("history from "));
        first = Number(line.split(" ")[2]);
        main = await openSession(host.url);
        nodes = await findHostNodes(main.session);
    });
    after(async () => {
        await closeSession(main);
        if (host) await host.stop();
    });

    const at = (k) => new Date(first + k * 1000);
    const raw = (start, end, numValuesPerNode = 0, returnBounds = false) =>
        new ReadRawModifiedDetails({ isReadModified: false, startTime: start, endTime: end,
                                     numValuesPerNode, returnBounds });
    async function read(details, nodeId, continuationPoint = null, release = false) {
        const res = await main.session.historyRead(new HistoryReadRequest({
            historyReadDetails: details,
            nodesToRead: [{ nodeId, continuationPoint }],
            timestampsToReturn: TimestampsToReturn.Source,
            releaseContinuationPoints: release,
        }));
        return res.results[0];
    }
    async function walk(details, nodeId) {
        const values = [];
        let cp = null;
        let pages = 0;
        do {
            const r = await read(details, nodeId, cp);
            assert.equal(r.statusCode.name, "Good");
            values.push(...(r.historyData.dataValues || []));
            cp = r.continuationPoint && r.continuationPoint.length ? r.continuationPoint : null;
            assert.ok(++pages < 100, "a bounded number of pages");
        } while (cp);
        return { values, pages };
    }

    it("marks tag variables as historizing with the HistoryRead access bit", STEP, async () => {
        const res = await main.session.read([
            { nodeId: nodes.Meter_1.Voltage, attributeId: AttributeIds.Historizing },
            { nodeId: nodes.Meter_1.Voltage, attributeId: AttributeIds.AccessLevel },
            { nodeId: "i=11193", attributeId: AttributeIds.Value }, // AccessHistoryDataCapability
        ]);
        assert.equal(res[0].value.value, true);
        assert.ok(res[1].value.value & 0x04);
        assert.equal(res[2].value.value, true);
    });

    it("walks every raw value with continuation points, forwards and backwards", STEP, async () => {
        const fwd = await walk(raw(at(0), at(N)), nodes.Meter_1.Voltage);
        assert.equal(fwd.values.length, N);
        assert.equal(fwd.pages, 3, "10 000 values per answer at most");
        fwd.values.forEach((dv, k) => {
            assert.equal(dv.value.value, k);
            assert.equal(dv.sourceTimestamp.getTime(), first + k * 1000);
            assert.equal(dv.statusCode.isGood(), k < 100 || k > 109, `quality of value ${k}`);
        });
        const back = await walk(raw(at(N - 0.5), at(-1), 4000), nodes.Meter_1.Voltage);
        assert.equal(back.pages, 7);
        assert.deepEqual(back.values.map((dv) => dv.value.value),
            fwd.values.map((dv) => dv.value.value).reverse());
    });

    it("returns bounding values and a missing bound", STEP, async () => {
        const r = await read(raw(at(10.5), at(12.5), 0, true), nodes.Meter_1.Voltage);
        assert.deepEqual(r.historyData.dataValues.map((dv) => dv.value.value), [10, 11, 12, 13]);
        const past = await read(raw(at(-10), at(1), 0, true), nodes.Meter_1.Voltage);
        const dvs = past.historyData.dataValues;
        assert.equal(dvs[0].statusCode.name, "BadBoundNotFound");
        assert.equal(dvs[0].sourceTimestamp.getTime(), first - 10000);
        assert.deepEqual(dvs.slice(1).map((dv) => dv.value.value), [0, 1]);
        // node-opcua's own helper (which asks for bounds unless told otherwise) reads the same.
        const helper = await main.session.readHistoryValue(nodes.Meter_1.Voltage, at(5), at(8));
        assert.deepEqual(helper.historyData.dataValues.map((dv) => dv.value.value), [5, 6, 7, 8]);
        const plain = await main.session.readHistoryValue(nodes.Meter_1.Voltage, at(5), at(8),
                                                          { returnBounds: false });
        assert.deepEqual(plain.historyData.dataValues.map((dv) => dv.value.value), [5, 6, 7]);
    });

    it("answers an empty range with GoodNoData", STEP, async () => {
        const r = await read(raw(at(N + 10), at(N + 20)), nodes.Meter_1.Voltage);
        assert.equal(r.statusCode.name, "GoodNoData");
        assert.equal((r.historyData.dataValues || []).length, 0);
    });

    it("refuses a released continuation point", STEP, async () => {
        const first = await read(raw(at(0), at(1000), 10), nodes.Meter_1.Voltage);
        const cp = first.continuationPoint;
        assert.ok(cp && cp.length > 0);
        const released = await read(raw(at(0), at(1000), 10), nodes.Meter_1.Voltage, cp, true);
        assert.equal(released.statusCode.name, "Good");
        const again = await read(raw(at(0), at(1000), 10), nodes.Meter_1.Voltage, cp);
        assert.equal(again.statusCode.name, "BadContinuationPointInvalid");
    });

    it("drops continuation points with the session", STEP, async () => {
        const other = await openSession(host.url);
        const r = await other.session.historyRead(new HistoryReadRequest({
            historyReadDetails: raw(at(0), at(1000), 10),
            nodesToRead: [{ nodeId: nodes.Meter_1.Voltage }],
            timestampsToReturn: TimestampsToReturn.Source,
        }));
        const cp = r.results[0].continuationPoint;
        assert.ok(cp && cp.length > 0);
        await closeSession(other);
        // Not this session's; the closed one's is gone with it.
        const mine = await read(raw(at(0), at(1000), 10), nodes.Meter_1.Voltage, cp);
        assert.equal(mine.statusCode.name, "BadContinuationPointInvalid");
    });

    it("computes aggregates over processing intervals", STEP, async () => {
        const iv = 60000;
        const results = await main.session.readAggregateValue(
            [{ nodeId: nodes.Meter_1.Voltage }, { nodeId: nodes.Meter_1.Voltage },
             { nodeId: nodes.Meter_1.Voltage }, { nodeId: nodes.Meter_1.Voltage }],
            at(0), at(180),
            [AggregateFunction.Average, AggregateFunction.Minimum, AggregateFunction.Count,
             2358 /* End: not in node-opcua's list of names */], iv);
        for (const r of results) assert.equal(r.statusCode.name, "Good", r.toString());
        const [avg, min, count, end] = results.map((r) => r.historyData.dataValues);
        assert.equal(avg.length, 3);
        assert.equal(avg[0].value.value, 29.5); // 0..59
        assert.equal(avg[2].value.value, 149.5); // 120..179
        assert.equal(avg[0].sourceTimestamp.getTime(), first);
        assert.equal(avg[1].statusCode.isGood(), false, "bad values make the second uncertain");
        // 60..119 without 100..109: 50 good values averaging (60+..+99 + 110+..+119) / 50
        assert.equal(avg[1].value.value, (3180 + 1145) / 50);
        assert.deepEqual(min.map((dv) => dv.value.value), [0, 60, 120]);
        assert.deepEqual(count.map((dv) => dv.value.value), [60, 50, 60]);
        assert.deepEqual(end.map((dv) => dv.value.value), [59, 119, 179]);

        const interp = await main.session.readAggregateValue(
            [{ nodeId: nodes.Meter_1.Voltage }], new Date(first + 1500), new Date(first + 4500),
            [AggregateFunction.Interpolative], 1000);
        assert.deepEqual(interp[0].historyData.dataValues.map((dv) => dv.value.value), [1.5, 2.5, 3.5]);
    });

    it("keeps the type each value was recorded with", STEP, async () => {
        const r = await read(raw(at(0), at(600)), nodes.Meter_1.Counter);
        const dvs = r.historyData.dataValues;
        assert.deepEqual(dvs.map((dv) => dv.value.dataType),
            [DataType.Int32, DataType.Int32, DataType.Int32, DataType.String]);
        assert.deepEqual(dvs.map((dv) => dv.value.value), [1, 2, 3, "x"]);
    });

    it("answers Bad for what it does not do", STEP, async () => {
        const modified = new ReadRawModifiedDetails({ isReadModified: true, startTime: at(0), endTime: at(10) });
        await assert.rejects(read(modified, nodes.Meter_1.Voltage), /BadHistoryOperationUnsupported/);
        const events = new ReadEventDetails({ startTime: at(0), endTime: at(10) });
        await assert.rejects(read(events, nodes.Meter_1.Voltage), /BadHistoryOperationUnsupported/);
        const unsupported = await read(new ReadProcessedDetails({
            startTime: at(0), endTime: at(10), processingInterval: 1000,
            aggregateType: ["i=2343"], // TimeAverage
        }), nodes.Meter_1.Voltage);
        assert.equal(unsupported.statusCode.name, "BadAggregateNotSupported");
        const folder = await read(raw(at(0), at(10)), nodes.folders.Meter_1);
        assert.equal(folder.statusCode.name, "BadHistoryOperationUnsupported");
    });
});
