"use strict";
// An anonymous, unsecured node-opcua session with the daemon's OPC UA server, and the variables
// of one device folder by name.
let opcua;
try {
    opcua = require("node-opcua-client");
} catch (err) {
    throw new Error(`node-opcua is not installed: run "npm ci" in ${__dirname}/.. (${err.message})`);
}
const { OPCUAClient, MessageSecurityMode, SecurityPolicy } = opcua;

// { client, session, nodes: { <tag name>: <node id> } } of the folder `device` under Objects.
async function openDeviceSession(uaPort, applicationName, device) {
    const client = OPCUAClient.create({
        applicationName, endpointMustExist: false,
        securityMode: MessageSecurityMode.None, securityPolicy: SecurityPolicy.None,
        connectionStrategy: { maxRetry: 0, initialDelay: 100, maxDelay: 200 }, keepSessionAlive: false,
    });
    await client.connect(`opc.tcp://127.0.0.1:${uaPort}`);
    const session = await client.createSession();
    const browse = async (nodeId) => {
        const res = await session.browse({ nodeId, browseDirection: opcua.BrowseDirection.Forward,
            referenceTypeId: "HierarchicalReferences", includeSubtypes: true, resultMask: 63 });
        return Object.fromEntries((res.references ?? []).map((r) => [r.browseName.name, r.nodeId.toString()]));
    };
    const objects = await browse("i=85");
    if (!objects[device]) throw new Error(`no folder ${device} in ${Object.keys(objects)}`);
    return { client, session, nodes: await browse(objects[device]) };
}

module.exports = { opcua, openDeviceSession };
