"use strict";
// node-opcua clients against our server over signed and encrypted channels: every policy and
// mode with anonymous and user-name log-in, a read, a write and a subscription each; the
// trust store (an unknown client certificate is refused, lands in rejected/, and is accepted
// once an operator moves it to trusted/, without a restart); an expired certificate, a
// certificate naming another application, a tampered chunk and a replayed chunk are refused
// with their standard status while the server serves others.
const { describe, it, before, after } = require("node:test");
const assert = require("node:assert/strict");
const fs = require("node:fs");
const os = require("node:os");
const path = require("node:path");
const { startHost, sleep } = require("./lib/harness");
const { startProxy } = require("./lib/proxy");
// Installed with node-opcua-client (it makes node-opcua's own certificates).
const pkiCrypto = require("node-opcua-crypto");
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

const status = {
    BadSecurityChecksFailed: 0x80130000,
    BadCertificateTimeInvalid: 0x80140000,
    BadCertificateUriInvalid: 0x80170000,
    BadSequenceNumberInvalid: 0x80880000,
};
const hex = (codes) => codes.map((c) => c.toString(16)).join();

// A client application certificate of our own making, already in the server's trusted/ so
// that the fault under test is the only one. Returns node-opcua client options using it.
async function trustedClientCertificate(pki, name, { applicationUri, notBefore, notAfter }) {
    const privateKey = await pkiCrypto.generatePrivateKey(2048);
    const { cert } = await pkiCrypto.createSelfSignedCertificate({
        privateKey, notBefore, notAfter, subject: `/CN=${name}`, applicationUri,
        dns: ["localhost"], purpose: pkiCrypto.CertificatePurpose.ForApplication,
    });
    const { privPem } = await pkiCrypto.privateKeyToPEM(privateKey);
    const dir = fs.mkdtempSync(path.join(os.tmpdir(), "velmord-ua-cert-"));
    fs.writeFileSync(path.join(dir, "cert.pem"), cert);
    fs.writeFileSync(path.join(dir, "key.pem"), privPem);
    fs.writeFileSync(path.join(pki, "trusted", "certs", `${name}.pem`), cert);
    return {
        dir,
        options: {
            certificateFile: path.join(dir, "cert.pem"), privateKeyFile: path.join(dir, "key.pem"),
            applicationUri: "urn:velmord-interop-test:client",
        },
    };
}

// First symmetric chunk sent after the session is active: the proxy passes everything
// until `armed` is set, then applies `fault` once to the next MSG chunk.
function onceArmed(fault) {
    const control = { armed: false, done: false };
    control.fn = (m) => {
        if (!control.armed || control.done || m.toString("latin1", 0, 3) !== "MSG") return [m];
        control.done = true;
        return fault(m);
    };
    return control;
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

    it("refuses an expired client certificate with BadCertificateTimeInvalid", STEP, async () => {
        const day = 24 * 3600 * 1000;
        const c = await trustedClientCertificate(pki, "expired", {
            applicationUri: "urn:velmord-interop-test:client",
            notBefore: new Date(Date.now() - 30 * day), notAfter: new Date(Date.now() - day),
        });
        const proxy = await startProxy(host.port);
        try {
            await assert.rejects(openSession(`opc.tcp://127.0.0.1:${proxy.port}`, undefined,
                { ...secured("Basic256Sha256", "SignAndEncrypt"), ...c.options }));
            assert.ok(proxy.faults().includes(status.BadCertificateTimeInvalid), hex(proxy.faults()));
        } finally {
            await proxy.close();
            fs.rmSync(c.dir, { recursive: true, force: true });
        }
        const s = await openSession(host.url, undefined, secured("Basic256Sha256", "Sign"));
        await closeSession(s);
    });

    // node-opcua always sends the URI its certificate names; a certificate naming none makes
    // it send its own application URI, which the certificate then does not carry.
    it("refuses a certificate not naming the client's application with BadCertificateUriInvalid", STEP, async () => {
        const c = await trustedClientCertificate(pki, "no-uri", {});
        try {
            await assert.rejects(
                openSession(host.url, undefined, { ...secured("Aes128_Sha256_RsaOaep", "Sign"), ...c.options }),
                /BadCertificateUriInvalid/);
        } finally {
            fs.rmSync(c.dir, { recursive: true, force: true });
        }
        const s = await openSession(host.url, undefined, secured("Aes128_Sha256_RsaOaep", "Sign"));
        await closeSession(s);
    });

    const CHANNEL_FAULTS = [
        // A flipped byte in the signed part: the signature no longer matches.
        ["a tampered chunk", status.BadSecurityChecksFailed, (m) => {
            const t = Buffer.from(m);
            t[t.length - 40] ^= 0x01;
            return [t];
        }],
        // The same chunk twice: its sequence number comes again.
        ["a replayed chunk", status.BadSequenceNumberInvalid, (m) => [m, m]],
    ];
    for (const [what, code, fault] of CHANNEL_FAULTS) {
        for (const mode of ["Sign", "SignAndEncrypt"]) {
            it(`closes a ${mode} channel on ${what} with status ${code.toString(16)}, serves others`, STEP, async () => {
                const control = onceArmed(fault);
                const proxy = await startProxy(host.port, undefined, { toServer: control.fn });
                const s = await openSession(`opc.tcp://127.0.0.1:${proxy.port}`, undefined,
                    secured("Basic256Sha256", mode));
                try {
                    const nodes = await findHostNodes(s.session);
                    control.armed = true;
                    const read = () => s.session.read({ nodeId: nodes.Meter_1.Voltage, attributeId: AttributeIds.Value });
                    // The faulty request goes unanswered or fails; a second one may still be
                    // answered by the duplicate's original before the channel is closed.
                    for (let i = 0; i < 3 && !proxy.faults().includes(code); i++)
                        await Promise.race([read().catch(() => {}), sleep(3000)]);
                    assert.ok(control.done, "no chunk was altered");
                    assert.ok(proxy.faults().includes(code), `ERR seen: ${hex(proxy.faults())}`);
                } finally {
                    await closeSession(s);
                    await proxy.close();
                }
                const other = await openSession(host.url, undefined, secured("Basic256Sha256", mode));
                await closeSession(other);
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
