"use strict";
// node-opcua client helpers shared by the interoperability tests.
let opcua;
try {
    opcua = require("node-opcua-client");
} catch (err) {
    throw new Error(`node-opcua is not installed: run "npm ci" in ${require("node:path").dirname(__dirname)} (${err.message})`);
}
const os = require("node:os");
const path = require("node:path");
const fs = require("node:fs");

const { OPCUAClient, MessageSecurityMode, SecurityPolicy, AttributeIds, UserTokenType } = opcua;

let clientPki = null;
function clientCertificateManager() {
    // A private PKI per test process so the tests never depend on the user's home folder.
    if (!clientPki) {
        const dir = fs.mkdtempSync(path.join(os.tmpdir(), "velmord-ua-client-pki-"));
        process.on("exit", () => fs.rmSync(dir, { recursive: true, force: true }));
        clientPki = new (require("node-opcua-certificate-manager").OPCUACertificateManager)({ rootFolder: dir, automaticallyAcceptUnknownCertificate: true });
    }
    return clientPki;
}

function newClient(extra = {}) {
    return OPCUAClient.create({
        applicationName: "velmord-interop-test",
        endpointMustExist: false,
        securityMode: MessageSecurityMode.None,
        securityPolicy: SecurityPolicy.None,
        connectionStrategy: { maxRetry: 0, initialDelay: 100, maxDelay: 200 },
        requestedSessionTimeout: 60000,
        keepSessionAlive: false,
        clientCertificateManager: clientCertificateManager(),
        ...extra,
    });
}

// Connects and opens a session; identity as node-opcua takes it (undefined = anonymous).
async function openSession(url, identity, extra) {
    const client = newClient(extra);
    await client.connect(url);
    try {
        const session = await client.createSession(identity);
        return { client, session };
    } catch (err) {
        await client.disconnect().catch(() => {});
        throw err;
    }
}

async function closeSession(s) {
    if (!s) return;
    try { await s.session.close(); } catch (_) { /* already closed */ }
    await s.client.disconnect().catch(() => {});
}

// Browses forward hierarchical references of a node; returns { name: nodeId string }.
async function browseChildren(session, nodeId) {
    const res = await session.browse({
        nodeId,
        browseDirection: opcua.BrowseDirection.Forward,
        referenceTypeId: "HierarchicalReferences",
        includeSubtypes: true,
        resultMask: 63,
    });
    if (res.statusCode.isNotGood()) throw new Error(`browse ${nodeId}: ${res.statusCode.toString()}`);
    let refs = res.references ?? [];
    let cp = res.continuationPoint;
    for (let i = 0; cp && cp.length > 0 && i < 1000; i++) {
        const next = await session.browseNext(cp, false);
        refs = refs.concat(next.references ?? []);
        cp = next.continuationPoint;
    }
    const out = {};
    for (const r of refs) out[r.browseName.name] = r.nodeId.toString();
    return out;
}

// The host's address space, found by browsing from Objects: { folder: { variable: nodeId } }.
async function findHostNodes(session) {
    const objects = await browseChildren(session, "i=85");
    const result = {};
    for (const folder of ["Meter_1", "Pinger", "Bench"]) {
        if (objects[folder]) result[folder] = await browseChildren(session, objects[folder]);
    }
    result.folders = objects;
    return result;
}

module.exports = {
    opcua, newClient, openSession, closeSession, browseChildren, findHostNodes,
    AttributeIds, UserTokenType,
};
