"use strict";
// What long-running SCADA connections go through: secure channel renewal, a broken TCP
// connection and the client's reconnection into its old session, and the configured limits.
const { describe, it, before, after } = require("node:test");
const assert = require("node:assert/strict");
const { startHost, sleep } = require("./lib/harness");
const { startProxy } = require("./lib/proxy");
const raw = require("./lib/raw");
const { opcua, newClient, openSession, closeSession, findHostNodes, AttributeIds } = require("./lib/client");
const net = require("node:net");
const { TimestampsToReturn } = opcua;

const STEP = { timeout: 60000 };

// Resolves when emitter emits event, rejects after ms.
function once(emitter, event, ms) {
    return new Promise((resolve, reject) => {
        const t = setTimeout(() => reject(new Error(`no "${event}" within ${ms} ms`)), ms);
        emitter.once(event, (...args) => { clearTimeout(t); resolve(args); });
    });
}

async function waitFor(pred, what, tries = 100) {
    for (let i = 0; i < tries; i++) {
        if (pred()) return;
        await sleep(100);
    }
    throw new Error(`timed out waiting for ${what}`);
}

describe("long-running sessions", () => {
    let host;
    before(async () => { host = await startHost(); });
    after(async () => { if (host) await host.stop(); });

    it("renews the secure channel token and keeps serving", STEP, async () => {
        // The client renews at 75 % of the lifetime; ask for the shortest the server grants.
        const s = await openSession(host.url, undefined, { defaultSecureTokenLifetime: 10000 });
        try {
            await once(s.client, "security_token_renewed", 30000);
            const dv = await s.session.read({ nodeId: "i=2259", attributeId: AttributeIds.Value });
            assert.equal(dv.statusCode.name, "Good");
        } finally {
            await closeSession(s);
        }
    });

    it("lets a client whose connection broke reconnect into its session and subscription", STEP, async () => {
        const proxy = await startProxy(host.port);
        const s = await openSession(`opc.tcp://127.0.0.1:${proxy.port}`, undefined, {
            connectionStrategy: { maxRetry: 20, initialDelay: 200, maxDelay: 1000 },
            keepSessionAlive: true,
        });
        try {
            const nodes = await findHostNodes(s.session);
            const sub = await s.session.createSubscription2({
                requestedPublishingInterval: 100, requestedLifetimeCount: 600,
                requestedMaxKeepAliveCount: 10, publishingEnabled: true,
            });
            const seen = [];
            const item = await sub.monitor({ nodeId: nodes.Pinger.Ping_ms, attributeId: AttributeIds.Value },
                { samplingInterval: 0, queueSize: 10 }, TimestampsToReturn.Both);
            item.on("changed", (dv) => seen.push(dv.value.value));
            await host.send("val 7 10 0 1.5");
            await waitFor(() => seen.includes(1.5), "1.5 before the break");

            const reconnected = once(s.client, "after_reconnection", 45000);
            await proxy.breakConnections();
            const [err] = await reconnected;
            assert.ifError(err);

            await host.send("val 7 10 0 2.5");
            await waitFor(() => seen.includes(2.5), "2.5 after reconnecting", 150);
            const dv = await s.session.read({ nodeId: nodes.Pinger.Ping_ms, attributeId: AttributeIds.Value });
            assert.equal(dv.value.value, 2.5);
        } finally {
            await closeSession(s);
            await proxy.close();
        }
    });
});

describe("many clients", () => {
    let host;
    before(async () => { host = await startHost(); });
    after(async () => { if (host) await host.stop(); });

    it("delivers one pushed value to ten subscribed clients at once", STEP, async () => {
        const clients = [];
        try {
            for (let i = 0; i < 10; i++) clients.push(await openSession(host.url));
            const nodes = await findHostNodes(clients[0].session);
            const seen = clients.map(() => []);
            await Promise.all(clients.map(async (c, i) => {
                const sub = await c.session.createSubscription2({
                    requestedPublishingInterval: 100, requestedLifetimeCount: 600,
                    requestedMaxKeepAliveCount: 10, publishingEnabled: true,
                });
                const item = await sub.monitor({ nodeId: nodes.Meter_1.Voltage, attributeId: AttributeIds.Value },
                    { samplingInterval: 0, queueSize: 10 }, TimestampsToReturn.Both);
                item.on("changed", (dv) => seen[i].push(dv.value.value));
            }));
            await host.send("val 5 10 0 333.5");
            await waitFor(() => seen.every((v) => v.includes(333.5)), "333.5 at every client", 150);
        } finally {
            await Promise.all(clients.map((c) => closeSession(c)));
        }
    });

    it("serves a client on the IPv6 loopback with endpoint URLs naming it", STEP, async (t) => {
        const v6 = await new Promise((resolve) => {
            const probe = net.createServer().once("error", () => resolve(false));
            probe.listen(0, "::1", () => probe.close(() => resolve(true)));
        });
        if (!v6) return t.skip("no IPv6 loopback on this machine");
        const client = newClient();
        await client.connect(`opc.tcp://[::1]:${host.port}`);
        try {
            const endpoints = await client.getEndpoints();
            for (const e of endpoints) assert.ok(e.endpointUrl.startsWith(`opc.tcp://[::1]:${host.port}`), e.endpointUrl);
            const session = await client.createSession();
            const dv = await session.read({ nodeId: "i=2259", attributeId: AttributeIds.Value });
            assert.equal(dv.statusCode.name, "Good");
            await session.close();
        } finally {
            await client.disconnect();
        }
    });
});

