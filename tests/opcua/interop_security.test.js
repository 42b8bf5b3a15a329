"use strict";
// node-opcua clients against our server over signed and encrypted channels: every policy and
// mode with anonymous and user-name log-in, a read, a write and a subscription each; the
// trust store (an unknown client certificate is refused, lands in rejected/, and is accepted
// once an operator moves it to trusted/, without a restart).
const { describe, it, before, after } = require("node:test");
const assert = require("node:assert/strict");
const fs = require("node:fs");
const os = require("node:os");
const path = require("node:path");
const { startHost, sleep } = require("./lib/harness");
const { opcua, newClient, openSession, closeSession, findHostNodes, AttributeIds } = require("./lib/client");

const { MessageSecurityMode, SecurityPolicy, DataType, TimestampsToReturn, UserTokenType } = opcua;
const STEP = { timeout: 60000 };
const USER = "operator";
const PASSWORD = "Zx9-velmord-pass";
const CASES = [
    ["Basic256Sha256", "Sign"], ["Basic256Sha256", "SignAndEncrypt"],
    ["Aes128_Sha256_RsaOaep", "Sign"], ["Aes128_Sha256_RsaOaep", "SignAndEncrypt"],
    ["Aes256_Sha256_RsaPss", "Sign"], ["Aes256_Sha256_RsaPss", "SignAndEncrypt"],
];

function secured(policy, mode) {
    return { securityPolicy: SecurityPolicy[policy], securityMode: MessageSecurityMode[mode] };
}

describe("signed and encrypted channels from node-opcua clients", () => {
    let host, pki;
    before(async () => {
        pki = fs.mkdtempSync(path.join(os.tmpdir(), "velmord-ua-trust-")) + "/";
        host = await startHost({ user: USER, password: PASSWORD, byPwd: false, pki });
    });
    after(async () => {
        if (host) await host.stop();
        if (pki) fs.rmSync(pki, { recursive: true, force: true });
    });

    it("offers None and every policy with Sign and SignAndEncrypt", STEP, async () => {
        const client = newClient();
        await client.connect(host.url);
        try {
            const endpoints = await client.getEndpoints();
            const offered = endpoints.map((e) => `${e.securityPolicyUri.split("#")[1]} ${MessageSecurityMode[e.securityMode]}`);
            assert.ok(offered.includes("None None"), offered.join());
            for (const [policy, mode] of CASES) assert.ok(offered.includes(`${policy} ${mode}`), offered.join());
        } finally {
            await client.disconnect();
        }
    });

    it("refuses an unknown client certificate, keeps it in rejected/, accepts it once trusted", STEP, async () => {
        await assert.rejects(openSession(host.url, undefined, secured("Basic256Sha256", "SignAndEncrypt")));
        const rejected = path.join(pki, "rejected", "certs");
        const files = fs.readdirSync(rejected);
        assert.equal(files.length, 1, `rejected/: ${files}`);
        // Others are still served meanwhile.
        const plain = await openSession(host.url);
        await closeSession(plain);
        fs.renameSync(path.join(rejected, files[0]), path.join(pki, "trusted", "certs", files[0]));
        const s = await openSession(host.url, undefined, secured("Basic256Sha256", "SignAndEncrypt"));
        await closeSession(s);
    });

    for (const [policy, mode] of CASES) {
        for (const login of ["anonymous", "user"]) {
            it(`${policy} ${mode}, ${login}: read, write, subscription`, STEP, async () => {
                const identity = login === "user"
                    ? { type: UserTokenType.UserName, userName: USER, password: PASSWORD } : undefined;
                const s = await openSession(host.url, identity, secured(policy, mode));
                try {
                    const nodes = await findHostNodes(s.session);
                    const target = 100 + Math.floor(Math.random() * 1000);
                    await host.send(`val 5 10 0 ${target}`);
                    const dv = await s.session.read({ nodeId: nodes.Meter_1.Voltage, attributeId: AttributeIds.Value });
                    assert.equal(dv.value.value, target);

                    const from = host.lines.length;
                    const status = await s.session.write({
                        nodeId: nodes.Meter_1.Voltage, attributeId: AttributeIds.Value,
                        value: { value: { dataType: DataType.Double, value: 12.5 } },
                    });
                    assert.equal(status.name, "Good");
                    await host.waitLine(/^write 5 /, 5000, from);

                    const sub = await s.session.createSubscription2({
                        requestedPublishingInterval: 100, requestedLifetimeCount: 600,
                        requestedMaxKeepAliveCount: 10, maxNotificationsPerPublish: 1000,
                        publishingEnabled: true, priority: 1,
                    });
                    const seen = [];
                    const item = await sub.monitor(
                        { nodeId: nodes.Meter_1.Voltage, attributeId: AttributeIds.Value },
                        { samplingInterval: 0, discardOldest: true, queueSize: 10 }, TimestampsToReturn.Both);
                    item.on("changed", (v) => seen.push(v.value.value));
                    await host.send(`val 5 10 0 ${target + 1}`);
                    for (let i = 0; i < 100 && !seen.includes(target + 1); i++) await sleep(100);
                    assert.ok(seen.includes(target + 1), `changes seen: ${seen}`);
                    await sub.terminate();
                } finally {
                    await closeSession(s);
                }
            });
        }
    }

    it("a wrong password on an encrypting channel is refused, the server serves on", STEP, async () => {
        const identity = { type: UserTokenType.UserName, userName: USER, password: "wrong" };
        await assert.rejects(openSession(host.url, identity, secured("Aes256_Sha256_RsaPss", "SignAndEncrypt")));
        const s = await openSession(host.url, undefined, secured("Aes128_Sha256_RsaOaep", "Sign"));
        await closeSession(s);
    });
});
