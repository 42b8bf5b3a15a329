"use strict";
// The whole daemon with an MQTT device on a real mosquitto broker: received values reach the OPC UA
// server, values written by an OPC UA client (node-opcua) go back to the broker retained, and the
// tags turn Bad while the broker is gone.
const { describe, it, before, after } = require("node:test");
const assert = require("node:assert/strict");
const fs = require("node:fs");
const path = require("node:path");
const { execFileSync } = require("node:child_process");
const { startDaemon, freePort, tempDir, waitFor, sleep } = require("./lib/daemon");
const { requireTool, startBroker, mqttPub } = require("./lib/mqtt");

const { opcua, openDeviceSession } = require("./lib/ua");
const { AttributeIds, DataType } = opcua;

const STEP = { timeout: 60000 };
const KEEPALIVE = 5;
const USER = "velmord-user";
const PASSWORD = "Pa55-not-in-logs";

// The retained message of a topic, as mosquitto_sub sees it on subscribing ("" when none).
function retained(port, topic) {
    try {
        return execFileSync("mosquitto_sub", ["-h", "127.0.0.1", "-p", String(port), "-t", topic,
            "-C", "1", "-W", "2"], { timeout: 10000, encoding: "utf8" }).trim();
    } catch (_) {
        return "";  // -W: nothing arrived in time
    }
}

function daemonConfig(brokerPort, uaPort) {
    const param = (name, value) => ({ Name: name, Value: value });
    const devices = [{
        Driver_Name: "mqtt",
        Params: [param("Name_dev", "Boiler"), param("IP_addr", "127.0.0.1"), param("Port", String(brokerPort)),
                 param("KeepAlive", String(KEEPALIVE)), param("User", USER), param("Password", PASSWORD)],
        tags: [
            { Name: "Temp", Topic_sub: "boiler/temp", Type_tag: "analog" },
            { Name: "Pump", Topic_sub: "boiler/pump/state", Topic_pub: "boiler/pump/set", Type_tag: "discrete",
              Payload_true: "ON", Payload_false: "OFF" },
            { Name: "Setpoint", Topic_sub: "boiler/sp", Type_tag: "analog" },
            { Name: "Flag", Topic_sub: "boiler/flag", Type_tag: "discrete" },
            { Name: "Mode", Topic_sub: "boiler/mode", Type_tag: "string" },
            { Name: "Deep", Topic_sub: "boiler/deep", Type_tag: "analog", Json_key: "temp" },
            { Name: "Text", Topic_sub: "boiler/text", Type_tag: "string" },
        ],
    }];
    return JSON.stringify({ devices, Conf: { OPC_UA_use: true, OPC_UA_Port: uaPort, OPC_UA_writable: true } }) + "\n";
}

