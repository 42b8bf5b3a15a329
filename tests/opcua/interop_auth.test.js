"use strict";
// User-name log-in: the password travels encrypted with the server certificate on a None
// endpoint, is checked, and anonymous log-in is refused when a password is required.
const { describe, it, before, after } = require("node:test");
const assert = require("node:assert/strict");
const { startHost } = require("./lib/harness");
const { startProxy } = require("./lib/proxy");
const raw = require("./lib/raw");
const { opcua, newClient, openSession, closeSession, AttributeIds, UserTokenType } = require("./lib/client");

const STEP = { timeout: 30000 };
const USER = "operator";
const PASSWORD = "Zx9-velmord-pass";
const BASIC256SHA256 = "http://opcfoundation.org/UA/SecurityPolicy#Basic256Sha256";

describe("OPC UA server with user name and password required", () => {
    let host;
    before(async () => {
        host = await startHost({ user: USER, password: PASSWORD, byPwd: true, writable: false });
    });
    after(async () => {
        if (host) await host.stop();
    });

    it("offers a user-name token policy that encrypts with Basic256Sha256 and no anonymous one", STEP, async () => {
        const client = newClient();
        await client.connect(host.url);
        try {
            const endpoints = await client.getEndpoints();
            const none = endpoints.filter((e) => e.securityMode === opcua.MessageSecurityMode.None);
            assert.ok(none.length >= 1, "a None endpoint exists");
            for (const e of none) {
                // The host name the client used, and the port the server listens on.
                assert.ok(e.endpointUrl.startsWith(`opc.tcp://127.0.0.1:${host.port}`), e.endpointUrl);
                assert.ok(e.serverCertificate && e.serverCertificate.length > 0, "certificate offered");
                const tokens = e.userIdentityTokens ?? [];
                assert.ok(!tokens.some((t) => t.tokenType === UserTokenType.Anonymous), "no anonymous policy");
                const userName = tokens.find((t) => t.tokenType === UserTokenType.UserName);
                assert.ok(userName, "a user-name policy");
                assert.equal(userName.securityPolicyUri, BASIC256SHA256);
            }
        } finally {
            await client.disconnect();
        }
    });

    it("names the host the client used in endpoints and sends the same certificate in CreateSession", STEP, async () => {
        const client = newClient();
        await client.connect(`opc.tcp://localhost:${host.port}`);
        try {
            const endpoints = await client.getEndpoints();
            for (const e of endpoints) assert.ok(e.endpointUrl.startsWith(`opc.tcp://localhost:${host.port}`), e.endpointUrl);
            const session = await client.createSession({ type: UserTokenType.UserName, userName: USER, password: PASSWORD });
            assert.ok(session.serverCertificate.equals(endpoints[0].serverCertificate));
            await session.close();
        } finally {
            await client.disconnect();
        }
    });

    it("accepts the right password, sent encrypted", STEP, async () => {
        const proxy = await startProxy(host.port);
        let s;
        try {
            s = await openSession(`opc.tcp://127.0.0.1:${proxy.port}`,
                { type: UserTokenType.UserName, userName: USER, password: PASSWORD });
            const dv = await s.session.read({ nodeId: "i=2259", attributeId: AttributeIds.Value });
            assert.equal(dv.statusCode.name, "Good");
        } finally {
            await closeSession(s);
            await proxy.close();
        }
        const wire = proxy.clientBytes();
        assert.ok(wire.includes(Buffer.from(USER)), "the capture holds the session traffic");
        assert.ok(!wire.includes(Buffer.from(PASSWORD)), "the password never crosses the wire in clear");
    });

    const refusals = [
        ["a wrong password", { type: UserTokenType.UserName, userName: USER, password: PASSWORD + "x" }],
        ["a wrong user name", { type: UserTokenType.UserName, userName: "admin", password: PASSWORD }],
        ["an empty password", { type: UserTokenType.UserName, userName: USER, password: "" }],
        ["anonymous log-in", undefined],
    ];
    for (const [what, identity] of refusals) {
        it(`refuses ${what}`, STEP, async () => {
            await assert.rejects(openSession(host.url, identity), (err) => {
                assert.match(String(err.message), /BadUserAccessDenied|BadIdentityToken|BadSecurityChecksFailed|Cannot find .* user token policy|User token policy/i);
                return true;
            });
            // The refused client did not disturb the server.
            const ok = await openSession(host.url, { type: UserTokenType.UserName, userName: USER, password: PASSWORD });
            await closeSession(ok);
        });
    }

    // node-opcua will not even send an anonymous token here, so send it by hand.
    for (const policyId of ["anonymous", "", "username"]) {
        it(`refuses an anonymous token sent anyway (policy id "${policyId}")`, STEP, async () => {
            const st = await raw.rawChannel(host.port, { createSession: true });
            try {
                st.conn.send(raw.message(st.channel, st.seq++, st.requestId++,
                    raw.activateSessionAnonymousBody(st.authToken, 3, policyId)));
                const res = await st.conn.next();
                assert.ok(res, "the server answers instead of dropping the connection");
                const m = raw.parseMessage(res);
                assert.ok(m.status >= 0x80000000, `ActivateSession refused, got 0x${m.status.toString(16)} (${m.type})`);
            } finally {
                st.conn.close();
            }
        });
    }

    it("refuses writes when variables are registered read-only", STEP, async () => {
        const s = await openSession(host.url, { type: UserTokenType.UserName, userName: USER, password: PASSWORD });
        try {
            const objects = await s.session.browse("i=85");
            const meter = objects.references.find((r) => r.browseName.name === "Meter_1");
            const vars = await s.session.browse(meter.nodeId);
            const voltage = vars.references.find((r) => r.browseName.name === "Voltage");
            const access = await s.session.read({ nodeId: voltage.nodeId, attributeId: AttributeIds.AccessLevel });
            assert.equal(access.value.value & 0x02, 0, "AccessLevel has no CurrentWrite");
            const from = host.lines.length;
            const status = await s.session.write({
                nodeId: voltage.nodeId, attributeId: AttributeIds.Value,
                value: { value: { dataType: opcua.DataType.Double, value: 1.5 } },
            });
            assert.match(status.name, /^(BadNotWritable|BadUserAccessDenied)$/);
            await host.send("now");
            assert.equal(host.lines.slice(from).filter((l) => l.startsWith("write ")).length, 0);
        } finally {
            await closeSession(s);
        }
    });
});

