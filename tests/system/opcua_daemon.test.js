"use strict";
// The whole daemon seen by an OPC UA client: simulated Mercury 200 and Milur 307 meters on one
// pseudo-terminal line, velmord polling them and publishing through its OPC UA server library.
const { describe, it, before, after } = require("node:test");
const assert = require("node:assert/strict");
const fs = require("node:fs");
const path = require("node:path");
const { startSimulator, startDaemon, freePort, tempDir, waitFor } = require("./lib/daemon");

let opcua;
try {
    opcua = require("node-opcua-client");
} catch (err) {
    throw new Error(`node-opcua is not installed: run "npm ci" in ${__dirname} (${err.message})`);
}
const { OPCUAClient, MessageSecurityMode, SecurityPolicy, AttributeIds, UserTokenType, StatusCodes } = opcua;

const STEP = { timeout: 60000 };
const MERCURY_U = 230.1;
const MERCURY_I = 5.12;
const MILUR_U1 = 231.2;

// Device names in Windows-1251 and their OPC UA forms.
const MERCURY_NAME = Buffer.from([0xd1, 0xf7, 0xb8, 0xf2, 0xf7, 0xe8, 0xea, 0x20, 0x31]); // Счётчик 1
const MERCURY_FOLDER = "Scetcik_1";
const MILUR_NAME = Buffer.from([0x31, 0x2d, 0xe9, 0x20, 0xfd, 0xf2, 0xe0, 0xe6]); // 1-й этаж
const MILUR_FOLDER = "n_i_etag";

const SIM_CONFIG = {
    line: "pty",
    meters: [
        { kind: "Mercury_200", address: 170, values: { U: MERCURY_U, I: MERCURY_I, P: 1180, Pmgnoven: 1175 } },
        { kind: "Milur_307", address: 31, password: "01 02 03 04 05 06",
          values: { PHASE1_VOLTAGE: MILUR_U1, PHASE2_VOLTAGE: 229.4, PHASE3_VOLTAGE: 230.7 } },
    ],
};

// config_server.cfg as bytes: JSON with the device names spliced in as single-byte text.
function daemonConfig(pty, port, conf) {
    const param = (name, value) => ({ Name: name, Value: value });
    const numbers = (first, last) => Array.from({ length: last - first + 1 }, (_, i) => ({ Number: first + i }));
    const devices = [
        { Driver_Name: "Mercury_200",
          Params: [param("Name_dev", "@MERCURY@"), param("Address", "170"), param("Com_port", pty),
                   param("timeout_dev", "100")],
          tags: numbers(0, 13) },
        { Driver_Name: "Milur_307",
          Params: [param("Name_dev", "@MILUR@"), param("Address", "31"), param("Com_port", pty),
                   param("password", "01 02 03 04 05 06"), param("timeout_dev", "100")],
          tags: numbers(0, 12) },
    ];
    const text = JSON.stringify({ devices, Conf: { OPC_UA_use: true, OPC_UA_Port: port, OPC_UA_writable: false, ...conf } });
    const [a, rest] = text.split("@MERCURY@");
    const [b, c] = rest.split("@MILUR@");
    return Buffer.concat([Buffer.from(a), MERCURY_NAME, Buffer.from(b), MILUR_NAME, Buffer.from(c), Buffer.from("\n")]);
}

let clientPki = null;
function newClient() {
    if (!clientPki) {
        const { OPCUACertificateManager } = require("node-opcua-certificate-manager");
        clientPki = new OPCUACertificateManager({ rootFolder: tempDir("velmord-sys-client-pki-"),
            automaticallyAcceptUnknownCertificate: true });
    }
    return OPCUAClient.create({
        applicationName: "velmord-system-test",
        endpointMustExist: false,
        securityMode: MessageSecurityMode.None,
        securityPolicy: SecurityPolicy.None,
        connectionStrategy: { maxRetry: 0, initialDelay: 100, maxDelay: 200 },
        keepSessionAlive: false,
        clientCertificateManager: clientPki,
    });
}

async function openSession(url, identity) {
    const client = newClient();
    await client.connect(url);
    try {
        return { client, session: await client.createSession(identity) };
    } catch (err) {
        await client.disconnect().catch(() => {});
        throw err;
    }
}

async function closeSession(s) {
    if (!s) return;
    await s.session.close().catch(() => {});
    await s.client.disconnect().catch(() => {});
}

// { browse name: node id } of the hierarchical children of a node, continuation points followed.
async function children(session, nodeId) {
    const res = await session.browse({
        nodeId, browseDirection: opcua.BrowseDirection.Forward,
        referenceTypeId: "HierarchicalReferences", includeSubtypes: true, resultMask: 63,
    });
    assert.equal(res.statusCode.name, "Good", `browse ${nodeId}`);
    let refs = res.references ?? [];
    let cp = res.continuationPoint;
    for (let i = 0; cp && cp.length > 0 && i < 100; i++) {
        const next = await session.browseNext(cp, false);
        refs = refs.concat(next.references ?? []);
        cp = next.continuationPoint;
    }
    return Object.fromEntries(refs.map((r) => [r.browseName.name, r.nodeId.toString()]));
}