describe("velmord with an MQTT device, written values published back", () => {
    let dir, broker, brokerPort, daemon, client, session, nodes;
    before(async () => {
        requireTool("mosquitto");
        requireTool("mosquitto_pub");
        requireTool("mosquitto_sub");
        dir = tempDir("velmord-sys-mqtt-");
        brokerPort = await freePort();
        broker = await startBroker(dir, brokerPort);
        mqttPub(brokerPort, "boiler/temp", "21.5", true);
        const uaPort = await freePort();
        daemon = await startDaemon(dir, daemonConfig(brokerPort, uaPort));
        try {
            await daemon.waitListening(uaPort);
        } catch (err) {
            throw new Error(`${err.message}\n${daemon.log()}`);
        }
        ({ client, session, nodes } = await openDeviceSession(uaPort, "velmord-mqtt-test", "Boiler"));
    });
    after(async () => {
        if (session) await session.close().catch(() => {});
        if (client) await client.disconnect().catch(() => {});
        if (daemon) await daemon.stop();
        if (broker) await broker.stop();
    });

    const read = (name) => session.read({ nodeId: nodes[name], attributeId: AttributeIds.Value });

    it("serves the retained and the new values of the broker", STEP, async () => {
        await waitFor(async () => (await read("Temp")).statusCode.name === "Good", 15000, "Temp Good");
        assert.equal((await read("Temp")).value.value, 21.5);
        assert.notEqual((await read("Setpoint")).statusCode.name, "Good", "no message yet: Bad");
        mqttPub(brokerPort, "boiler/temp", "22.25 C", false);
        mqttPub(brokerPort, "boiler/mode", "auto", false);
        await waitFor(async () => (await read("Temp")).value.value === 22.25, 10000, "Temp 22.25");
        await waitFor(async () => (await read("Mode")).value.value === "auto", 10000, "Mode auto");
        assert.equal((await read("Mode")).value.dataType, DataType.String);
    });

    it("publishes values written by an OPC UA client, retained, to Topic_pub or Topic_sub", STEP, async () => {
        const write = async (name, dataType, value) => {
            const status = await session.write({ nodeId: nodes[name], attributeId: AttributeIds.Value,
                value: { value: { dataType, value } } });
            assert.equal(status.name, "Good", `write ${name}`);
        };
        await write("Pump", DataType.Boolean, true);
        await write("Setpoint", DataType.Double, 21.5);
        await write("Flag", DataType.Boolean, true);
        await waitFor(() => retained(brokerPort, "boiler/pump/set") === "ON", 10000, "ON on boiler/pump/set");
        assert.equal(retained(brokerPort, "boiler/pump/state"), "", "nothing on the subscribed topic of a tag with Topic_pub");
        await waitFor(() => retained(brokerPort, "boiler/sp") === "21.5", 10000, "21.5 on boiler/sp");
        await waitFor(() => retained(brokerPort, "boiler/flag") === "1", 10000, "1 on boiler/flag");
        await write("Pump", DataType.Boolean, false);
        await waitFor(() => retained(brokerPort, "boiler/pump/set") === "OFF", 10000, "OFF on boiler/pump/set");
        // A written text goes out as itself, in UTF-8, and comes back as the tag's value.
        await write("Mode", DataType.String, "Ручной 2");
        await waitFor(() => retained(brokerPort, "boiler/mode") === "Ручной 2", 10000, "Ручной 2 on boiler/mode");
        await waitFor(async () => (await read("Mode")).value.value === "Ручной 2", 10000, "Mode read back");
        // The written Setpoint comes back as a message on its own topic.
        await waitFor(async () => (await read("Setpoint")).value.value === 21.5, 10000, "Setpoint read back");
    });

    it("survives 300 000 nested brackets, retained: that tag Bad, the others go on", STEP, async () => {
        mqttPub(brokerPort, "boiler/deep", '{"temp":5}', true);
        await waitFor(async () => (await read("Deep")).value.value === 5, 10000, "Deep 5");
        const file = path.join(dir, "deep.txt");
        fs.writeFileSync(file, "[".repeat(300000));
        execFileSync("mosquitto_pub", ["-h", "127.0.0.1", "-p", String(brokerPort), "-t", "boiler/deep",
            "-f", file, "-r"], { timeout: 10000 });
        await waitFor(async () => (await read("Deep")).statusCode.name !== "Good", 10000, "Deep Bad");
        mqttPub(brokerPort, "boiler/temp", "23.5", false);
        await waitFor(async () => (await read("Temp")).value.value === 23.5, 10000, "Temp 23.5 after it");
        assert.ok(!daemon.out.exited, `the daemon ended:\n${daemon.log()}`);
        assert.equal((await read("Deep")).value.value, 5, "value kept");
        assert.match(daemon.log(), /MQTT Boiler: tag Deep: payload of 300000 bytes on boiler\/deep is over Max_payload/);
    });

    it("hands text to OPC UA clients byte for byte, cut at 249 bytes on a character boundary", STEP, async () => {
        const cyrillic = "Ж".repeat(150);  // 300 bytes
        const table = [["Müller"], ["m²"], ["温度"], ["ЕЁ"], ["Её"], ["25 С°"], [cyrillic, "Ж".repeat(124)]];
        for (const [sent, expected = sent] of table) {
            mqttPub(brokerPort, "boiler/text", sent, false);
            let got;
            await waitFor(async () => {
                got = (await read("Text")).value.value;
                return got === expected;
            }, 10000, `${sent.slice(0, 20)} read back (last: ${got})`);
            assert.deepEqual(Buffer.from(got, "utf8"), Buffer.from(expected, "utf8"));
        }
    });

    it("marks the tags Bad within 1.5 x KeepAlive of the broker's end, values kept", STEP, async () => {
        const t0 = Date.now();
        await broker.stop();
        await waitFor(async () => (await read("Temp")).statusCode.name !== "Good", KEEPALIVE * 1500, "Temp Bad");
        assert.ok(Date.now() - t0 <= KEEPALIVE * 1500);
        // A write while the broker is gone is answered BadNotConnected, with one log line.
        const status = await session.write({ nodeId: nodes.Setpoint, attributeId: AttributeIds.Value,
            value: { value: { dataType: DataType.Double, value: 30 } } });
        assert.equal(status.name, "BadNotConnected");
        const serviceLog = () => {
            const f = path.join(dir, "log_service.txt");
            return fs.existsSync(f) ? fs.readFileSync(f, "latin1") : "";
        };
        await waitFor(() => /OPC UA write to tag \d+ "[^"]*" failed: BadNotConnected/.test(serviceLog()), 2000,
            `the failed write's line\n${serviceLog()}`);
    });

    it("never shows the broker's user name or password in its log", STEP, async () => {
        const out = daemon.log();
        assert.ok(out.includes("MQTT Boiler: connected"), `connection logged:\n${out}`);
        assert.ok(!out.includes(PASSWORD), "password in the output");
        assert.ok(!out.includes(USER), "user name in the output");
        for (const f of fs.readdirSync(dir).filter((n) => n.endsWith(".txt"))) {
            const text = fs.readFileSync(path.join(dir, f), "latin1");
            assert.ok(!text.includes(PASSWORD) && !text.includes(USER), `secret in ${f}`);
        }
    });
});
