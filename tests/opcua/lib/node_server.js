"use strict";
// A node-opcua server on a free loopback port for the client interoperability tests: every
// security policy and mode, anonymous and user-name log-in, a writable Double "Value" and a
// "Counter" that rises every 100 ms (both in namespace 1).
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

async function startNodeServer({ user = "operator", password = "s3cret" } = {}) {
    const port = await freePort();
    const dir = fs.mkdtempSync(path.join(os.tmpdir(), "velmord-node-server-pki-"));
    process.on("exit", () => fs.rmSync(dir, { recursive: true, force: true }));
    const certificateManager = new OPCUACertificateManager({ rootFolder: dir, automaticallyAcceptUnknownCertificate: true });
    await certificateManager.initialize();
    const srv = new OPCUAServer({
        port,
        hostname: "127.0.0.1",
        resourcePath: "/",
        securityPolicies: [SecurityPolicy.None, SecurityPolicy.Basic256Sha256,
            SecurityPolicy.Aes128_Sha256_RsaOaep, SecurityPolicy.Aes256_Sha256_RsaPss],
        securityModes: [MessageSecurityMode.None, MessageSecurityMode.Sign, MessageSecurityMode.SignAndEncrypt],
        allowAnonymous: true,
        userManager: { isValidUser: (u, p) => u === user && p === password },
        serverCertificateManager: certificateManager,
        userCertificateManager: certificateManager,
    });
    await srv.initialize();
    const addressSpace = srv.engine.addressSpace;
    const ns = addressSpace.getOwnNamespace();
    const device = ns.addObject({ organizedBy: addressSpace.rootFolder.objects, browseName: "Device" });
    const valueVar = ns.addVariable({
        componentOf: device, nodeId: "s=Value", browseName: "Value", dataType: "Double",
        accessLevel: "CurrentRead | CurrentWrite", userAccessLevel: "CurrentRead | CurrentWrite",
        value: new Variant({ dataType: DataType.Double, value: 1.5 }),
    });
    let counter = 0;
    const counterVar = ns.addVariable({
        componentOf: device, nodeId: "s=Counter", browseName: "Counter", dataType: "Double",
        value: new Variant({ dataType: DataType.Double, value: 0 }),
    });
    const timer = setInterval(() => {
        counter += 1;
        counterVar.setValueFromSource(new Variant({ dataType: DataType.Double, value: counter }));
    }, 100);
    await srv.start();
    return {
        port,
        url: `opc.tcp://127.0.0.1:${port}`,
        value: () => valueVar.readValue().value.value,
        stop: async () => { clearInterval(timer); await srv.shutdown(0); },
    };
}

module.exports = { startNodeServer };