function near(actual, expected, what) {
    assert.equal(typeof actual, "number", `${what} is a number`);
    assert.ok(Math.abs(actual - expected) <= Math.abs(expected) * 0.01, `${what}: ${actual}, expected about ${expected}`);
}

// Starts simulator and daemon; conf goes into "Conf". Returns { sim, daemon, url }.
async function startSystem(conf) {
    const dir = tempDir("velmord-sys-");
    const sim = await startSimulator(SIM_CONFIG, dir);
    const port = await freePort();
    const daemon = await startDaemon(dir, daemonConfig(sim.pty, port, conf));
    try {
        await daemon.waitListening(port);
    } catch (err) {
        await daemon.stop();
        await sim.stop();
        throw new Error(`${err.message}\n${daemon.log()}`);
    }
    return { sim, daemon, url: `opc.tcp://127.0.0.1:${port}` };
}

// SIGTERM ends the service with status 0 after it has written its stop line.
async function stopSystem(sys) {
    const status = await sys.daemon.stop();
    await sys.sim.stop();
    assert.deepEqual({ code: status.code, signal: status.signal }, { code: 0, signal: null },
        `exit status after SIGTERM\n${sys.daemon.log()}`);
    const log = fs.readFileSync(path.join(sys.daemon.dir, "log_service.txt"), "latin1");
    assert.match(log, / End stop \n$/, `log_service.txt: ${log}`);
}

describe("velmord with two meters, anonymous OPC UA access", () => {
    let sys;
    let s;
    let nodes;
    before(async () => {
        sys = await startSystem({ OPC_UA_by_pwd: false });
        s = await openSession(sys.url, undefined);
    });
    after(async () => {
        await closeSession(s);
        if (sys) await stopSystem(sys);
    });

    it("shows one folder per device under Objects, named after transliteration, with the tags", STEP, async () => {
        const objects = await children(s.session, "i=85");
        assert.ok(objects[MERCURY_FOLDER], `Mercury folder in ${Object.keys(objects)}`);
        assert.ok(objects[MILUR_FOLDER], `Milur folder in ${Object.keys(objects)}`);
        const mercury = await children(s.session, objects[MERCURY_FOLDER]);
        const milur = await children(s.session, objects[MILUR_FOLDER]);
        for (const name of ["Alarm", "U", "I", "P", "Serial"]) assert.ok(mercury[name], `Mercury ${name} in ${Object.keys(mercury)}`);
        for (const name of ["Alarm", "PHASE1_VOLTAGE", "THIS_TARIF"]) assert.ok(milur[name], `Milur ${name} in ${Object.keys(milur)}`);
        assert.equal(Object.keys(mercury).length, 14);
        assert.equal(Object.keys(milur).length, 13);
        nodes = { mercury, milur };
    });

    it("serves the polled readings with Good status and both time stamps", STEP, async () => {
        assert.ok(nodes, "the folders were found");
        const wanted = [
            [nodes.mercury.U, MERCURY_U, "Mercury U"],
            [nodes.mercury.I, MERCURY_I, "Mercury I"],
            [nodes.milur.PHASE1_VOLTAGE, MILUR_U1, "Milur PHASE1_VOLTAGE"],
        ];
        const read = () => s.session.read(wanted.map(([nodeId]) => ({ nodeId, attributeId: AttributeIds.Value })),
            0);
        // The first polling cycle may still be under way.
        let values = [];
        await waitFor(async () => {
            values = await read();
            return values.length === wanted.length && values.every((dv) => dv.statusCode.name === "Good");
        }, 30000, "Good readings of both meters");
        const now = Date.now();
        wanted.forEach(([, expected, what], i) => {
            const dv = values[i];
            near(dv.value.value, expected, what);
            assert.equal(dv.value.dataType, opcua.DataType.Double, `${what} data type`);
            for (const stamp of ["sourceTimestamp", "serverTimestamp"]) {
                assert.ok(dv[stamp] instanceof Date, `${what} ${stamp}`);
                // Local time converted to UTC: a wrong offset would be hours away.
                assert.ok(Math.abs(dv[stamp].getTime() - now) < 10 * 60 * 1000, `${what} ${stamp} ${dv[stamp].toISOString()}`);
            }
        });
        const alarm = await s.session.read({ nodeId: nodes.mercury.Alarm, attributeId: AttributeIds.Value });
        assert.equal(alarm.value.dataType, opcua.DataType.Boolean);
        assert.equal(alarm.value.value, false, "no alarm while the meter answers");
    });

    it("notifies subscribers when a meter falls silent (Bad, value kept, alarm) and when it answers again", STEP, async () => {
        assert.ok(nodes, "the folders were found");
        const sub = opcua.ClientSubscription.create(s.session, {
            requestedPublishingInterval: 100, requestedLifetimeCount: 600, requestedMaxKeepAliveCount: 20,
            maxNotificationsPerPublish: 1000, publishingEnabled: true, priority: 1,
        });
        const seen = { U: [], Alarm: [] };
        for (const name of Object.keys(seen)) {
            const item = opcua.ClientMonitoredItem.create(sub,
                { nodeId: nodes.mercury[name], attributeId: AttributeIds.Value },
                { samplingInterval: 0, discardOldest: true, queueSize: 100 },
                opcua.TimestampsToReturn.Both);
            item.on("changed", (dv) => seen[name].push(dv));
        }
        try {
            const good = (dv) => dv.statusCode.value === StatusCodes.Good.value;
            await waitFor(() => seen.U.some((dv) => good(dv) && Math.abs(dv.value.value - MERCURY_U) < 2), 20000,
                "a Good U notification");

            await sys.sim.set(0, { no_reply: true });
            const from = { U: seen.U.length, Alarm: seen.Alarm.length };
            const badU = await waitFor(() => seen.U.slice(from.U).find((dv) => dv.statusCode.isNotGood()), 30000,
                "U turning Bad");
            assert.equal(badU.statusCode.value, StatusCodes.Bad.value, badU.statusCode.toString());
            near(badU.value.value, MERCURY_U, "U kept with the Bad status");
            await waitFor(() => seen.Alarm.slice(from.Alarm).some((dv) => good(dv) && dv.value.value === true), 30000,
                "Alarm becoming true");
            // The Milur on the same line still answers.
            const milur = await s.session.read({ nodeId: nodes.milur.PHASE1_VOLTAGE, attributeId: AttributeIds.Value });
            assert.equal(milur.statusCode.name, "Good");

            await sys.sim.set(0, { no_reply: false });
            from.U = seen.U.length;
            from.Alarm = seen.Alarm.length;
            const back = await waitFor(() => seen.U.slice(from.U).find(good), 30000, "U Good again");
            near(back.value.value, MERCURY_U, "U after the meter is back");
            await waitFor(() => seen.Alarm.slice(from.Alarm).some((dv) => good(dv) && dv.value.value === false), 30000,
                "Alarm back to false");
        } finally {
            await sub.terminate().catch(() => {});
        }
    });
});

