"use strict";
// The whole daemon mirroring a node-opcua server through its OPC UA client driver: values,
// qualities and types seen through velmord's own OPC UA server, a write through velmord's server
// reaching the remote variable (and refused or unconnected writes answered Bad), all tags Bad
// within 2 s of the remote server's end and Good again within 5 s of its return, the password
// sent only once the server's certificate is trusted, and none in the daemon's output; a write to
// a remote server that stops answering holds no other client of velmord's server.
const { describe, it, before, after } = require("node:test");
const assert = require("node:assert/strict");
const fs = require("node:fs");
const path = require("node:path");
const { startMirrorServer } = require("./lib/mirror_server");
const { startProxy } = require("./lib/proxy");
const { startDaemon, freePort, tempDir, waitFor, sleep } = require("../system/lib/daemon");
const { OPCUAClient, MessageSecurityMode, SecurityPolicy, AttributeIds, DataType } = require("node-opcua-client");

const STEP = { timeout: 60000 };
// Tag numbers in velmord (ns=1;i=N), in configuration order.
const TAGS = [
    ["Flag", "s=Flag", 0], ["Count", "n=1001", 1], ["Counter", "s=Counter", 1], ["Ratio", "Ratio", 1],
    ["Small", "n=1002", 1], ["Text", "s=Text", 1], ["Setpoint", "s=Setpoint", 1], ["Limit", "n=1003", 1],
];
const TAG = Object.fromEntries(TAGS.map(([name], i) => [name, i + 1]));

function daemonConfig(url, uaPort, user, password) {
    const param = (name, value) => ({ Name: name, Value: value });
    const devices = [{
        Driver_Name: "OPC UA",
        Params: [param("Name_dev", "Plant"), param("Connection_String", url), param("Login", user),
                 param("Password", password), param("Use_Password", user ? "True" : "False")],
        tags: TAGS.map(([name, ident, type]) => ({ NameSpace: 1, Ident: ident, Name: name, Type: type })),
    }];
    return JSON.stringify({ devices, Conf: { OPC_UA_use: true, OPC_UA_Port: uaPort, OPC_UA_writable: true } }) + "\n";
}

// The operator's step for a server whose certificate the client refused: its certificate moved
// from pki_client/rejected/certs to pki_client/trusted/certs of the program directory.
async function trustRejectedServer(daemon, what) {
    const rejected = path.join(daemon.dir, "pki_client", "rejected", "certs");
    await waitFor(() => fs.existsSync(rejected) && fs.readdirSync(rejected).length > 0, 15000,
        `${what}'s certificate in pki_client/rejected\n${daemon.log()}`);
    const trusted = path.join(daemon.dir, "pki_client", "trusted", "certs");
    fs.mkdirSync(trusted, { recursive: true });
    for (const f of fs.readdirSync(rejected)) fs.renameSync(path.join(rejected, f), path.join(trusted, f));
}

// log_service.txt of the daemon's program directory (written at once, unlike buffered stdout).
const serviceLog = (daemon) => {
    const f = path.join(daemon.dir, "log_service.txt");
    return fs.existsSync(f) ? fs.readFileSync(f, "latin1") : "";
};

const writeDouble = (session, tag, value) => session.write({ nodeId: `ns=1;i=${tag}`, attributeId: AttributeIds.Value,
    value: { value: { dataType: DataType.Double, value } } });

