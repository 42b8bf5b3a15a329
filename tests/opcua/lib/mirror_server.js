"use strict";
// A node-opcua server on a loopback port whose variables velmord's OPC UA client mirrors:
// Boolean, Int32, Double (rising every 100 ms), Float, UInt16 and String variables under numeric
// and string node ids in namespace 1, a writable Double, anonymous and user-name log-in. It
// records the security policy, mode and user of every activated session. Options: port and pkiDir
// (to come back on the same port with the same certificate), noneOnly (only the None endpoint).
const fs = require("node:fs");
const os = require("node:os");
const path = require("node:path");
let server;
try {
    server = require("node-opcua-server");
} catch (err) {
    throw new Error(`node-opcua-server is not installed: run "npm ci" in ${path.dirname(__dirname)} (${err.message})`);
}
const { OPCUAServer } = server;
const { Variant, DataType, SecurityPolicy, MessageSecurityMode } = require("node-opcua-client");
const { OPCUACertificateManager } = require("node-opcua-certificate-manager");
const { freePort } = require("./harness");

const USER = "operator";
const PASSWORD = "s3cret";

async function startMirrorServer({ port, noneOnly = false, pkiDir } = {}) {
    port = port ?? await freePort();
    // A server that comes back keeps its certificate when given its old pkiDir.
    const dir = pkiDir ?? fs.mkdtempSync(path.join(os.tmpdir(), "velmord-mirror-pki-"));
    if (!pkiDir) process.on("exit", () => fs.rmSync(dir, { recursive: true, force: true }));
    const certificateManager = new OPCUACertificateManager({ rootFolder: dir, automaticallyAcceptUnknownCertificate: true });
    await certificateManager.initialize();
    const srv = new OPCUAServer({
        port,
        hostname: "127.0.0.1",
        resourcePath: "/",
        securityPolicies: noneOnly ? [SecurityPolicy.None] : [SecurityPolicy.None, SecurityPolicy.Basic256Sha256,
            SecurityPolicy.Aes128_Sha256_RsaOaep, SecurityPolicy.Aes256_Sha256_RsaPss],
        securityModes: noneOnly ? [MessageSecurityMode.None]
            : [MessageSecurityMode.None, MessageSecurityMode.Sign, MessageSecurityMode.SignAndEncrypt],
        allowAnonymous: true,
        userManager: { isValidUser: (u, p) => u === USER && p === PASSWORD },
        serverCertificateManager: certificateManager,
        userCertificateManager: certificateManager,
    });
    await srv.initialize();
    const sessions = [];
    srv.on("session_activated", (session) => {
        const token = session.userIdentityToken;
        sessions.push({
            policy: String(session.channel?.securityPolicy ?? "").replace(/.*#/, ""),
            mode: MessageSecurityMode[session.channel?.securityMode] ?? String(session.channel?.securityMode),
            user: token && token.userName ? token.userName : "",
        });
    });
    const addressSpace = srv.engine.addressSpace;
    const ns = addressSpace.getOwnNamespace();
    const device = ns.addObject({ organizedBy: addressSpace.rootFolder.objects, browseName: "Plant" });
    const vars = {};
    const add = (name, nodeId, dataType, value, writable = false) => {
        vars[name] = ns.addVariable({
            componentOf: device, nodeId, browseName: name, dataType,
            accessLevel: writable ? "CurrentRead | CurrentWrite" : "CurrentRead",
            userAccessLevel: writable ? "CurrentRead | CurrentWrite" : "CurrentRead",
            value: new Variant({ dataType: DataType[dataType], value }),
        });
    };
    add("Flag", "s=Flag", "Boolean", true);
    add("Count", "i=1001", "Int32", 42);
    add("Counter", "s=Counter", "Double", 0);
    add("Ratio", "s=Ratio", "Float", 0.5);
    add("Small", "i=1002", "UInt16", 7);
    add("Text", "s=Text", "String", "hello");
    add("Setpoint", "s=Setpoint", "Double", 1.5, true);
    add("Limit", "i=1003", "Int32", 10, true);
    let counter = 0;
    const timer = setInterval(() => {
        counter += 1;
        vars.Counter.setValueFromSource(new Variant({ dataType: DataType.Double, value: counter }));
    }, 100);
    await srv.start();
    return {
        port,
        pkiDir: dir,
        url: `opc.tcp://127.0.0.1:${port}`,
        user: USER,
        password: PASSWORD,
        sessions,
        value: (name) => vars[name].readValue().value.value,
        set: (name, dataType, value) => vars[name].setValueFromSource(new Variant({ dataType: DataType[dataType], value })),
        stop: async () => { clearInterval(timer); await srv.shutdown(0); },
    };
}

module.exports = { startMirrorServer };