describe("velmord with OPC UA user name and password required", () => {
    const USER = "operator";
    const PASSWORD = "Kt7-velmord-sys";
    let sys;
    before(async () => {
        sys = await startSystem({ OPC_UA_by_pwd: true, OPC_UA_username: USER, OPC_UA_password: PASSWORD });
    });
    after(async () => {
        if (sys) await stopSystem(sys);
    });

    const refusals = [
        ["anonymous log-in", undefined],
        ["a wrong password", { type: UserTokenType.UserName, userName: USER, password: PASSWORD + "x" }],
        ["a wrong user name", { type: UserTokenType.UserName, userName: "admin", password: PASSWORD }],
    ];
    for (const [what, identity] of refusals) {
        it(`refuses ${what}`, STEP, async () => {
            await assert.rejects(openSession(sys.url, identity), (err) => {
                assert.match(String(err.message), /BadUserAccessDenied|BadIdentityToken|Cannot find .* user token policy|User token policy/i);
                return true;
            });
        });
    }

    it("accepts the right password, sent encrypted, and serves the readings", STEP, async () => {
        const s = await openSession(sys.url, { type: UserTokenType.UserName, userName: USER, password: PASSWORD });
        try {
            // The user-name policy makes the client encrypt the password with the server certificate.
            // On the None endpoint; secure endpoints name their own policy.
            const endpoints = (await s.client.getEndpoints())
                .filter((e) => e.securityMode === MessageSecurityMode.None);
            const policies = endpoints.flatMap((e) => e.userIdentityTokens ?? []);
            assert.ok(policies.length > 0);
            assert.ok(!policies.some((p) => p.tokenType === UserTokenType.Anonymous), "no anonymous policy");
            assert.ok(policies.filter((p) => p.tokenType === UserTokenType.UserName)
                .every((p) => p.securityPolicyUri === "http://opcfoundation.org/UA/SecurityPolicy#Basic256Sha256"));
            const objects = await children(s.session, "i=85");
            assert.ok(objects[MERCURY_FOLDER]);
            const mercury = await children(s.session, objects[MERCURY_FOLDER]);
            let dv = null;
            await waitFor(async () => {
                dv = await s.session.read({ nodeId: mercury.U, attributeId: AttributeIds.Value });
                return dv.statusCode.name === "Good";
            }, 30000, "a Good U reading");
            near(dv.value.value, MERCURY_U, "Mercury U");
        } finally {
            await closeSession(s);
        }
    });
});