describe("velmord mirroring a node-opcua server", () => {
    let remote, daemon, client, session;
    before(async () => {
        remote = await startMirrorServer();
        const dir = tempDir("velmord-mirror-");
        const uaPort = await freePort();
        daemon = await startDaemon(dir, daemonConfig(remote.url, uaPort, remote.user, remote.password));
        try {
            await daemon.waitListening(uaPort);
        } catch (err) {
            throw new Error(`${err.message}\n${daemon.log()}`);
        }
        // The password goes to a trusted server only: refused, with one line saying where the
        // certificate waits, and no session activated before the operator trusts it.
        await trustRejectedServer(daemon, "the remote server");
        assert.match(daemon.log(), /not trusted .*move it to pki_client\/trusted\/certs/);
        assert.equal(remote.sessions.filter((x) => x.user).length, 0);
        client = OPCUAClient.create({
            applicationName: "velmord-mirror-test", endpointMustExist: false,
            securityMode: MessageSecurityMode.None, securityPolicy: SecurityPolicy.None,
            connectionStrategy: { maxRetry: 0, initialDelay: 100, maxDelay: 200 }, keepSessionAlive: false,
        });
        await client.connect(`opc.tcp://127.0.0.1:${uaPort}`);
        session = await client.createSession();
    });
    after(async () => {
        if (session) await session.close().catch(() => {});
        if (client) await client.disconnect().catch(() => {});
        if (daemon) await daemon.stop();
        if (remote) await remote.stop();
    });

    const read = (name) => session.read({ nodeId: `ns=1;i=${TAG[name]}`, attributeId: AttributeIds.Value });
    const good = async (name) => (await read(name)).statusCode.name === "Good";

    it("serves the remote values with their qualities", STEP, async () => {
        await waitFor(async () => await good("Count") && await good("Small") && await good("Flag"), 15000,
            `mirrored values\n${daemon.log()}`);
        assert.equal((await read("Flag")).value.value, true);
        assert.equal((await read("Count")).value.value, 42);
        assert.equal((await read("Ratio")).value.value, 0.5);   // Float, as a double
        assert.equal((await read("Small")).value.value, 7);     // UInt16, as a double
        assert.notEqual((await read("Text")).statusCode.name, "Good");  // a String is not a number
        const first = (await read("Counter")).value.value;
        await waitFor(async () => (await read("Counter")).value.value > first + 2, 5000, "Counter rising");
        remote.set("Count", "Int32", -5);
        await waitFor(async () => (await read("Count")).value.value === -5, 5000, "Count -5");
        assert.match(daemon.log(), /tag "Text": the remote value is not a number/);
    });

    it("sends a value written through velmord's server to the remote variable", STEP, async () => {
        const status = await session.write({ nodeId: `ns=1;i=${TAG.Setpoint}`, attributeId: AttributeIds.Value,
            value: { value: { dataType: DataType.Double, value: 33.5 } } });
        assert.equal(status.name, "Good");
        await waitFor(() => remote.value("Setpoint") === 33.5, 5000, "Setpoint 33.5 on the remote server");
        await session.write({ nodeId: `ns=1;i=${TAG.Limit}`, attributeId: AttributeIds.Value,
            value: { value: { dataType: DataType.Double, value: 19 } } });
        await waitFor(() => remote.value("Limit") === 19, 5000, "Limit 19 (Int32) on the remote server");
        // The mirrored value follows.
        await waitFor(async () => (await read("Setpoint")).value.value === 33.5, 5000, "Setpoint read back");
    });

    it("answers a write the remote server refuses with its status, and logs it", STEP, async () => {
        // Count is read-only on the remote server.
        const status = await writeDouble(session, TAG.Count, 5);
        assert.equal(status.name, "BadNotWritable");
        assert.equal(remote.value("Count"), -5);
        await waitFor(() => /OPC UA write to tag 2 "Count" failed: BadNotWritable/.test(serviceLog(daemon)), 2000,
            `the failed write's line\n${serviceLog(daemon)}`);
    });

    it("marks every tag Bad when the remote server ends and Good again when it is back", STEP, async () => {
        const port = remote.port;
        await remote.stop();
        const t0 = Date.now();
        await waitFor(async () => {
            for (const [name] of TAGS) if (await good(name)) return false;
            return true;
        }, 2000, "all tags Bad within 2 s");
        assert.ok(Date.now() - t0 <= 2000);
        assert.equal((await writeDouble(session, TAG.Setpoint, 7)).name, "BadNotConnected");
        remote = await startMirrorServer({ port, pkiDir: remote.pkiDir });
        const t1 = Date.now();
        await waitFor(async () => await good("Count") && await good("Flag"), 5000, `Good within 5 s\n${daemon.log()}`);
        assert.ok(Date.now() - t1 <= 5000);
        const log = daemon.log();
        assert.equal((log.match(/connection to .* lost/g) ?? []).length, 1, log);
        assert.equal((log.match(/: connected to /g) ?? []).length, 2, log);
        // Attempts while the server was away were logged once, not once a second.
        assert.ok((log.slice(log.search(/connection to .* lost/)).match(/cannot connect/g) ?? []).length <= 1, log);
        assert.ok(!log.includes(remote.password), "password in the daemon's output");
    });
});

