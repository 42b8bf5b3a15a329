"use strict";
// The whole daemon keeps the history of its tags in its change journal: what an MQTT device
// received is read back through HistoryRead (node-opcua), its aggregates and /api/history, with
// the broker's absence as a visible gap, across a restart of the service.
const { describe, it, before, after } = require("node:test");
const assert = require("node:assert/strict");
const { startDaemon, freePort, tempDir, waitFor, sleep, webCnfIni } = require("./lib/daemon");
const { requireTool, startBroker, mqttPub } = require("./lib/mqtt");
const { opcua, openDeviceSession } = require("./lib/ua");
const {
    AttributeIds, HistoryReadRequest,
    ReadRawModifiedDetails, TimestampsToReturn, AggregateFunction,
} = opcua;

const STEP = { timeout: 60000 };
const KEEPALIVE = 2;

function daemonConfig(brokerPort, uaPort) {
    const param = (name, value) => ({ Name: name, Value: value });
    const devices = [{
        Driver_Name: "mqtt",
        Params: [param("Name_dev", "Boiler"), param("IP_addr", "127.0.0.1"), param("Port", String(brokerPort)),
                 param("KeepAlive", String(KEEPALIVE))],
        tags: [
            { Name: "Temp", Topic_sub: "boiler/temp", Type_tag: "analog" },
            { Name: "Mode", Topic_sub: "boiler/mode", Type_tag: "string" },
        ],
    }];
    return JSON.stringify({ devices, Conf: { OPC_UA_use: true, OPC_UA_Port: uaPort, Journal: { Flush_ms: 20 } } }) + "\n";
}