// A password in the clear on the None endpoint: refused unless the operator allows it.
async function plainPasswordLogin(host, password) {
    const st = await raw.rawChannel(host.port, { createSession: true });
    try {
        const policyId = await raw.userNamePolicyId(st);
        st.conn.send(raw.message(st.channel, st.seq++, st.requestId++,
            raw.activateSessionUserNameBody(st.authToken, 3, policyId, USER, password)));
        const m = raw.parseMessage(await st.conn.next());
        return m.status;
    } finally {
        st.conn.close();
    }
}

describe("plain-text passwords", () => {
    it("are refused by default, even the right one", STEP, async () => {
        const host = await startHost({ user: USER, password: PASSWORD, byPwd: true });
        try {
            assert.ok(await plainPasswordLogin(host, PASSWORD) >= 0x80000000);
        } finally {
            await host.stop();
        }
    });

    it("are checked when allow_plain_password is set", STEP, async () => {
        const host = await startHost({ user: USER, password: PASSWORD, byPwd: true,
            options: { allow_plain_password: "1" } });
        try {
            assert.equal(await plainPasswordLogin(host, PASSWORD), 0);
            assert.ok(await plainPasswordLogin(host, PASSWORD + "x") >= 0x80000000);
        } finally {
            await host.stop();
        }
    });
});

describe("encrypted password tokens", () => {
    let host;
    before(async () => { host = await startHost({ user: USER, password: PASSWORD, byPwd: true }); });
    after(async () => { if (host) await host.stop(); });

    async function activate(st, secret) {
        const policyId = await raw.userNamePolicyId(st);
        st.conn.send(raw.message(st.channel, st.seq++, st.requestId++,
            raw.activateSessionUserNameBody(st.authToken, 3, policyId, USER, secret, raw.RSA_OAEP)));
        return raw.parseMessage(await st.conn.next()).status;
    }

    it("accept a token encrypted for this session's nonce, refuse one replayed from another", STEP, async () => {
        const a = await raw.rawChannel(host.port, { createSession: true });
        const b = await raw.rawChannel(host.port, { createSession: true });
        try {
            assert.equal(a.serverNonce.length, 32);
            assert.ok(a.serverCertificate.length > 0);
            const forA = raw.encryptPassword(a.serverCertificate, PASSWORD, a.serverNonce);
            // Replayed on another session (another nonce): refused.
            assert.ok(await activate(b, forA) >= 0x80000000, "replayed token refused");
            assert.equal(await activate(a, forA), 0, "the token for this session is accepted");
            // The same token again, after the nonce moved on: refused.
            assert.ok(await activate(a, forA) >= 0x80000000, "reused token refused");
            // Wrong password, right nonce: refused.
            assert.ok(await activate(b, raw.encryptPassword(b.serverCertificate, "guess", b.serverNonce)) >= 0x80000000);
        } finally {
            a.conn.close();
            b.conn.close();
        }
    });
});
