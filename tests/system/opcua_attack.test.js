"use strict";
// The daemon's OPC UA server under hostile clients on loopback. Each attack runs from loopback
// addresses of its own (127.0.0.x) while a probe client on 127.0.0.1 keeps a session reading
// and opens a fresh one every two seconds: every answer must come within 2 s, and the daemon's
// resident memory must stay under a bound. The figures are printed for the record.
const { Worker, isMainThread, workerData, parentPort } = require("node:worker_threads");
const assert = require("node:assert/strict");
const fs = require("node:fs");
const net = require("node:net");
const path = require("node:path");
const { startDaemon, freePort, tempDir, sleep, waitFor } = require("./lib/daemon");
const raw = require("../opcua/lib/raw");
const { hello, openRequest, message, RawConnection, parseMessage, parseOpenResponse } = raw;

const STEP = { timeout: 120000 };
const ANSWER_MS = 2000;
const STATE = 2259; // ServerStatus/State
const USER = "operator";
const PASSWORD = "pa ss;#word";

function config(port, conf = {}) {
    return Buffer.from(JSON.stringify({ devices: [], Conf: { OPC_UA_use: true, OPC_UA_Port: port, ...conf } }) + "\n");
}

// Under AddressSanitizer (scripts/test.sh sets VELMORD_SANITIZED) the daemon's shadow memory and
// freed-memory quarantine count in its RSS: the memory bounds are checked in the plain build only.
const SANITIZED = process.env.VELMORD_SANITIZED === "1";
function rssBelow(mb, bound) {
    return SANITIZED || mb < bound;
}

function rssMb(pid) {
    try {
        const m = /VmRSS:\s+(\d+) kB/.exec(fs.readFileSync(`/proc/${pid}/status`, "utf8"));
        return m ? Number(m[1]) / 1024 : 0;
    } catch (_) {
        return 0;
    }
}