describe("configured limits", () => {
    let host;
    before(async () => {
        host = await startHost({ options: {
            max_sessions: "2", max_subscriptions_per_session: "1", max_monitored_items: "3",
        } });
    });
    after(async () => { if (host) await host.stop(); });

    it("refuses a session beyond max_sessions and accepts one again after a close", STEP, async () => {
        const a = await openSession(host.url);
        const b = await openSession(host.url);
        try {
            await assert.rejects(openSession(host.url), /BadTooManySessions/);
            await closeSession(a);
            const c = await openSession(host.url);
            await closeSession(c);
        } finally {
            await closeSession(a);
            await closeSession(b);
        }
    });

    it("refuses subscriptions and monitored items beyond their limits", STEP, async () => {
        const s = await openSession(host.url);
        try {
            const req = { requestedPublishingInterval: 100, requestedLifetimeCount: 600,
                requestedMaxKeepAliveCount: 10, publishingEnabled: true };
            const sub = await s.session.createSubscription2(req);
            await assert.rejects(s.session.createSubscription2(req), /BadTooManySubscriptions/);

            const res = await s.session.createMonitoredItems({
                subscriptionId: sub.subscriptionId,
                timestampsToReturn: TimestampsToReturn.Both,
                itemsToCreate: [2258, 2259, 2255, 2256].map((id, k) => ({
                    itemToMonitor: { nodeId: `i=${id}`, attributeId: AttributeIds.Value },
                    monitoringMode: opcua.MonitoringMode.Reporting,
                    requestedParameters: { clientHandle: k + 1, samplingInterval: 500, queueSize: 1, discardOldest: true },
                })),
            });
            const names = res.results.map((r) => r.statusCode.name);
            assert.deepEqual(names.slice(0, 3), ["Good", "Good", "Good"]);
            assert.equal(names[3], "BadTooManyMonitoredItems");
            await sub.terminate();
        } finally {
            await closeSession(s);
        }
    });
});

describe("publish queue", () => {
    let host;
    before(async () => { host = await startHost({ options: { max_publish_requests: "2" } }); });
    after(async () => { if (host) await host.stop(); });

    it("answers the oldest queued Publish when the queue overflows, and keeps the others alive", STEP, async () => {
        const st = await raw.rawChannel(host.port, { createSession: true });
        try {
            const call = async (body) => {
                st.conn.send(raw.message(st.channel, st.seq++, st.requestId++, body));
                return raw.parseMessage(await st.conn.next());
            };
            const act = await call(raw.activateSessionAnonymousBody(st.authToken, 3, "anonymous"));
            assert.equal(act.status, 0, "anonymous session");
            // Keep-alive after 3 intervals of 1 s: the queue fills before any answer is due.
            const sub = await call(raw.createSubscriptionBody(st.authToken, 4, 1000, 30, 3));
            assert.equal(sub.type, "0:790");
            assert.equal(sub.status, 0);

            for (const handle of [101, 102, 103]) {
                st.conn.send(raw.message(st.channel, st.seq++, st.requestId++, raw.publishBody(st.authToken, handle)));
            }
            const first = raw.parseMessage(await st.conn.next(5000));
            assert.equal(first.handle, 101, "the oldest request is the one answered");
            assert.equal(first.status, 0x80780000, "BadTooManyPublishRequests");
            // The two still queued are answered with keep-alives, not time-outs.
            const next = raw.parseMessage(await st.conn.next(10000));
            assert.equal(next.type, "0:829");
            assert.equal(next.status, 0);
            assert.equal(next.handle, 102);
        } finally {
            st.conn.close();
        }
    });
});