// Two daemons: A mirrors the node-opcua server, B mirrors A's own server over Basic256Sha256
// SignAndEncrypt with a user name. A trusts B's client certificate only once it is moved from
// A's rejected folder to its trusted folder; a write to B's server travels B → A → node-opcua.
describe("velmord mirroring velmord over a secure endpoint", () => {
    let remote, a, b, client, session;
    const fs = require("node:fs");
    const path = require("node:path");
    before(async () => {
        remote = await startMirrorServer();
        const dirA = tempDir("velmord-chain-a-"), dirB = tempDir("velmord-chain-b-");
        const portA = await freePort(), portB = await freePort();
        const confA = JSON.parse(daemonConfig(remote.url, portA, "", ""));
        Object.assign(confA.Conf, { OPC_UA_by_pwd: true, OPC_UA_username: "chain", OPC_UA_password: "Chain-pw-1",
            OPC_UA_security_policies: "Basic256Sha256", OPC_UA_security_modes: "SignAndEncrypt", OPC_UA_offer_none: false });
        a = await startDaemon(dirA, JSON.stringify(confA) + "\n");
        await a.waitListening(portA);
        // B: the same tags, by A's tag numbers.
        const confB = JSON.parse(daemonConfig(`opc.tcp://127.0.0.1:${portA}`, portB, "chain", "Chain-pw-1"));
        confB.devices[0].tags.forEach((t, i) => { t.Ident = `n=${i + 1}`; });
        b = await startDaemon(dirB, JSON.stringify(confB) + "\n");
        await b.waitListening(portB);
        // B sends its password to A only once it trusts A's certificate.
        await trustRejectedServer(b, "A");
        // B's first attempt is refused and leaves its certificate in A's rejected folder.
        const rejected = path.join(dirA, "pki", "rejected", "certs");
        await waitFor(() => fs.existsSync(rejected) && fs.readdirSync(rejected).length > 0, 15000,
            `B's certificate in A's rejected folder\n${b.log()}`);
        // A files the certificate before its refusal reaches B, so B's log line may follow.
        await waitFor(() => /cannot connect .*0x801A0000/.test(b.log()), 5000,  // BadCertificateUntrusted
            `B's refusal in its log\n${b.log()}`);
        for (const f of fs.readdirSync(rejected))
            fs.renameSync(path.join(rejected, f), path.join(dirA, "pki", "trusted", "certs", f));
        client = OPCUAClient.create({
            applicationName: "velmord-chain-test", endpointMustExist: false,
            securityMode: MessageSecurityMode.None, securityPolicy: SecurityPolicy.None,
            connectionStrategy: { maxRetry: 0, initialDelay: 100, maxDelay: 200 }, keepSessionAlive: false,
        });
        await client.connect(`opc.tcp://127.0.0.1:${portB}`);
        session = await client.createSession();
    });
    after(async () => {
        if (session) await session.close().catch(() => {});
        if (client) await client.disconnect().catch(() => {});
        if (b) await b.stop();
        if (a) await a.stop();
        if (remote) await remote.stop();
    });

    const read = (name) => session.read({ nodeId: `ns=1;i=${TAG[name]}`, attributeId: AttributeIds.Value });

    it("serves A's values, and a write reaches the first server", STEP, async () => {
        await waitFor(async () => (await read("Count")).statusCode.name === "Good", 20000,
            `Count Good on B\n${b.log()}\n${a.log()}`);
        assert.equal((await read("Count")).value.value, 42);
        assert.equal((await read("Small")).value.value, 7);
        assert.match(b.log(), /connected to opc\.tcp/);
        const status = await session.write({ nodeId: `ns=1;i=${TAG.Setpoint}`, attributeId: AttributeIds.Value,
            value: { value: { dataType: DataType.Double, value: 4.75 } } });
        assert.equal(status.name, "Good");
        await waitFor(() => remote.value("Setpoint") === 4.75, 8000, "Setpoint 4.75 on the node-opcua server");
        assert.ok(!b.log().includes("Chain-pw-1") && !a.log().includes("Chain-pw-1"), "password in the output");
    });
});