// A whole session from 127.0.0.1: channel, CreateSession, ActivateSession (anonymous, or with the
// user name and the password encrypted for the server certificate). Every step within ANSWER_MS.
async function probeSession(port, user) {
    const st = await raw.rawChannel(port, { createSession: true });
    let body;
    if (user) {
        const policyId = await raw.userNamePolicyId(st);
        const secret = raw.encryptPassword(st.serverCertificate, user.password, st.serverNonce);
        body = raw.activateSessionUserNameBody(st.authToken, 3, policyId, user.name, secret, raw.RSA_OAEP);
    } else {
            body = raw.activateSessionAnonymousBody(st.authToken, 3, "anonymous");
        }
        st.conn.send(message(st.channel, st.seq++, st.requestId++, body));
        const m = parseMessage(await st.conn.next(ANSWER_MS));
        if (m.status !== 0) throw new Error(`ActivateSession: 0x${m.status.toString(16)}`);
        return st;
    }

    async function probeRead(st) {
        st.conn.send(message(st.channel, st.seq++, st.requestId++, raw.readBody(st.authToken, 9, [STATE])));
        const m = parseMessage(await st.conn.next(ANSWER_MS));
        if (m.status !== 0) throw new Error(`Read: 0x${m.status.toString(16)}`);
    }

    // Runs until stop(): a read on a kept session every 250 ms and a fresh session every 2 s.
    function startProbe(port, user) {
        const result = { ok: 0, failures: [], maxMs: 0 };
        let running = true;
        const timed = async (what, f) => {
            const t0 = Date.now();
            try {
                const v = await Promise.race([f(), sleep(ANSWER_MS).then(() => { throw new Error("no answer within 2 s"); })]);
                result.ok++;
                return v;
            } catch (err) {
                result.failures.push(`${what}: ${err.message}`);
                return null;
            } finally {
                result.maxMs = Math.max(result.maxMs, Date.now() - t0);
            }
        };
        const kept = (async () => {
            let st = null;
            while (running) {
                if (!st) st = await timed("session", () => probeSession(port, user));
                else if ((await timed("read", () => probeRead(st))) === null) { st.conn.close(); st = null; }
                await sleep(250);
            }
            if (st) st.conn.close();
        })();
        const fresh = (async () => {
            while (running) {
                const st = await timed("fresh session", async () => {
                    const s = await probeSession(port, user);
                    await probeRead(s);
                    return s;
                });
                if (st) st.conn.close();
                for (let i = 0; i < 8 && running; i++) await sleep(250);
            }
        })();
        return {
            result,
            stop: async () => { running = false; await Promise.all([kept, fresh]); return result; },
        };
    }

    // Connections from 127.0.0.<base + k>, spread over `addresses` addresses.
    function source(base, i, addresses) {
        return `127.0.0.${base + (i % addresses)}`;
    }

    // Opens a raw channel from a given address; null when the server refuses.
    async function channelFrom(port, localAddress) {
        const conn = new RawConnection(port, localAddress);
        try {
            await conn.open();
            conn.send(hello(`opc.tcp://127.0.0.1:${port}`));
            const ack = await conn.next(3000);
            if (!ack || ack.type !== "ACK") { conn.close(); return null; }
            conn.send(openRequest());
            const opn = await conn.next(3000);
            if (!opn || opn.type !== "OPN") { conn.close(); return null; }
            return { conn, channel: parseOpenResponse(opn), seq: 2, requestId: 2 };
        } catch (_) {
            conn.close();
            return null;
        }
    }

    // The attacks. Each runs `loops` loops of its body in a worker thread of its own, so that the
    // probe's answers are timed on an event loop the attack does not load.
    const ATTACKS = {
        // Intermediate chunks of 64 KiB and never the last one.
        unfinished: async (port, i, on) => {
            const part = Buffer.alloc(65000, 0x41);
            const st = await channelFrom(port, source(10, i, 4));
            if (!st) return;
            try {
                for (let k = 0; k < 100 && on() && !st.conn.closed; k++) {
                    st.conn.send(message(st.channel, st.seq++, 77, part, "C"));
                    while (on() && !st.conn.closed && st.conn.sock.writableLength > 1 << 20) await sleep(20);
                }
                while (on() && !st.conn.closed) await sleep(100);
            } finally { st.conn.close(); }
        },
        // Reads of 10 000 nodes whose answers are never read.
        neverRead: async (port, i, on) => {
            const ids = Array(10000).fill(2255); // NamespaceArray
            const st = await raw.rawChannel(port, { createSession: true, localAddress: source(20, i, 4) });
            try {
                st.conn.send(message(st.channel, st.seq++, st.requestId++, raw.activateSessionAnonymousBody(st.authToken, 3, "anonymous")));
                await st.conn.next(5000);
                st.conn.sock.pause();
                while (on() && !st.conn.closed) {
                    if (st.conn.sock.writableLength < 1 << 20)
                        st.conn.send(message(st.channel, st.seq++, st.requestId++, raw.readBody(st.authToken, 9, ids)));
                    else await sleep(50);
                }
            } finally { st.conn.close(); }
        },
        // Sockets that connect and send nothing.
        idle: async (port, i, on) => {
            const conn = new RawConnection(port, source(30, i, 8));
            await conn.open();
            while (on() && !conn.closed) await sleep(100);
            conn.close();
        },
        // Secure channels that never get a session.
        channelOnly: async (port, i, on) => {
            const st = await channelFrom(port, source(40, i, 8));
            if (!st) return;
            while (on() && !st.conn.closed) await sleep(100);
            st.conn.close();
        },
        // Sessions with a 1 h time-out that are never activated.
        unactivated: async (port, i, on) => {
            const st = await raw.rawChannel(port, { localAddress: source(50, i, 8) });
            try {
                for (let k = 0; k < 40 && on() && !st.conn.closed; k++) {
                    const body = raw.createSessionBody(st.url, 5);
                    body.writeDoubleLE(3600000, body.length - 12); // requested session time-out
                    st.conn.send(message(st.channel, st.seq++, st.requestId++, body));
                    await st.conn.next(3000);
                    await sleep(100);
                }
                while (on() && !st.conn.closed) await sleep(100);
            } finally { st.conn.close(); }
        },
    };

    async function attackWorker({ kind, port, loops, seconds }) {
        const end = Date.now() + seconds * 1000;
        const on = () => Date.now() < end;
        await Promise.all(Array.from({ length: loops }, (_, i) => (async () => {
            for (let round = 0; on() && round < 10000; round++) {
                try { await ATTACKS[kind](port, i, on); } catch (_) { /* the server may close on us */ }
                await sleep(50);
            }
        })()));
    }

    // Runs an attack for `seconds` beside the probe and samples the daemon's memory.
    async function underAttack(sys, name, kind, loops, seconds, user) {
        const pid = sys.daemon.pid;
        const rssBefore = rssMb(pid);
        let peak = rssBefore;
        const sampler = setInterval(() => { peak = Math.max(peak, rssMb(pid)); }, 200);
        const probe = startProbe(sys.port, user);
        const worker = new Worker(__filename, { workerData: { kind, port: sys.port, loops, seconds } });
        const done = new Promise((resolve, reject) => { worker.once("exit", resolve); worker.once("error", reject); });
        await sleep(seconds * 1000);
        const res = await probe.stop();
        await Promise.race([done, sleep(15000).then(() => worker.terminate())]);
        await sleep(3000);
        clearInterval(sampler);
        const figures = { attack: name, probeAnswers: res.ok, probeFailures: res.failures.length, probeMaxMs: res.maxMs,
            rssBeforeMb: +rssBefore.toFixed(1), rssPeakMb: +peak.toFixed(1), rssAfterMb: +rssMb(pid).toFixed(1) };
        console.log(`ATTACK ${JSON.stringify(figures)}`);
        if (res.failures.length) console.log(`  probe failures: ${res.failures.slice(0, 5).join("; ")}`);
        return figures;
    }

    async function startSystem(conf) {
        const dir = tempDir("velmord-attack-");
        const port = await freePort();
        const daemon = await startDaemon(dir, config(port, conf));
        await daemon.waitListening(port);
        return { daemon, port, dir };
    }

    if (!isMainThread) {
        attackWorker(workerData).then(() => parentPort.close());
    } else {
    const { describe, it, before, after } = require("node:test");

    describe("OPC UA server under attack, anonymous access", () => {
        let sys;
        before(async () => { sys = await startSystem({ OPC_UA_by_pwd: false }); });
        after(async () => { if (sys) await sys.daemon.stop(); });

        it("holds unfinished messages only within limits", STEP, async () => {
            // 40 connections from 4 addresses.
            const f = await underAttack(sys, "unfinished messages", "unfinished", 40, 15);
            assert.equal(f.probeFailures, 0, "every probe answered");
            assert.ok(f.probeMaxMs < ANSWER_MS);
            assert.ok(rssBelow(f.rssPeakMb, 120), `peak RSS ${f.rssPeakMb} MB`);
        });

        it("bounds the answers of clients that never read", STEP, async () => {
            // 50 anonymous sessions from 4 addresses.
            const f = await underAttack(sys, "clients that never read", "neverRead", 50, 15);
            assert.equal(f.probeFailures, 0, "every probe answered");
            assert.ok(f.probeMaxMs < ANSWER_MS);
            assert.ok(rssBelow(f.rssPeakMb, 160), `peak RSS ${f.rssPeakMb} MB`);
            assert.ok(rssBelow(f.rssAfterMb, 60), `RSS after the attack ${f.rssAfterMb} MB`);
        });

        it("lets no idle sockets lock others out", STEP, async () => {
            // 200 sockets from 8 addresses, reconnecting when closed.
            const f = await underAttack(sys, "idle sockets", "idle", 200, 12);
            assert.equal(f.probeFailures, 0, "every probe answered");
            assert.ok(f.probeMaxMs < ANSWER_MS);
        });
    });

    describe("OPC UA server under attack, user-name log-in required", () => {
        let sys;
        before(async () => {
            sys = await startSystem({ OPC_UA_by_pwd: true, OPC_UA_username: USER, OPC_UA_password: PASSWORD });
        });
        after(async () => { if (sys) await sys.daemon.stop(); });
        const user = { name: USER, password: PASSWORD };

        it("lets no secure channels without a session lock others out", STEP, async () => {
            // 96 connections from 8 addresses open a secure channel and then do nothing.
            const f = await underAttack(sys, "channels without session", "channelOnly", 96, 12, user);
            assert.equal(f.probeFailures, 0, "every probe answered");
            assert.ok(f.probeMaxMs < ANSWER_MS);
        });

        it("lets no sessions that are never activated fill the session table", STEP, async () => {
            // 8 connections each create up to 40 sessions with a 1 h time-out, never activated.
            const f = await underAttack(sys, "sessions never activated", "unactivated", 8, 12, user);
            assert.equal(f.probeFailures, 0, "every probe answered");
            assert.ok(f.probeMaxMs < ANSWER_MS);
        });
    });

    describe("OPC UA server that cannot start", () => {
        it("logs a taken port and takes it once it is free", STEP, async () => {
            const port = await freePort();
            const blocker = net.createServer();
            await new Promise((resolve) => blocker.listen(port, "0.0.0.0", resolve));
            const dir = tempDir("velmord-attack-port-");
            const daemon = await startDaemon(dir, config(port));
            try {
                const logFile = path.join(dir, "log_service.txt");
                const line = await waitFor(() => fs.existsSync(logFile) &&
                    /OPC UA: cannot listen: .*port \d+.*trying again/.exec(fs.readFileSync(logFile, "latin1")), 10000,
                "the log line of the taken port");
                assert.ok(line);
                blocker.close();
                await waitFor(() => /OPC UA: listening on port \d+/.test(fs.readFileSync(logFile, "latin1")), 15000,
                    "the server on the freed port");
                const st = await probeSession(port);
                await probeRead(st);
                st.conn.close();
            } finally {
                if (blocker.listening) blocker.close();
                await daemon.stop();
            }
        });

        it("logs user name and password that do not fit", STEP, async () => {
            const port = await freePort();
            const dir = tempDir("velmord-attack-cred-");
            const daemon = await startDaemon(dir, config(port, { OPC_UA_by_pwd: true, OPC_UA_username: "u".repeat(60), OPC_UA_password: "p".repeat(41) }));
            try {
                const logFile = path.join(dir, "log_service.txt");
                await waitFor(() => fs.existsSync(logFile) &&
                    /OPC UA server not started: OPC_UA_username and OPC_UA_password are longer than 100 bytes together/
                        .test(fs.readFileSync(logFile, "latin1")), 10000, "the log line of the long credentials");
                assert.doesNotMatch(fs.readFileSync(logFile, "latin1"), /p{41}/, "the password is not logged");
            } finally {
                await daemon.stop();
            }
        });
    });
}
