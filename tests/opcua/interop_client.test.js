"use strict";
// The stack's client (ua_client_probe) against a node-opcua server, for every security
// policy and mode: anonymous and user-name log-in, a read, a write and a subscription; a
// tampered or replayed chunk from the server is caught by our client.
const { describe, it, before, after } = require("node:test");
const assert = require("node:assert/strict");
const { spawn } = require("node:child_process");
const fs = require("node:fs");
const os = require("node:os");
const path = require("node:path");
const { startNodeServer } = require("./lib/node_server");
const { startProxy } = require("./lib/proxy");

const STEP = { timeout: 60000 };
const CASES = [
    ["None", "None"],
    ["Basic256Sha256", "Sign"], ["Basic256Sha256", "SignAndEncrypt"],
    ["Aes128_Sha256_RsaOaep", "Sign"], ["Aes128_Sha256_RsaOaep", "SignAndEncrypt"],
    ["Aes256_Sha256_RsaPss", "Sign"], ["Aes256_Sha256_RsaPss", "SignAndEncrypt"],
];

function probe(args) {
    const exe = process.env.UA_CLIENT_PROBE;
    if (!exe) throw new Error("environment variable UA_CLIENT_PROBE is not set");
    return new Promise((resolve, reject) => {
        const p = spawn(exe, args, { stdio: ["ignore", "pipe", "pipe"] });
        let out = "", err = "";
        p.stdout.on("data", (d) => { out += d; });
        p.stderr.on("data", (d) => { err += d; });
        const timer = setTimeout(() => p.kill("SIGKILL"), 45000);
        p.on("error", reject);
        p.on("exit", (code) => {
            clearTimeout(timer);
            resolve({ code, lines: out.split("\n").filter(Boolean), stderr: err });
        });
    });
}

describe("our client against a node-opcua server", () => {
    let server, pki;
    before(async () => {
        server = await startNodeServer();
        pki = fs.mkdtempSync(path.join(os.tmpdir(), "velmord-probe-pki-"));
    });
    after(async () => {
        if (server) await server.stop();
        if (pki) fs.rmSync(pki, { recursive: true, force: true });
    });

    for (const [policy, mode] of CASES) {
        for (const login of ["anonymous", "user"]) {
            it(`${policy} ${mode}, ${login}: read, write, subscription`, STEP, async () => {
                const target = 10 + Math.floor(Math.random() * 1000);
                const args = ["--url", server.url, "--policy", policy, "--mode", mode, "--pki", pki,
                    "--read", "ns=1;s=Value", "--write", `ns=1;s=Value=${target}.5`,
                    "--subscribe", "ns=1;s=Counter", "--changes", "3"];
                if (login === "user") args.push("--user", "operator", "--password", "s3cret");
                const r = await probe(args);
                const info = JSON.stringify(r.lines) + r.stderr;
                assert.equal(r.code, 0, info);
                assert.ok(r.lines.includes("session"), info);
                assert.ok(r.lines.some((l) => /^read \d/.test(l)), info);
                assert.ok(r.lines.includes("write 00000000"), info);
                assert.equal(server.value(), target + 0.5);
                assert.ok(r.lines.filter((l) => l.startsWith("change ")).length >= 3, info);
            });
        }
    }

    // The relay alters the server's first MSG chunk on a secured channel (the first response
    // on it): the client must notice and give up with the standard status.
    const SERVER_FAULTS = [
        ["a tampered chunk", "80130000", (m) => {
            const t = Buffer.from(m);
            t[t.length - 40] ^= 0x01;
            return [t];
        }],
        ["a replayed chunk", "80880000", (m) => [m, m]],
    ];
    for (const [what, code, fault] of SERVER_FAULTS) {
        for (const mode of ["Sign", "SignAndEncrypt"]) {
            it(`${what} from the server on a ${mode} channel is refused with ${code}`, STEP, async () => {
                let altered = 0;
                const proxy = await startProxy(server.port, undefined, {
                    toServer: (m, state) => {
                        if (m.toString("latin1", 0, 3) === "OPN" && m.includes("#Basic256Sha256")) state.secure = true;
                        return [m];
                    },
                    toClient: (m, state) => {
                        if (!state.secure || state.done || m.toString("latin1", 0, 3) !== "MSG") return [m];
                        state.done = true;
                        altered++;
                        return fault(m);
                    },
                });
                try {
                    const r = await probe(["--url", `opc.tcp://127.0.0.1:${proxy.port}`, "--policy", "Basic256Sha256",
                        "--mode", mode, "--pki", pki, "--read", "ns=1;s=Value"]);
                    const info = JSON.stringify(r.lines) + r.stderr;
                    assert.equal(altered, 1, info);
                    assert.equal(r.code, 1, info);
                    assert.ok(!r.lines.some((l) => l.startsWith("read ")), info);
                    assert.ok(r.lines.some((l) => l.includes(`error ${code}`)), info);
                } finally {
                    await proxy.close();
                }
            });
        }
    }

    it("a wrong password is refused with BadUserAccessDenied on an encrypting channel", STEP, async () => {
        const r = await probe(["--url", server.url, "--policy", "Basic256Sha256", "--mode", "SignAndEncrypt",
            "--pki", pki, "--user", "operator", "--password", "wrong"]);
        assert.equal(r.code, 1);
        assert.ok(r.lines.some((l) => l.startsWith("error 801F0000")), JSON.stringify(r.lines));
    });
});