// A remote server that stops answering in the middle of a write (its packets dropped by a relay):
// the write is answered Bad when the client gives up, and another client reading velmord's server
// every 100 ms meanwhile gets every answer within 200 ms.
describe("velmord writing to a remote server that stops answering", () => {
    let remote, proxy, daemon, writer, reader, clients = [];
    let hold = false;
    before(async () => {
        remote = await startMirrorServer();
        proxy = await startProxy(remote.port, undefined, { toServer: (m) => (hold ? [] : [m]) });
        const dir = tempDir("velmord-blackhole-");
        const uaPort = await freePort();
        daemon = await startDaemon(dir, daemonConfig(`opc.tcp://127.0.0.1:${proxy.port}`, uaPort, "", ""));
        await daemon.waitListening(uaPort);
        const session = async () => {
            const client = OPCUAClient.create({
                applicationName: "velmord-blackhole-test", endpointMustExist: false,
                securityMode: MessageSecurityMode.None, securityPolicy: SecurityPolicy.None,
                connectionStrategy: { maxRetry: 0, initialDelay: 100, maxDelay: 200 }, keepSessionAlive: false,
                requestedSessionTimeout: 60000, defaultTransactionTimeout: 30000,
            });
            clients.push(client);
            await client.connect(`opc.tcp://127.0.0.1:${uaPort}`);
            return client.createSession();
        };
        writer = await session();
        reader = await session();
    });
    after(async () => {
        for (const c of clients) await c.disconnect().catch(() => {});
        if (daemon) await daemon.stop();
        if (proxy) await proxy.close();
        if (remote) await remote.stop();
    });

    it("keeps serving other clients while the write waits", STEP, async () => {
        const read = () => reader.read({ nodeId: `ns=1;i=${TAG.Count}`, attributeId: AttributeIds.Value });
        await waitFor(async () => (await read()).statusCode.name === "Good", 15000, `Count Good\n${daemon.log()}`);
        hold = true;
        let writing = true;
        const started = Date.now();
        const write = writeDouble(writer, TAG.Setpoint, 9).finally(() => { writing = false; });
        let slowest = 0, reads = 0;
        // Bounded: the write ends within velmord's time limit (10 s), the loop with it.
        for (let i = 0; i < 150 && writing; i++) {
            const t = Date.now();
            await read();
            slowest = Math.max(slowest, Date.now() - t);
            reads++;
            await sleep(100);
        }
        const status = await write;
        const took = Date.now() - started;
        hold = false;
        assert.notEqual(status.name, "Good", "a write that never arrived answered Good");
        assert.ok(took >= 1000, `the write was answered after ${took} ms`);
        assert.ok(reads >= 5, `${reads} reads while the write waited`);
        assert.ok(slowest <= 200, `a read took ${slowest} ms while the write waited`);
        assert.notEqual(remote.value("Setpoint"), 9);
    });
});