describe("velmord keeps the history of its tags", () => {
    let dir, broker, brokerPort, uaPort, webPort, daemon, client, session, nodes;
    const t0 = Date.now() - 1000;

    async function start() {
        daemon = await startDaemon(dir, daemonConfig(brokerPort, uaPort), {
            cnfIni: webCnfIni(webPort, "history-test"), env: { VELMORD_WEB_ADDRESS: "127.0.0.1" },
        });
        try {
            await daemon.waitListening(uaPort);
        } catch (err) {
            throw new Error(`${err.message}\n${daemon.log()}`);
        }
        ({ client, session, nodes } = await openDeviceSession(uaPort, "velmord-history-test", "Boiler"));
        await waitFor(() => daemon.log().includes("MQTT Boiler: connected"), 10000, "the broker connection");
    }
    async function stop() {
        if (session) await session.close().catch(() => {});
        if (client) await client.disconnect().catch(() => {});
        session = client = null;
        if (daemon) await daemon.stop();
        daemon = null;
    }

    before(async () => {
        for (const tool of ["mosquitto", "mosquitto_pub"]) requireTool(tool);
        dir = tempDir("velmord-sys-history-");
        brokerPort = await freePort();
        uaPort = await freePort();
        webPort = await freePort();
        broker = await startBroker(dir, brokerPort);
        await start();
    });
    after(async () => {
        await stop();
        if (broker) await broker.stop();
    });

    const read = (name) => session.read({ nodeId: nodes[name], attributeId: AttributeIds.Value });
    async function history(name, start, end) {
        const values = [];
        let cp = null;
        for (let pages = 0; pages < 100; pages++) {
            const res = await session.historyRead(new HistoryReadRequest({
                historyReadDetails: new ReadRawModifiedDetails({ isReadModified: false, startTime: start,
                                                                 endTime: end, numValuesPerNode: 0,
                                                                 returnBounds: false }),
                nodesToRead: [{ nodeId: nodes[name], continuationPoint: cp }],
                timestampsToReturn: TimestampsToReturn.Both,
            }));
            const r = res.results[0];
            assert.ok(r.statusCode.isGood(), `HistoryRead of ${name}: ${r.statusCode.toString()}`);
            values.push(...(r.historyData?.dataValues ?? []));
            cp = r.continuationPoint && r.continuationPoint.length ? r.continuationPoint : null;
            if (!cp) return values;
        }
        throw new Error("more than 100 pages");
    }
    const goodValues = (dvs) => dvs.filter((dv) => dv.statusCode.isGood()).map((dv) => dv.value.value);
    async function api(query) {
        const res = await fetch(`http://127.0.0.1:${webPort}/api/history?${query}`);
        assert.equal(res.status, 200, await res.clone().text());
        return res;
    }
    async function tagNumber(name) {
        const res = await fetch(`http://127.0.0.1:${webPort}/api/tags`);
        const body = await res.json();
        const tags = Array.isArray(body) ? body : body.tags;
        const tag = tags.find((t) => t.name === name);
        assert.ok(tag, `${name} in /api/tags`);
        return tag.number;
    }

    it("reads back every received value, in order, through HistoryRead and /api/history", STEP, async () => {
        const sent = [20.5, 21, 21.25, -3, 1e6];
        for (const v of sent) {
            mqttPub(brokerPort, "boiler/temp", String(v), false);
            await waitFor(async () => (await read("Temp")).value.value === v, 10000, `Temp ${v}`);
        }
        mqttPub(brokerPort, "boiler/mode", "Авто", false);
        await waitFor(async () => (await read("Mode")).value.value === "Авто", 10000, "Mode");
        await sleep(200); // past the journal's flush interval
        const now = new Date();
        const dvs = await history("Temp", new Date(t0), now);
        assert.deepEqual(goodValues(dvs), sent);
        for (let i = 1; i < dvs.length; i++)
            assert.ok(dvs[i].sourceTimestamp >= dvs[i - 1].sourceTimestamp, "oldest first");
        assert.ok(dvs.every((dv) => dv.sourceTimestamp.getTime() >= t0 && dv.sourceTimestamp <= now));
        // Reverse order: start after end.
        assert.deepEqual(goodValues(await history("Temp", now, new Date(t0))), [...sent].reverse());
        assert.deepEqual(goodValues(await history("Mode", new Date(t0), now)), ["Авто"]);

        const number = await tagNumber("Temp");
        const json = await (await api(`tag=${number}&from=${t0}&to=${now.getTime()}`)).json();
        assert.equal(json.name, "Temp");
        assert.deepEqual(json.values.filter((v) => v.q === "good").map((v) => v.v), sent);
        assert.deepEqual(json.values.map((v) => v.t), dvs.map((dv) => dv.sourceTimestamp.getTime()));
        const csv = await (await api(`tag=${number}&from=${t0}&to=${now.getTime()}&format=csv`)).text();
        const rows = csv.trim().split("\n");
        assert.equal(rows[0], "time_ms,value,quality,seq");
        assert.deepEqual(rows.slice(1).filter((r) => r.includes(",good,")).map((r) => Number(r.split(",")[1])), sent);
    });

    it("keeps the broker's absence as a gap, and history across a restart", STEP, async () => {
        await broker.stop();
        await waitFor(async () => !(await read("Temp")).statusCode.isGood(), KEEPALIVE * 3000, "Temp Bad");
        broker = await startBroker(dir, brokerPort);
        // Retained: delivered whether the daemon has subscribed again yet or not, and only once.
        mqttPub(brokerPort, "boiler/temp", "6", true);
        await waitFor(async () => (await read("Temp")).value.value === 6, 15000, "Temp 6");
        await stop();
        mqttPub(brokerPort, "boiler/temp", "7", true);
        await start();
        await waitFor(async () => (await read("Temp")).value.value === 7, 15000, "Temp 7 after the restart");
        await sleep(200);
        const dvs = await history("Temp", new Date(t0), new Date());
        assert.deepEqual(goodValues(dvs), [20.5, 21, 21.25, -3, 1e6, 6, 7]);
        const values = dvs.map((dv) => (dv.statusCode.isGood() ? dv.value.value : "bad"));
        const gap = values.slice(values.indexOf(1e6) + 1, values.indexOf(6));
        assert.ok(gap.includes("bad"), `a Bad value between 1e6 and 6: ${values}`);

        // Aggregates over the whole range, in one interval.
        const end = new Date();
        const results = await session.readAggregateValue(
            [{ nodeId: nodes.Temp }, { nodeId: nodes.Temp }, { nodeId: nodes.Temp }],
            new Date(t0), end,
            [AggregateFunction.Count, AggregateFunction.Minimum, AggregateFunction.Maximum],
            end.getTime() - t0);
        const [count, min, max] = results.map((r) => r.historyData.dataValues[0].value.value);
        assert.deepEqual([count, min, max], [7, -3, 1e6]);
    });
});
